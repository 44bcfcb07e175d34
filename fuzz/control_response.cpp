// Fuzz target: control responses from a device. The first input byte picks
// the request and the transport; the rest is what the device sent: one UDP
// datagram, or the bytes of a TCP stream that then closes.
#include "format/control_protocol.h"
#include "eth/transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

using namespace orv;

namespace {

int progress(ORV_Status, uint8_t) { return 0; }

// Queues the whole response in one end of a socket pair and closes that end before the reader
// starts, so the reader gets the bytes and then end of stream, with no second thread.
void checkOverTcp(const uint8_t *request, const uint8_t *data, size_t size, bool withProgress) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) return;
    size_t sent = 0;
    while (sent < size) {
        // The socket does not block, so a full buffer ends the loop and the reader gets a
        // shortened stream instead of the target hanging.
        const ssize_t n = ::send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::close(pair[1]);

    std::atomic<uint8_t> udpState{0}, tcpState{16};
    std::atomic<int> udpSocket{-100}, tcpSocket{pair[0]};
    std::atomic<uint32_t> keepAliveTime{0};
    EthLink link{udpState, udpSocket, nullptr, 0, tcpState, tcpSocket, keepAliveTime, 2.0f, -1, nullptr};
    uint8_t *payload = nullptr;
    uint32_t length = 0;
    if (receiveControlResponse_2(request, &payload, &length, link, 0, withProgress ? progress : nullptr) ==
        ORV_StatusOk) {
        // A null payload is accepted on success only when the length is zero.
        if (length > 0 && !payload) std::abort();
    }
    std::free(payload);
    // Taking the descriptor out of the atomic closes it only if a non-negative one is still stored
    // there.
    const int fd = tcpSocket.exchange(-100);
    if (fd >= 0) ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // Bits 0-1 pick the command, bit 2 goes to the request builder, bit 4 picks TCP and bit 5 adds
    // the progress callback: 0x31 is a register write over TCP with progress.
    const uint8_t selector = data[0];
    ++data;
    --size;

    static const ORV_EthCommand kCommands[] = {ORV_EthCommandReadRegister, ORV_EthCommandWriteRegister,
                                               ORV_EthCommandKeepAlive, ORV_EthCommandFlashReadFirmware};
    uint8_t *request = nullptr;
    uint32_t requestLength = 0;
    if (ORVtoByteStream(kCommands[selector & 3], 0, 0x0241, nullptr, 8, selector & 4, &request, &requestLength) !=
        ORV_StatusOk)
        return 0;

    if (selector & 0x10) {
        checkOverTcp(request, data, size, selector & 0x20);
    } else {
        uint8_t *payload = nullptr;
        uint32_t length = 0;
        const size_t datagram = size < kEthMaxUdpResponse ? size : kEthMaxUdpResponse;
        if (orvEthCheckUdpResponse(request, std::span<const uint8_t>(data, datagram), &payload, &length, nullptr) ==
            ORV_StatusOk) {
            // An accepted datagram must be exactly header plus payload; the 64-bit sum keeps a
            // huge length from wrapping round to a match.
            if (uint64_t{length} + kEthHeaderSize != datagram) std::abort();
        }
        std::free(payload);
    }
    std::free(request);
    return 0;
}
