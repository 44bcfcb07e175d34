// The Ethernet connection: use count and entry rule, control exchanges,
// keep-alive and the connection monitor thread.
#pragma once

#include "eth/eth_inst.h"
#include "eth/transport.h"

#include <cstdint>

namespace orv {
// Timeout of every register, reset and keep-alive exchange.
inline constexpr uint32_t kEthExchangeTimeoutMs = 4000;

// The common entry rule of every Ethernet operation: the handle has a
// record, the record is not closing, and the operation holds a use count
// until it returns. status() is Ok when the operation may go on.
class EthUse {
public:
    explicit EthUse(ORV_WrapperInst *handle);
    ~EthUse();
    EthUse(const EthUse &) = delete;
    EthUse &operator=(const EthUse &) = delete;
    ORV_Status status() const { return status_; }
    ORV_EthLibInst &inst() const { return *inst_; }

private:
    ORV_WrapperInst *handle_;
    ORV_EthLibInst *inst_;
    ORV_Status status_;
};

// One control request: the fields of the message besides the callback part.
struct EthRequest {
    ORV_EthCommand command = 0;
    ORV_EthSubCommand subCommand = ORV_EthSubCommandNone;
    uint32_t address = 0;
    const void *data = nullptr;
    uint32_t dataLength = 0;
    uint32_t packetNumber = 0; // flash-update commands only
    uint32_t totalSize = 0;
    uint32_t fileCrc = 0;
};
} // namespace orv

// The transport's view of the record.
orv::EthLink orvEthLink(ORV_EthLibInst &inst, ORV_InfoEventInst *infoEventInst);

// Encodes the request with the connection's callback part; call with
// controlMutex held (the monitor changes the callback part under it).
ORV_Status orvEthEncode(ORV_EthLibInst &inst, const orv::EthRequest &request, uint8_t **message,
                        uint32_t *messageLength);

// One exchange with controlMutex held by the caller: encode, transmit_1,
// receiveControlResponse_2. payload/payloadLength as receiveControlResponse_2.
ORV_Status orvEthExchangeLocked(ORV_WrapperInst *handle, const orv::EthRequest &request, uint8_t **payload,
                                uint32_t *payloadLength, uint32_t timeoutMs, ORV_ProgressReport progressReport);

// One exchange under controlMutex (the caller holds a use count).
ORV_Status orvEthExchange(ORV_WrapperInst *handle, const orv::EthRequest &request, uint8_t **payload,
                          uint32_t *payloadLength, uint32_t timeoutMs, ORV_ProgressReport progressReport);

// One keep-alive exchange; called with controlMutex held.
ORV_Status sendKeepAliveMsg(ORV_WrapperInst *handle);

// Thread body of the connection monitor.
void connectionMonitorRunFunction(ORV_WrapperInst *handle);

// Sleeps ms milliseconds, or less when the connection starts closing.
// Returns false when it was cut short by closing.
bool orvEthSleepUnlessClosing(ORV_EthLibInst &inst, uint32_t ms);

// Product order number text of a device type in the device table, or null.
const char *orvEthProductOrderNumber(int32_t deviceType);
