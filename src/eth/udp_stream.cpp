// The UDP frame thread of an Ethernet handle: receives the datagrams of the
// frame stream, lets FrameReassembler put the frames together, decodes each
// complete block and delivers the frame through the fan-out.
#include "eth/udp_stream.h"

#include "core/events.h"
#include "eth/eth_inst.h"
#include "eth/frame_reassembler.h"
#include "eth/undistort_hook.h"
#include "core/fanout.h"
#include "format/frame_decoder.h"
#include "support/platform.h"

#include <velmarix/decode.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <poll.h>
#include <span>
#include <utility>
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

// Channel data of the frames while they arrive. The packets of a frame mostly
// come in order; as they do, the bytes of every channel the decoder would copy
// unchanged are copied straight into buffers of their own, so that once the
// last packet is in, the decoder only hands those buffers to the frame instead
// of allocating fresh memory and copying the whole block. The buffers come
// from malloc like every channel's data: the frame, and so the client, owns
// them once delivered. Buffers of frames that never completed are kept for the
// next ones (their pages are already mapped).
//
// A header comes from the network: a buffer is allocated at its full size at
// once only for a channel size the previous frame had; otherwise it grows with
// the bytes that actually arrive, so a lying header costs no more memory than
// the packets that follow it justify.
class EarlyCopies {
public:
    static constexpr size_t kMaxCopies = 8;

    ~EarlyCopies() {
        for (Plan &plan : plans_) release(plan);
        for (Spare &spare : spares_) std::free(spare.data);
    }

    void bytes(ORV_WrapperInst *handle, int slot, uint32_t frameSize, uint32_t offset, const uint8_t *data,
               uint32_t length) {
        Plan &plan = plans_[static_cast<size_t>(slot)];
        if (offset == 0) release(plan);
        if (plan.covered != offset) return; // not a continuation: nothing to add to
        if (!plan.planned && offset < orv::kEthFrameHeaderSize) {
            const uint32_t take = std::min<uint32_t>(length, static_cast<uint32_t>(orv::kEthFrameHeaderSize) - offset);
            std::memcpy(plan.header + offset, data, take);
            if (offset + take == orv::kEthFrameHeaderSize) makePlan(handle, plan, frameSize);
        }
        for (size_t i = 0; i < plan.count; ++i) {
            orv::EthChannelCopy &copy = plan.copies[i];
            if (plan.dropped[i]) continue;
            const uint64_t from = std::max<uint64_t>(offset, copy.offset);
            const uint64_t to = std::min<uint64_t>(uint64_t{offset} + length, uint64_t{copy.offset} + copy.size);
            if (from >= to) continue;
            if (!reserve(plan, i, static_cast<uint32_t>(to - copy.offset))) continue;
            std::memcpy(copy.data + (from - copy.offset), data + (from - offset), to - from);
        }
        plan.covered = offset + length;
    }
    void reset(int slot) { release(plans_[static_cast<size_t>(slot)]); }

    // The complete copies of `slot`, for the decoder; forgets the slot.
    std::span<orv::EthChannelCopy> take(int slot) {
        Plan &plan = plans_[static_cast<size_t>(slot)];
        size_t complete = 0;
        for (size_t i = 0; i < plan.count; ++i) {
            orv::EthChannelCopy &copy = plan.copies[i];
            if (copy.data && plan.capacity[i] == copy.size && uint64_t{copy.offset} + copy.size <= plan.covered)
                taken_[complete++] = copy;
            else
                keep(copy, plan.capacity[i]);
        }
        plan = Plan{};
        takenCount_ = complete;
        if (complete > 0) {
            knownSizes_.fill(0);
            for (size_t i = 0; i < complete; ++i) knownSizes_[i] = taken_[i].size;
        }
        return {taken_.data(), complete};
    }
    // After the decoder: what it did not take is kept for later frames.
    void returnUntaken() {
        for (size_t i = 0; i < takenCount_; ++i) keep(taken_[i], taken_[i].size);
        takenCount_ = 0;
    }

private:
    static constexpr uint32_t kFirstGrowth = 64 * 1024;

    struct Plan {
        uint8_t header[orv::kEthFrameHeaderSize] = {};
        bool planned = false;
        uint32_t covered = 0; // bytes 0 .. covered - 1 have been seen
        std::array<orv::EthChannelCopy, kMaxCopies> copies{};
        std::array<uint32_t, kMaxCopies> capacity{}; // bytes allocated for each copy
        std::array<bool, kMaxCopies> dropped{};      // an allocation failed: copied as usual
        size_t count = 0;
    };
    struct Spare {
        uint8_t *data = nullptr;
        uint32_t size = 0;
    };

