// Register access and device settings of an Ethernet device (the library
// parameters and the frame queue operations are in eth_interface.cpp).
#include "eth/connection.h"

#include "core/device_types.h"
#include "core/events.h"
#include "core/records.h"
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

using namespace orv::regdev;

using orv::event;

constexpr RegisterTexts kReadTexts{"ORVreadRegisters: Address overflow", "ORVreadRegisters: Length is 0"};
constexpr RegisterTexts kWriteTexts{"ORVwriteRegisters: Address overflow", "ORVwriteRegisters: Length is 0"};

// One register request, tried three times over UDP control (a datagram may
// be lost) and once over TCP. A closing connection ends the retries.
ORV_Status registerExchange(ORV_WrapperInst *handle, ORV_EthLibInst &inst, const EthRequest &request,
                            uint8_t **payload, uint32_t *payloadLength) {
    // The status is read once, before the loop, so a control connection that changes during the
    // exchange does not alter the number of tries. Alive and Connected both count as TCP, where
    // the transport itself resends lost data and a second try would add nothing.
    const uint8_t tcp = inst.tcpControlConnectionStatus;
    const int attempts = (tcp == ORV_EthConnectionStatusAlive || tcp == ORV_EthConnectionStatusConnected) ? 1 : 3;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // The closing flag is looked at only before a repeat, so the first request goes out in any
        // case. Breaking out ends in the same ORV_StatusDeviceUnreachable as running out of tries.
        if (attempt > 0 && inst.closing) break;
        const ORV_Status status =
            orvEthExchange(handle, request, payload, payloadLength, kEthExchangeTimeoutMs, nullptr);
        // Only "unreachable" is worth another try. Any other status, success or error, is final:
        // unreachable followed by Ok returns Ok from the second pass, while an error on the first
        // pass returns at once.
        if (status != ORV_StatusDeviceUnreachable) return status;
    }
    return ORV_StatusDeviceUnreachable;
}

// The Ethernet transport under the shared register front-end.
struct EthRegisters {
    using Use = EthUse;
    static bool opened(ORV_WrapperInst *handle) { return orvEthInst(handle) != nullptr; }
    static constexpr RegisterTexts readTexts = kReadTexts;
    static constexpr RegisterTexts writeTexts = kWriteTexts;
    static ORV_Status readExchange(ORV_WrapperInst *handle, ORV_EthLibInst &inst, uint32_t address, uint32_t count,
                                   uint8_t **payload, uint32_t *payloadLength) {
        EthRequest request;
        request.command = ORV_EthCommandReadRegister;
        request.address = address;
        // The length counts two bytes per 16-bit register, not registers: the 14 registers of the
        // network block give 28.
        request.dataLength = 2 * count;
        return registerExchange(handle, inst, request, payload, payloadLength);
    }
    static ORV_Status writeExchange(ORV_WrapperInst *handle, ORV_EthLibInst &inst, uint32_t address,
                                    const uint32_t *data, uint32_t count) {
        EthRequest request;
        request.command = ORV_EthCommandWriteRegister;
        request.address = address;
        // The request points at the caller's array, which must stay valid until the last retry is
        // over. Each value occupies a uint32_t there, but the length below is that of the byte
        // pairs: 3 registers count as 6, not 12.
        request.data = data;
        request.dataLength = 2 * count;
        return registerExchange(handle, inst, request, nullptr, nullptr);
    }
    // The device type is register 6.
    static ORV_Status deviceType(ORV_WrapperInst *handle, int32_t *type) {
        uint32_t value = 0;
        const ORV_Status status = regdev::readOne<EthRegisters>(handle, kRegDeviceType, &value);
        // *type is written only on success, so after a failed read the caller still has whatever
        // it put there before.
        if (status == ORV_StatusOk) *type = static_cast<int32_t>(value);
        return status;
    }
    static void sleepUnlessClosing(ORV_EthLibInst &inst, uint32_t ms) { orvEthSleepUnlessClosing(inst, ms); }
};

ORV_Status readRegisters(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount) {
    return regdev::readRegisters<EthRegisters>(handle, address, data, registerCount);
}

ORV_Status writeRegisters(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount) {
    return regdev::writeRegisters<EthRegisters>(handle, address, data, registerCount);
}

ORV_Status readOne(ORV_WrapperInst *handle, uint32_t address, uint32_t *value) {
    return regdev::readOne<EthRegisters>(handle, address, value);
}

ORV_Status writeOne(ORV_WrapperInst *handle, uint32_t address, uint32_t value) {
    return regdev::writeOne<EthRegisters>(handle, address, value);
}

