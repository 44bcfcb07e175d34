// Use count, control exchanges, keep-alive and the connection monitor thread
// of an Ethernet connection.
#include "eth/connection.h"

#include "core/events.h"
#include "support/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace orv;

// Keeps an Ethernet connection's record in use while operations run on it, carries out request and
// response exchanges, and runs the thread that opens, watches and closes the channels. An
// operation enters through EthUse, which counts it in handleUseCount unless the record is closing.
// An exchange encodes the request, sends it and waits for the answer, all under controlMutex. The
// monitor thread retries each wanted channel that has no socket, proves a control channel with a
// keep-alive exchange, and closes the control sockets before it gives up its own use count.
void incHandleUseCount(ORV_WrapperInst *handle) {
    ORV_EthLibInst *inst = orvEthInst(handle);
    if (!inst) return;
    std::lock_guard lock(inst->handleMutex);
    // The closing flag is not tested here, so unlike EthUse this takes a count even on a record
    // that is closing.
    ++inst->handleUseCount;
}

void decHandleUseCount(ORV_WrapperInst *handle) {
    ORV_EthLibInst *inst = orvEthInst(handle);
    if (!inst) return;
    // Notified under the lock: once ORVETHclose sees the count reach zero it
    // frees the record, condition variable included.
    std::lock_guard lock(inst->handleMutex);
    --inst->handleUseCount;
    inst->useCountChanged.notify_all();
}

EthUse::EthUse(ORV_WrapperInst *handle) : handle_(handle), inst_(orvEthInst(handle)) {
    if (!inst_) {
        status_ = ORV_StatusInvalidParameter;
        return;
    }
    // The flag is tested under the same mutex that ORVETHclose sets it under,
    // so that no operation enters after close has seen the count reach zero.
    std::unique_lock lock(inst_->handleMutex);
    if (inst_->closing) {
        // The lock is dropped first so that the event sink is not called with handleMutex held.
        lock.unlock();
        orv::event(orvSink(handle), orv::level::kDetail, ORV_StatusIllegalOperation, "The instance is closing", 0);
        status_ = ORV_StatusIllegalOperation;
        return;
    }
    // The count goes up in the same locked section that tested closing. Status Ok therefore means
    // that a count is held, and the destructor relies on this.
    ++inst_->handleUseCount;
    status_ = ORV_StatusOk;
}

// Gives back only a count that the constructor took; after a refused entry there is none, and a
// decrement would release someone else's.
EthUse::~EthUse() {
    if (status_ == ORV_StatusOk) decHandleUseCount(handle_);
}

// Collects what transmit_1 and receiveControlResponse_2 need from the record. The outgoing address
// is passed only when its length is 4, and is null otherwise. The keep-alive interval is read once
// here, so a later change does not reach this link.
EthLink orvEthLink(ORV_EthLibInst &inst, ORV_InfoEventInst *infoEventInst) {
    return EthLink{inst.udpControlConnectionStatus,
                       inst.udpControlSocket,
                       inst.udpControlOutIpAddrLen == 4 ? inst.udpControlOutIpAddr : nullptr,
                       inst.udpControlOutPort,
                       inst.tcpControlConnectionStatus,
                       inst.tcpControlSocket,
                       inst.keepAliveTime,
                       inst.keepAliveMsgInterval.load(),
                       inst.wakeFd.get(),
                       infoEventInst};
}

ORV_Status orvEthEncode(ORV_EthLibInst &inst, const EthRequest &request, uint8_t **message,
                        uint32_t *messageLength) {
    // Requests over UDP control tell the device where to answer; over TCP the
    // callback part stays zero.
    const bool udp = orvEthUdpUsable(inst.udpControlConnectionStatus);
    const uint8_t *callbackIpAddr = udp && inst.udpControlInIpAddrGiven ? inst.udpControlInIpAddr : nullptr;
    // The port is sent over UDP even when no callback address was given: the address is then null
    // with length 0, while the port is still the one openUdpControl bound.
    const uint16_t callbackPort = udp ? inst.udpControlInPort.load() : 0;
    return ORVtoByteStream_1(request.command, request.subCommand, request.address, request.data, request.dataLength,
                             inst.crcControlEnabled, message, messageLength, inst.udpControlCallbackAddrLen,
                             callbackIpAddr, callbackIpAddr ? inst.udpControlInIpAddrLen : 0, callbackPort,
                             request.packetNumber, request.totalSize, request.fileCrc);
}

