// Register access, settings, device information, configuration storage,
// library parameters and frames from the queue of a USB bulk device. Every
// register exchange is one control request over the bulk endpoints, tried
// once.
#include "usb/usb_inst.h"

#include "core/events.h"
#include "core/records.h"
#include "core/register_device.h"
#include "support/guard.h"
#include "support/malloc_ptr.h"
#include "support/platform.h"

#include <velmarix/eth.h>
#include <velmarix/modulation.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

namespace regdev = orv::regdev;
using orv::usb::orvUsbExchange;

using namespace orv::regdev;
using orv::event;
// Device information of this type shows "N.a." when the device holds no product order number;
// other types leave the field null.
constexpr int32_t kDeviceTypeWithNaPon = 0x5A79;

// Handed to the shared register front-end through UsbRegisters, so its messages carry the name of
// the public call.
constexpr RegisterTexts kReadTexts{"ORVreadRegister: Address overflow", "ORVreadRegister: Length is 0"};
constexpr RegisterTexts kWriteTexts{"ORVwriteRegister: Address overflow", "ORVwriteRegister: Length is 0"};

// Declared ahead because UsbRegisters calls it, while its definition reads registers through
// UsbRegisters.
ORV_Status deviceType(ORV_WrapperInst *handle, int32_t *type);

// The USB bulk transport under the shared register front-end: every register
// exchange is one control request, tried once.
struct UsbRegisters {
    using Use = orv::UsbUse;
    // Tells only whether a record is attached; a handle that is closing still counts as opened
    // here.
    static bool opened(ORV_WrapperInst *handle) { return orvUsbInst(handle) != nullptr; }
    static constexpr RegisterTexts readTexts = kReadTexts;
    static constexpr RegisterTexts writeTexts = kWriteTexts;
    static ORV_Status readExchange(ORV_WrapperInst *handle, orv::UsbLibInst &, uint32_t address, uint32_t count,
                                   uint8_t **payload, uint32_t *payloadLength) {
        // Registers are 2 bytes wide on the wire, so a read of 3 registers asks for 6 bytes. The
        // payload comes back malloc'ed and has to be freed by the front-end.
        return orvUsbExchange(handle, ORV_EthCommandReadRegister, address, nullptr, 2 * count, payload, payloadLength);
    }
    static ORV_Status writeExchange(ORV_WrapperInst *handle, orv::UsbLibInst &, uint32_t address,
                                    const uint32_t *data, uint32_t count) {
        // The data stays one uint32_t per register, and the exchange encodes it as 2-byte values;
        // the length counts those encoded bytes, so 4 registers give 8. No payload is expected
        // back, hence the null pointers.
        return orvUsbExchange(handle, ORV_EthCommandWriteRegister, address, data, 2 * count, nullptr, nullptr);
    }
    // The leading :: is needed: without it the name would find this member and call itself without
    // end.
    static ORV_Status deviceType(ORV_WrapperInst *handle, int32_t *type) { return ::deviceType(handle, type); }
    // The early-return result is dropped; the front-end's next step has to find out for itself
    // that the handle is closing.
    static void sleepUnlessClosing(orv::UsbLibInst &inst, uint32_t ms) { orvUsbSleepUnlessClosing(inst, ms); }
};

ORV_Status readRegisters(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount) {
    return regdev::readRegisters<UsbRegisters>(handle, address, data, registerCount);
}

ORV_Status writeRegisters(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount) {
    return regdev::writeRegisters<UsbRegisters>(handle, address, data, registerCount);
}

ORV_Status readOne(ORV_WrapperInst *handle, uint32_t address, uint32_t *value) {
    // The null count stands for a single register, which is all that value has room for.
    return readRegisters(handle, address, value, nullptr);
}

ORV_Status writeOne(ORV_WrapperInst *handle, uint32_t address, uint32_t value) {
    // The by-value parameter serves as the one-element buffer, so whatever the write does to it
    // does not reach the caller.
    return writeRegisters(handle, address, &value, nullptr);
}