// One set of pauses per NVM command: this one goes with kNvmStoreCommand, the next with
// kNvmRestoreCommand. Both are handed to the same nvmCommand at the end of the file.
constexpr NvmPauses kStorePauses{50, 200, 150, true};
constexpr NvmPauses kRestorePauses{500, 100, 550, true};

// Bytes of registers (each a big-endian byte pair) in a new allocation.
uint8_t *registerBytes(const uint32_t *registers, std::initializer_list<int> order) {
    // Two bytes per listed index, so an order of three gives 6 bytes and one of two gives 4. The
    // indices are not checked against the array. The caller owns the result and gets null when the
    // allocation fails.
    auto *bytes = static_cast<uint8_t *>(std::malloc(2 * order.size()));
    if (!bytes) return nullptr;
    size_t i = 0;
    for (int index : order) {
        // High byte first; the casts drop anything above 16 bits. A register value of 0x1234
        // becomes 0x12, 0x34.
        bytes[i++] = static_cast<uint8_t>(registers[index] >> 8);
        bytes[i++] = static_cast<uint8_t>(registers[index]);
    }
    return bytes;
}

ORV_Status deviceInfo(ORV_WrapperInst *handle, ORV_DeviceInfo **out) {
    // These early failures leave *out untouched. Past this point it is null until the struct is
    // finished, so a caller never gets a pointer to a half-filled one.
    if (!handle || !out || !orvEthInst(handle)) return ORV_StatusInvalidParameter;
    *out = nullptr;
    // Stays in scope until the function returns and so spans all the block reads below.
    EthUse use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    // Zeroed memory matters: a block that cannot be read leaves its pointers null and its lengths
    // 0, and freeDeviceInfo may be called below when only some of the buffers exist.
    auto *info = static_cast<ORV_DeviceInfo *>(std::calloc(1, sizeof(ORV_DeviceInfo)));
    if (!info) return ORV_StatusOutOfMemory;

    // Five register blocks: once the device has not answered one of them
    // (every try timed out), the others are not asked for, so that a device
    // that stopped answering holds the caller up for one block's tries, not
    // five.
    bool answering = true;
    // The flag is captured by reference, so readIdentity, the network block and
    // readProductOrderNumber share it through this one reader. A timeout in any of them makes the
    // later ones return at once.
    auto readBlock = [&](uint32_t address, uint32_t *data, uint32_t *registerCount) -> ORV_Status {
        if (!answering) return ORV_StatusDeviceUnreachable;
        const ORV_Status status = readRegisters(handle, address, data, registerCount);
        // Other errors leave the flag set: a device that answers but refuses one block is still
        // asked for the next.
        if (status == ORV_StatusDeviceUnreachable || status == ORV_StatusTimeOut) answering = false;
        return status;
    };
    readIdentity(readBlock, info, ORV_DeviceTypeGenericEth);

    uint32_t net[14] = {};
    uint32_t count = 14;
    // A shorter answer is treated like a failed one, since the indices up to 13 are used below.
    // The network fields then stay zero and the function carries on.
    if (readBlock(577, net, &count) == ORV_StatusOk && count == 14) {
        info->deviceMacAddr = registerBytes(net, {0, 1, 2});
        // The four-byte fields list the higher register first, unlike the MAC address above. With
        // net[3] = 0x5678 and net[4] = 0x1234 the bytes are 12 34 56 78.
        info->deviceIpAddr = registerBytes(net, {4, 3});
        info->subnetMask = registerBytes(net, {6, 5});
        info->gatewayIpAddr = registerBytes(net, {8, 7});
        info->udpDataIpAddr = registerBytes(net, {12, 11});
        // Checked once for all five buffers; a single failure gives up the whole struct, including
        // what was already read. The lengths are set only afterwards, so a nonzero length comes
        // with a buffer.
        if (!info->deviceMacAddr || !info->deviceIpAddr || !info->subnetMask || !info->gatewayIpAddr ||
            !info->udpDataIpAddr) {
            orv::freeDeviceInfo(info);
            return ORV_StatusOutOfMemory;
        }
        info->deviceMacAddrLen = 6;
        info->deviceIpAddrLen = 4;
        info->subnetMaskLen = 4;
        info->gatewayIpAddrLen = 4;
        info->udpDataIpAddrLen = 4;
        // Index 9 is register 577 + 9 = 586; the other two ports are registers 587 and 590.
        info->tcpControlPort = static_cast<uint16_t>(net[9]);
        info->tcpDataPort = static_cast<uint16_t>(net[10]);
        info->udpDataPort = static_cast<uint16_t>(net[13]);
    }

    char pon[20];
    bool found = false;
    // The table is consulted only when the read succeeded without finding a number. If the read
    // failed, productOrderNumber stays null.
    if (readProductOrderNumber(readBlock, pon, &found) == ORV_StatusOk) {
        if (found) {
            info->productOrderNumber = strdup(pon);
        } else {
            const char *fromTable = orvEthProductOrderNumber(info->deviceType);
            // Copied because the table's string is not the struct's to free. A failed copy leaves
            // null and does not fail the call.
            if (fromTable && *fromTable) info->productOrderNumber = strdup(fromTable);
        }
    }
    *out = info;
    // Ok means that the struct could be built, not that every block was read.
    return ORV_StatusOk;
}

