// Flash transfer of an Ethernet device. An update travels either as numbered
// 768-byte packets over UDP control, each acknowledged, or as one message over
// TCP control; afterwards the device checks, erases, writes and verifies, and
// reports its progress in the update state register, which is polled.
#include "eth/flash_transfer.h"

#include "core/events.h"
#include "core/flash_progress.h"
#include "support/guard.h"
#include "support/malloc_ptr.h"
#include "support/platform.h"

#include <velmarix/checksum.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace orv;

namespace {

using orv::event;

// A null callback is allowed, so callers report without testing for one. The callback's result is
// discarded, so it cannot stop a transfer.
void report(ORV_ProgressReport progressReport, ORV_Status status, uint8_t percentage) {
    if (progressReport) (void)progressReport(status, percentage);
}

// Multiplies in 64 bits before dividing, because a file of some 60 MB times 75 would already
// overflow 32 bits. The result rounds down: 768 of 2000 bytes at scale 75 gives 57600 / 2000 = 28.
// A total of zero counts as finished and yields the full scale instead of dividing by zero.
uint8_t percentOf(uint64_t done, uint64_t total, uint64_t scale) {
    return static_cast<uint8_t>(total ? done * scale / total : scale);
}

// Releases the control channel on every way out unless released earlier.
class Reservation {
public:
    // Locks at once, and the link must outlive this object because only a reference is kept.
    explicit Reservation(FlashLink &link) : link_(link) { link_.lock(); }
    ~Reservation() { release(); }
    Reservation(const Reservation &) = delete;
    Reservation &operator=(const Reservation &) = delete;
    // May be called more than once: after the first call held_ is false, so the destructor that
    // runs later does not unlock a second time. Copying is deleted for the same reason, as two
    // owners would each unlock.
    void release() {
        if (held_) link_.unlock();
        held_ = false;
    }

private:
    FlashLink &link_;
    bool held_ = true;
};

// Update states the device reports while it takes a file in; the states that
// only mean "still working" or name a failure are in the tables below.
constexpr uint32_t kUpdateStateSuccess = 1;
// Both success states end the polling in the same way, with 100 percent and ORV_StatusOk.
constexpr uint32_t kUpdateStateSuccessAlternate = 14;
constexpr uint32_t kUpdateStatePacketCrcError = 5;
constexpr uint32_t kUpdateStateFileCrcError = 6;

// Owns the buffer that encode() fills through &bytes. It is released with std::free, so an encoder
// must allocate with malloc or a compatible call. Copying is deleted because two copies would free
// the same buffer.
struct Message {
    uint8_t *bytes = nullptr;
    uint32_t length = 0;
    Message() = default;
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
    ~Message() { std::free(bytes); }
    // Clears the pointer after freeing it, so the destructor's later free gets null and does
    // nothing.
    void reset() {
        std::free(bytes);
        bytes = nullptr;
        length = 0;
    }
};

// Ends a transfer that failed: the message is freed and the control channel
// released before the client hears of the failure.
ORV_Status giveUp(Message &message, Reservation &reservation, ORV_ProgressReport progressReport, ORV_Status status) {
    message.reset();
    reservation.release();
    report(progressReport, status, 0);
    return status;
}

// Update states of the device (register 465) that end a transfer with a
// failure, with the name the device gives them.
const char *failureText(uint32_t state) {
    switch (state) {
    case 0: return "ORVflashUpdate: Failed. Response: idle";
    case 2: return "ORVflashUpdate: Failed. Response: max_filesize_exceeded";
    case 3: return "ORVflashUpdate: Failed. Response: out_of_memory";
    case 4: return "ORVflashUpdate: Failed. Response: buffer_overrun";
    case 11: return "ORVflashUpdate: Failed. Response: erasing_failed";
    case 12: return "ORVflashUpdate: Failed. Response: flashing_failed";
    case 13: return "ORVflashUpdate: Failed. Response: verifying_failed";
    case 15: return "ORVflashUpdate: Failed. Response: wrong_packet_nr";
    case 16: return "ORVflashUpdate: Failed. Response: header_version_conflict";
    case 17: return "ORVflashUpdate: Failed. Response: missing_fw_identifier";
    case 18: return "ORVflashUpdate: Failed. Response: wrong_fw_identifier";
    case 19: return "ORVflashUpdate: Failed. Response: flash_boundary_exceeded";
    case 20: return "ORVflashUpdate: Failed. Response: data_inconsistent";
    case 255: return "ORVflashUpdate: Failed. Response: protocol_violation";
    default: return nullptr;
    }
}

// States while the device is still working: percentage (0 = none) and text.
struct Working {
    uint8_t percentage;
    const char *text;
};
// Writes *working only when it returns true. The percentages start above the 75 that the transfer
// itself can reach, so the two phases form one rising scale. State 21 carries 0, which makes the
// caller log the text without reporting progress.
bool workingState(uint32_t state, Working *working) {
    switch (state) {
    case 7: *working = {80, "ORVflashUpdate: File ok"}; return true;
    case 8: *working = {85, "ORVflashUpdate: Erasing flash"}; return true;
    case 9: *working = {90, "ORVflashUpdate: Flashing"}; return true;
    case 10: *working = {95, "ORVflashUpdate: Verifying"}; return true;
    case 21: *working = {0, "ORVflashUpdate: In progress"}; return true;
    default: return false;
    }
}

} // namespace

