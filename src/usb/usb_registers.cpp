// Register access, settings, device information, configuration storage,
// library parameters and frames from the queue of a USB bulk device. Every
// register exchange is one control request over the bulk endpoints, tried
// once.
#include "usb/usb_inst.h"

#include "core/events.h"
#include "core/register_device.h"
#include "support/guard.h"
#include "support/platform.h"

#include <velmarix/eth.h>
#include <velmarix/modulation.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using orv::usb::orvUsbExchange;

// The guard value the firmware expects in register 34 before every write to
// its command register 51; the same value the Ethernet interface writes.
constexpr uint32_t kNvmGuardValue = 0x4A5C;
constexpr uint32_t kNvmStoreCommand = 22166;
constexpr uint32_t kNvmRestoreCommand = 70562;
constexpr uint32_t kNvmWindowMs = 20000;
constexpr uint32_t kRestoreSettleMs = 5000;
constexpr uint32_t kRestorePollMs = 550;
constexpr uint32_t kFrameModeSettleMs = 1000;

using namespace orv::regdev;
constexpr uint32_t kRegGuard = 34;
constexpr uint32_t kRegCommand = 51;
constexpr uint32_t kRegCommandResult = 52;
constexpr int32_t kDeviceTypeWithNaPon = 0x5A79;

void event(ORV_WrapperInst *handle, uint8_t level, ORV_Status status, const char *text, int32_t number = 0) {
    ORVinfoEventHelper(orvSink(handle), level, status, text, number);
}

// Image mode for a frame mode; -1 for the modes this interface does not set.
int imageModeOf(ORV_FrameMode frameMode) {
    switch (frameMode) {
    case ORV_FrameModeDistAmp: return 0;
    case ORV_FrameModeXYZ: return 3;
    case ORV_FrameModeXYZAmp: return 4;
    case ORV_FrameModeDistAmpColor: return 2;
    case ORV_FrameModeRawPhases: return 7;
    case ORV_FrameModeDistColor: return 6;
    case ORV_FrameModeDistAmpAuxiliary: return 23;
    case ORV_FrameModeXYZColor: return 5;
    default: return -1;
    }
}

constexpr RegisterTexts kReadTexts{"ORVreadRegister: Address overflow", "ORVreadRegister: Length is 0"};
constexpr RegisterTexts kWriteTexts{"ORVwriteRegister: Address overflow", "ORVwriteRegister: Length is 0"};

ORV_Status readRegisters(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount) {
    if (!handle || !data || !orvUsbInst(handle)) return ORV_StatusInvalidParameter;
    uint32_t n = 0;
    ORV_Status status = checkRegisterRange(handle, address, registerCount, kReadTexts, &n);
    if (status != ORV_StatusOk) return status;
    orv::UsbUse use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    uint8_t *payload = nullptr;
    uint32_t payloadLength = 0;
    status = orvUsbExchange(handle, ORV_EthCommandReadRegister, address, nullptr, 2 * n, &payload, &payloadLength);
    if (status != ORV_StatusOk) return status;
    const uint32_t k = (payloadLength < 2 * n ? payloadLength : 2 * n) / 2;
    for (uint32_t i = 0; i < k; ++i)
        data[i] = static_cast<uint32_t>(payload[2 * i] << 8 | payload[2 * i + 1]);
    if (registerCount) *registerCount = k;
    std::free(payload);
    return ORV_StatusOk;
}

ORV_Status writeRegisters(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount) {
    if (!handle || !data || !orvUsbInst(handle)) return ORV_StatusInvalidParameter;
    uint32_t n = 0;
    ORV_Status status = checkRegisterRange(handle, address, registerCount, kWriteTexts, &n);
    if (status != ORV_StatusOk) return status;
    orv::UsbUse use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    status = orvUsbExchange(handle, ORV_EthCommandWriteRegister, address, data, 2 * n, nullptr, nullptr);
    if (status != ORV_StatusOk) return status;
    if (registerCount) *registerCount = n;
    return ORV_StatusOk;
}

ORV_Status readOne(ORV_WrapperInst *handle, uint32_t address, uint32_t *value) {
    return readRegisters(handle, address, value, nullptr);
}

ORV_Status writeOne(ORV_WrapperInst *handle, uint32_t address, uint32_t value) {
    return writeRegisters(handle, address, &value, nullptr);
}