    void makePlan(ORV_WrapperInst *handle, Plan &plan, uint32_t frameSize) {
        plan.planned = true;
        // The size comes from the sender; the reassembler keeps no more.
        if (frameSize > orv::kUdpFrameBytesMax) return;
        plan.count = orv::planEthChannelCopies(handle, plan.header, frameSize, plan.copies);
        for (size_t i = 0; i < plan.count; ++i) {
            const uint32_t size = plan.copies[i].size;
            if (uint8_t *spare = takeSpare(size)) {
                plan.copies[i].data = spare;
                plan.capacity[i] = size;
            } else if (std::find(knownSizes_.begin(), knownSizes_.end(), size) != knownSizes_.end()) {
                plan.copies[i].data = static_cast<uint8_t *>(std::malloc(size));
                plan.capacity[i] = plan.copies[i].data ? size : 0;
            }
        }
    }
    // Makes room for the first `need` bytes of copy i; false when it is dropped.
    bool reserve(Plan &plan, size_t i, uint32_t need) {
        orv::EthChannelCopy &copy = plan.copies[i];
        if (need <= plan.capacity[i]) return true;
        const uint32_t grown = std::min(copy.size, std::max({need, plan.capacity[i] * 2, kFirstGrowth}));
        auto *data = static_cast<uint8_t *>(std::realloc(copy.data, grown));
        if (!data) {
            std::free(std::exchange(copy.data, nullptr));
            plan.dropped[i] = true;
            return false;
        }
        copy.data = data;
        plan.capacity[i] = grown;
        return true;
    }
    uint8_t *takeSpare(uint32_t size) {
        for (Spare &spare : spares_)
            if (spare.data && spare.size == size) return std::exchange(spare.data, nullptr);
        return nullptr;
    }
    // Keeps a buffer of its full size for later frames; frees a partial one.
    void keep(orv::EthChannelCopy &copy, uint32_t capacity) {
        if (!copy.data) return;
        if (capacity == copy.size)
            for (Spare &spare : spares_)
                if (!spare.data) {
                    spare = {std::exchange(copy.data, nullptr), copy.size};
                    return;
                }
        std::free(std::exchange(copy.data, nullptr));
    }
    void release(Plan &plan) {
        for (size_t i = 0; i < plan.count; ++i) keep(plan.copies[i], plan.capacity[i]);
        plan = Plan{};
    }

    std::array<Plan, orv::kUdpSlotCount> plans_{};
    std::array<Spare, kMaxCopies> spares_{};
    std::array<uint32_t, kMaxCopies> knownSizes_{}; // channel sizes of the last frame delivered
    std::array<orv::EthChannelCopy, kMaxCopies> taken_{};
    size_t takenCount_ = 0;
};

// Decodes complete blocks and hands the frames to the fan-out; events go to
// the handle's sink.
class Delivery final : public orv::FrameReassembler::Sink {
public:
    Delivery(ORV_WrapperInst *handle, ORV_EthLibInst *inst) : handle_(handle), inst_(inst) {}

    void event(uint8_t level, ORV_Status status, int32_t number, const char *text) override {
        orv::event(orvSink(handle_), level, status, text, number);
    }
    void slotBytes(int slot, uint32_t frameSize, uint32_t offset, const uint8_t *bytes, uint32_t length) override {
        early_.bytes(handle_, slot, frameSize, offset, bytes, length);
    }
    void slotReset(int slot) override { early_.reset(slot); }
    void frameFromSlot(int slot) override { fromSlot_ = slot; }

    void frame(uint8_t *block, uint32_t length) override {
        std::span<orv::EthChannelCopy> copies;
        if (fromSlot_ >= 0) copies = early_.take(std::exchange(fromSlot_, -1));
        ORV_Frame *frame = nullptr;
        // The decoder reports its own failures.
        const ORV_Status status = orv::parseEthFrameWithCopies(handle_, block, length, &frame, copies);
        early_.returnUntaken();
        if (status != ORV_StatusOk || !frame) {
            inst_->stats.framesDecodeFailed.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        orvEthUndistortFrame(handle_, frame);
        bool droppedByQueue = false;
        orv::grabCallbackEnqueueCountDrop(handle_, inst_->grabInst.load(), inst_->frameQueue, frame, &droppedByQueue);
        inst_->stats.framesDelivered.fetch_add(1, std::memory_order_relaxed);
        if (droppedByQueue) inst_->stats.framesDroppedByQueue.fetch_add(1, std::memory_order_relaxed);
    }

private:
    ORV_WrapperInst *handle_;
    ORV_EthLibInst *inst_;
    EarlyCopies early_;
    int fromSlot_ = -1;
};

void receiveFrames(ORV_WrapperInst *handle, ORV_EthLibInst *inst) {
    Delivery delivery(handle, inst);
    orv::FrameReassembler reassembler(delivery, &inst->stats);
    ReceiveBatch batch;
    while (!inst->closing.load()) {
        if (!batch.ensure(reassembler.receiveBufferSize())) {
            orv::event(orvSink(handle), orv::level::kFailure, ORV_StatusOutOfMemory, "UDP data: Could not allocate", 0);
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
                orv::event(orvSink(handle), orv::level::kFrameAssembly, ORV_StatusWarning, "UDP data: Error in recvfrom()", error);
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
        orv::event(orvSink(handle), orv::level::kDetail, ORV_StatusIllegalOperation, "The instance is closing", 0);
        return;
    }
    incHandleUseCount(handle);
    orv::event(orvSink(handle), orv::level::kDetail, ORV_StatusInformation, "UdpDataThread started", 0);
    receiveFrames(handle, inst);
    orv::event(orvSink(handle), orv::level::kDetail, ORV_StatusInformation, "readFrames thread terminated", 0);
    decHandleUseCount(handle);
}
