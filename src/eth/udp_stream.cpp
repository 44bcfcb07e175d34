// The UDP frame thread of an Ethernet handle: receives the datagrams of the
// frame stream, lets FrameReassembler put the frames together, decodes each
// complete block and delivers the frame through the fan-out.
#include "eth/udp_stream.h"

#include "core/events.h"
#include "eth/eth_inst.h"
#include "eth/frame_reassembler.h"
#include "eth/undistort_hook.h"
#include "core/fanout.h"
#include "support/platform.h"

#include <velmarix/decode.h>

#include <array>
#include <cerrno>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/socket.h>

namespace {

// Datagrams taken from the socket per system call.
constexpr unsigned kBatchCount = 64;
// Longest single wait for data: the receive timeout of the data channel. The
// record's wake descriptor ends the wait as soon as the handle closes; without
// one the thread looks at `closing` every few cycles of the monitor.
constexpr int kReceiveTimeoutMs = 500;
constexpr int kWaitSliceWithoutWakeMs = 50;
constexpr uint32_t kIdleSleepMs = 22;

// Receive buffers for one batch, allocated when the buffer size changes only.
class ReceiveBatch {
public:
    bool ensure(uint32_t bufferSize) {
        if (bufferSize == size_) return true;
        storage_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(kBatchCount) * bufferSize]);
        if (!storage_) {
            size_ = 0;
            return false;
        }
        size_ = bufferSize;
        for (unsigned i = 0; i < kBatchCount; ++i) {
            iovecs_[i].iov_base = storage_.get() + static_cast<size_t>(i) * size_;
            iovecs_[i].iov_len = size_;
            messages_[i] = mmsghdr{};
            messages_[i].msg_hdr.msg_iov = &iovecs_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
        }
        return true;
    }
    uint32_t size() const { return size_; }
    mmsghdr *messages() { return messages_.data(); }
    uint8_t *buffer(unsigned i) { return static_cast<uint8_t *>(iovecs_[i].iov_base); }
    uint32_t length(unsigned i) const { return messages_[i].msg_len; }

private:
    std::unique_ptr<uint8_t[]> storage_;
    uint32_t size_ = 0;
    std::array<iovec, kBatchCount> iovecs_{};
    std::array<mmsghdr, kBatchCount> messages_{};
};

// Decodes complete blocks and hands the frames to the fan-out; events go to
// the handle's sink.
class Delivery final : public orv::FrameReassembler::Sink {
public:
    Delivery(ORV_WrapperInst *handle, ORV_EthLibInst *inst) : handle_(handle), inst_(inst) {}

    void event(uint8_t level, ORV_Status status, int32_t number, const char *text) override {
        ORVinfoEventHelper(orvSink(handle_), level, status, text, number);
    }

    void frame(uint8_t *block, uint32_t length) override {
        ORV_Frame *frame = nullptr;
        // The decoder reports its own failures.
        if (ORVparseFrame(handle_, block, length, &frame) != ORV_StatusOk || !frame) {
            inst_->stats.framesDecodeFailed.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        orvEthUndistortFrame(handle_, frame);
        bool droppedByQueue = false;
        ORVgrabCallbackEnqueueCountDrop(handle_, inst_->grabInst.load(), inst_->frameQueue, frame, &droppedByQueue);
        inst_->stats.framesDelivered.fetch_add(1, std::memory_order_relaxed);
        if (droppedByQueue) inst_->stats.framesDroppedByQueue.fetch_add(1, std::memory_order_relaxed);
    }

private:
    ORV_WrapperInst *handle_;
    ORV_EthLibInst *inst_;
};

void receiveFrames(ORV_WrapperInst *handle, ORV_EthLibInst *inst) {
    Delivery delivery(handle, inst);
    orv::FrameReassembler reassembler(delivery, &inst->stats);
    ReceiveBatch batch;
    while (!inst->closing.load()) {
        if (!batch.ensure(reassembler.receiveBufferSize())) {
            ORVinfoEventHelper(orvSink(handle), orv::level::kFailure, ORV_StatusOutOfMemory, "UDP data: Could not allocate", 0);
            return;
        }
        if (!reassembler.prepare()) return;
        // The connection monitor opens and closes the socket.
        const int fd = inst->udpDataSocket.load();
        if (fd == orv::kSocketNone) {
            ORVmsleep(kIdleSleepMs);
            continue;
        }
        const int count = ::recvmmsg(fd, batch.messages(), kBatchCount, MSG_DONTWAIT, nullptr);
        if (count < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                const int wake = inst->wakeFd.get();
                pollfd wait[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
                ::poll(wait, wake >= 0 ? 2 : 1, wake >= 0 ? kReceiveTimeoutMs : kWaitSliceWithoutWakeMs);
            } else if (error != EINTR) {
                ORVinfoEventHelper(orvSink(handle), orv::level::kFrameAssembly, ORV_StatusWarning, "UDP data: Error in recvfrom()", error);
                ORVmsleep(kIdleSleepMs);
            }
            continue;
        }
        bool fine = true;
        for (int i = 0; i < count && fine; ++i)
            fine = reassembler.feed(batch.buffer(i), batch.length(i), batch.size());
        if (const uint64_t bytes = reassembler.takeBytesReceived())
            inst->dataStreamBytesReceived.fetch_add(static_cast<float>(bytes));
        if (!fine) break;
    }
    // Frames the stream left unfinished still count as lost.
    reassembler.finish();
}

} // namespace

void udpDataRunFunction(ORV_WrapperInst *handle) {
    ORV_EthLibInst *inst = orvEthInst(handle);
    if (!inst) return;
    if (inst->closing.load()) {
        ORVinfoEventHelper(orvSink(handle), orv::level::kDetail, ORV_StatusIllegalOperation, "The instance is closing", 0);
        return;
    }
    incHandleUseCount(handle);
    ORVinfoEventHelper(orvSink(handle), orv::level::kDetail, ORV_StatusInformation, "UdpDataThread started", 0);
    receiveFrames(handle, inst);
    ORVinfoEventHelper(orvSink(handle), orv::level::kDetail, ORV_StatusInformation, "readFrames thread terminated", 0);
    decHandleUseCount(handle);
}