char *copyText(const char *text) {
    const size_t length = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(std::malloc(length));
    if (copy) std::memcpy(copy, text, length);
    return copy;
}

ORV_Status deviceInfo(ORV_WrapperInst *handle, ORV_DeviceInfo **out) {
    if (!handle || !out || !orvUsbInst(handle)) return ORV_StatusInvalidParameter;
    *out = nullptr;
    orv::UsbUse use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    auto *info = static_cast<ORV_DeviceInfo *>(std::calloc(1, sizeof(ORV_DeviceInfo)));
    if (!info) return ORV_StatusOutOfMemory;

    uint32_t block[8] = {};
    uint32_t count = 8;
    if (readRegisters(handle, 1, block, &count) == ORV_StatusOk && count == 8) {
        info->infoWord1 = block[0];
        info->infoWord2 = block[2];
        info->deviceType = block[5] != 0 ? static_cast<int32_t>(block[5]) : ORV_DeviceTypeGenericUsb;
        info->firmwareVersionMajor = (block[7] >> 11) & 0x1F;
        info->firmwareVersionMinor = (block[7] >> 6) & 0x1F;
        info->firmwareVersionPatch = block[7] & 0x3F;
    }
    uint32_t pair[2] = {};
    count = 2;
    if (readRegisters(handle, 12, pair, &count) == ORV_StatusOk && count == 2)
        info->serialNumber = (pair[0] & 0xFFFF) | (pair[1] << 16);
    count = 2;
    if (readRegisters(handle, 64, pair, &count) == ORV_StatusOk && count == 2)
        info->infoWord3 = (pair[0] & 0xFFFF) | (pair[1] << 16);

    uint32_t pon[3] = {};
    count = 3;
    if (readRegisters(handle, 0x570, pon, &count) == ORV_StatusOk) {
        if (count == 3 && pon[0] != 0 && pon[1] != 0) {
            char text[20];
            std::snprintf(text, sizeof text, "%03d-%04d-%d", static_cast<int>(pon[0]), static_cast<int>(pon[1]),
                          static_cast<int>(pon[2]));
            info->productOrderNumber = copyText(text);
        } else if (info->deviceType == kDeviceTypeWithNaPon) {
            info->productOrderNumber = copyText("N.a.");
        }
    }
    *out = info;
    return ORV_StatusOk;
}

// The device type as the device information reports it.
ORV_Status deviceType(ORV_WrapperInst *handle, int32_t *type) {
    ORV_DeviceInfo *info = nullptr;
    const ORV_Status status = deviceInfo(handle, &info);
    if (status != ORV_StatusOk) return status;
    *type = info->deviceType;
    std::free(info->productOrderNumber);
    std::free(info);
    return ORV_StatusOk;
}

// Index of the current modulation frequency in the device type's table.
ORV_Status modulationIndex(ORV_WrapperInst *handle, const char *notSupportedText, int32_t *index) {
    uint32_t frequency = 0;
    ORV_Status status = readOne(handle, kRegModulationFrequency, &frequency);
    if (status != ORV_StatusOk) return status;
    int32_t type = 0;
    status = deviceType(handle, &type);
    if (status != ORV_StatusOk) return status;
    uint32_t valid = 0;
    status = ORVgetValidModFreq(type, frequency * 10000, &valid, index);
    if (status == ORV_StatusNotSupported) event(handle, orv::level::kSetting, ORV_StatusNotSupported, notSupportedText, type);
    if (status == ORV_StatusOk && *index < 0) return ORV_StatusNotSupported;
    return status;
}