// Gathers the information from several register reads into a block the caller owns and releases
// with the matching free. Once the arguments are accepted, *out is null until the very end, so a
// failure never leaves a stale or half-filled block with the caller.
ORV_Status deviceInfo(ORV_WrapperInst *handle, ORV_DeviceInfo **out) {
    if (!handle || !out || !orvUsbInst(handle)) return ORV_StatusInvalidParameter;
    *out = nullptr;
    // Held over all the reads below, so a close waits and the record cannot vanish between two of
    // them.
    orv::UsbUse use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    // Zeroed, so that every string that is not filled in later stays null.
    auto *info = static_cast<ORV_DeviceInfo *>(std::calloc(1, sizeof(ORV_DeviceInfo)));
    if (!info) return ORV_StatusOutOfMemory;

    auto readBlock = [handle](uint32_t address, uint32_t *data, uint32_t *registerCount) {
        return readRegisters(handle, address, data, registerCount);
    };
    readIdentity(readBlock, info, ORV_DeviceTypeGenericUsb);
    char pon[20];
    bool found = false;
    // A failed read of the product order number does not fail the call: the field stays null and
    // the rest of the information is still returned.
    if (readProductOrderNumber(readBlock, pon, &found) == ORV_StatusOk) {
        // The number is copied to the heap because pon lives only on this stack frame while the
        // block outlives it. A number that was found is always used; "N.a." is only for the one
        // type, and only when the read succeeded without finding a number.
        if (found) info->productOrderNumber = strdup(pon);
        else if (info->deviceType == kDeviceTypeWithNaPon) info->productOrderNumber = strdup("N.a.");
    }
    *out = info;
    return ORV_StatusOk;
}

// The device type as the device information reports it.
ORV_Status deviceType(ORV_WrapperInst *handle, int32_t *type) {
    ORV_DeviceInfo *info = nullptr;
    // On failure no block was handed out, so there is nothing to free.
    const ORV_Status status = deviceInfo(handle, &info);
    if (status != ORV_StatusOk) return status;
    *type = info->deviceType;
    // Only the type is wanted; the block with its strings is released here.
    orv::freeDeviceInfo(info);
    return ORV_StatusOk;
}

// A restore makes the device busy for a while without a restart: it settles,
// then the result is read every 550 ms.
constexpr NvmPauses kStorePauses{50, 200, 150, true};
constexpr NvmPauses kRestorePauses{0, 5000, 550, false};

// Rejects what can be decided without the device first, then counts itself as an operation and
// lets the shared code write the image mode.
ORV_Status setFrameMode(ORV_WrapperInst *handle, ORV_FrameMode frameMode) {
    if (!handle || !orvUsbInst(handle)) return ORV_StatusInvalidParameter;
    // Keeping the current configuration needs no exchange, so this succeeds without contacting the
    // device.
    if (frameMode == ORV_FrameModeCurrentConfig) return ORV_StatusOk;
    // The X-and-amplitude mode is not set over USB bulk.
    const int imageMode = frameMode == ORV_FrameModeXAmp ? -1 : imageModeOf(frameMode);
    // A negative value marks a mode without an image mode for this interface.
    if (imageMode < 0) {
        event(handle, orv::level::kDetail, ORV_StatusNotSupported, "ORVsetFrameMode: frameMode not supported", frameMode);
        return ORV_StatusNotSupported;
    }
    orv::UsbUse use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    bool applied = false;
    const ORV_Status status = applyImageMode<UsbRegisters>(handle, use.inst(), imageMode, &applied);
    if (status != ORV_StatusOk) return status;
    // The exchanges can all succeed without the device taking the mode; that case is reported as
    // not supported rather than as success.
    return applied ? ORV_StatusOk : ORV_StatusNotSupported;
}

} // namespace

ORV_Status ORVUSBreadRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount) {
    return orv::guard([&]() -> ORV_Status { return readRegisters(handle, address, data, registerCount); });
}

ORV_Status ORVUSBwriteRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount) {
    return orv::guard([&]() -> ORV_Status { return writeRegisters(handle, address, data, registerCount); });
}

