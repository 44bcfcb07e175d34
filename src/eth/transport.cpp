// Control channel transport. Every wait is a poll on the one socket (and on
// the connection's wake descriptor) for the time left until its deadline, so
// a response is handled the moment it arrives.
#include "eth/transport.h"

#include "core/events.h"
#include "support/malloc_ptr.h"
#include "support/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace orv;

namespace {

// Moves one control request out and its answer back over whichever channel the connection state
// marks usable, UDP being tried before TCP. The public functions pick the channel; the helpers
// below them loop over a poll and a non-blocking socket call, and the poll's outcome decides
// whether to go on, give up or report closing. UDP treats each datagram as a whole message, while
// TCP reads the header first to learn how many payload bytes follow. Both directions share the
// link's atomic sockets and states: a lost TCP socket is taken out of the link here, and a UDP
// timeout only changes the state. A request must be sent before its response is awaited.
enum class Wait { Ready, Timeout, Failed, Closing };

// True while `deadline` (a tick value) lies in the future.
int32_t remainingMs(uint32_t deadline) { return static_cast<int32_t>(deadline - ORVgetTickCount()); }

// Waits until fd is ready for `events`, the deadline passes or the wake
// descriptor fires. The socket is tested at least once, even at the deadline.
Wait waitFor(int fd, short events, uint32_t deadline, int wakeFd) {
    for (;;) {
        // Rebuilt on each pass, so no result flags of an earlier poll survive into the next.
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const nfds_t count = wakeFd >= 0 ? 2 : 1;
        // The signed difference stays right when the tick counter wraps: with a deadline of 100
        // and a tick of 0xFFFFFFF0, 116 ms are left. This holds for timeouts below 2^31 ms.
        const int32_t left = remainingMs(deadline);
        // A negative timeout would make poll block without limit, so a passed deadline becomes 0,
        // which tests the descriptors and returns.
        const int r = ::poll(fds, count, left > 0 ? left : 0);
        if (r < 0) {
            // The next pass recomputes the time left, so signals cannot stretch the wait.
            if (errno == EINTR) continue;
            return Wait::Failed;
        }
        // Tested before the socket, so closing wins even when data is ready as well.
        if (count == 2 && (fds[1].revents & POLLIN)) return Wait::Closing;
        // Error and hang-up flags count as ready too: the send or receive that follows then
        // fetches the actual error.
        if (r > 0 && fds[0].revents != 0) {
            if (fds[0].revents & POLLNVAL) return Wait::Failed;
            return Wait::Ready;
        }
        // Uses the time taken before the poll. A poll that slept its full time therefore gets one
        // more pass with timeout 0, and only that pass reports the timeout.
        if (left <= 0) return Wait::Timeout;
    }
}

// True when a datagram can be the answer to `request`: its header echoes the
// request's preamble, version, command, sub-command and address, and it comes
// from the host requests go to (any host when that is a broadcast or unset).
bool answersRequest(const uint8_t *request, const uint8_t *datagram, size_t size, const sockaddr_in &from,
                    socklen_t fromLength, const EthLink &link) {
    // Must come first: the comparisons below read up to byte 15 of the datagram.
    if (size < kEthHeaderSize) return false;
    // Bytes 5 to 11 are left out of the comparison, so an answer may differ from the request
    // there.
    if (std::memcmp(datagram, request, 5) != 0 || std::memcmp(datagram + 12, request + 12, 4) != 0) return false;
    const uint8_t *device = link.udpControlOutIpAddr;
    if (!device || (device[0] == 0 && device[1] == 0 && device[2] == 0 && device[3] == 0) ||
        (device[0] == 255 && device[1] == 255 && device[2] == 255 && device[3] == 255))
        return true;
    if (fromLength < static_cast<socklen_t>(sizeof from) || from.sin_family != AF_INET) return false;
    return std::memcmp(&from.sin_addr, device, 4) == 0;
}

// Leaves the sockets and connection states as they are: the wait was ended by the wake descriptor,
// not by a channel failure.
ORV_Status closingStatus(EthLink &link) {
    orv::event(link.infoEventInst, orv::level::kDetail, ORV_StatusIllegalOperation, "The instance is closing", 0);
    return ORV_StatusIllegalOperation;
}

// A TCP failure: the socket is closed and the monitor reconnects.
ORV_Status tcpFailed(EthLink &link, const char *text, int error) {
    // The exchange hands the descriptor to exactly one caller, so two threads failing together
    // cannot close it twice. The negative value left behind makes later calls see no socket.
    const int fd = link.tcpControlSocket.exchange(-100);
    if (fd >= 0) ::close(fd);
    // This state is not usable for TCP, so further requests get NotConnected until the state
    // changes.
    link.tcpControlConnectionStatus = ORV_EthConnectionStatusLost;
    orv::event(link.infoEventInst, orv::level::kTransport, ORV_StatusDeviceUnreachable, text, error);
    return ORV_StatusDeviceUnreachable;
}

// A UDP wait that ended without the socket being ready (time-out or a failed
// poll, whose errno is still set): the device counts as unreachable.
ORV_Status udpWaitFailed(EthLink &link, const char *text, Wait w) {
    // Saved first, because the calls below may overwrite errno.
    const int error = errno;
    // Still a usable state: the next request goes out over UDP again, and a received answer turns
    // it back to Alive.
    link.udpControlConnectionStatus = ORV_EthConnectionStatusUnanswered;
    orv::event(link.infoEventInst, orv::level::kTransport, ORV_StatusDeviceUnreachable, text, w == Wait::Failed ? error : 0);
    return ORV_StatusDeviceUnreachable;
}

ORV_Status notConnected(EthLink &link, uint8_t level) {
    orv::event(link.infoEventInst, level, ORV_StatusNotConnected, "Not connected", 0);
    return ORV_StatusNotConnected;
}

// A datagram is accepted whole or not at all, so one successful sendto finishes the job and there
// is no remainder to send.
ORV_Status udpTransmit(const uint8_t *message, uint32_t messageLength, EthLink &link, uint32_t timeoutMs) {
    static constexpr const char *kError = "UDP control transmit: Error on socket";
    const int fd = link.udpControlSocket.load();
    if (fd < 0 || !link.udpControlOutIpAddr) {
        orv::event(link.infoEventInst, orv::level::kDetail, ORV_StatusInvalidParameter,
                           "UDP transmit: parameters udpControlSocket missing", 0);
        return ORV_StatusInvalidParameter;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The port is kept in host order and needs swapping; the address bytes are already in network
    // order and are copied as they stand.
    to.sin_port = htons(link.udpControlOutPort);
    std::memcpy(&to.sin_addr, link.udpControlOutIpAddr, 4);

    const uint32_t deadline = ORVgetTickCount() + timeoutMs;
    for (;;) {
        const Wait w = waitFor(fd, POLLOUT, deadline, link.wakeFd);
        if (w == Wait::Closing) return closingStatus(link);
        if (w != Wait::Ready) return udpWaitFailed(link, kError, w);
        // Readiness from poll can be gone by the time of the call. Without MSG_DONTWAIT the thread
        // could then block past its deadline and miss the wake descriptor; with it, the call fails
        // with EAGAIN and the wait resumes on the same deadline.
        const ssize_t sent = ::sendto(fd, message, messageLength, MSG_DONTWAIT | MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr *>(&to), sizeof to);
        if (sent >= 0) return ORV_StatusOk;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        orv::event(link.infoEventInst, orv::level::kTransport, ORV_StatusDeviceUnreachable, kError, errno);
        return ORV_StatusDeviceUnreachable;
    }
}

ORV_Status tcpTransmit(const uint8_t *message, uint32_t messageLength, EthLink &link, uint32_t timeoutMs) {
    static constexpr const char *kError = "TCP control transmit: Error on socket";
    if (messageLength == 0) return ORV_StatusOk;
    const int fd = link.tcpControlSocket.load();
    if (fd < 0) {
        orv::event(link.infoEventInst, orv::level::kDetail, ORV_StatusInvalidParameter,
                           "UDP transmit: parameters tcpControlSocket missing", 0);
        return ORV_StatusInvalidParameter;
    }
    uint32_t done = 0;
    while (done < messageLength) {
        // Restarts after every send that moves bytes, so timeoutMs limits each stall and not the
        // whole message: with 500 ms, three partial sends may take almost 1500 ms.
        const uint32_t deadline = ORVgetTickCount() + timeoutMs;
        for (;;) {
            const Wait w = waitFor(fd, POLLOUT, deadline, link.wakeFd);
            if (w == Wait::Closing) return closingStatus(link);
            if (w != Wait::Ready) return tcpFailed(link, kError, w == Wait::Failed ? errno : 0);
            // The stream may accept fewer bytes than offered, hence the offset. MSG_NOSIGNAL turns
            // a write to a closed peer into an error return instead of a SIGPIPE that would end
            // the process.
            const ssize_t sent = ::send(fd, message + done, messageLength - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) {
                done += static_cast<uint32_t>(sent);
                break;
            }
            if (sent == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            // Part of the message may already be in the stream, so the connection cannot be reused
            // for another request and is closed.
            return tcpFailed(link, kError, errno);
        }
    }
    return ORV_StatusOk;
}

// Receives one datagram. With `request`, datagrams that cannot be its answer
// (too short, another preamble, version, command, sub-command or address, or
// from another host than the device) are discarded while the deadline runs:
// a late answer to an earlier request is never taken for this one.
ORV_Status udpReceive(uint8_t *buffer, uint32_t *length, EthLink &link, uint32_t timeoutMs,
                      const uint8_t *request = nullptr) {
    static constexpr const char *kError = "UDP control receive: Error on socket";
    const int fd = link.udpControlSocket.load();
    if (fd < 0) {
        orv::event(link.infoEventInst, orv::level::kDetail, ORV_StatusInvalidParameter,
                           "UDP receive: parameter udpControlSocket missing", 0);
        return ORV_StatusInvalidParameter;
    }
    // Set once, outside the loop, so discarded datagrams do not buy more time.
    const uint32_t deadline = ORVgetTickCount() + timeoutMs;
    for (;;) {
        const Wait w = waitFor(fd, POLLIN, deadline, link.wakeFd);
        if (w == Wait::Closing) return closingStatus(link);
        if (w != Wait::Ready) return udpWaitFailed(link, kError, w);
        sockaddr_in from{};
        // recvfrom overwrites this with the sender's address length, so it is set afresh on each
        // pass.
        socklen_t fromLength = sizeof from;
        const ssize_t got =
            ::recvfrom(fd, buffer, *length, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (got >= 0) {
            if (request && !answersRequest(request, buffer, static_cast<size_t>(got), from, fromLength, link)) {
                orv::event(link.infoEventInst, orv::level::kTransport, ORV_StatusWarning,
                                   "UDP receive: Discarded a datagram that does not answer the request",
                                   static_cast<int32_t>(got));
                // *length has not been touched yet, so it still gives the buffer's capacity for
                // the next datagram.
                continue;
            }
            *length = static_cast<uint32_t>(got);
            // Any accepted datagram proves the device reachable and also clears an earlier
            // Unanswered state.
            link.udpControlConnectionStatus = ORV_EthConnectionStatusAlive;
            return ORV_StatusOk;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        orv::event(link.infoEventInst, orv::level::kTransport, ORV_StatusDeviceUnreachable, kError, errno);
        return ORV_StatusDeviceUnreachable;
    }
}

// Drops datagrams already queued on the control socket (late answers to
// earlier requests) before a new request goes out. Bounded: a peer that keeps
// sending cannot hold the caller.
void udpDrain(EthLink &link) {
    const int fd = link.udpControlSocket.load();
    if (fd < 0) return;
    uint8_t scratch[kEthMaxUdpResponse];
    int drained = 0;
    // An interrupted call uses up a turn as well, so the loop ends after 256 calls at the latest.
    for (int i = 0; i < 256; ++i) {
        const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT | MSG_TRUNC);
        // Only a negative result ends the draining; an empty datagram returns 0 and is counted
        // like the others.
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        ++drained;
    }
    if (drained)
        orv::event(link.infoEventInst, orv::level::kTransport, ORV_StatusWarning,
                           "UDP transmit: Discarded late datagrams before the request", drained);
}

ORV_Status tcpReceive(uint8_t *buffer, uint32_t length, EthLink &link, uint32_t timeoutMs) {
    static constexpr const char *kError = "TCP control receive: Error on socket";
    const int fd = link.tcpControlSocket.load();
    if (fd < 0) {
        orv::event(link.infoEventInst, orv::level::kDetail, ORV_StatusInvalidParameter,
                           "UDP receive: parameter tcpControlSocket missing", 0);
        return ORV_StatusInvalidParameter;
    }
    uint32_t done = 0;
    while (done < length) {
        // As in tcpTransmit, the time starts anew after each received piece, so a slow but steady
        // stream does not time out.
        const uint32_t deadline = ORVgetTickCount() + timeoutMs;
        for (;;) {
            const Wait w = waitFor(fd, POLLIN, deadline, link.wakeFd);
            if (w == Wait::Closing) return closingStatus(link);
            // Bytes arriving after a timeout would be taken for the start of the next response, so
            // the socket is closed and not just left.
            if (w != Wait::Ready) return tcpFailed(link, kError, w == Wait::Failed ? errno : 0);
            const ssize_t got = ::recv(fd, buffer + done, length - done, MSG_DONTWAIT);
            if (got > 0) {
                done += static_cast<uint32_t>(got);
                break;
            }
            // A closed stream never delivers the missing bytes: give up at
            // once so that the monitor can reconnect.
            if (got == 0) return tcpFailed(link, kError, 0);
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return tcpFailed(link, kError, errno);
        }
    }
    // Reached only once all the requested bytes are in.
    link.tcpControlConnectionStatus = ORV_EthConnectionStatusAlive;
    return ORV_StatusOk;
}

// The callback's result is ignored, so it cannot cancel a transfer.
void report(ORV_ProgressReport progressReport, ORV_Status status, uint8_t percentage) {
    if (progressReport) (void)progressReport(status, percentage);
}

// Receives a TCP payload of `length` bytes in tenths, reporting progress.
ORV_Status tcpReceiveWithProgress(uint8_t *buffer, uint32_t length, EthLink &link, uint32_t timeoutMs,
                                  ORV_ProgressReport progressReport) {
    report(progressReport, ORV_StatusOk, 0);
    // Fewer than 10 bytes come as one piece.
    const uint32_t tenth = length / 10 > 0 ? length / 10 : length;
    uint32_t received = 0;
    while (received < length) {
        // The last piece takes what the division left over: 1005 bytes come as ten pieces of 100
        // and one of 5.
        const uint32_t piece = tenth < length - received ? tenth : length - received;
        orv::event(link.infoEventInst, orv::level::kTransport, ORV_StatusInformation, "TCP receive: receiving data",
                           static_cast<int32_t>(received));
        // Each piece is a separate call with its own timeout. On failure tcpReceive has already
        // updated the link, and the caller still owns the buffer.
        const ORV_Status status = tcpReceive(buffer + received, piece, link, timeoutMs);
        if (status != ORV_StatusOk) {
            orv::event(link.infoEventInst, orv::level::kTransport, status, "TCP receive: Failed!", static_cast<int32_t>(piece));
            return status;
        }
        received += piece;
        // Reception ends at 90 percent, not 100. The product is 64-bit because received * 90
        // overflows 32 bits above roughly 47.7 million bytes. For 1005 bytes the first piece
        // reports 100 * 90 / 1005 = 8.
        report(progressReport, ORV_StatusOk, static_cast<uint8_t>(uint64_t{received} * 90 / length));
    }
    orv::event(link.infoEventInst, orv::level::kTransport, ORV_StatusInformation, "TCP receive: File received", 0);
    return ORV_StatusOk;
}

} // namespace

ORV_Status transmit_1(const uint8_t *message, uint32_t messageLength, EthLink &link, uint32_t timeoutMs) {
    // The interval is in seconds and the tick in milliseconds: 2.5 moves the time 2500 ticks
    // ahead. It is moved before the channel is chosen, so even a request that fails postpones it.
    link.keepAliveTime = ORVgetTickCount() + static_cast<uint32_t>(link.keepAliveMsgInterval * 1000.0f);
    if (orvEthUdpUsable(link.udpControlConnectionStatus)) {
        // Only UDP is drained, since whole datagrams can be dropped without losing the boundaries
        // between messages.
        udpDrain(link);
        return udpTransmit(message, messageLength, link, timeoutMs);
    }
    if (orvEthTcpUsable(link.tcpControlConnectionStatus)) return tcpTransmit(message, messageLength, link, timeoutMs);
    return notConnected(link, 10);
}

ORV_Status receive_1(uint8_t *buffer, uint32_t *length, EthLink &link, uint32_t timeoutMs) {
    if (!length) {
        orv::event(link.infoEventInst, orv::level::kDetail, ORV_StatusInvalidParameter,
                           "UDP receive: parameters length, udpControlConnectionStatus or tcpControlConnectionStatus "
                           "missing",
                           0);
        return ORV_StatusInvalidParameter;
    }
    // Returns before the channel states are looked at, so asking for nothing succeeds even when
    // not connected.
    if (*length == 0) return ORV_StatusOk;
    // No request is passed, so the first datagram to arrive is accepted, whatever its content or
    // sender.
    if (orvEthUdpUsable(link.udpControlConnectionStatus)) return udpReceive(buffer, length, link, timeoutMs);
    // The length goes by value: success means exactly that many bytes arrived, so *length needs no
    // update.
    if (orvEthTcpUsable(link.tcpControlConnectionStatus)) return tcpReceive(buffer, *length, link, timeoutMs);
    return notConnected(link, 1);
}

ORV_Status receiveControlResponse_2(const uint8_t *request, uint8_t **payload, uint32_t *payloadLength,
                                    EthLink &link, uint32_t timeoutMs, ORV_ProgressReport progressReport) {
    // Cleared before anything can fail, so a caller never finds a stale pointer after an error.
    if (payload) *payload = nullptr;
    if (!request) return ORV_StatusInvalidParameter;

    if (orvEthUdpUsable(link.udpControlConnectionStatus)) {
        uint8_t datagram[kEthMaxUdpResponse];
        uint32_t size = sizeof datagram;
        // Passing the request lets udpReceive skip late answers while its deadline runs; a
        // datagram returned here has already matched in header fields and sender.
        const ORV_Status status = udpReceive(datagram, &size, link, timeoutMs, request);
        if (status != ORV_StatusOk) return status;
        return orvEthCheckUdpResponse(request, std::span<const uint8_t>(datagram, size), payload, payloadLength,
                                      link.infoEventInst);
    }
    if (!orvEthTcpUsable(link.tcpControlConnectionStatus)) return notConnected(link, 1);

    uint8_t header[kEthHeaderSize];
    // A stream has no message boundaries, so the fixed-size header is read alone and its length
    // field decides how much to read next.
    ORV_Status status = tcpReceive(header, sizeof header, link, timeoutMs);
    if (status != ORV_StatusOk) return status;
    uint32_t length = 0;
    uint16_t flags = 0;
    uint32_t dataCrc = 0;
    status = ORVparseControlHeader(request, header, &length, &flags, &dataCrc, link.infoEventInst);
    if (status != ORV_StatusOk) return status;
    // A response without payload is complete here, and callers that passed null pointers succeed.
    if (length == 0) {
        if (payloadLength) *payloadLength = 0;
        return ORV_StatusOk;
    }
    if (!payload || !payloadLength) {
        orv::event(link.infoEventInst, orv::level::kDetail, ORV_StatusInvalidParameter,
                           "UDP receive: parameters data or dataLen missing", 0);
        return ORV_StatusInvalidParameter;
    }
    // The length comes from the network, so it is checked against the limit before malloc. A
    // larger value gives a null buffer and ends in the same OutOfMemory return as a failed
    // allocation.
    orv::MallocPtr<uint8_t> owned(length <= kEthMaxTcpPayload ? static_cast<uint8_t *>(std::malloc(length))
                                                                  : nullptr);
    uint8_t *buffer = owned.get();
    if (!buffer) {
        orv::event(link.infoEventInst, orv::level::kDetail, ORV_StatusOutOfMemory, "UDP receive: Cannot allocate", 0);
        return ORV_StatusOutOfMemory;
    }
    if (progressReport) {
        status = tcpReceiveWithProgress(buffer, length, link, timeoutMs, progressReport);
        // Resets the caller's progress to 0 along with the error status.
        if (status != ORV_StatusOk) report(progressReport, status, 0);
    } else {
        status = tcpReceive(buffer, length, link, timeoutMs);
    }
    // The CRC covers the whole payload, so it can be checked only after the last byte. Ownership
    // passes to the caller after this check; until then each return frees the buffer.
    if (status == ORV_StatusOk)
        status = orvEthCheckPayloadCrc(std::span<const uint8_t>(buffer, length), flags, dataCrc, link.infoEventInst);
    if (status != ORV_StatusOk) return status;
    *payload = owned.release();
    *payloadLength = length;
    return ORV_StatusOk;
}