// Writes the guard and a command to the command register, then waits for its
// result in register 52.
ORV_Status nvmCommand(ORV_WrapperInst *handle, bool restore) {
    if (!handle || !orvUsbInst(handle)) return ORV_StatusInvalidParameter;
    orv::UsbUse use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    orv::UsbLibInst &inst = use.inst();
    const char *failedText = restore ? "ORVrestoreDefaultConfig() failed" : "ORVwriteCurrentConfigToNvm() failed";

    ORV_Status status = writeOne(handle, kRegGuard, kNvmGuardValue);
    if (status != ORV_StatusOk) return status;
    orvUsbSleepUnlessClosing(inst, 200);
    status = writeOne(handle, kRegCommand, restore ? kNvmRestoreCommand : kNvmStoreCommand);
    if (status != ORV_StatusOk) return status;

    uint32_t pollMs = kRestorePollMs;
    if (restore) {
        orvUsbSleepUnlessClosing(inst, kRestoreSettleMs);
    } else {
        // The device may restart while it stores: wait until it answers again.
        const uint32_t deadline = ORVgetTickCount() + kNvmWindowMs;
        for (;;) {
            orvUsbSleepUnlessClosing(inst, 50);
            uint32_t type = 0;
            status = readOne(handle, kRegDeviceType, &type);
            if (status == ORV_StatusOk) break;
            if (inst.closing || static_cast<int32_t>(ORVgetTickCount() - deadline) >= 0) return status;
        }
        orvUsbSleepUnlessClosing(inst, 200);
        pollMs = 150;
    }
    const uint32_t deadline = ORVgetTickCount() + kNvmWindowMs;
    for (;;) {
        if (!restore) orvUsbSleepUnlessClosing(inst, pollMs);
        uint32_t result = 0;
        status = readOne(handle, kRegCommandResult, &result);
        if (status != ORV_StatusOk) return status;
        if (result == 1) return ORV_StatusOk;
        if (result != 0 || static_cast<int32_t>(ORVgetTickCount() - deadline) >= 0) {
            event(handle, orv::level::kConnection, ORV_StatusRuntimeError, failedText, static_cast<int32_t>(result));
            return ORV_StatusRuntimeError;
        }
        if (restore) orvUsbSleepUnlessClosing(inst, pollMs);
    }
}

ORV_Status setFrameMode(ORV_WrapperInst *handle, ORV_FrameMode frameMode) {
    if (!handle || !orvUsbInst(handle)) return ORV_StatusInvalidParameter;
    if (frameMode == ORV_FrameModeCurrentConfig) return ORV_StatusOk;
    const int imageMode = imageModeOf(frameMode);
    if (imageMode < 0) {
        event(handle, orv::level::kDetail, ORV_StatusNotSupported, "ORVsetFrameMode: frameMode not supported", frameMode);
        return ORV_StatusNotSupported;
    }
    orv::UsbUse use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    uint32_t value = 0;
    ORV_Status status = readOne(handle, kRegImageMode, &value);
    if (status != ORV_StatusOk) return status;
    value = (value & ~kImageModeMask) | (static_cast<uint32_t>(imageMode) << 3);
    status = writeOne(handle, kRegImageMode, value);
    if (status != ORV_StatusOk) return status;
    // The device needs a moment before it reports the new mode.
    orvUsbSleepUnlessClosing(use.inst(), kFrameModeSettleMs);
    uint32_t check = 0;
    status = readOne(handle, kRegImageMode, &check);
    if (status != ORV_StatusOk) return status;
    return (check & kImageModeMask) == (value & kImageModeMask) ? ORV_StatusOk : ORV_StatusNotSupported;
}

ORV_Status getFrame(ORV_WrapperInst *handle, ORV_Frame **frame, uint32_t timeout) {
    if (frame) *frame = nullptr;
    if (!handle || !frame) return ORV_StatusInvalidParameter;
    orv::UsbUse use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    orv::UsbLibInst &inst = use.inst();
    if (!inst.frameQueue) return noFrameQueue(handle);
    return waitForQueuedFrame(handle, inst.frameQueue, inst.closing, frame, timeout);
}

} // namespace

ORV_Status ORVUSBreadRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount) {
    return orv::guard([&]() -> ORV_Status { return readRegisters(handle, address, data, registerCount); });
}

ORV_Status ORVUSBwriteRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount) {
    return orv::guard([&]() -> ORV_Status { return writeRegisters(handle, address, data, registerCount); });
}

ORV_Status ORVUSBgetIntegrationTime(ORV_WrapperInst *handle, uint32_t *integrationTime) {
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
    return orv::guard([&]() -> ORV_Status {
        orv::UsbUse use(handle);
        if (use.status() != ORV_StatusOk) return use.status();
        int32_t type = 0;
        ORV_Status status = deviceType(handle, &type);
        if (status != ORV_StatusOk) return status;
        uint32_t valid = 0;
        int32_t index = -1;
        status = ORVgetValidModFreq(type, modulationFrequency, &valid, &index);
        if (status == ORV_StatusNotSupported)
            event(handle, orv::level::kSetting, ORV_StatusNotSupported, "ORVsetModulationFrequency: Not supported for this deviceType",
                  type);
        if (status != ORV_StatusOk) return status;
        return writeOne(handle, kRegModulationFrequency, valid / 10000);
    });
}

