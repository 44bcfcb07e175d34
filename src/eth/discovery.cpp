// Ethernet discovery: the request, the checks of an answer, the device record
// and the search thread.
#include "eth/discovery.h"
#include "core/records.h"

#include "core/events.h"
#include "eth/connection.h"
#include "format/control_protocol.h"
#include "support/platform.h"

#include <velmarix/checksum.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Finds devices by broadcasting a 64-byte request and decoding what comes back. The search thread
// opens the receive socket first, because the port it is bound to has to go into the request; it
// then sends from short-lived sockets and reads datagrams until the stop flag is set. A datagram
// passes the control-protocol checks, is decoded into a heap record, shown to the client's
// callback and freed. Waits go through one poll helper that also watches the stop flag and the
// wake descriptor.
constexpr uint8_t kRequestCallbackLength = 4;
constexpr uint32_t kMaxDatagram = orv::kEthMaxUdpResponse;

// A failure of the search thread: reported with errno, then the thread ends.
void fail(ORV_DiscoveryInst *inst, const char *text, int error) {
    orv::event(inst->infoEventInst, orv::level::kFailure, ORV_StatusRuntimeError, text, error);
}

// Returns null when malloc fails and leaves the reporting to the caller, which tests its copies
// together once the record is filled.
uint8_t *copyBytes(const uint8_t *bytes, size_t length) {
    auto *copy = static_cast<uint8_t *>(std::malloc(length));
    if (copy) std::memcpy(copy, bytes, length);
    return copy;
}

// "name  a.b.c.d" with one ".%d" per further byte, bounded to 100 bytes.
void reportAddress(ORV_DiscoveryInst *inst, const char *label, const std::vector<uint8_t> &address) {
    char text[100];
    int used = std::snprintf(text, sizeof text, "%s%d", label, address.empty() ? 0 : address[0]);
    // snprintf returns the length the text would have had, so after a truncation used is 100 or
    // more and the loop ends before the remaining size could wrap around.
    for (size_t i = 1; i < address.size() && used > 0 && static_cast<size_t>(used) < sizeof text; ++i)
        used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used), ".%d", address[i]);
    orv::event(inst->infoEventInst, orv::level::kTransport, ORV_StatusInformation, text, 0);
}

enum class Ready { Yes, TimedOut, Stopped, Failed };

// Waits until `fd` is ready for `events`, the search is stopped, or timeoutMs
// have passed. The wake descriptor makes a stop immediate.
Ready waitReady(ORV_DiscoveryInst *inst, int fd, short events, uint32_t timeoutMs) {
    // The unsigned difference stays right when the 32-bit tick count wraps: a start of 0xFFFFFFF0
    // and a current tick of 0x10 give 32 ms.
    const uint32_t start = ORVgetTickCount();
    for (;;) {
        if (inst->stop.load()) return Ready::Stopped;
        const uint32_t elapsed = ORVgetTickCount() - start;
        if (elapsed >= timeoutMs) return Ready::TimedOut;
        // A negative descriptor (a plain pause) is ignored by poll.
        pollfd fds[2] = {{fd, events, 0}, {inst->wake.get(), POLLIN, 0}};
        const int r = ::poll(fds, 2, static_cast<int>(timeoutMs - elapsed));
        if (r < 0) {
            // An interrupted wait goes round the loop with the remaining time computed again, so
            // signals do not stretch the total.
            if (errno == EINTR) continue;
            return Ready::Failed;
        }
        // Stop is looked at before the descriptor, so it wins when both are ready. A wake seen
        // while the flag is still clear just leads to another poll, so the flag has to be set
        // before the descriptor is signalled.
        if (inst->stop.load()) return Ready::Stopped;
        // Error and hang-up count as ready too, so that the send or receive that follows fetches
        // the socket's error instead of the wait running out.
        if (r > 0 && fd >= 0 && (fds[0].revents & (events | POLLERR | POLLHUP))) return Ready::Yes;
    }
}

// Sleeps up to ms, or less when the search is stopped.
void pause(ORV_DiscoveryInst *inst, uint32_t ms) { (void)waitReady(inst, -1, 0, ms); }

// On failure the event has already been reported and the returned socket is empty, so callers just
// test it and leave.
orv::Socket broadcastSocket(ORV_DiscoveryInst *inst) {
    orv::Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) {
        fail(inst, "Discovery: Error creating socket", errno);
        return s;
    }
    const int one = 1;
    if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        // errno is read before the reset, since closing the socket could overwrite it.
        fail(inst, "Discovery: Error setting SO_REUSEADDR", errno);
        s.reset();
        return s;
    }
    // Without this option the kernel refuses a send to a broadcast address with EACCES.
    if (::setsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
        fail(inst, "Discovery: Error setting SO_BROADCAST", errno);
        s.reset();
    }
    return s;
}

