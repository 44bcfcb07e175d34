// Flash transfer over the Ethernet control channel: routing of flash targets
// to commands, the packet-wise (UDP) and whole-file (TCP) update transfers,
// and following the device's update state afterwards.
//
// The transfer steps run against ORV_FlashLink, the few calls they need from
// a connection, so that the packet split, retries and progress sequence can
// be exercised without sockets.
#pragma once

#include <velmarix/flash.h>

#include "eth/connection.h"

#include <cstdint>

// A flash target as control command and sub-command.
struct ORV_FlashRoute {
    ORV_EthCommand command = 0;
    ORV_EthSubCommand subCommand = ORV_EthSubCommandNone;
};

enum class ORV_FlashRouteResult { Ok, TargetNotSupported, FlashIdNotSupported };

// Maps config's target (and flashId) to the update or read command.
ORV_FlashRouteResult orvFlashRoute(ORV_FlashTarget target, ORV_FlashId flashId, bool update, ORV_FlashRoute *route);

// Register that holds the device's update state after a transfer.
inline constexpr uint32_t ORV_FlashStateRegister = 465;
// Bytes per packet of a packet-wise update.
inline constexpr uint32_t ORV_FlashPacketSize = 768;
inline constexpr uint32_t ORV_FlashPacketTimeoutMs = 4000;
inline constexpr uint32_t ORV_FlashPacketAttempts = 6;
inline constexpr uint32_t ORV_FlashPacketRetryPauseMs = 500;
// The device needs a short breather after every packet or piece.
inline constexpr uint32_t ORV_FlashPacingMs = 22;
inline constexpr uint32_t ORV_FlashPieceTimeoutMs = 120000;
inline constexpr uint32_t ORV_FlashPieceAttempts = 4;
// How long the device may take to store an update, and how often it is asked.
inline constexpr uint32_t ORV_FlashDeviceTimeoutMs = 300000;
inline constexpr uint32_t ORV_FlashPollIntervalMs = 1000;

// What a transfer needs from the connection. The Ethernet interface provides
// the real one; tests provide fakes.
class ORV_FlashLink {
public:
    virtual ~ORV_FlashLink() = default;
    // Reserve / release the control channel (controlMutex).
    virtual void lock() = 0;
    virtual void unlock() = 0;
    // Encodes a request; *message is malloc'ed and freed by the caller.
    virtual ORV_Status encode(const ORV_EthRequest &request, uint8_t **message, uint32_t *messageLength) = 0;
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

// Packet mode: 768-byte packets, each acknowledged, progress up to 75.
ORV_Status orvFlashSendPackets(ORV_FlashLink &link, const ORV_FlashRoute &route, const ORV_FlashUpdateConfig &config,
                               ORV_ProgressReport progressReport);
// Whole-file mode: one message sent in tenths, then one acknowledgement.
ORV_Status orvFlashSendWholeFile(ORV_FlashLink &link, const ORV_FlashRoute &route,
                                 const ORV_FlashUpdateConfig &config, ORV_ProgressReport progressReport);
// Follows the update state until success, failure or the device timeout.
// `lastPercentage` is the highest percentage reported so far.
ORV_Status orvFlashFollowDevice(ORV_FlashLink &link, ORV_ProgressReport progressReport, uint8_t lastPercentage);

// The Ethernet flash operations with an explicit progress callback.
ORV_Status orvEthFlashUpdate(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config,
                             ORV_ProgressReport progressReport);
ORV_Status orvEthFlashRead(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config, ORV_ProgressReport progressReport);