ORV_Status ORVUSBgetIntegrationTime(ORV_WrapperInst *handle, uint32_t *integrationTime) {
    // The conversion between register value and unit is shared between interfaces; only the
    // single-register access is supplied here. The other lambda-based getters and setters below
    // work the same way.
    return orv::guard([&] { return orv::regdev::getIntegrationTime([handle](uint32_t address, uint32_t *value) { return readOne(handle, address, value); }, integrationTime); });
}

ORV_Status ORVUSBsetIntegrationTime(ORV_WrapperInst *handle, uint32_t integrationTime) {
    return orv::guard([&] { return orv::regdev::setIntegrationTime([handle](uint32_t address, uint32_t value) { return writeOne(handle, address, value); }, integrationTime); });
}

ORV_Status ORVUSBgetFrameRate(ORV_WrapperInst *handle, float *frameRate) {
    return orv::guard([&] { return orv::regdev::getFrameRate([handle](uint32_t address, uint32_t *value) { return readOne(handle, address, value); }, frameRate); });
}

ORV_Status ORVUSBsetFrameRate(ORV_WrapperInst *handle, float frameRate) {
    return orv::guard([&] { return orv::regdev::setFrameRate([handle](uint32_t address, uint32_t value) { return writeOne(handle, address, value); }, frameRate); });
}

ORV_Status ORVUSBgetModulationFrequency(ORV_WrapperInst *handle, uint32_t *modulationFrequency) {
    return orv::guard([&] { return orv::regdev::getModulationFrequency([handle](uint32_t address, uint32_t *value) { return readOne(handle, address, value); }, modulationFrequency); });
}

ORV_Status ORVUSBsetModulationFrequency(ORV_WrapperInst *handle, uint32_t modulationFrequency) {
    // Takes the whole transport instead of a single-register lambda, because the shared code may
    // need more of it than one write.
    return orv::guard([&] { return setModulationFrequency<UsbRegisters>(handle, modulationFrequency); });
}

ORV_Status ORVUSBgetGlobalOffset(ORV_WrapperInst *handle, float *globalOffset) {
    // Checked before the guard because the value is preset to 0 right after; a caller that ignores
    // a failure then reads 0 and not an uninitialised float.
    if (!globalOffset) return ORV_StatusInvalidParameter;
    *globalOffset = 0.0f;
    return orv::guard([&] { return getGlobalOffset<UsbRegisters>(handle, globalOffset); });
}

ORV_Status ORVUSBsetGlobalOffset(ORV_WrapperInst *handle, float globalOffset) {
    // The range is that of a signed 16-bit value. Written as a negated conjunction it also turns
    // away NaN, for which both comparisons are false: -32768 and 32767 pass, 32767.5 and NaN do
    // not.
    if (!handle || !(globalOffset >= -32768.0f && globalOffset <= 32767.0f)) return ORV_StatusInvalidParameter;
    return orv::guard([&] {
        return setGlobalOffset<UsbRegisters>(handle, globalOffset, "ORVsetGlobalOffset: Not supported for this deviceType");
    });
}

ORV_Status ORVUSBsetFrameMode(ORV_WrapperInst *handle, ORV_FrameMode frameMode) {
    return orv::guard([&]() -> ORV_Status { return setFrameMode(handle, frameMode); });
}

ORV_Status ORVUSBgetDeviceInfo(ORV_WrapperInst *handle, ORV_DeviceInfo **info) {
    return orv::guard([&]() -> ORV_Status { return deviceInfo(handle, info); });
}

ORV_Status ORVUSBsendReset(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        // This call goes straight to the exchange and not through the register front-end, so it
        // has to count itself as an operation. A null handle comes back from here as
        // InvalidParameter.
        orv::UsbUse use(handle);
        if (use.status() != ORV_StatusOk) return use.status();
        // The command alone carries the request: no address, no data and no payload in the
        // response.
        return orvUsbExchange(handle, ORV_EthCommandReset, 0, nullptr, 0, nullptr, nullptr);
    });
}