ORV_Status ORVUSBgetGlobalOffset(ORV_WrapperInst *handle, float *globalOffset) {
    if (!globalOffset) return ORV_StatusInvalidParameter;
    *globalOffset = 0.0f;
    return orv::guard([&]() -> ORV_Status {
        orv::UsbUse use(handle);
        if (use.status() != ORV_StatusOk) return use.status();
        int32_t index = -1;
        ORV_Status status = modulationIndex(handle, "ORVgetGlobalOffset: Not supported for this deviceType", &index);
        if (status != ORV_StatusOk) return status;
        uint32_t value = 0;
        status = readOne(handle, kRegGlobalOffset + static_cast<uint32_t>(index), &value);
        if (status == ORV_StatusOk) *globalOffset = static_cast<float>(static_cast<int16_t>(value & 0xFFFF));
        return status;
    });
}

ORV_Status ORVUSBsetGlobalOffset(ORV_WrapperInst *handle, float globalOffset) {
    if (!handle || !(globalOffset >= -32768.0f && globalOffset <= 32767.0f)) return ORV_StatusInvalidParameter;
    return orv::guard([&]() -> ORV_Status {
        orv::UsbUse use(handle);
        if (use.status() != ORV_StatusOk) return use.status();
        int32_t index = -1;
        const ORV_Status status =
            modulationIndex(handle, "ORVsetGlobalOffset: Not supported for this deviceType", &index);
        if (status != ORV_StatusOk) return status;
        const auto value = static_cast<uint32_t>(static_cast<int32_t>(globalOffset)) & 0xFFFF;
        return writeOne(handle, kRegGlobalOffset + static_cast<uint32_t>(index), value);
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
        orv::UsbUse use(handle);
        if (use.status() != ORV_StatusOk) return use.status();
        return orvUsbExchange(handle, ORV_EthCommandReset, 0, nullptr, 0, nullptr, nullptr);
    });
}

ORV_Status ORVUSBwriteCurrentConfigToNvm(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status { return nvmCommand(handle, false); });
}

ORV_Status ORVUSBrestoreDefaultConfig(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status { return nvmCommand(handle, true); });
}

ORV_Status ORVUSBsetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float value) {
    return orv::guard([&]() -> ORV_Status {
        orv::UsbLibInst *inst = orvUsbInst(handle);
        if (!inst) return ORV_StatusInvalidParameter;
        ORV_Status status = ORV_StatusOk;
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
        if (getControlLibParam(inst->keepAliveMsgInterval, inst->crcControlEnabled, libParam, value)) return ORV_StatusOk;
        event(handle, orv::level::kDetail, ORV_StatusNotSupported, "ORVgetLibParam: LibParam not supported");
        return ORV_StatusNotSupported;
    });
}

ORV_Status ORVUSBgetFrame(ORV_WrapperInst *handle, ORV_Frame **frame, uint32_t timeout) {
    return orv::guard([&]() -> ORV_Status { return getFrame(handle, frame, timeout); });
}

ORV_Status ORVUSBflushFrameQueue(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        orv::UsbUse use(handle);
        if (use.status() != ORV_StatusOk) return use.status();
        if (!use.inst().frameQueue) return noFrameQueue(handle);
        return OFQclear(use.inst().frameQueue);
    });
}

ORV_Status ORVUSBflashUpdate(ORV_WrapperInst *, ORV_FlashUpdateConfig *) { return ORV_StatusNotSupported; }
ORV_Status ORVUSBflashRead(ORV_WrapperInst *, ORV_FlashUpdateConfig *) { return ORV_StatusNotSupported; }
ORV_Status ORVUSBstartDiscovery(ORV_DiscoveryConfig *, ORV_DeviceFoundCallback, ORV_InfoEventCallback,
                                ORV_DiscoveryInst **instance) {
    if (instance) *instance = nullptr;
    return ORV_StatusNotSupported;
}
ORV_Status ORVUSBstopDiscovery(ORV_DiscoveryInst **) { return ORV_StatusNotSupported; }