// The receive socket on the wildcard address and the callback port; the
// bound port replaces the callback port.
orv::Socket openReceiveSocket(ORV_DiscoveryInst *inst) {
    orv::Socket s = broadcastSocket(inst);
    if (!s) return s;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    local.sin_port = htons(inst->callbackPort);
    if (::bind(s.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        fail(inst, "Discovery: Error binding socket", errno);
        s.reset();
        return s;
    }
    socklen_t length = sizeof local;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        fail(inst, "Discovery: Error in getsockname", errno);
        s.reset();
        return s;
    }
    // From here on the field holds the real port in host order. The request is built after this,
    // so devices are told where to answer.
    inst->callbackPort = ntohs(local.sin_port);
    // Linux caps this at its configured maximum without an error, so success does not mean that
    // the full size was granted.
    const int size = orv::kDiscoveryReceiveBuffer;
    if (::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        fail(inst, "Discovery: Error setting SO_RCVBUF", errno);
        s.reset();
    }
    return s;
}

// Sends the request from a socket bound to `local` (with an ephemeral port:
// the request names the callback port, so the sending port does not matter).
// Returns false when the search must end.
bool sendRequest(ORV_DiscoveryInst *inst, const addrinfo &local, std::span<const uint8_t, 64> request) {
    orv::Socket s = broadcastSocket(inst);
    if (!s) return false;
    sockaddr_in from{};
    std::memcpy(&from, local.ai_addr, std::min<size_t>(sizeof from, local.ai_addrlen));
    // The resolved address carries the broadcast port, which has to be cleared here or the bind
    // would ask for that port.
    from.sin_port = 0;
    if (::bind(s.get(), reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
        fail(inst, "Discovery: Error binding socket", errno);
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The bytes are already in network order and are copied without a swap.
    // orvDiscoveryApplyConfig makes sure that there are at least four.
    std::memcpy(&to.sin_addr.s_addr, inst->broadcastIpAddr.data(), 4);
    to.sin_port = htons(inst->broadcastPort);

    const Ready ready = waitReady(inst, s.get(), POLLOUT, orv::kDiscoverySendTimeoutMs);
    if (ready == Ready::Stopped) return false;
    // This value stands when the wait ran out; a poll or send error replaces it below.
    int error = ETIMEDOUT;
    if (ready == Ready::Yes) {
        const ssize_t sent = ::sendto(s.get(), request.data(), request.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<sockaddr *>(&to), sizeof to);
        if (sent == static_cast<ssize_t>(request.size())) return true;
        // A short send does not set errno, so EMSGSIZE is reported for it.
        error = sent < 0 ? errno : EMSGSIZE;
    } else if (ready == Ready::Failed) {
        error = errno;
    }
    orv::event(inst->infoEventInst, orv::level::kFailure, ORV_StatusDeviceUnreachable, "Discovery: Error in transmit", error);
    return false;
}

// Resolves the passive wildcard address of the broadcast port and sends the
// request once from each. Returns false when the search must end; a failed
// resolution sends nothing and the search listens all the same.
bool broadcastRequest(ORV_DiscoveryInst *inst, std::span<const uint8_t, 64> request) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    // The largest port, 65535, needs 6 bytes with its terminator.
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(inst->broadcastPort));
    addrinfo *resolved = nullptr;
    if (::getaddrinfo(nullptr, service, &hints, &resolved) != 0 || !resolved) return true;
    bool ok = true;
    // The first failed send ends the loop, and the false result then ends the search thread.
    for (const addrinfo *a = resolved; a && ok; a = a->ai_next)
        if (a->ai_family == AF_INET && a->ai_addr) ok = sendRequest(inst, *a, request);
    ::freeaddrinfo(resolved);
    return ok;
}