// Translates a target into the command and sub-command to send. *route is written only when the
// result is Ok. The flash id matters for ORV_FlashTargetAddressed alone and is ignored for other
// targets.
FlashRouteResult orvFlashRoute(ORV_FlashTarget target, ORV_FlashId flashId, bool update, FlashRoute *route) {
    // Update command per target; 0 = rejected. Reads are the update command
    // plus 100, except for the targets that can only be written.
    static constexpr uint8_t kUpdate[] = {
        ORV_EthCommandFlashUpdateArea11,
        ORV_EthCommandFlashUpdateFirmware,
        ORV_EthCommandFlashUpdateAddressed,
        0,
        ORV_EthCommandFlashUpdateArea21,
        ORV_EthCommandFlashUpdateAddressed,
        ORV_EthCommandFlashUpdateArea31,
        ORV_EthCommandFlashUpdateWiggling,
        ORV_EthCommandFlashUpdateArea41,
        ORV_EthCommandFlashUpdateIntrinsicColor,
        ORV_EthCommandFlashUpdateArea43,
        ORV_EthCommandFlashUpdateArea23,
        0,
        0,
        ORV_EthCommandFlashUpdateGeomModel,
        ORV_EthCommandFlashUpdateArea25,
        ORV_EthCommandFlashUpdateArea32,
    };
    // sizeof equals the number of entries only while the elements are one byte wide. The table is
    // indexed by the target's value, so its order has to follow the ORV_FlashTarget enumeration.
    // The range test must come first, as it guards the lookup after it.
    if (target >= sizeof kUpdate || kUpdate[target] == 0) return FlashRouteResult::TargetNotSupported;
    if (!update && (target == ORV_FlashTargetArea25 || target == ORV_FlashTargetArea32))
        return FlashRouteResult::TargetNotSupported;
    // Two targets share the Addressed update command, and the sub-command tells them apart: one
    // passes on the caller's flash id, the other always sends 2.
    ORV_EthSubCommand sub = ORV_EthSubCommandNone;
    if (target == ORV_FlashTargetAddressed) {
        if (flashId > ORV_FlashIdSecond) return FlashRouteResult::FlashIdNotSupported;
        sub = static_cast<ORV_EthSubCommand>(flashId);
    } else if (target == ORV_FlashTargetAddressedFlash2) {
        sub = 2;
    }
    // The sum is formed as int, so adding 100 for a read cannot wrap at 255 as it would in the
    // table's uint8_t.
    route->command = static_cast<ORV_EthCommand>(kUpdate[target] + (update ? 0 : 100));
    route->subCommand = sub;
    return FlashRouteResult::Ok;
}