// The caller must hold controlMutex from before the encoding until the answer is in, because the
// callback part and the sockets can change under that mutex. The transmit and the receive are each
// given the full timeoutMs, so it is not a limit on the two together.
ORV_Status orvEthExchangeLocked(ORV_WrapperInst *handle, const EthRequest &request, uint8_t **payload,
                                uint32_t *payloadLength, uint32_t timeoutMs, ORV_ProgressReport progressReport) {
    ORV_EthLibInst *inst = orvEthInst(handle);
    if (!inst) return ORV_StatusInvalidParameter;
    uint8_t *message = nullptr;
    uint32_t messageLength = 0;
    ORV_Status status = orvEthEncode(*inst, request, &message, &messageLength);
    if (status != ORV_StatusOk) return status;
    EthLink link = orvEthLink(*inst, orvSink(handle));
    status = transmit_1(message, messageLength, link, timeoutMs);
    if (status == ORV_StatusOk)
        status = receiveControlResponse_2(message, payload, payloadLength, link, timeoutMs, progressReport);
    // Reached after a failed transmit as well, so an encoded message is freed on both outcomes.
    std::free(message);
    return status;
}

ORV_Status orvEthExchange(ORV_WrapperInst *handle, const EthRequest &request, uint8_t **payload,
                          uint32_t *payloadLength, uint32_t timeoutMs, ORV_ProgressReport progressReport) {
    ORV_EthLibInst *inst = orvEthInst(handle);
    if (!inst) return ORV_StatusInvalidParameter;
    // Held across send and receive, so that another exchange on this connection cannot come in
    // between a request and its answer.
    std::lock_guard lock(inst->controlMutex);
    return orvEthExchangeLocked(handle, request, payload, payloadLength, timeoutMs, progressReport);
}

ORV_Status sendKeepAliveMsg(ORV_WrapperInst *handle) {
    // Takes handleMutex while the caller holds controlMutex. That fixes the lock order: taking
    // controlMutex with handleMutex held could deadlock. Once closing is set, the entry is refused
    // and no message goes out, which also makes a channel that is just being opened fail.
    EthUse use(handle);
    if (use.status() != ORV_StatusOk) return use.status();
    ORV_EthLibInst &inst = use.inst();
    if (!orvEthUdpUsable(inst.udpControlConnectionStatus) && !orvEthTcpUsable(inst.tcpControlConnectionStatus))
        return ORV_StatusNotConnected;
    EthRequest request;
    request.command = ORV_EthCommandKeepAlive;
    return orvEthExchangeLocked(handle, request, nullptr, nullptr, kEthExchangeTimeoutMs, nullptr);
}

bool orvEthSleepUnlessClosing(ORV_EthLibInst &inst, uint32_t ms) {
    std::unique_lock lock(inst.monitorMutex);
    // wait_for returns the predicate's value, hence the negation. A wake-up without closing does
    // not end the sleep: if notifyStates fires 10 ms into a 50 ms sleep, the remaining 40 ms are
    // still waited. If closing is already set, the call returns false at once.
    return !inst.monitorWake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return inst.closing != 0; });
}

