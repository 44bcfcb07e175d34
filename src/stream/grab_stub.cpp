// Placeholder recorder entry point: records nothing. The recorder replaces this
// file with its real OGRBgrab.
#include "support/fanout.h"

ORV_Status OGRBgrab(ORV_GrabInst *, ORV_Frame *) { return ORV_StatusOk; }