void receiveAnswers(ORV_DiscoveryInst *inst, int fd, std::span<const uint8_t, 64> request) {
    // Left uninitialised: just the n bytes that recv filled are passed on.
    std::array<uint8_t, kMaxDatagram> buffer;
    while (!inst->stop.load()) {
        const Ready ready = waitReady(inst, fd, POLLIN, orv::kDiscoveryReceiveTimeoutMs);
        if (ready == Ready::Stopped) break;
        // A time-out and a failed poll are handled alike. The pause keeps a poll that fails at
        // once from spinning.
        if (ready != Ready::Yes) {
            pause(inst, orv::kDiscoveryIdlePauseMs);
            continue;
        }
        // MSG_TRUNC gives the datagram's real size, so a longer one is
        // rejected instead of being read as its first 1500 bytes.
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            // poll can announce a datagram that is gone by the time of the read, for example one
            // dropped for a bad checksum. With MSG_DONTWAIT this gives EAGAIN instead of a block
            // that a stop could not end.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            orv::event(inst->infoEventInst, orv::level::kFailure, ORV_StatusRuntimeError, "Discovery: Error receiving message", 0);
            pause(inst, orv::kDiscoveryIdlePauseMs);
            continue;
        }
        if (static_cast<size_t>(n) > buffer.size()) {
            orv::event(inst->infoEventInst, orv::level::kFailure, ORV_StatusRuntimeError, "Discovery: Error receiving message", 0);
            continue;
        }
        ORV_DeviceInfo *info = nullptr;
        const ORV_Status status =
            orvDiscoveryCheckAnswer(request, std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), &info);
        // A datagram that fails the checks is reported and skipped, so stray traffic on the port
        // does not end the search.
        if (status != ORV_StatusOk) {
            orv::event(inst->infoEventInst, orv::level::kFailure, status, "Discovery: Error receiving message", 0);
            continue;
        }
        if (!info) continue;
        // The callback runs on the search thread and the record is freed as soon as it returns, so
        // a client has to copy what it wants to keep. Answers are not compared with earlier ones:
        // a device that answers twice is reported twice.
        if (inst->deviceFound) inst->deviceFound(inst, info);
        orv::freeDeviceInfo(info);
    }
}

} // namespace

ORV_Status orvDiscoveryApplyConfig(ORV_DiscoveryConfig &config, ORV_DiscoveryInst &inst) {
    // The lengths are checked before anything is written, so a refused config leaves inst
    // unchanged.
    if ((config.broadcastIpAddr && config.broadcastIpAddrLen < 4) ||
        (config.callbackIpAddr && config.callbackIpAddrLen < 4))
        return ORV_StatusInvalidParameter;
    inst.deviceType =
        config.deviceType == ORV_DeviceTypeGenericEth ? 0 : static_cast<uint16_t>(config.deviceType);
    if (config.broadcastIpAddr) {
        inst.broadcastIpAddr.assign(config.broadcastIpAddr, config.broadcastIpAddr + config.broadcastIpAddrLen);
    } else {
        // Just the length is written back to the config. Its pointer stays null, so the same
        // config takes this branch again next time.
        inst.broadcastIpAddr.assign(4, 255);
        config.broadcastIpAddrLen = 4;
    }
    inst.broadcastPort = config.broadcastPort ? config.broadcastPort : orv::kDiscoveryDefaultPort;
    if (config.callbackIpAddr)
        inst.callbackIpAddr.assign(config.callbackIpAddr, config.callbackIpAddr + config.callbackIpAddrLen);
    else
        inst.callbackIpAddr.clear();
    inst.callbackPort = config.callbackPort;
    return ORV_StatusOk;
}

// Multi-byte fields are big-endian: port 11003 (0x2AFB) puts 0x2A in byte 21 and 0xFB in byte 22.
// A callback address that is not null must have 4 readable bytes.
void orvDiscoveryBuildRequest(uint16_t deviceType, const uint8_t *callbackIpAddr, uint16_t callbackPort,
                              std::span<uint8_t, 64> request) {
    std::memset(request.data(), 0, request.size());
    request[0] = orv::kEthPreamble0;
    request[1] = orv::kEthPreamble1;
    request[2] = orv::kEthProtocolVersion;
    request[3] = ORV_EthCommandDiscovery;
    orvPutBe16(&request[12], deviceType);
    request[16] = kRequestCallbackLength;
    if (callbackIpAddr) std::memcpy(&request[17], callbackIpAddr, 4);
    orvPutBe16(&request[21], callbackPort);
    // Has to come last: the CRC covers bytes 2 to 61, which leaves out the preamble and the CRC's
    // own place in bytes 62 and 63.
    orvPutBe16(&request[62], crc16_ccitt(&request[2], 60));
}