ORV_Status setFrameMode(ORV_WrapperInst *handle, ORV_FrameMode frameMode) {
    if (!handle) return ORV_StatusInvalidParameter;
    // Nothing to change, so this succeeds without claiming the connection.
    if (frameMode == ORV_FrameModeCurrentConfig) return ORV_StatusOk;
    EthUse use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    // The register is read first even for a mode Ethernet does not know.
    uint32_t value = 0;
    // The value is not used further. The read lets a connection failure be reported ahead of an
    // unsupported mode.
    ORV_Status status = readOne(handle, kRegImageMode, &value);
    if (status != ORV_StatusOk) return status;
    const int imageMode = imageModeOf(frameMode);
    if (imageMode < 0) {
        event(handle, orv::level::kDetail, ORV_StatusNotSupported, "ORVsetFrameMode: frameMode not supported by Ethernet", frameMode);
        return ORV_StatusNotSupported;
    }
    bool applied = false;
    // Two results are kept apart: status tells whether the register access worked, applied whether
    // the device took the mode. Ok with applied still false becomes NotSupported below.
    status = applyImageMode<EthRegisters>(handle, use.inst(), imageMode, &applied);
    if (status != ORV_StatusOk) return status;
    if (!applied) {
        event(handle, orv::level::kDetail, ORV_StatusNotSupported, "ORVsetFrameMode: frameMode not supported by this device",
              frameMode);
        return ORV_StatusNotSupported;
    }
    return ORV_StatusOk;
}

} // namespace

// Returns the table's own string, not to be freed, or null for an unlisted type. deviceInfo also
// allows for an empty string in a row.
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
    // The shared code deals only in address and value; the lambda adds the handle and the Ethernet
    // access. The integration time and frame rate functions below follow the same pattern.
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
    // Takes the transport type and the handle instead of a single-register lambda, as the global
    // offset functions do.
    return orv::guard([&] { return regdev::setModulationFrequency<EthRegisters>(handle, modulationFrequency); });
}

ORV_Status ORVETHgetGlobalOffset(ORV_WrapperInst *handle, float *globalOffset) {
    // Checked and zeroed ahead of the shared code, so a failure that writes nothing leaves 0
    // rather than an uninitialised value.
    if (!globalOffset) return ORV_StatusInvalidParameter;
    *globalOffset = 0.0f;
    return orv::guard([&] { return regdev::getGlobalOffset<EthRegisters>(handle, globalOffset); });
}

ORV_Status ORVETHsetGlobalOffset(ORV_WrapperInst *handle, float globalOffset) {
    // The range test is negated as a whole so that NaN, for which both comparisons are false, is
    // rejected too. 32767 passes, 32767.5 does not.
    if (!handle || !(globalOffset >= -32768.0f && globalOffset <= 32767.0f)) return ORV_StatusInvalidParameter;
    return orv::guard([&] {
        return regdev::setGlobalOffset<EthRegisters>(handle, globalOffset,
                                                     "ORVETHsetGlobalOffset: Not supported for this deviceType");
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
        // Calls the exchange directly instead of registerExchange, so a reset is sent in one call
        // even over UDP control, and an unreachable device is reported without a repeat.
        return orvEthExchange(handle, request, nullptr, nullptr, kEthExchangeTimeoutMs, nullptr);
    });
}

ORV_Status ORVETHwriteCurrentConfigToNvm(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        // Rejects a null handle and one without an Ethernet instance before any command is
        // written; the restore below does the same.
        if (!handle || !orvEthInst(handle)) return ORV_StatusInvalidParameter;
        return nvmCommand<EthRegisters>(handle, kNvmStoreCommand, kStorePauses, "ORVwriteCurrentConfigToNvm() failed");
    });
}

ORV_Status ORVETHrestoreDefaultConfig(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        if (!handle || !orvEthInst(handle)) return ORV_StatusInvalidParameter;
        return nvmCommand<EthRegisters>(handle, kNvmRestoreCommand, kRestorePauses, "ORVrestoreDefaultConfig() failed");
    });
}