// Sends the file packet by packet, each one encoded, transmitted and acknowledged before the next
// begins. Returning Ok means that every packet was acknowledged, not that the device has written
// the file; orvFlashFollowDevice finds that out.
ORV_Status orvFlashSendPackets(FlashLink &link, const FlashRoute &route, const ORV_FlashUpdateConfig &config,
                               ORV_ProgressReport progressReport) {
    ORV_InfoEventInst *sink = link.sink();
    const uint32_t total = config.dataLen;
    // The checksum covers the whole file and is repeated in every packet's request. The cast to
    // int relies on the size limit that checkRequest enforces.
    const uint32_t fileCrc = total ? CRC32ccitt(config.data, static_cast<int>(total)) : 0;
    // Held from before the first packet until the function ends, including the pauses between
    // packets, so no other user of this lock can slip a message in between.
    Reservation reservation(link);
    report(progressReport, ORV_StatusOk, 0);

    uint32_t sent = 0;
    // Packet numbers start at 1. A file of 2000 bytes goes out as packets 1 and 2 with 768 bytes
    // each and packet 3 with the remaining 464, with progress reported as 28, 57 and 75.
    for (uint32_t packet = 1; sent < total; ++packet) {
        const uint32_t length = std::min(kFlashPacketSize, total - sent);
        EthRequest request;
        request.command = route.command;
        request.subCommand = route.subCommand;
        request.address = config.address;
        request.data = config.data + sent;
        request.dataLength = length;
        request.packetNumber = packet;
        request.totalSize = total;
        request.fileCrc = fileCrc;
        // One message per packet: leaving the loop body frees it. It has to live through all
        // attempts, because retries send the same bytes again and receiveAck reads the request
        // too.
        Message message;
        ORV_Status status = link.encode(request, &message.bytes, &message.length);
        if (status != ORV_StatusOk) return giveUp(message, reservation, progressReport, status);
        const auto number = static_cast<int32_t>(packet);
        // An attempt counts as successful only when both the transmission and the acknowledgement
        // succeed; a failed transmission skips the wait for an answer. The status of the last
        // attempt is the one that giveUp returns.
        for (uint32_t attempt = 1;; ++attempt) {
            event(sink, orv::level::kTransport, ORV_StatusInformation, "ORVflashUpdate: Transmitting packet", number);
            status = link.transmit(message.bytes, message.length, kFlashPacketTimeoutMs);
            if (status != ORV_StatusOk) {
                event(sink, orv::level::kTransport, ORV_StatusWarning, "ORVflashUpdate: Failed!", number);
            } else {
                status = link.receiveAck(message.bytes, kFlashPacketTimeoutMs);
                if (status == ORV_StatusOk) break;
                event(sink, orv::level::kTransport, ORV_StatusWarning, "ORVflashUpdate: Erroneous response!", number);
            }
            // A closing handle ends the retries: its exchanges fail at once.
            if (attempt == kFlashPacketAttempts || link.closing())
                return giveUp(message, reservation, progressReport, status);
            // Reached only when another attempt follows, so the final failure is returned without
            // this delay.
            link.pause(kFlashPacketRetryPauseMs);
        }
        sent += length;
        // The transfer accounts for the first 75 percent; the rest is left for the device's own
        // checking, erasing and writing. The "Sent" event is also tied to the presence of a
        // callback.
        if (progressReport) {
            report(progressReport, ORV_StatusOk, percentOf(sent, total, 75));
            event(sink, orv::level::kTransport, ORV_StatusInformation, "ORVflashUpdate: Sent", number);
        }
        link.pause(kFlashPacingMs);
    }
    // The reservation ends with this scope, so the polling that follows starts with the control
    // channel free.
    return ORV_StatusOk;
}

