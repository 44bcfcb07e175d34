// Lens correction of a decoded Ethernet frame, applied by the frame thread just
// before the frame is delivered.
#pragma once

#include <velmarix/lens.h>

#include "core/handle.h"

// Corrects the frame's color channel in place (see ORVundistortApply). A
// frame that cannot be corrected is delivered as it is; the reasons were
// reported as events already.
inline ORV_Status orvEthUndistortFrame(ORV_WrapperInst *handle, ORV_Frame *frame) {
    return ORVundistortApply(handle, frame);
}
