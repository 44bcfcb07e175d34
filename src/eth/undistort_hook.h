// Lens correction of a decoded Ethernet frame, applied by the frame thread just
// before the frame is delivered.
#pragma once

#include "api/handle.h"

// Corrects the frame's color channel in place. For now frames pass through
// unchanged; once undistortion exists this forwards to ORVundistortApply.
inline ORV_Status orvEthUndistortFrame(ORV_WrapperInst * /*handle*/, ORV_Frame * /*frame*/) { return ORV_StatusOk; }