namespace {

constexpr uint8_t kClosed = ORV_EthConnectionStatusClosed;

using orv::event;

// A socket option the connection could not set: a level 2 warning with errno.
void warnSocketOption(ORV_WrapperInst *handle, const char *text, int32_t number) {
    event(handle, orv::level::kConnection, ORV_StatusWarning, text, number);
}

// What the connection monitor running on this thread (one per handle) last
// reported for each channel. A channel that fails is reported once, at level
// 2, until it is up again; the retries of every monitor cycle go to level 10.
struct ChannelReports {
    bool udpDataFailing = false;
    bool udpControlFailing = false;
    bool tcpControlFailing = false;
};
// Thread-local, so every monitor thread starts with all flags false. The open functions below must
// run on the monitor thread, or they would read and set another thread's flags.
thread_local ChannelReports tReports;

// The flag is both read and set here, and the caller clears it once the channel works. Three
// failures in a row are thus reported at levels 2, 10 and 10. Two failures within one opening
// count the same way: after a failed SO_REUSEADDR, a failed bind goes to level 10.
void channelFailed(ORV_WrapperInst *handle, bool &failing, const char *text, int32_t number) {
    event(handle, failing ? 10 : 2, ORV_StatusWarning, text, number);
    failing = true;
}

// Taking and releasing the mutex before notifying closes a gap: a waiter that has tested its
// condition but is not yet asleep still holds monitorMutex, so the notification cannot fall
// between its test and its sleep.
void notifyStates(ORV_EthLibInst &inst) {
    { std::lock_guard lock(inst.monitorMutex); }
    inst.monitorWake.notify_all();
}

// The port is given in host order and converted here, while the four address bytes are copied as
// they stand, first octet first. A null address means any local address.
sockaddr_in ipv4(const uint8_t *address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (address) std::memcpy(&a.sin_addr, address, 4);
    else a.sin_addr.s_addr = htonl(INADDR_ANY);
    return a;
}

void setReceiveOptions(int fd, int bufferBytes, ORV_WrapperInst *handle, const char *timeoutText,
                       const char *bufferText) {
    // Half a second: a blocking receive on this socket returns at least that often, even when
    // nothing arrives. A failure to set either option is only a warning, and the socket is used
    // all the same.
    timeval timeout{0, 500000};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) warnSocketOption(handle, timeoutText, errno);
    // SO_RCVBUF is capped by the system's net.core.rmem_max (often a few
    // MiB: a handful of 640 x 480 frames, which a frame thread kept from its
    // core for a moment loses). A process allowed to (CAP_NET_ADMIN) gets the
    // size asked for; any other falls back to the capped one.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes) == 0) return;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes) != 0)
        warnSocketOption(handle, bufferText, errno);
}

// Opens the socket that receives the data stream. There is no exchange with the device here, so
// the channel counts as alive as soon as the bind succeeds. Until then the record keeps
// kSocketNone, which makes the monitor try again in its next cycle.
void openUdpData(ORV_WrapperInst *handle, ORV_EthLibInst &inst) {
    event(handle, orv::level::kDetail, ORV_StatusInformation, "UDP data: Connecting...");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(inst.udpDataPort));
    addrinfo *local = nullptr;
    const int resolved = ::getaddrinfo(nullptr, service, &hints, &local);
    if (resolved != 0) {
        channelFailed(handle, tReports.udpDataFailing, "UDP data: Error in getaddrinfo", resolved);
        return;
    }
    orv::Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        channelFailed(handle, tReports.udpDataFailing, "UDP data: Could not open connection", errno);
        ::freeaddrinfo(local);
        return;
    }
    const uint8_t *bindAddress = inst.udpDataIpAddr;
    // With first octet 224 the address is joined as a multicast group. It is then not bound:
    // bindAddress becomes null, so the socket binds to any local address and the probe below is
    // skipped.
    if (inst.udpDataIpAddr[0] == 224) {
        for (addrinfo *a = local; a && !inst.closing; a = a->ai_next) {
            ip_mreq group{};
            std::memcpy(&group.imr_multiaddr, inst.udpDataIpAddr, 4);
            group.imr_interface = reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr;
            if (::setsockopt(sock.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
                channelFailed(handle, tReports.udpDataFailing, "UDP data: Failed to join the multicast group", errno);
        }
        bindAddress = nullptr;
    }
    ::freeaddrinfo(local);
    const sockaddr_in address = ipv4(bindAddress, inst.udpDataPort);
    // The port is bound with address reuse, so a second receiver on the same
    // unicast port binds as well and the system splits the datagrams between
    // the two: each loses frames. Said once, when the channel opens.
    if (bindAddress && inst.udpDataPort != 0) {
        // The probe leaves out SO_REUSEADDR on purpose, so its bind fails with EADDRINUSE when the
        // port is taken. It lives only in this block, because a probe still bound would get in the
        // way of the real bind below.
        orv::Socket probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (probe && ::bind(probe.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 &&
            errno == EADDRINUSE)
            orv::eventf(handle, orv::level::kFailure, ORV_StatusWarning, inst.udpDataPort,
                        "UDP data: port %u is already bound by another socket; the two share (and lose) "
                        "the camera's datagrams",
                        static_cast<unsigned>(inst.udpDataPort));
    }
    const int on = 1;
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        channelFailed(handle, tReports.udpDataFailing, "UDP data: Failed to reuse port number", errno);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        channelFailed(handle, tReports.udpDataFailing, "UDP data: Failed to bind socket", errno);
        return;
    }
    setReceiveOptions(sock.get(), 200000000, handle, "UDP data: Failed to set timeout",
                      "UDP data: Failed to set buffer size");
    // From here on the record owns the descriptor. On the earlier returns it was still held by
    // sock.
    inst.udpDataSocket = sock.release();
    inst.udpDataConnectionStatus = ORV_EthConnectionStatusAlive;
    tReports.udpDataFailing = false;
    event(handle, orv::level::kConnection, ORV_StatusInformation, "UDP data: Connection open");
}

// Called with controlMutex held.
void openUdpControl(ORV_WrapperInst *handle, ORV_EthLibInst &inst) {
    orv::Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        channelFailed(handle, tReports.udpControlFailing, "UDP control: Could not open connection", errno);
        return;
    }
    const int on = 1;
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        channelFailed(handle, tReports.udpControlFailing, "UDP control: Failed to reuse port number", errno);
    const sockaddr_in address =
        ipv4(inst.udpControlInIpAddrGiven ? inst.udpControlInIpAddr : nullptr, inst.udpControlInPort);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        channelFailed(handle, tReports.udpControlFailing, "UDP control: Failed to bind socket", errno);
        return;
    }
    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr *>(&bound), &boundLength) != 0) {
        channelFailed(handle, tReports.udpControlFailing, "UDP control: Failed to get socket name", errno);
        // The channel goes no further this cycle; the socket stays open and
        // the channel is not retried (its handle is no longer -100).
        inst.udpControlSocket = sock.release();
        return;
    }
    // With port 0 the system picks one, and getsockname tells which. If it picked 50000, that
    // number is stored, orvEthEncode sends it as the callback port, and a later reopening asks for
    // 50000 again.
    inst.udpControlInPort = ntohs(bound.sin_port);
    setReceiveOptions(sock.get(), 2000000, handle, "UDP control: Failed to set timeout",
                      "UDP control: Failed to set buffer size");
    // Socket and status go into the record before the keep-alive, because the exchange takes both
    // from there and is refused when no control channel is usable.
    inst.udpControlSocket = sock.release();
    inst.keepAliveMsgInterval = 2.0f;
    inst.udpControlConnectionStatus = ORV_EthConnectionStatusConnected;
    if (sendKeepAliveMsg(handle) != ORV_StatusOk) {
        inst.udpControlConnectionStatus = ORV_EthConnectionStatusPending;
        // The exchange yields the descriptor once and leaves kSocketNone, so it cannot be closed
        // twice. Without a socket and with status Pending, the channel is retried in the next
        // cycle.
        const int fd = inst.udpControlSocket.exchange(kSocketNone);
        if (fd >= 0) ::close(fd);
        channelFailed(handle, tReports.udpControlFailing, "UDP control: Connection FAILED", 0);
        return;
    }
    // Only one control channel is used. Status None makes the monitor pass over TCP from now on;
    // openTcpControl does the same to UDP when TCP gets through.
    inst.tcpControlConnectionStatus = ORV_EthConnectionStatusNone;
    tReports.udpControlFailing = false;
    event(handle, orv::level::kConnection, ORV_StatusInformation, "UDP control: Connection open");
}

