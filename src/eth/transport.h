// Sending requests and receiving responses on the control channel of an
// Ethernet connection: UDP (one message per datagram) or TCP (a byte stream),
// whichever is usable. Callers hold the connection's controlMutex around one
// transmit_1 and its receiveControlResponse_2.
#pragma once

#include "format/control_protocol.h"

#include <velmarix/flash.h>

#include <atomic>
#include <cstdint>


namespace orv {
// The parts of a connection record that the transport reads and updates.
struct EthLink {
    std::atomic<uint8_t> &udpControlConnectionStatus;
    std::atomic<int> &udpControlSocket;
    const uint8_t *udpControlOutIpAddr; // 4 bytes; may be null when UDP control is not configured
    uint16_t udpControlOutPort;
    std::atomic<uint8_t> &tcpControlConnectionStatus;
    std::atomic<int> &tcpControlSocket;
    std::atomic<uint32_t> &keepAliveTime;
    float keepAliveMsgInterval;
    // Becomes readable when the connection closes; every wait ends then.
    // -1 when there is none.
    int wakeFd;
    ORV_InfoEventInst *infoEventInst;
};
} // namespace orv

inline bool orvEthUdpUsable(uint8_t state) {
    return state == ORV_EthConnectionStatusUnanswered || state == ORV_EthConnectionStatusConnected ||
           state == ORV_EthConnectionStatusAlive;
}
inline bool orvEthTcpUsable(uint8_t state) {
    return state == ORV_EthConnectionStatusConnected || state == ORV_EthConnectionStatusAlive;
}

// Sends one request on the usable control channel. Pushes keepAliveTime on.
// Returns: Ok; NotConnected; DeviceUnreachable (UDP state -> 3 on timeout; TCP
// socket closed, state -> 2); IllegalOperation when the connection closes.
ORV_Status transmit_1(const uint8_t *message, uint32_t messageLength, orv::EthLink &link, uint32_t timeoutMs);

// TCP: fills exactly *length bytes. UDP: one datagram of at most *length
// bytes; *length becomes its size. Same statuses as transmit_1.
ORV_Status receive_1(uint8_t *buffer, uint32_t *length, orv::EthLink &link, uint32_t timeoutMs);

// Receives and checks one response to `request` (its 64-byte header). A
// payload is malloc'ed into *payload (caller frees); payload and payloadLength
// may be null when none is expected. progressReport may be null.
ORV_Status receiveControlResponse_2(const uint8_t *request, uint8_t **payload, uint32_t *payloadLength,
                                    orv::EthLink &link, uint32_t timeoutMs, ORV_ProgressReport progressReport);
