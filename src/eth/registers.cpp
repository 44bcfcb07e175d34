// Register access and device settings of an Ethernet device (the library
// parameters and the frame queue operations are in eth_interface.cpp).
#include "eth/connection.h"

#include "core/device_types.h"
#include "core/events.h"
#include "core/register_device.h"
#include "support/guard.h"
#include "support/nvm_commands.h"
#include "support/malloc_ptr.h"
#include "support/platform.h"

#include <velmarix/modulation.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace orv;

namespace {

// The device expects the guard value in register 34 before every write to
// its command register 51.
constexpr uint32_t kNvmGuardValue = orvNvmGuardValue;
constexpr uint32_t kNvmStoreCommand = orvNvmStoreCommand;
constexpr uint32_t kNvmRestoreCommand = orvNvmRestoreCommand;
constexpr uint32_t kNvmWindowMs = 20000;

using namespace orv::regdev;
constexpr uint32_t kRegGuard = 34;
constexpr uint32_t kRegCommand = 51;
constexpr uint32_t kRegCommandResult = 52;

using orv::event;

// Image mode written to register 4 for a frame mode, or -1.
int imageModeOf(ORV_FrameMode frameMode) {
    switch (frameMode) {
    case ORV_FrameModeDistAmp: return 0;
    case ORV_FrameModeXAmp: return 10;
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

constexpr RegisterTexts kReadTexts{"ORVreadRegisters: Address overflow", "ORVreadRegisters: Length is 0"};
constexpr RegisterTexts kWriteTexts{"ORVwriteRegisters: Address overflow", "ORVwriteRegisters: Length is 0"};

// One register request, tried three times over UDP control (a datagram may
// be lost) and once over TCP. A closing connection ends the retries.
ORV_Status registerExchange(ORV_WrapperInst *handle, ORV_EthLibInst &inst, const EthRequest &request,
                            uint8_t **payload, uint32_t *payloadLength) {
    const uint8_t tcp = inst.tcpControlConnectionStatus;
    const int attempts = (tcp == ORV_EthConnectionStatusAlive || tcp == ORV_EthConnectionStatusConnected) ? 1 : 3;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0 && inst.closing) break;
        const ORV_Status status =
            orvEthExchange(handle, request, payload, payloadLength, kEthExchangeTimeoutMs, nullptr);
        if (status != ORV_StatusDeviceUnreachable) return status;
    }
    return ORV_StatusDeviceUnreachable;
}

ORV_Status readRegisters(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount) {
    if (!handle || !data || !orvEthInst(handle)) return ORV_StatusInvalidParameter;
    uint32_t n = 0;
    ORV_Status status = checkRegisterRange(handle, address, registerCount, kReadTexts, &n);
    if (status != ORV_StatusOk) return status;
    EthUse use(handle);
    if (use.status() != ORV_StatusOk) return use.status();

    EthRequest request;
    request.command = ORV_EthCommandReadRegister;
    request.address = address;
    request.dataLength = 2 * n;
    uint8_t *payload = nullptr;
    uint32_t payloadLength = 0;
    status = registerExchange(handle, use.inst(), request, &payload, &payloadLength);
    const orv::MallocPtr<uint8_t> owned(payload);
    if (status != ORV_StatusOk) return status;
    const uint32_t k = (payloadLength < 2 * n ? payloadLength : 2 * n) / 2;
    for (uint32_t i = 0; i < k; ++i) data[i] = orvGetBe16(payload + 2 * i);
    if (registerCount) *registerCount = k;
    return ORV_StatusOk;
}

ORV_Status writeRegisters(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount) {
    if (!handle || !data || !orvEthInst(handle)) return ORV_StatusInvalidParameter;
    uint32_t n = 0;
    ORV_Status status = checkRegisterRange(handle, address, registerCount, kWriteTexts, &n);
    if (status != ORV_StatusOk) return status;
    EthUse use(handle);
    if (use.status() != ORV_StatusOk) return use.status();

    EthRequest request;
    request.command = ORV_EthCommandWriteRegister;
    request.address = address;
    request.data = data;
    request.dataLength = 2 * n;
    status = registerExchange(handle, use.inst(), request, nullptr, nullptr);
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

// Index of the current modulation frequency in the device type's table.
ORV_Status modulationIndex(ORV_WrapperInst *handle, const char *notSupportedText, int32_t *index) {
    uint32_t frequency = 0;
    ORV_Status status = readOne(handle, kRegModulationFrequency, &frequency);
    if (status != ORV_StatusOk) return status;
    uint32_t deviceType = 0;
    status = readOne(handle, kRegDeviceType, &deviceType);
    if (status != ORV_StatusOk) return status;
    uint32_t valid = 0;
    status = ORVgetValidModFreq(static_cast<int32_t>(deviceType), frequency * 10000, &valid, index);
    if (status == ORV_StatusNotSupported)
        event(handle, orv::level::kSetting, ORV_StatusNotSupported, notSupportedText, static_cast<int32_t>(deviceType));
    if (status == ORV_StatusOk && *index < 0) return ORV_StatusNotSupported;
    return status;
}

ORV_Status nvmCommand(ORV_WrapperInst *handle, uint32_t command, uint32_t pause1, uint32_t pause2, uint32_t pause3,
                      const char *failedText) {
    if (!handle || !orvEthInst(handle)) return ORV_StatusInvalidParameter;
    EthUse use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    ORV_EthLibInst &inst = use.inst();

    ORV_Status status = writeOne(handle, kRegGuard, kNvmGuardValue);
    if (status != ORV_StatusOk) return status;
    orvEthSleepUnlessClosing(inst, 200);
    status = writeOne(handle, kRegCommand, command);
    if (status != ORV_StatusOk) return status;

    // The device may restart while it works: wait until it answers again.
    uint32_t deadline = ORVgetTickCount() + kNvmWindowMs;
    for (;;) {
        orvEthSleepUnlessClosing(inst, pause1);
        uint32_t deviceType = 0;
        status = readOne(handle, kRegDeviceType, &deviceType);
        if (status == ORV_StatusOk) break;
        if (inst.closing || static_cast<int32_t>(ORVgetTickCount() - deadline) >= 0) return status;
    }
    orvEthSleepUnlessClosing(inst, pause2);
    deadline = ORVgetTickCount() + kNvmWindowMs;
    for (;;) {
        orvEthSleepUnlessClosing(inst, pause3);
        uint32_t result = 0;
        status = readOne(handle, kRegCommandResult, &result);
        if (status != ORV_StatusOk) return status;
        if (result == 1) return ORV_StatusOk;
        if (result != 0 || static_cast<int32_t>(ORVgetTickCount() - deadline) >= 0) {
            event(handle, orv::level::kConnection, ORV_StatusRuntimeError, failedText, static_cast<int32_t>(result));
            return ORV_StatusRuntimeError;
        }
    }
}

char *copyText(const char *text) {
    const size_t length = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(std::malloc(length));
    if (copy) std::memcpy(copy, text, length);
    return copy;
}

void freeDeviceInfo(ORV_DeviceInfo *info) {
    if (!info) return;
    std::free(info->productOrderNumber);
    std::free(info->deviceMacAddr);
    std::free(info->deviceIpAddr);
    std::free(info->subnetMask);
    std::free(info->gatewayIpAddr);
    std::free(info->udpDataIpAddr);
    std::free(info);
}

// Bytes of registers (each a big-endian byte pair) in a new allocation.
uint8_t *registerBytes(const uint32_t *registers, std::initializer_list<int> order) {
    auto *bytes = static_cast<uint8_t *>(std::malloc(2 * order.size()));
    if (!bytes) return nullptr;
    size_t i = 0;
    for (int index : order) {
        bytes[i++] = static_cast<uint8_t>(registers[index] >> 8);
        bytes[i++] = static_cast<uint8_t>(registers[index]);
    }
    return bytes;
}

ORV_Status deviceInfo(ORV_WrapperInst *handle, ORV_DeviceInfo **out) {
    if (!handle || !out || !orvEthInst(handle)) return ORV_StatusInvalidParameter;
    *out = nullptr;
    EthUse use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    auto *info = static_cast<ORV_DeviceInfo *>(std::calloc(1, sizeof(ORV_DeviceInfo)));
    if (!info) return ORV_StatusOutOfMemory;

    // Five register blocks: once the device has not answered one of them
    // (every try timed out), the others are not asked for, so that a device
    // that stopped answering holds the caller up for one block's tries, not
    // five.
    bool answering = true;
    auto readBlock = [&](uint32_t address, uint32_t *data, uint32_t *registerCount) -> ORV_Status {
        if (!answering) return ORV_StatusDeviceUnreachable;
        const ORV_Status status = readRegisters(handle, address, data, registerCount);
        if (status == ORV_StatusDeviceUnreachable || status == ORV_StatusTimeOut) answering = false;
        return status;
    };
    uint32_t block[8] = {};
    uint32_t count = 8;
    if (readBlock(1, block, &count) == ORV_StatusOk && count == 8) {
        info->infoWord1 = block[0];
        info->infoWord2 = block[2];
        info->deviceType = block[5] != 0 ? static_cast<int32_t>(block[5]) : 1;
        info->firmwareVersionMajor = (block[7] >> 11) & 0x1F;
        info->firmwareVersionMinor = (block[7] >> 6) & 0x1F;
        info->firmwareVersionPatch = block[7] & 0x3F;
    }
    uint32_t pair[2] = {};
    count = 2;
    if (readBlock(12, pair, &count) == ORV_StatusOk && count == 2)
        info->serialNumber = (pair[0] & 0xFFFF) | (pair[1] << 16);
    count = 2;
    if (readBlock(64, pair, &count) == ORV_StatusOk && count == 2)
        info->infoWord3 = (pair[0] & 0xFFFF) | (pair[1] << 16);

    uint32_t net[14] = {};
    count = 14;
    if (readBlock(577, net, &count) == ORV_StatusOk && count == 14) {
        info->deviceMacAddr = registerBytes(net, {0, 1, 2});
        info->deviceIpAddr = registerBytes(net, {4, 3});
        info->subnetMask = registerBytes(net, {6, 5});
        info->gatewayIpAddr = registerBytes(net, {8, 7});
        info->udpDataIpAddr = registerBytes(net, {12, 11});
        if (!info->deviceMacAddr || !info->deviceIpAddr || !info->subnetMask || !info->gatewayIpAddr ||
            !info->udpDataIpAddr) {
            freeDeviceInfo(info);
            return ORV_StatusOutOfMemory;
        }
        info->deviceMacAddrLen = 6;
        info->deviceIpAddrLen = 4;
        info->subnetMaskLen = 4;
        info->gatewayIpAddrLen = 4;
        info->udpDataIpAddrLen = 4;
        info->tcpControlPort = static_cast<uint16_t>(net[9]);
        info->tcpDataPort = static_cast<uint16_t>(net[10]);
        info->udpDataPort = static_cast<uint16_t>(net[13]);
    }

    uint32_t pon[3] = {};
    count = 3;
    if (readBlock(0x570, pon, &count) == ORV_StatusOk) {
        if (count == 3 && pon[0] != 0 && pon[1] != 0) {
            char text[20];
            std::snprintf(text, sizeof text, "%03d-%04d-%d", static_cast<int>(pon[0]), static_cast<int>(pon[1]),
                          static_cast<int>(pon[2]));
            info->productOrderNumber = copyText(text);
        } else {
            const char *fromTable = orvEthProductOrderNumber(info->deviceType);
            if (fromTable && *fromTable) info->productOrderNumber = copyText(fromTable);
        }
    }
    *out = info;
    return ORV_StatusOk;
}

ORV_Status setFrameMode(ORV_WrapperInst *handle, ORV_FrameMode frameMode) {
    if (!handle) return ORV_StatusInvalidParameter;
    if (frameMode == ORV_FrameModeCurrentConfig) return ORV_StatusOk;
    EthUse use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    uint32_t value = 0;
    ORV_Status status = readOne(handle, kRegImageMode, &value);
    if (status != ORV_StatusOk) return status;
    const int imageMode = imageModeOf(frameMode);
    if (imageMode < 0) {
        event(handle, orv::level::kDetail, ORV_StatusNotSupported, "ORVsetFrameMode: frameMode not supported by Ethernet", frameMode);
        return ORV_StatusNotSupported;
    }
    value = (value & ~kImageModeMask) | (static_cast<uint32_t>(imageMode) << 3);
    status = writeOne(handle, kRegImageMode, value);
    if (status != ORV_StatusOk) return status;
    // The device needs a moment before it reports the new mode.
    orvEthSleepUnlessClosing(use.inst(), 1000);
    uint32_t check = 0;
    status = readOne(handle, kRegImageMode, &check);
    if (status != ORV_StatusOk) return status;
    if ((check & kImageModeMask) != (value & kImageModeMask)) {
        event(handle, orv::level::kDetail, ORV_StatusNotSupported, "ORVsetFrameMode: frameMode not supported by this device",
              frameMode);
        return ORV_StatusNotSupported;
    }
    return ORV_StatusOk;
}

} // namespace

const char *orvEthProductOrderNumber(int32_t deviceType) {
    for (const OrvEthDeviceRow &row : orvEthDeviceTable)
        if (row.deviceType == deviceType) return row.productOrderNumber;
    return nullptr;
}

ORV_Status ORVETHreadRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount) {
    return orv::guard([&]() -> ORV_Status { return readRegisters(handle, address, data, registerCount); });
}