// Called with controlMutex held.
void openTcpControl(ORV_WrapperInst *handle, ORV_EthLibInst &inst) {
    orv::Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        channelFailed(handle, tReports.tcpControlFailing, "TCP control: Could not create socket for connection", errno);
        return;
    }
    // Non-blocking, so that connect returns at once and the poll below can limit the wait and be
    // cut short through wakeFd.
    const int flags = ::fcntl(sock.get(), F_GETFL, 0);
    if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        channelFailed(handle, tReports.tcpControlFailing, "TCP control: Could not set connection to non blocking",
                      errno);
        return;
    }
    // Requests are single small messages; do not let them wait for an ACK.
    const int on = 1;
    (void)::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const sockaddr_in device = ipv4(inst.tcpDeviceIpAddr, inst.tcpControlPort);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr *>(&device), sizeof device) != 0) {
        if (errno != EINPROGRESS) {
            channelFailed(handle, tReports.tcpControlFailing, "TCP control: Could not establish connection", errno);
            return;
        }
        pollfd fds[2] = {{sock.get(), POLLOUT, 0}, {inst.wakeFd.get(), POLLIN, 0}};
        const uint32_t deadline = ORVgetTickCount() + 4000;
        int r;
        for (;;) {
            // Worked out anew after each EINTR, so signals do not lengthen the wait. The signed
            // difference survives a wrap of the tick count: started 1000 ticks before the wrap,
            // the deadline is 3000, and 500 ticks later 3500 are left.
            const int32_t left = static_cast<int32_t>(deadline - ORVgetTickCount());
            r = ::poll(fds, inst.wakeFd ? 2 : 1, left > 0 ? left : 0);
            if (r < 0 && errno == EINTR) continue;
            break;
        }
        if (r < 0) {
            channelFailed(handle, tReports.tcpControlFailing, "TCP control: Connecting failed (select write)", errno);
            return;
        }
        // A readable wakeFd also ends the attempt here. POLLERR and POLLHUP pass on purpose: a
        // refused connection is not told apart at this point but fails in the keep-alive exchange
        // below. Without a wakeFd only the first entry is polled, and fds[1].revents keeps its
        // initial zero.
        if (r == 0 || (fds[1].revents & POLLIN) || !(fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            channelFailed(handle, tReports.tcpControlFailing, "TCP control: Connection timeout (select write)", 0);
            return;
        }
    }
    inst.tcpControlSocket = sock.release();
    inst.keepAliveMsgInterval = 2.0f;
    inst.tcpControlConnectionStatus = ORV_EthConnectionStatusConnected;
    if (sendKeepAliveMsg(handle) != ORV_StatusOk) {
        inst.tcpControlConnectionStatus = ORV_EthConnectionStatusPending;
        // A failed send or receive has closed the socket already.
        const int fd = inst.tcpControlSocket.exchange(kSocketNone);
        if (fd >= 0) ::close(fd);
        channelFailed(handle, tReports.tcpControlFailing, "TCP control: Connection FAILED", 0);
        return;
    }
    inst.udpControlConnectionStatus = ORV_EthConnectionStatusNone;
    // Requests no longer carry a callback address.
    inst.udpControlInIpAddrGiven = false;
    inst.udpControlInIpAddrLen = 0;
    inst.udpControlCallbackAddrLen = 0;
    inst.udpControlInPort = 0;
    tReports.tcpControlFailing = false;
    event(handle, orv::level::kConnection, ORV_StatusInformation, "TCP control: Connection established");
}