// The fixed-size span guarantees 48 bytes, so the offsets need no checks. The result pointer is
// set at the very end, so the caller gets either a complete record or null.
ORV_Status orvDiscoveryDecodeDevice(std::span<const uint8_t, orv::kDiscoveryDevicePayload> p,
                                    ORV_DeviceInfo **deviceInfo) {
    *deviceInfo = nullptr;
    // calloc leaves the pointers null, which lets the failure path below release a record that is
    // partly filled.
    auto *info = static_cast<ORV_DeviceInfo *>(std::calloc(1, sizeof(ORV_DeviceInfo)));
    if (!info) return ORV_StatusOutOfMemory;
    info->deviceMacAddr = copyBytes(&p[0], 6);
    info->deviceMacAddrLen = 6;
    info->deviceIpAddr = copyBytes(&p[7], 4);
    info->deviceIpAddrLen = 4;
    info->subnetMask = copyBytes(&p[11], 4);
    info->subnetMaskLen = 4;
    info->gatewayIpAddr = copyBytes(&p[15], 4);
    info->gatewayIpAddrLen = 4;
    info->udpDataIpAddr = copyBytes(&p[20], 4);
    info->udpDataIpAddrLen = 4;
    info->udpDataPort = orvGetBe16(&p[24]);
    info->udpControlPort = orvGetBe16(&p[26]);
    info->tcpControlPort = orvGetBe16(&p[28]);
    info->tcpDataPort = orvGetBe16(&p[30]);
    info->deviceType = orvGetBe16(&p[32]);
    info->serialNumber = orvGetBe32(&p[34]);
    info->infoWord3 = orvGetBe32(&p[38]);
    info->infoWord1 = orvGetBe16(&p[42]);
    info->infoWord2 = orvGetBe16(&p[44]);
    // Packed as 5 bits major, 5 bits minor and 6 bits patch: 0x1A45 gives 3, 9 and 5.
    const uint16_t firmware = orvGetBe16(&p[46]);
    info->firmwareVersionMajor = firmware >> 11;
    info->firmwareVersionMinor = (firmware >> 6) & 0x1F;
    info->firmwareVersionPatch = firmware & 0x3F;
    bool ok = info->deviceMacAddr && info->deviceIpAddr && info->subnetMask && info->gatewayIpAddr &&
              info->udpDataIpAddr;
    if (ok) {
        const char *pon = orvEthProductOrderNumber(info->deviceType);
        // A device type without a product order number is no error; the field then stays null.
        if (pon && *pon) {
            info->productOrderNumber = strdup(pon);
            ok = info->productOrderNumber != nullptr;
        }
    }
    if (!ok) {
        orv::freeDeviceInfo(info);
        return ORV_StatusOutOfMemory;
    }
    *deviceInfo = info;
    return ORV_StatusOk;
}

ORV_Status orvDiscoveryCheckAnswer(std::span<const uint8_t, 64> request, std::span<const uint8_t> datagram,
                                   ORV_DeviceInfo **deviceInfo) {
    *deviceInfo = nullptr;
    if (datagram.size() > kMaxDatagram) return ORV_StatusRuntimeError;
    // The control-protocol checks; their own events are not wanted here.
    uint8_t *payload = nullptr;
    uint32_t length = 0;
    const ORV_Status status = orvEthCheckUdpResponse(request.data(), datagram, &payload, &length, nullptr);
    if (status != ORV_StatusOk) return status;
    ORV_Status result = ORV_StatusOk;
    // An answer with another payload length, or with none, ends as Ok with a null record, which
    // receiveAnswers skips.
    if (payload && length == orv::kDiscoveryDevicePayload)
        result = orvDiscoveryDecodeDevice(std::span<const uint8_t, orv::kDiscoveryDevicePayload>(payload, length),
                                          deviceInfo);
    // The record holds copies of the payload bytes, so the payload can be released whether
    // decoding worked or not.
    std::free(payload);
    return result;
}

void discoveryRunFunction(ORV_DiscoveryInst *inst) {
    // Opening the receiver before sending settles the callback port and lets early answers queue
    // in the socket buffer while the request is still going out.
    orv::Socket receiver = openReceiveSocket(inst);
    if (!receiver) return;

    std::array<uint8_t, 64> request;
    orvDiscoveryBuildRequest(inst->deviceType, inst->callbackIpAddr.empty() ? nullptr : inst->callbackIpAddr.data(),
                             inst->callbackPort, request);

    reportAddress(inst, "broadcastIpAddr       ", inst->broadcastIpAddr);
    orv::eventf(inst->infoEventInst, orv::level::kTransport, ORV_StatusInformation, 0, "broadcastPort         %d", inst->broadcastPort);
    if (!inst->callbackIpAddr.empty()) reportAddress(inst, "callbackIpAddr        ", inst->callbackIpAddr);
    orv::eventf(inst->infoEventInst, orv::level::kTransport, ORV_StatusInformation, 0, "callbackPort          %d", inst->callbackPort);
    orv::eventf(inst->infoEventInst, orv::level::kTransport, ORV_StatusInformation, 0, "deviceType            0x%x",
              static_cast<unsigned>(inst->deviceType));

    if (!broadcastRequest(inst, request)) return;
    receiveAnswers(inst, receiver.get(), request);
}