ORV_Status ORVUSBwriteCurrentConfigToNvm(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        // The record is checked up front, so the NVM sequence is not entered for a handle that is
        // not open.
        if (!handle || !orvUsbInst(handle)) return ORV_StatusInvalidParameter;
        return nvmCommand<UsbRegisters>(handle, orv::kNvmStoreCommand, kStorePauses, "ORVwriteCurrentConfigToNvm() failed");
    });
}

ORV_Status ORVUSBrestoreDefaultConfig(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        if (!handle || !orvUsbInst(handle)) return ORV_StatusInvalidParameter;
        // Same sequence as the store, but with its own command and the pauses of a restore.
        return nvmCommand<UsbRegisters>(handle, orv::kNvmRestoreCommand, kRestorePauses, "ORVrestoreDefaultConfig() failed");
    });
}

ORV_Status ORVUSBsetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float value) {
    return orv::guard([&]() -> ORV_Status {
        orv::UsbLibInst *inst = orvUsbInst(handle);
        if (!inst) return ORV_StatusInvalidParameter;
        ORV_Status status = ORV_StatusOk;
        // There are two separate outcomes: false means the parameter is not one of this interface,
        // while true leaves the verdict on the value in status. A known parameter with a refused
        // value therefore returns that status and not NotSupported.
        if (!setControlLibParam(handle, inst->keepAliveMsgInterval, inst->crcControlEnabled, libParam, value, &status)) {
            event(handle, orv::level::kDetail, ORV_StatusNotSupported, "ORVsetLibParam: LibParam not supported", libParam);
            return ORV_StatusNotSupported;
        }
        // A new keep-alive interval takes effect at once.
        if (libParam == ORV_LibParamKeepAliveMsgInterval && status == ORV_StatusOk) orvUsbWakeAll(*inst);
        return status;
    });
}

ORV_Status ORVUSBgetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float *value) {
    return orv::guard([&]() -> ORV_Status {
        orv::UsbLibInst *inst = orvUsbInst(handle);
        if (!inst || !value) return ORV_StatusInvalidParameter;
        // Answered from the record alone; the device is not asked.
        if (getControlLibParam(inst->keepAliveMsgInterval, inst->crcControlEnabled, libParam, value)) return ORV_StatusOk;
        event(handle, orv::level::kDetail, ORV_StatusNotSupported, "ORVgetLibParam: LibParam not supported");
        return ORV_StatusNotSupported;
    });
}

ORV_Status ORVUSBgetFrame(ORV_WrapperInst *handle, ORV_Frame **frame, uint32_t timeout) {
    // The UsbUse type lets the shared code count the caller as an operation, so a close does not
    // free the queue while somebody still waits on it.
    return orv::guard([&]() -> ORV_Status { return getFrame<orv::UsbUse>(handle, frame, timeout); });
}

ORV_Status ORVUSBflushFrameQueue(ORV_WrapperInst *handle) {
    // Counted in the same way, so the queue outlasts the flush.
    return orv::guard([&]() -> ORV_Status { return flushFrameQueue<orv::UsbUse>(handle); });
}

// Flash transfers and discovery do not exist on this interface. These functions answer without
// looking at their arguments, so they also do so for a null handle.
ORV_Status ORVUSBflashUpdate(ORV_WrapperInst *, ORV_FlashUpdateConfig *) { return ORV_StatusNotSupported; }
ORV_Status ORVUSBflashRead(ORV_WrapperInst *, ORV_FlashUpdateConfig *) { return ORV_StatusNotSupported; }
ORV_Status ORVUSBstartDiscovery(ORV_DiscoveryConfig *, ORV_DeviceFoundCallback, ORV_InfoEventCallback,
                                ORV_DiscoveryInst **instance) {
    // Cleared so that a caller who ignores the status does not go on with an uninitialised
    // pointer.
    if (instance) *instance = nullptr;
    return ORV_StatusNotSupported;
}
ORV_Status ORVUSBstopDiscovery(ORV_DiscoveryInst **) { return ORV_StatusNotSupported; }