// Sends a keep-alive when one is due. An unanswered UDP channel is included, since its next
// answered request is what shows that the device is back. An interval of zero or less turns the
// messages off.
void keepAlive(ORV_WrapperInst *handle, ORV_EthLibInst &inst) {
    const uint8_t udp = inst.udpControlConnectionStatus;
    const bool up = inst.tcpControlConnectionStatus == ORV_EthConnectionStatusAlive ||
                    udp == ORV_EthConnectionStatusAlive || udp == ORV_EthConnectionStatusUnanswered;
    if (!up || !(inst.keepAliveMsgInterval > 0.0f)) return;
    // keepAliveTime is the tick after which a message is due. With 5000, ticks 4990 and 5000 give
    // -10 and 0 and return; 5001 gives 1 and sends. The signed difference keeps this right across
    // a wrap.
    if (static_cast<int32_t>(ORVgetTickCount() - inst.keepAliveTime) <= 0) return;
    ORV_Status status = ORV_StatusOk;
    for (int attempt = 0; attempt < 2 && !inst.closing; ++attempt) {
        {
            // Locked for each attempt separately, so a waiting exchange can run between the two,
            // and the event below is written without the mutex.
            std::lock_guard lock(inst.controlMutex);
            status = sendKeepAliveMsg(handle);
        }
        if (status == ORV_StatusOk) {
            event(handle, orv::level::kDetail, ORV_StatusInformation, "Alive");
            return;
        }
    }
    event(handle, orv::level::kDetail, ORV_StatusWarning, "Failed to send keep-alive-message", status);
}

// Runs once the monitor loop has ended. Waiting for controlMutex lets an exchange in progress
// finish before its socket is closed, and the next one finds kSocketNone.
void closeSockets(ORV_WrapperInst *handle, ORV_EthLibInst &inst) {
    std::lock_guard lock(inst.controlMutex);
    const int udp = inst.udpControlSocket.exchange(kSocketNone);
    if (udp >= 0) {
        if (::close(udp) == 0) {
            inst.udpControlConnectionStatus = kClosed;
            event(handle, orv::level::kConnection, ORV_StatusInformation, "UDP control: Connection closed");
        } else {
            warnSocketOption(handle, "UDP control: Connection close FAILED", errno);
        }
    }
    const int tcp = inst.tcpControlSocket.exchange(kSocketNone);
    if (tcp >= 0) {
        // A peer that reset the connection makes shutdown fail; the socket
        // is closed all the same so that it does not leak.
        if (::shutdown(tcp, SHUT_RDWR) != 0) warnSocketOption(handle, "TCP control: Connection shutdown FAILED", errno);
        if (::close(tcp) == 0) {
            inst.tcpControlConnectionStatus = kClosed;
            event(handle, orv::level::kConnection, ORV_StatusInformation, "TCP control: Connection closed");
        } else {
            warnSocketOption(handle, "TCP control: Connection close FAILED", errno);
        }
    }
    // The frame thread may be inside recvfrom on the data socket: wake it
    // here and let ORVETHclose close the socket once that thread has ended.
    const int data = inst.udpDataSocket.load();
    // The result is ignored: on an unconnected UDP socket Linux reports ENOTCONN but still wakes
    // the reader.
    if (data >= 0) (void)::shutdown(data, SHUT_RDWR);
}

} // namespace

