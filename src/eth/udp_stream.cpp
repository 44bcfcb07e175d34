// The UDP frame thread of an Ethernet handle.
#include "eth/udp_stream.h"

#include "api/events.h"
#include "eth/eth_inst.h"
#include "support/platform.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

void udpDataRunFunction(ORV_WrapperInst *handle) {
    ORV_EthLibInst *inst = orvEthInst(handle);
    if (!inst) return;
    if (inst->closing.load()) {
        ORVinfoEventHelper(orvSink(handle), 10, ORV_StatusIllegalOperation, "The instance is closing", 0);
        return;
    }
    incHandleUseCount(handle);
    ORVinfoEventHelper(orvSink(handle), 10, ORV_StatusInformation, "UdpDataThread started", 0);
    static thread_local uint8_t buffer[65536];
    while (!inst->closing.load()) {
        const int fd = inst->udpDataSocket.load();
        if (fd == ORV_SocketNone) {
            ORVmsleep(22);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) ORVmsleep(22);
    }
    ORVinfoEventHelper(orvSink(handle), 10, ORV_StatusInformation, "readFrames thread terminated", 0);
    decHandleUseCount(handle);
}
