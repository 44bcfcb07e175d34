// Hand-built requests and a small loopback client for the simulated camera's
// own tests. Deliberately independent of the library's encoders.
#pragma once

#include "ethcam/ethcam.h"

#include "support/socket.h"

#include <velmarix/checksum.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

// Written byte by byte, so it works on either host byte order and at odd offsets such as 21 and 23
// in encode; 0x1234 becomes 12 34.
inline void be16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void be32(uint8_t *p, uint32_t v) {
    // The shift runs 24, 16, 8, 0, which puts the highest byte first.
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t rd32(const uint8_t *p) {
    // Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more would
    // reach the sign bit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
// Low byte first, for the pixel data of frame blocks; the headers are read with rd16 and rd32.
inline uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// A 64-byte request header; `payload` follows it. Length defaults to the
// payload size; `crc` says whether the data CRC is filled (flags 0) or not
// (flags 1).
struct Request {
    uint8_t command = 3;
    uint8_t subCommand = 0;
    uint32_t address = 0;     // bytes 12..15 as given
    // When set, this wins over the payload size, so a read request can name the bytes it wants
    // while carrying none.
    std::optional<uint32_t> length;
    Bytes payload;
    bool crc = true;
    uint16_t callbackPort = 0;
    uint32_t packetNumber = 0, totalSize = 0, fileCrc = 0;
};

inline Bytes encode(const Request &r) {
    // Whatever is not set below stays 0, including the data CRC at 58..61 when it is left out.
    Bytes m(64 + r.payload.size(), 0);
    m[0] = 0xA1;
    m[1] = 0xEC;
    m[2] = 3;
    m[3] = r.command;
    m[4] = r.subCommand;
    be16(&m[6], r.crc ? 0 : 1);
    be32(&m[8], r.length ? *r.length : uint32_t(r.payload.size()));
    be32(&m[12], r.address);
    m[16] = 4;
    be16(&m[21], r.callbackPort);
    be32(&m[23], r.packetNumber);
    be32(&m[27], r.totalSize);
    be32(&m[31], r.fileCrc);
    if (!r.payload.empty()) std::memcpy(m.data() + 64, r.payload.data(), r.payload.size());
    // Has to come before the header CRC, whose range includes these four bytes.
    if (r.crc && !r.payload.empty()) be32(&m[58], CRC32ccitt(r.payload.data(), int(r.payload.size())));
    // Covers bytes 2..61, leaving out the two start bytes and the CRC itself, so it must be the
    // last field written.
    be16(&m[62], crc16_ccitt(&m[2], 60));
    return m;
}

inline Request readReq(uint16_t reg, uint16_t count) {
    Request r;
    r.command = 3;
    // The register number fills bytes 12..13 of the header; bytes 14..15 stay 0.
    r.address = uint32_t(reg) << 16;
    // Registers are two bytes wide, so a count of 3 asks for 6 bytes.
    r.length = 2u * count;
    return r;
}

inline Request writeReq(uint16_t reg, std::vector<uint16_t> values) {
    Request r;
    r.command = 4;
    r.address = uint32_t(reg) << 16;
    for (uint16_t v : values) {
        r.payload.push_back(uint8_t(v >> 8));
        r.payload.push_back(uint8_t(v));
    }
    return r;
}

inline sockaddr_in loopback(uint16_t port, const char *ip = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Tells the port the system picked when a socket was bound to port 0.
inline uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    return ntohs(a.sin_port);
}

inline orv::Socket udpSocket(const char *ip = "127.0.0.1", uint16_t port = 0) {
    orv::Socket s(socket(AF_INET, SOCK_DGRAM, 0));
    // Asks for 8 MiB, so bursts of frame datagrams can queue while a test is busy; the system may
    // grant less.
    int big = 8 << 20;
    setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a = loopback(port, ip);
    bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    return s;
}

inline bool readable(int fd, int timeoutMs) {
    // An error or hang-up also makes poll return 1; the recv that follows then reports it.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
}

// One datagram, or nothing within the timeout.
inline std::optional<Bytes> recvDatagram(int fd, int timeoutMs = 2000) {
    if (!readable(fd, timeoutMs)) return std::nullopt;
    // Larger than the biggest UDP datagram, so nothing is cut off.
    Bytes b(70000);
    ssize_t n = recv(fd, b.data(), b.size(), 0);
    // An empty datagram is not a failure: it gives an empty vector, not nullopt.
    if (n < 0) return std::nullopt;
    b.resize(size_t(n));
    return b;
}

// Sends one request over UDP and waits for one answer.
inline std::optional<Bytes> udpExchange(uint16_t port, const Bytes &msg, int timeoutMs = 2000) {
    // A socket of its own for each exchange keeps a late answer to an earlier request out of this
    // one.
    orv::Socket s = udpSocket();
    sockaddr_in to = loopback(port);
    sendto(s.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    return recvDatagram(s.get(), timeoutMs);
}

inline orv::Socket tcpConnect(uint16_t port) {
    orv::Socket s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback(port);
    // A refused connection gives back an emptied socket, which the caller has to check for.
    if (connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) s.reset();
    return s;
}

// Reads exactly n bytes or gives up at the timeout (nullopt also on close).
inline std::optional<Bytes> tcpRead(int fd, size_t n, int timeoutMs = 2000) {
    Bytes b;
    // One deadline for the whole read, so a slow trickle of bytes cannot extend it.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (b.size() < n) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                           .count());
        if (left <= 0 || !readable(fd, left)) return std::nullopt;
        uint8_t chunk[65536];
        // Never takes more than is still missing; bytes of a following message stay in the socket
        // for the next read.
        ssize_t k = recv(fd, chunk, std::min(sizeof chunk, n - b.size()), 0);
        if (k <= 0) return std::nullopt;
        b.insert(b.end(), chunk, chunk + k);
    }
    return b;
}

inline std::optional<Bytes> tcpExchange(int fd, const Bytes &msg, int timeoutMs = 2000) {
    // With MSG_NOSIGNAL a closed peer makes the send fail instead of raising SIGPIPE and ending
    // the test program.
    send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    auto head = tcpRead(fd, 64, timeoutMs);
    if (!head) return std::nullopt;
    // Bytes 8..11 of the answer's header give the payload length; 0 returns at once. Both reads
    // have their own timeout, so the exchange can last twice timeoutMs.
    auto rest = tcpRead(fd, rd32(&(*head)[8]), timeoutMs);
    if (!rest) return std::nullopt;
    head->insert(head->end(), rest->begin(), rest->end());
    return head;
}

// Polls a condition for at most timeoutMs.
inline bool eventually(const std::function<bool()> &cond, int timeoutMs = 3000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A last look after the deadline counts a condition that came true during the final sleep, and
    // checks once even with a timeout of 0.
    return cond();
}

} // namespace simtest