ORV_Status ORVETHwriteRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount) {
    return orv::guard([&]() -> ORV_Status { return writeRegisters(handle, address, data, registerCount); });
}

ORV_Status ORVETHgetIntegrationTime(ORV_WrapperInst *handle, uint32_t *integrationTime) {
    return orv::guard([&] { return regdev::getIntegrationTime([handle](uint32_t address, uint32_t *value) { return readOne(handle, address, value); }, integrationTime); });
}

ORV_Status ORVETHsetIntegrationTime(ORV_WrapperInst *handle, uint32_t integrationTime) {
    return orv::guard([&] { return regdev::setIntegrationTime([handle](uint32_t address, uint32_t value) { return writeOne(handle, address, value); }, integrationTime); });
}

ORV_Status ORVETHgetFrameRate(ORV_WrapperInst *handle, float *frameRate) {
    return orv::guard([&] { return regdev::getFrameRate([handle](uint32_t address, uint32_t *value) { return readOne(handle, address, value); }, frameRate); });
}

ORV_Status ORVETHsetFrameRate(ORV_WrapperInst *handle, float frameRate) {
    return orv::guard([&] { return regdev::setFrameRate([handle](uint32_t address, uint32_t value) { return writeOne(handle, address, value); }, frameRate); });
}

ORV_Status ORVETHgetModulationFrequency(ORV_WrapperInst *handle, uint32_t *modulationFrequency) {
    return orv::guard([&] { return regdev::getModulationFrequency([handle](uint32_t address, uint32_t *value) { return readOne(handle, address, value); }, modulationFrequency); });
}

