// The connection record of an open Ethernet handle (ORV_EthLibInst), shared by
// the connection monitor, the control exchanges and the UDP frame thread.
#pragma once

#include <velmarix/eth.h>

#include "core/handle.h"
#include "eth/stream_stats.h"
#include "support/queue.h"
#include "support/socket.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

struct ORV_GrabInst;

namespace orv {
// Socket handles hold this value while no socket is open.
inline constexpr int kSocketNone = -100;
} // namespace orv

struct ORV_EthLibInst {
    std::mutex handleMutex;              // guards handleUseCount
    int32_t handleUseCount = 0;
    std::atomic<uint8_t> closing{0};
    std::atomic<int> udpDataSocket{orv::kSocketNone};
    std::atomic<int> tcpControlSocket{orv::kSocketNone};
    std::atomic<int> udpControlSocket{orv::kSocketNone};
    std::mutex controlMutex;             // one control request and its response; opening control sockets
    std::thread udpDataThread;           // frame thread (only with a data address)
    std::thread connectionMonitorThread;

    uint8_t udpDataIpAddr[4] = {};
    uint8_t udpDataIpAddrLen = 0;
    uint16_t udpDataPort = 0;
    uint8_t udpControlOutIpAddr[4] = {};
    uint8_t udpControlOutIpAddrLen = 0;
    uint16_t udpControlOutPort = 0;
    uint8_t udpControlInIpAddr[4] = {};
    bool udpControlInIpAddrGiven = false;
    uint8_t udpControlCallbackAddrLen = 4; // written into byte 16 of every request
    uint8_t udpControlInIpAddrLen = 0;
    std::atomic<uint16_t> udpControlInPort{0}; // replaced by the port actually bound
    uint8_t tcpDeviceIpAddr[4] = {};
    uint8_t tcpDeviceIpAddrLen = 0;
    uint16_t tcpControlPort = 0;

    OFQ frameQueue = nullptr;
    std::atomic<float> keepAliveMsgInterval{0.0f};
    std::atomic<uint32_t> keepAliveTime{0};
    std::atomic<uint8_t> crcControlEnabled{0};
    std::atomic<ORV_GrabInst *> grabInst{nullptr};

    std::atomic<ORV_EthConnectionStatus> udpDataConnectionStatus{0};
    std::atomic<ORV_EthConnectionStatus> udpControlConnectionStatus{0};
    std::atomic<ORV_EthConnectionStatus> tcpControlConnectionStatus{0};

    std::atomic<float> dataStreamBytesReceived{0.0f};
    orv::EthStreamStats stats;

    // Signalled on every use-count decrement (ORVETHclose waits on it).
    std::condition_variable useCountChanged;
    // The monitor sleeps on monitorWake between cycles; ORVETHclose wakes it,
    // and the monitor notifies it after every cycle step so that ORVETHopen
    // sees channel states change at once.
    std::mutex monitorMutex;
    std::condition_variable monitorWake;
    std::atomic<bool> monitorStarted{false};
    // Readable once closing is set: ends every socket wait of the connection.
    orv::Socket wakeFd;
};

inline ORV_EthLibInst *orvEthInst(ORV_WrapperInst *handle) {
    return handle ? static_cast<ORV_EthLibInst *>(handle->inst) : nullptr;
}

// Use count of the record: operations and threads hold one while they run so
// that ORVETHclose can wait for them. Both do nothing without a record.
void incHandleUseCount(ORV_WrapperInst *handle);
void decHandleUseCount(ORV_WrapperInst *handle);