void connectionMonitorRunFunction(ORV_WrapperInst *handle) {
    ORV_EthLibInst *instPtr = orvEthInst(handle);
    if (!instPtr) return;
    ORV_EthLibInst &inst = *instPtr;
    {
        std::unique_lock lock(inst.handleMutex);
        if (inst.closing) {
            lock.unlock();
            event(handle, orv::level::kDetail, ORV_StatusIllegalOperation, "The instance is closing");
            return;
        }
        // The monitor holds a use count of its own for its whole life, so ORVETHclose cannot see
        // zero while this thread still works on the record.
        ++inst.handleUseCount;
    }
    event(handle, orv::level::kDetail, ORV_StatusInformation, "ConnectionMonitorThread started");

    while (orvEthSleepUnlessClosing(inst, 50)) {
        // A status other than None means the channel is wanted, and kSocketNone means it is not
        // open. The two together trigger an attempt, whether it is the first, a retry or a
        // reopening after a loss.
        if (inst.udpDataConnectionStatus != ORV_EthConnectionStatusNone && inst.udpDataSocket == kSocketNone) {
            openUdpData(handle, inst);
            notifyStates(inst);
        }
        // Tested again between the steps, because one opening can take seconds and closing should
        // not have to wait for the next one too.
        if (inst.closing) break;
        if (inst.udpControlConnectionStatus != ORV_EthConnectionStatusNone &&
            inst.udpControlSocket == kSocketNone) {
            event(handle, orv::level::kDetail, ORV_StatusInformation, "UDP control: Connecting...");
            {
                std::lock_guard lock(inst.controlMutex);
                openUdpControl(handle, inst);
            }
            notifyStates(inst);
        }
        if (inst.closing) break;
        // UDP control is tried first in each cycle. If it has just opened, it has set this status
        // to None and TCP is not attempted.
        if (inst.tcpControlConnectionStatus != ORV_EthConnectionStatusNone &&
            inst.tcpControlSocket == kSocketNone) {
            if (inst.tcpControlConnectionStatus == ORV_EthConnectionStatusLost)
                channelFailed(handle, tReports.tcpControlFailing, "TCP control: Connection lost!", 0);
            event(handle, orv::level::kDetail, ORV_StatusInformation, "TCP control: Connecting...");
            {
                std::lock_guard lock(inst.controlMutex);
                openTcpControl(handle, inst);
            }
            notifyStates(inst);
        }
        if (inst.closing) break;
        keepAlive(handle, inst);
        // A UDP control channel whose requests time out keeps its socket:
        // report when the device stops and starts answering again.
        if (inst.udpControlSocket >= 0) {
            // Read once, so that both tests below judge the same value even if another thread's
            // exchange changes the status meanwhile.
            const uint8_t udp = inst.udpControlConnectionStatus;
            if (udp == ORV_EthConnectionStatusUnanswered && !tReports.udpControlFailing) {
                channelFailed(handle, tReports.udpControlFailing, "UDP control: Device not answering", 0);
            } else if (udp == ORV_EthConnectionStatusAlive && tReports.udpControlFailing) {
                tReports.udpControlFailing = false;
                event(handle, orv::level::kConnection, ORV_StatusInformation, "UDP control: Device answering again");
            }
        }
        // Done in every cycle, since keepAlive or an exchange on another thread may have changed a
        // status without a channel being opened.
        notifyStates(inst);
    }

    // Must come before the count is given up, because the record may be freed once the count
    // reaches zero.
    closeSockets(handle, inst);
    decHandleUseCount(handle);
    event(handle, orv::level::kDetail, ORV_StatusInformation, "ConnectionMonitorThread terminated");
}
