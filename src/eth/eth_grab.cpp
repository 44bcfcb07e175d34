// Recording seam of the Ethernet interface. The recorder is not part of the
// library yet: starting a recording is refused, and there is never one to stop.
#include "eth/connection.h"

ORV_Status orvEthGrabInit(ORV_GrabbingConfig *, uint8_t *, ORV_DeviceInfo *, ORV_GrabInst **, ORV_InfoEventInst *) {
    return ORV_StatusNotSupported;
}

ORV_Status orvEthGrabClose(ORV_GrabInst **grabInst) {
    if (grabInst) *grabInst = nullptr;
    return ORV_StatusOk;
}