// Sends the file as a single encoded message cut into pieces for transmission. Pieces are not
// acknowledged one by one; the device answers once, after the last. Packet number, total size and
// file checksum are left at the defaults of EthRequest.
ORV_Status orvFlashSendWholeFile(FlashLink &link, const FlashRoute &route,
                                 const ORV_FlashUpdateConfig &config, ORV_ProgressReport progressReport) {
    ORV_InfoEventInst *sink = link.sink();
    EthRequest request;
    request.command = route.command;
    request.subCommand = route.subCommand;
    request.address = config.address;
    request.data = config.data;
    request.dataLength = config.dataLen;
    Message message;
    // The callback part of a request is read under the reservation.
    Reservation reservation(link);
    ORV_Status status = link.encode(request, &message.bytes, &message.length);
    if (status != ORV_StatusOk) return giveUp(message, reservation, progressReport, status);
    report(progressReport, ORV_StatusOk, 0);

    // This is the length of the encoded message, header included, so offsets and progress below
    // refer to the message and not to the file.
    const uint32_t total = message.length;
    // Rounding down can produce an eleventh piece: 1005 bytes give a piece size of 100, hence ten
    // pieces of 100 and one of 5. The size must not become 0, or the loop below would never
    // advance.
    const uint32_t piece = total / 10; // a message is never shorter than its 64-byte header
    uint32_t sent = 0;
    while (sent < total) {
        const uint32_t length = std::min(piece, total - sent);
        event(sink, orv::level::kTransport, ORV_StatusInformation, "ORVflashUpdate: Transmitting data ", static_cast<int32_t>(sent));
        // The offset moves on only after a piece was transmitted, so each retry starts at the same
        // position with the same length.
        for (uint32_t attempt = 1;; ++attempt) {
            status = link.transmit(message.bytes + sent, length, kFlashPieceTimeoutMs);
            if (status == ORV_StatusOk) break;
            event(sink, orv::level::kTransport, status, "ORVflashUpdate: Failed!", static_cast<int32_t>(sent));
            // This wait comes before the check for giving up, so it also follows the last failed
            // attempt. A further attempt waits for the retry pause on top of it.
            link.pause(1000);
            if (attempt == kFlashPieceAttempts || link.closing())
                return giveUp(message, reservation, progressReport, status);
            link.pause(kFlashPacketRetryPauseMs);
        }
        sent += length;
        report(progressReport, ORV_StatusOk, percentOf(sent, total, 75));
        link.pause(kFlashPacingMs);
    }

    // The message is still needed here, as the answer is received with reference to the request.
    // Unlike the pieces, this step is not retried.
    status = link.receiveAck(message.bytes, kFlashPieceTimeoutMs);
    // Freed and released explicitly rather than at scope end, so that the events and the callback
    // below run with the control channel already free.
    message.reset();
    reservation.release();
    if (status != ORV_StatusOk) {
        event(sink, orv::level::kTransport, status, "ORVflashUpdate: Erroneous response!", status);
        report(progressReport, status, 0);
        return status;
    }
    event(sink, orv::level::kTransport, ORV_StatusInformation, "ORVflashUpdate: File sent");
    return ORV_StatusOk;
}

// Polls the update state until it shows success or failure, or until time runs out. Each state is
// tested in turn as success, checksum error, still working, and known failure; whatever remains is
// unknown. lastPercentage is the progress already reported, below which no working state may fall.
ORV_Status orvFlashFollowDevice(FlashLink &link, ORV_ProgressReport progressReport, uint8_t lastPercentage) {
    ORV_InfoEventInst *sink = link.sink();
    event(sink, orv::level::kTransport, ORV_StatusInformation, "ORVflashUpdate: File transfer finished");
    // Set once and not extended by progress, so it limits the whole device phase.
    const uint32_t deadline = link.now() + kFlashDeviceTimeoutMs;
    for (;;) {
        link.pause(kFlashPollIntervalMs);
        // The signed difference stays correct when the tick counter wraps. With a deadline of
        // 0x10, a clock at 0xFFFFFFF8 gives -24 and polling goes on, while 0x18 gives +8 and ends
        // it. A direct comparison would already take the first value for late. This requires a
        // timeout below 2^31 milliseconds.
        if (static_cast<int32_t>(link.now() - deadline) > 0) {
            report(progressReport, ORV_StatusTimeOut, 80);
            event(sink, orv::level::kSetting, ORV_StatusTimeOut, "ORVflashUpdate: Timeout");
            return ORV_StatusTimeOut;
        }
        uint32_t state = 0;
        const ORV_Status status = link.readUpdateState(&state);
        // A single failed read ends the polling; there is no retry here.
        if (status != ORV_StatusOk) {
            report(progressReport, status, 0);
            return status;
        }
        const auto number = static_cast<int32_t>(state);
        if (state == kUpdateStateSuccess || state == kUpdateStateSuccessAlternate) {
            report(progressReport, ORV_StatusOk, 100);
            event(sink, orv::level::kSetting, ORV_StatusInformation, "ORVflashUpdate: Update success");
            return ORV_StatusOk;
        }
        if (state == kUpdateStatePacketCrcError || state == kUpdateStateFileCrcError) {
            event(sink, orv::level::kConnection, ORV_StatusCrcError, "ORVflashUpdate: Packet crc error / file crc error", number);
            report(progressReport, ORV_StatusCrcError, 0);
            return ORV_StatusCrcError;
        }
        Working working{};
        if (workingState(state, &working)) {
            // A device that steps back (say from verifying to file ok) does
            // not make the reported progress go backwards.
            if (working.percentage) {
                // After verifying (95), a return to file ok (80) therefore reports 95 again. The
                // starting value handed in takes part in the same comparison.
                lastPercentage = std::max(lastPercentage, working.percentage);
                report(progressReport, ORV_StatusOk, lastPercentage);
            }
            event(sink, orv::level::kSetting, ORV_StatusInformation, working.text);
            continue;
        }
        if (const char *text = failureText(state)) {
            event(sink, orv::level::kConnection, ORV_StatusRuntimeError, text, number);
            report(progressReport, ORV_StatusRuntimeError, 0);
            return ORV_StatusRuntimeError;
        }
        // A state in none of the tables, such as 22, ends the update at once instead of being
        // polled until the deadline. A new working state of the device therefore has to be added
        // to workingState first.
        event(sink, orv::level::kConnection, ORV_StatusUnknown, "ORVflashUpdate: Failed. The device reported an unknown status", number);
        report(progressReport, ORV_StatusUnknown, 0);
        return ORV_StatusUnknown;
    }
}