ORV_Status ORVETHsetModulationFrequency(ORV_WrapperInst *handle, uint32_t modulationFrequency) {
    return orv::guard([&]() -> ORV_Status {
        EthUse use(handle);
        if (use.status() != ORV_StatusOk) return use.status();
        uint32_t deviceType = 0;
        ORV_Status status = readOne(handle, kRegDeviceType, &deviceType);
        if (status != ORV_StatusOk) return status;
        uint32_t valid = 0;
        int32_t index = -1;
        status = ORVgetValidModFreq(static_cast<int32_t>(deviceType), modulationFrequency, &valid, &index);
        if (status == ORV_StatusNotSupported)
            event(handle, orv::level::kSetting, ORV_StatusNotSupported, "ORVsetModulationFrequency: Not supported for this deviceType",
                  static_cast<int32_t>(deviceType));
        if (status != ORV_StatusOk) return status;
        return writeOne(handle, kRegModulationFrequency, valid / 10000);
    });
}

ORV_Status ORVETHgetGlobalOffset(ORV_WrapperInst *handle, float *globalOffset) {
    if (!globalOffset) return ORV_StatusInvalidParameter;
    *globalOffset = 0.0f;
    return orv::guard([&]() -> ORV_Status {
        EthUse use(handle);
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

ORV_Status ORVETHsetGlobalOffset(ORV_WrapperInst *handle, float globalOffset) {
    if (!handle || !(globalOffset >= -32768.0f && globalOffset <= 32767.0f)) return ORV_StatusInvalidParameter;
    return orv::guard([&]() -> ORV_Status {
        EthUse use(handle);
        if (use.status() != ORV_StatusOk) return use.status();
        int32_t index = -1;
        const ORV_Status status =
            modulationIndex(handle, "ORVETHsetGlobalOffset: Not supported for this deviceType", &index);
        if (status != ORV_StatusOk) return status;
        const auto value = static_cast<uint32_t>(static_cast<int32_t>(globalOffset)) & 0xFFFF;
        return writeOne(handle, kRegGlobalOffset + static_cast<uint32_t>(index), value);
    });
}

ORV_Status ORVETHsetFrameMode(ORV_WrapperInst *handle, ORV_FrameMode frameMode) {
    return orv::guard([&]() -> ORV_Status { return setFrameMode(handle, frameMode); });
}

ORV_Status ORVETHgetDeviceInfo(ORV_WrapperInst *handle, ORV_DeviceInfo **info) {
    return orv::guard([&]() -> ORV_Status { return deviceInfo(handle, info); });
}

ORV_Status ORVETHsendReset(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        EthUse use(handle);
        if (use.status() != ORV_StatusOk) return use.status();
        EthRequest request;
        request.command = ORV_EthCommandReset;
        return orvEthExchange(handle, request, nullptr, nullptr, kEthExchangeTimeoutMs, nullptr);
    });
}

ORV_Status ORVETHwriteCurrentConfigToNvm(ORV_WrapperInst *handle) {
    return orv::guard(
        [&]() -> ORV_Status { return nvmCommand(handle, kNvmStoreCommand, 50, 200, 150, "ORVwriteCurrentConfigToNvm() failed"); });
}

ORV_Status ORVETHrestoreDefaultConfig(ORV_WrapperInst *handle) {
    return orv::guard(
        [&]() -> ORV_Status { return nvmCommand(handle, kNvmRestoreCommand, 500, 100, 550, "ORVrestoreDefaultConfig() failed"); });
}
