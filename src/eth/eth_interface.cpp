// The Ethernet interface: its row of the interface table and the thin
// operations on an open handle (library parameters, frames from the frame
// queue, flushing the queue, starting a recording).
#include "eth/connection.h"

#include "core/events.h"
#include "core/register_device.h"
#include "recording/recording.h"
#include "support/guard.h"
#include "support/platform.h"

#include <atomic>

using namespace orv;

namespace {

using orv::event;

// Serves library parameters from atomics in the connection record and passes frame and recording
// calls on to shared helpers. A parameter is offered to the regdev control helpers first; what
// they do not claim is either a stream counter, read and cleared in one step, or refused with
// NotSupported. The ORVETH functions run this logic inside orv::guard, and the regdev frame
// templates are instantiated with EthUse. The table at the end ties these functions, with the
// open, close and control operations, to the common interface.
ORV_Status setLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float value) {
    ORV_EthLibInst *inst = orvEthInst(handle);
    if (!inst) return ORV_StatusInvalidParameter;
    ORV_Status status = ORV_StatusOk;
    // A true result means that the helper recognised the parameter; whether the value was accepted
    // is in status.
    if (regdev::setControlLibParam(handle, inst->keepAliveMsgInterval, inst->crcControlEnabled, libParam, value, &status))
        return status;
    event(handle, orv::level::kDetail, ORV_StatusNotSupported, "ORVsetLibParam: LibParam not supported");
    return ORV_StatusNotSupported;
}

// Reading a stream counter also clears it, so a value covers the time since the previous read, and
// two readers of the same counter split the count between them.
ORV_Status getLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float *value) {
    ORV_EthLibInst *inst = orvEthInst(handle);
    if (!inst || !value) return ORV_StatusInvalidParameter;
    EthStreamStats &s = inst->stats;
    // exchange reads and clears in one atomic step, so a datagram counted by another thread at
    // that moment is not lost. The float result is exact up to 16777216; larger counts may be
    // rounded.
    auto take = [&](std::atomic<uint32_t> &counter) {
        *value = static_cast<float>(counter.exchange(0));
        return ORV_StatusOk;
    };
    if (regdev::getControlLibParam(inst->keepAliveMsgInterval, inst->crcControlEnabled, libParam, value))
        return ORV_StatusOk;
    switch (libParam) {
    // This total is kept as a float, so it is exchanged directly instead of through take, which
    // expects an integer counter.
    case ORV_LibParamDataStreamBytesReceived: *value = inst->dataStreamBytesReceived.exchange(0.0f); return ORV_StatusOk;
    case ORV_LibParamDatagramsReceived: return take(s.datagramsReceived);
    case ORV_LibParamDatagramsDroppedShort: return take(s.datagramsDroppedShort);
    case ORV_LibParamDatagramsDroppedCrc: return take(s.datagramsDroppedCrc);
    case ORV_LibParamDatagramsDroppedCapacity: return take(s.datagramsDroppedCapacity);
    case ORV_LibParamDatagramsDroppedLate: return take(s.datagramsDroppedLate);
    case ORV_LibParamFramesIncomplete: return take(s.framesIncomplete);
    case ORV_LibParamFramesDecodeFailed: return take(s.framesDecodeFailed);
    case ORV_LibParamFramesDelivered: return take(s.framesDelivered);
    case ORV_LibParamFramesDroppedByQueue: return take(s.framesDroppedByQueue);
    default:
        event(handle, orv::level::kDetail, ORV_StatusNotSupported, "ORVgetLibParam: LibParam not supported");
        return ORV_StatusNotSupported;
    }
}

} // namespace

ORV_Status ORVETHsetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float value) {
    return orv::guard([&]() -> ORV_Status { return setLibParam(handle, libParam, value); });
}

ORV_Status ORVETHgetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float *value) {
    return orv::guard([&]() -> ORV_Status { return getLibParam(handle, libParam, value); });
}

ORV_Status ORVETHgetFrame(ORV_WrapperInst *handle, ORV_Frame **frame, uint32_t timeout) {
    return orv::guard([&]() -> ORV_Status { return regdev::getFrame<EthUse>(handle, frame, timeout); });
}

ORV_Status ORVETHflushFrameQueue(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status { return regdev::flushFrameQueue<EthUse>(handle); });
}

ORV_Status ORVETHstartGrabbing(ORV_WrapperInst *handle, uint8_t *libNameVer, ORV_DeviceInfo *deviceInfo,
                               ORV_GrabbingConfig *grabbingConfig) {
    return orv::guard([&]() -> ORV_Status {
        ORV_EthLibInst *inst = orvEthInst(handle);
        // Without an open record there is no slot to hold a recording.
        if (!inst) return ORV_StatusInvalidParameter;
        // The frame thread reads the slot anew for every frame; the slot is
        // cleared before a recording is stopped.
        return orvStartGrabbingInSlot(inst->grabInst, handle, libNameVer, deviceInfo, grabbingConfig);
    });
}

// extern gives the const table external linkage, which a const at namespace scope does not have by
// itself. The designated initialisers must follow the order in which the members are declared. An
// operation left out here gets its default without an error, so a new member of the table type
// needs its line added by hand.
extern const Interface orvEthInterface = {
    .name = "Ethernet",
    .deviceClass = 1,
    .open = ORVETHopen,
    .ops =
        {
            .close = ORVETHclose,
            .getDeviceInfo = ORVETHgetDeviceInfo,
            .isRunning = ORVETHisRunning,
            .isConnected = ORVETHisConnected,
            .setFrameMode = ORVETHsetFrameMode,
            .getFrame = ORVETHgetFrame,
            .flushFrameQueue = ORVETHflushFrameQueue,
            .setIntegrationTime = ORVETHsetIntegrationTime,
            .getIntegrationTime = ORVETHgetIntegrationTime,
            .setFrameRate = ORVETHsetFrameRate,
            .getFrameRate = ORVETHgetFrameRate,
            .setModulationFrequency = ORVETHsetModulationFrequency,
            .getModulationFrequency = ORVETHgetModulationFrequency,
            .setGlobalOffset = ORVETHsetGlobalOffset,
            .getGlobalOffset = ORVETHgetGlobalOffset,
            .readRegister = ORVETHreadRegister,
            .writeRegister = ORVETHwriteRegister,
            .setLibParam = ORVETHsetLibParam,
            .getLibParam = ORVETHgetLibParam,
            .sendReset = ORVETHsendReset,
            .startGrabbing = ORVETHstartGrabbing,
            .flashUpdate = ORVETHflashUpdate,
            .flashRead = ORVETHflashRead,
            .writeCurrentConfigToNvm = ORVETHwriteCurrentConfigToNvm,
            .restoreDefaultConfig = ORVETHrestoreDefaultConfig,
        },
};