namespace {

// The connection of an open Ethernet handle as a flash link.
class EthFlashLink final : public FlashLink {
public:
    EthFlashLink(ORV_WrapperInst *handle, ORV_EthLibInst &inst) : handle_(handle), inst_(inst) {}
    void lock() override { inst_.controlMutex.lock(); }
    void unlock() override { inst_.controlMutex.unlock(); }
    ORV_Status encode(const EthRequest &request, uint8_t **message, uint32_t *messageLength) override {
        return orvEthEncode(inst_, request, message, messageLength);
    }
    ORV_Status transmit(const uint8_t *message, uint32_t messageLength, uint32_t timeoutMs) override {
        EthLink link = orvEthLink(inst_, sink());
        return transmit_1(message, messageLength, link, timeoutMs);
    }
    ORV_Status receiveAck(const uint8_t *request, uint32_t timeoutMs) override {
        EthLink link = orvEthLink(inst_, sink());
        // Only the status of the acknowledgement is used, so no place for response data is passed.
        return receiveControlResponse_2(request, nullptr, nullptr, link, timeoutMs, nullptr);
    }
    // The result is dropped because the retry loops ask closing() themselves.
    void pause(uint32_t ms) override { (void)orvEthSleepUnlessClosing(inst_, ms); }
    bool closing() override { return inst_.closing != 0; }
    ORV_Status readUpdateState(uint32_t *state) override {
        return ORVETHreadRegister(handle_, kFlashStateRegister, state, nullptr);
    }
    uint32_t now() override { return ORVgetTickCount(); }
    ORV_InfoEventInst *sink() override { return orvSink(handle_); }

private:
    ORV_WrapperInst *handle_;
    ORV_EthLibInst &inst_;
};

// The checks both operations share after the entry rule: config, route and
// buffer. Reports and returns the rejection, Ok when the transfer may go on.
ORV_Status checkRequest(ORV_WrapperInst *handle, const ORV_FlashUpdateConfig *config, bool update,
                        ORV_ProgressReport progressReport, FlashRoute *route) {
    const char *const prefix = update ? "ORVflashUpdate" : "ORVflashRead";
    if (!config) {
        report(progressReport, ORV_StatusInvalidParameter, 0);
        return ORV_StatusInvalidParameter;
    }
    switch (orvFlashRoute(config->target, config->flashId, update, route)) {
    case FlashRouteResult::Ok:
        break;
    case FlashRouteResult::TargetNotSupported:
        report(progressReport, ORV_StatusInvalidParameter, 0);
        orv::eventf(orvSink(handle), orv::level::kDetail, ORV_StatusInvalidParameter, static_cast<int32_t>(config->target),
                  "%s: FlashTarget not supported", prefix);
        return ORV_StatusInvalidParameter;
    case FlashRouteResult::FlashIdNotSupported:
        report(progressReport, ORV_StatusInvalidParameter, 0);
        orv::eventf(orvSink(handle), orv::level::kDetail, ORV_StatusInvalidParameter, static_cast<int32_t>(config->flashId),
                  "%s: FlashId not supported", prefix);
        return ORV_StatusInvalidParameter;
    }
    // An update needs content (the progress is a share of its size), a read a
    // buffer; the content must also fit one message and the CRC's int length.
    const bool bad = update ? (!config->data || config->dataLen == 0 || config->dataLen > 0x7FFFFFFFu - 64u)
                            : (!config->data && config->dataLen > 0);
    if (bad) {
        report(progressReport, ORV_StatusInvalidParameter, 0);
        orv::eventf(orvSink(handle), orv::level::kDetail, ORV_StatusInvalidParameter, static_cast<int32_t>(config->dataLen),
                  "%s: No data", prefix);
        return ORV_StatusInvalidParameter;
    }
    return ORV_StatusOk;
}

} // namespace

