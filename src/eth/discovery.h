// Ethernet discovery: one broadcast request, then every answer that arrives on
// the receive socket is decoded into a device record until the search stops.
// The request and answer functions are pure (no sockets) so that tests and
// the fuzz target reach them directly.
#pragma once

#include <velmarix/discovery.h>

#include "core/handle.h"
#include "support/socket.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

namespace orv {
inline constexpr uint16_t kDiscoveryDefaultPort = 11003;
// Only an answer with exactly this many payload bytes describes a device.
inline constexpr uint32_t kDiscoveryDevicePayload = 48;
// Bounds of the blocking steps of the search thread.
inline constexpr uint32_t kDiscoverySendTimeoutMs = 4000;
inline constexpr uint32_t kDiscoveryReceiveTimeoutMs = 4000;
inline constexpr uint32_t kDiscoveryIdlePauseMs = 200;
// Room for the answers of many devices that arrive together.
inline constexpr int kDiscoveryReceiveBuffer = 1000000;
// Events of the search are delivered up to this level (the parameters at 9).
inline constexpr uint8_t kDiscoveryVerbosity = 9;
} // namespace orv

// The running Ethernet search.
struct ORV_DiscoveryInst {
    uint16_t deviceType = 0;                // as put into the request (the generic Ethernet type as 0)
    std::vector<uint8_t> broadcastIpAddr;   // private copy, at least 4 bytes
    uint16_t broadcastPort = orv::kDiscoveryDefaultPort;
    std::vector<uint8_t> callbackIpAddr;    // private copy; empty = none given
    uint16_t callbackPort = 0;              // replaced by the bound port (search thread only)
    ORV_DeviceFoundCallback deviceFound = nullptr;
    std::atomic<uint8_t> stop{0};           // set by the stopping thread, polled by the search thread
    orv::Socket wake;                       // eventfd: cuts the search thread's waits short on stop
    std::thread thread;
    ORV_InfoEventInst *infoEventInst = nullptr; // callback infoEvent, verbosity 9, no log file
};

// The record ORVstartDiscovery hands out: one slot per interface kind. Only
// the Ethernet search exists in this library; the other slots stay empty.
struct ORV_DiscoveryHandle {
    ORV_DiscoveryInst *eth = nullptr;
    void *usb = nullptr;
    void *k40 = nullptr;
    void *uart = nullptr;
};

// Fills the search parameters of `inst` from the client's config: device type,
// address copies, ports. A null broadcast address becomes 255.255.255.255 and
// config->broadcastIpAddrLen is set to 4. Addresses given with fewer than 4
// bytes are refused (InvalidParameter), since 4 bytes of each are sent or used.
// Throws std::bad_alloc when a copy cannot be made.
ORV_Status orvDiscoveryApplyConfig(ORV_DiscoveryConfig &config, ORV_DiscoveryInst &inst);

// Writes the 64-byte request: command 253, the device type in bytes 12-13,
// the callback address (first 4 bytes, zero when null) and port, header CRC.
void orvDiscoveryBuildRequest(uint16_t deviceType, const uint8_t *callbackIpAddr, uint16_t callbackPort,
                              std::span<uint8_t, 64> request);

// Checks one received datagram against the request: the header must echo the
// request, the size must be 64 + length, the payload CRC must match (unless
// flags bit 0 says it is unused). Returns the failing status, or Ok with
// *deviceInfo set for a 48-byte payload and null for any other (ignored)
// length. Ownership: *deviceInfo is released with ORVfreeDeviceInfo.
ORV_Status orvDiscoveryCheckAnswer(std::span<const uint8_t, 64> request, std::span<const uint8_t> datagram,
                                   ORV_DeviceInfo **deviceInfo);

// Decodes a 48-byte answer payload (big-endian fields) into a new record.
// Returns Ok or OutOfMemory. Ownership: released with ORVfreeDeviceInfo.
ORV_Status orvDiscoveryDecodeDevice(std::span<const uint8_t, orv::kDiscoveryDevicePayload> payload,
                                    ORV_DeviceInfo **deviceInfo);

// Thread body of one search: sockets, the request, then answers until stop.
void discoveryRunFunction(ORV_DiscoveryInst *instance);
