// Flash transfer over the Ethernet control channel: routing of flash targets
// to commands, the packet-wise (UDP) and whole-file (TCP) update transfers,
// and following the device's update state afterwards.
//
// The transfer steps run against FlashLink, the few calls they need from
// a connection, so that the packet split, retries and progress sequence can
// be exercised without sockets.
#pragma once

#include <velmarix/flash.h>

#include "eth/connection.h"

#include <cstdint>

namespace orv {
// A flash target as control command and sub-command.
struct FlashRoute {
    ORV_EthCommand command = 0;
    ORV_EthSubCommand subCommand = ORV_EthSubCommandNone;
};

enum class FlashRouteResult { Ok, TargetNotSupported, FlashIdNotSupported };
} // namespace orv

// Maps config's target (and flashId) to the update or read command.
orv::FlashRouteResult orvFlashRoute(ORV_FlashTarget target, ORV_FlashId flashId, bool update, orv::FlashRoute *route);

namespace orv {
// Register that holds the device's update state after a transfer.
inline constexpr uint32_t kFlashStateRegister = 465;
// Bytes per packet of a packet-wise update.
inline constexpr uint32_t kFlashPacketSize = 768;
inline constexpr uint32_t kFlashPacketTimeoutMs = 4000;
inline constexpr uint32_t kFlashPacketAttempts = 6;
inline constexpr uint32_t kFlashPacketRetryPauseMs = 500;
// The device needs a short breather after every packet or piece.
inline constexpr uint32_t kFlashPacingMs = 22;
inline constexpr uint32_t kFlashPieceTimeoutMs = 120000;
inline constexpr uint32_t kFlashPieceAttempts = 4;
// How long the device may take to store an update, and how often it is asked.
inline constexpr uint32_t kFlashDeviceTimeoutMs = 300000;
inline constexpr uint32_t kFlashPollIntervalMs = 1000;

// What a transfer needs from the connection. The Ethernet interface provides
// the real one; tests provide fakes.
class FlashLink {
public:
    virtual ~FlashLink() = default;
    // Reserve / release the control channel (controlMutex).
    virtual void lock() = 0;
    virtual void unlock() = 0;
    // Encodes a request; *message is malloc'ed and freed by the caller.
    virtual ORV_Status encode(const EthRequest &request, uint8_t **message, uint32_t *messageLength) = 0;
    virtual ORV_Status transmit(const uint8_t *message, uint32_t messageLength, uint32_t timeoutMs) = 0;
    // Receives and checks the answer to `request`, which carries no payload.
    virtual ORV_Status receiveAck(const uint8_t *request, uint32_t timeoutMs) = 0;
    // Waits ms milliseconds, less when the connection starts closing.
    virtual void pause(uint32_t ms) = 0;
    virtual bool closing() = 0;
    // Reads the update state register (ordinary register read).
    virtual ORV_Status readUpdateState(uint32_t *state) = 0;
    virtual uint32_t now() = 0;
    virtual ORV_InfoEventInst *sink() = 0;
};
} // namespace orv

// Packet mode: 768-byte packets, each acknowledged, progress up to 75.
ORV_Status orvFlashSendPackets(orv::FlashLink &link, const orv::FlashRoute &route, const ORV_FlashUpdateConfig &config,
                               ORV_ProgressReport progressReport);
// Whole-file mode: one message sent in tenths, then one acknowledgement.
ORV_Status orvFlashSendWholeFile(orv::FlashLink &link, const orv::FlashRoute &route,
                                 const ORV_FlashUpdateConfig &config, ORV_ProgressReport progressReport);
// Follows the update state until success, failure or the device timeout.
// `lastPercentage` is the highest percentage reported so far.
ORV_Status orvFlashFollowDevice(orv::FlashLink &link, ORV_ProgressReport progressReport, uint8_t lastPercentage);

// The Ethernet flash operations with an explicit progress callback.
ORV_Status orvEthFlashUpdate(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config,
                             ORV_ProgressReport progressReport);
ORV_Status orvEthFlashRead(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config, ORV_ProgressReport progressReport);