// Runs the whole update: checks, transfer, then polling. Each step reports its own failure to the
// callback, so a bad status is only passed on here and never reported twice.
ORV_Status orvEthFlashUpdate(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config,
                             ORV_ProgressReport progressReport) {
    // Declared first so that it is destroyed last: the instance reference and the link below are
    // taken from it and used until the function returns.
    EthUse use(handle);
    if (use.status() != ORV_StatusOk) {
        report(progressReport, use.status(), 0);
        return use.status();
    }
    FlashRoute route;
    ORV_Status status = checkRequest(handle, config, true, progressReport, &route);
    if (status != ORV_StatusOk) return status;

    ORV_EthLibInst &inst = use.inst();
    EthFlashLink link(handle, inst);
    // UDP is preferred when both channels are usable. The choice is made once, and a failed UDP
    // transfer does not fall back to TCP.
    if (orvEthUdpUsable(inst.udpControlConnectionStatus)) {
        status = orvFlashSendPackets(link, route, *config, progressReport);
    } else if (orvEthTcpUsable(inst.tcpControlConnectionStatus)) {
        status = orvFlashSendWholeFile(link, route, *config, progressReport);
    } else {
        report(progressReport, ORV_StatusNotConnected, 0);
        orv::event(orvSink(handle), orv::level::kFailure, ORV_StatusNotConnected, "ORVflashUpdate: Not connected", 0);
        return ORV_StatusNotConnected;
    }
    if (status != ORV_StatusOk) return status;
    // Continues from 75, the share at which both ways of sending end.
    return orvFlashFollowDevice(link, progressReport, 75);
}

// Fetches the content in one exchange. config->dataLen is the buffer's capacity on entry and the
// number of bytes received after success.
ORV_Status orvEthFlashRead(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config, ORV_ProgressReport progressReport) {
    EthUse use(handle);
    if (use.status() != ORV_StatusOk) {
        report(progressReport, use.status(), 0);
        return use.status();
    }
    FlashRoute route;
    ORV_Status status = checkRequest(handle, config, false, progressReport, &route);
    if (status != ORV_StatusOk) return status;

    EthRequest request;
    request.command = route.command;
    request.subCommand = route.subCommand;
    request.address = config->address;
    uint8_t *received = nullptr;
    uint32_t payloadLength = 0;
    status = orvEthExchange(handle, request, &received, &payloadLength, kEthExchangeTimeoutMs, progressReport);
    // Takes ownership before the status is looked at, so the buffer is released on the failure
    // paths as well.
    const orv::MallocPtr<uint8_t> payload(received);
    if (status != ORV_StatusOk) {
        report(progressReport, status, 0);
        return status;
    }
    // Nothing is copied when the content does not fit: 1500 bytes for a buffer of 1000 leave the
    // buffer untouched and set dataLen to 0, so the caller cannot mistake old content for a
    // partial result.
    if (payloadLength > config->dataLen) {
        config->dataLen = 0;
        report(progressReport, ORV_StatusOutOfMemory, 0);
        orv::event(orvSink(handle), orv::level::kSetting, ORV_StatusOutOfMemory, "ORVflashRead: Provided burrer too small", 0);
        return ORV_StatusOutOfMemory;
    }
    // Skipping the copy for an empty payload matters because the buffer may be null then, and
    // memcpy requires valid pointers even for zero bytes.
    if (payloadLength > 0) std::memcpy(config->data, payload.get(), payloadLength);
    config->dataLen = payloadLength;
    report(progressReport, ORV_StatusOk, 100);
    return ORV_StatusOk;
}

ORV_Status ORVETHflashUpdate(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config) {
    // Fetched once before the work starts, so all reports of this call go to the same callback.
    // The lambda captures by reference, which holds because it is run before this function
    // returns.
    ORV_ProgressReport progressReport = orvFlashProgressOfThisCall();
    return orv::guard([&]() -> ORV_Status { return orvEthFlashUpdate(handle, config, progressReport); });
}

ORV_Status ORVETHflashRead(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config) {
    ORV_ProgressReport progressReport = orvFlashProgressOfThisCall();
    return orv::guard([&]() -> ORV_Status { return orvEthFlashRead(handle, config, progressReport); });
}
