// Timed playback of a stream: the stream thread delivers frames spaced like
// their recorded time stamps divided by the speed, forward or backward, while
// a buffer thread reads the file ahead in large blocks and keeps decoded frames
// in the internal queue, so that the timing does not depend on the disk.
#include "playback/playback.h"

#include <velmarix/serialize.h>

#include "core/events.h"
#include "core/thread.h"
#include "core/fanout.h"
#include "support/malloc_ptr.h"
#include "support/platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include <sys/prctl.h>

using namespace orv;

namespace {

using Clock = std::chrono::steady_clock;

// Differences above 30 minutes (and every step back in time) count as 1 ms.
constexpr uint32_t kMaxDelayMicroseconds = 1800000000u;
constexpr uint32_t kShortDelayMicroseconds = 1000u;
constexpr auto kInitialReadAhead = std::chrono::milliseconds(250);
constexpr uint32_t kHeadWaitMs = 20;
constexpr auto kQueueFullRetry = std::chrono::milliseconds(20);
// Longest wait one delivery may ask for at a tiny speed.
constexpr double kMaxWaitMicroseconds = 1e13;

using orv::event;
using orv::le32;

// Hands a decoded frame to the stream thread; waits while the queue is full.
// Returns false when the thread must end (stop requested, queue failure).
bool enqueueEntry(StreamInst *s, ORV_Frame *frame, int32_t index) {
    auto *entry = static_cast<FrameAndIndex *>(std::malloc(sizeof(FrameAndIndex)));
    if (!entry) {
        orv::event(s->sink, orv::level::kFailure, ORV_StatusOk, "Stream: BufferRunFunction could not allocate 5", errno);
        ORVfreeFrame(&frame);
        return true;
    }
    entry->index = index;
    entry->frame = frame;
    for (;;) {
        if (s->stopBuffer.load()) break;
        const ORV_Status status = OVQenqueue(s->internalQueue, entry, nullptr);
        if (status == ORV_StatusOk) {
            s->notifyQueue();
            return true;
        }
        if (status != ORV_StatusOutOfMemory) {
            orv::event(s->sink, orv::level::kFailure, status, "Stream: BufferRunFunction error, can't enqueue internally");
            break;
        }
        std::unique_lock lock(s->stateMutex);
        s->queueChanged.wait_for(lock, kQueueFullRetry, [&] {
            return s->stopBuffer.load() || OVQgetCount(s->internalQueue) < orvStreamQueueCapacity;
        });
    }
    void *element = entry;
    orvStreamReleaseEntry(&element);
    return false;
}

class BufferReader {
  public:
    explicit BufferReader(StreamInst *s) : s_(s) {}

    void run(int direction) {
        if (s_->filename.empty()) {
            orv::event(s_->sink, orv::level::kFailure, ORV_StatusInvalidParameter, "Stream: BufferRunFunction got no filename");
            return;
        }
        buffer_.reset(static_cast<uint8_t *>(std::malloc(orvStreamReadBufferSize)));
        if (!buffer_) {
            orv::event(s_->sink, orv::level::kFailure, ORV_StatusOutOfMemory, "Stream: BufferRunFunction could not allocate 4");
            return;
        }
        if (ORV_Status status =
                ORVfLargeSeek(s_->file, static_cast<int64_t>(s_->filePosition), ORV_SeekOriginBegin, nullptr);
            status != ORV_StatusOk) {
            orv::event(s_->sink, orv::level::kFailure, status, "Stream: BufferRunFunction could not fseek 1", errno);
            return;
        }
        bufferStart_ = s_->filePosition;
        k_ = n_ = 0;
        if (direction > 0) forward();
        else backward();
        buffer_.reset();
        if (ORV_Status status =
                ORVfLargeSeek(s_->file, static_cast<int64_t>(s_->filePosition), ORV_SeekOriginBegin, nullptr);
            status != ORV_StatusOk)
            orv::event(s_->sink, orv::level::kFailure, status, "Stream: BufferRunFunction could not fseek 3");
    }

  private:
    bool version2() const { return s_->header.version == 2; }

    bool refill(uint64_t start, uint64_t end, const char *readText) {
        if (ORV_Status status = ORVfLargeSeek(s_->file, static_cast<int64_t>(start), ORV_SeekOriginBegin, nullptr);
            status != ORV_StatusOk) {
            orv::event(s_->sink, orv::level::kFailure, status, "Stream: BufferRunFunction could not fseek 2", errno);
            return false;
        }
        const uint32_t length = static_cast<uint32_t>(end - start);
        if (length) {
            if (ORV_Status status = ORVfLargeRead(s_->file, buffer_.get(), length, nullptr); status != ORV_StatusOk) {
                orv::event(s_->sink, orv::level::kFailure, status, readText, errno);
                return false;
            }
        }
        bufferStart_ = start;
        n_ = length;
        return true;
    }

    void decodeFailed(ORV_Status status) {
        orv::event(s_->sink, orv::level::kFailure, status, "Stream: BufferRunFunction: Error deserializing frame", status);
    }

    // A record the buffer can never hold: playback stops there.
    void tooLarge(uint64_t length) {
        orv::event(s_->sink, orv::level::kFailure, ORV_StatusOutOfMemory, "Stream: BufferRunFunction: record larger than the read buffer",
              static_cast<int32_t>(std::min<uint64_t>(length, INT32_MAX)));
        s_->endOfStream.store(true);
    }

    void forward() {
        while (!s_->stopBuffer.load()) {
            ORV_Frame *frame = nullptr;
            ORV_Status status = ORV_StatusOutOfMemory; // incomplete until shown otherwise
            uint64_t recordLen = 0;
            const uint64_t avail = n_ - k_;
            const uint8_t *at = buffer_.get() + k_;
            if (version2()) {
                if (avail >= 4) {
                    const uint32_t n = le32(at);
                    if (avail >= uint64_t{n} + 8) {
                        uint32_t length = n;
                        status = ORVdeserializeFrame(&frame, const_cast<uint8_t *>(at + 4), &length);
                        // The record is all there: a block that wants more, or a
                        // trailer that disagrees, is damage, not a cut.
                        if (status == ORV_StatusOutOfMemory) status = ORV_StatusRuntimeError;
                        if (status == ORV_StatusOk && le32(at + 4 + n) != n) {
                            ORVfreeFrame(&frame);
                            status = ORV_StatusRuntimeError;
                        }
                        recordLen = uint64_t{n} + 8;
                    }
                }
            } else if (avail > 0) {
                uint32_t length = static_cast<uint32_t>(avail);
                status = ORVdeserializeFrame(&frame, const_cast<uint8_t *>(at), &length);
                if (status == ORV_StatusOk && uint64_t{length} + 4 > avail) {
                    ORVfreeFrame(&frame);
                    status = ORV_StatusOutOfMemory;
                }
                recordLen = uint64_t{length} + 4;
            }
            if (status == ORV_StatusOk) {
                const int32_t index = s_->nextIndex++;
                s_->filePosition += recordLen;
                k_ += recordLen;
                if (!enqueueEntry(s_, frame, index)) return;
                continue;
            }
            if (status != ORV_StatusOutOfMemory) {
                decodeFailed(status);
                return;
            }
            // The record is not complete in the buffer.
            if (bufferStart_ + n_ >= s_->fileSize) {
                s_->endOfStream.store(true);
                return;
            }
            if (k_ == 0 && n_ >= orvStreamReadBufferSize) {
                tooLarge(n_);
                return;
            }
            const uint64_t end = std::min<uint64_t>(s_->fileSize, s_->filePosition + orvStreamReadBufferSize);
            if (!refill(s_->filePosition, end, "Stream: BufferRunFunction error, can't ORVfLargeRead 7")) return;
            k_ = 0;
        }
    }

    void backward() {
        const uint64_t overhead = version2() ? 8 : 4;
        const uint64_t lead = version2() ? 4 : 0;
        while (!s_->stopBuffer.load()) {
            if (k_ > 3) {
                const uint32_t t = le32(buffer_.get() + k_ - 4);
                const uint64_t recordLen = uint64_t{t} + overhead;
                if (recordLen <= k_) {
                    const uint64_t start = k_ - recordLen;
                    uint8_t *at = buffer_.get() + start;
                    ORV_Frame *frame = nullptr;
                    ORV_Status status = ORV_StatusRuntimeError;
                    if (!version2() || le32(at) == t) {
                        uint32_t length = t;
                        status = ORVdeserializeFrame(&frame, at + lead, &length);
                        if (status == ORV_StatusOutOfMemory) status = ORV_StatusRuntimeError;
                    }
                    if (status != ORV_StatusOk) {
                        decodeFailed(status);
                        return;
                    }
                    s_->filePosition -= recordLen;
                    k_ = start;
                    const int32_t index = --s_->nextIndex;
                    if (!enqueueEntry(s_, frame, index)) return;
                    continue;
                }
                // A trailer that reaches before the first record is damage.
                if (recordLen > s_->filePosition - s_->dataStart) {
                    decodeFailed(ORV_StatusRuntimeError);
                    return;
                }
                if (recordLen > orvStreamReadBufferSize) {
                    tooLarge(recordLen);
                    return;
                }
            }
            if (bufferStart_ <= s_->dataStart) {
                s_->endOfStream.store(true);
                return;
            }
            const uint64_t span = std::min<uint64_t>(orvStreamReadBufferSize, s_->filePosition - s_->dataStart);
            if (!refill(s_->filePosition - span, s_->filePosition,
                        "Stream: BufferRunFunction error, can't ORVfLargeRead 8"))
                return;
            k_ = n_;
        }
    }

    StreamInst *s_;
    orv::MallocPtr<uint8_t> buffer_;
    uint64_t bufferStart_ = 0; // file offset of buffer_[0]
    uint64_t k_ = 0;           // record boundary in the buffer (= file position)
    uint64_t n_ = 0;           // valid bytes in the buffer
};

void bufferThread(StreamInst *s, int direction) {
    try {
        BufferReader(s).run(direction);
    } catch (...) {
        orv::event(s->sink, orv::level::kFailure, ORV_StatusOutOfMemory, "Stream: BufferRunFunction could not allocate 4");
    }
    {
        std::lock_guard lock(s->stateMutex);
        s->bufferRunning.store(false);
    }
    s->queueChanged.notify_all();
}

bool sameDirection(float speed, int direction) { return direction > 0 ? speed > 0 : speed < 0; }

// Read-ahead of the other direction is useless: drops it and restarts just
// after the current frame, so forward continues with the next one and
// backward starts again with the current one. False (with its event) when the
// current frame cannot be read.
bool turnAround(StreamInst *s) {
    OVQclear(s->internalQueue, orvStreamReleaseEntry);
    const int32_t current = s->currentIndex.load();
    if (current < 0) {
        s->filePosition = s->dataStart;
        s->nextIndex = 0;
        return true;
    }
    ORV_Frame *frame = nullptr;
    const ORV_Status status = orvStreamGetFrameFromFile(s, current, &frame);
    if (status != ORV_StatusOk) {
        orv::event(s->sink, orv::level::kStreamData, status, "Stream: RunFunction can't change direction");
        return false;
    }
    ORVfreeFrame(&frame);
    return true;
}

// After a head-of-queue wait that timed out: whether playback ends here, at
// the end of the stream or at a record the buffer thread could not read.
bool playbackEnded(StreamInst *s) {
    // End of stream counts once every queued frame has been delivered.
    if (s->endOfStream.load() && OVQgetCount(s->internalQueue) == 0) {
        s->speed.store(0.0f);
        orv::event(s->sink, orv::level::kSetting, ORV_StatusInformation, "Stream: End of stream reached");
        return true;
    }
    // The buffer thread stopped on a record it could not read or decode:
    // nothing more will come, so playback ends with the error instead of
    // waiting for ever.
    if (!s->bufferRunning.load() && !s->endOfStream.load() && OVQgetCount(s->internalQueue) == 0) {
        s->speed.store(0.0f);
        orv::event(s->sink, orv::level::kFailure, ORV_StatusRuntimeError, "Stream: Playback stopped at a damaged record",
                   s->nextIndex);
        return true;
    }
    return false;
}

// Waits until the frame `delay` microseconds of recorded time after `t0` is
// due at the current speed (a new speed applies to the frame being waited
// for). False when playback stops meanwhile (`active` turned false).
template <typename Active>
bool waitUntilDue(StreamInst *s, const Active &active, uint32_t delay, Clock::time_point t0, Clock::time_point *due) {
    std::unique_lock lock(s->stateMutex);
    for (;;) {
        if (!active()) return false;
        const float speed = s->speed.load();
        const double wait = std::min(kMaxWaitMicroseconds, delay / std::fabs(static_cast<double>(speed)));
        *due = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::micro>(wait));
        if (Clock::now() >= *due) return true;
        s->stateChanged.wait_until(lock, *due, [&] { return s->speed.load() != speed || s->closing.load(); });
    }
}

} // namespace

bool orvStreamTimedPlayback(StreamInst *s) {
    int direction = 0;
    {
        std::lock_guard lock(s->stateMutex);
        const float speed = s->speed.load();
        if (speed == 0.0f) return true;
        s->playing = true;
        direction = speed > 0 ? 1 : -1;
    }
    auto finish = [&] {
        {
            std::lock_guard lock(s->stateMutex);
            s->playing = false;
        }
        s->stateChanged.notify_all();
    };

    if (s->lastDirection != 0 && s->lastDirection != direction && !turnAround(s)) {
        finish();
        return false;
    }
    s->lastDirection = direction;

    s->endOfStream.store(false);
    const bool wasEmpty = OVQgetCount(s->internalQueue) == 0;
    s->stopBuffer.store(false);
    s->bufferRunning.store(true);
    std::thread buffer;
    try {
        buffer = orv::startThread(s->sink, "bufferThread", bufferThread, s, direction);
    } catch (const std::system_error &e) {
        s->bufferRunning.store(false);
        orv::event(s->sink, orv::level::kStreamData, ORV_StatusRuntimeError, "Stream: RunFunction could not start bufferThread", e.code().value());
        finish();
        return false;
    }
    auto active = [&] { return !s->closing.load() && sameDirection(s->speed.load(), direction); };

    if (wasEmpty) {
        // Let the buffer thread read ahead (until the queue is full or the file ends).
        std::unique_lock lock(s->stateMutex);
        const auto until = Clock::now() + kInitialReadAhead;
        while (active() && s->bufferRunning.load() &&
               OVQgetCount(s->internalQueue) < orvStreamQueueCapacity) {
            if (s->queueChanged.wait_until(lock, until) == std::cv_status::timeout) break;
        }
    }

    // Wake-ups at the due times as exact as the kernel makes them: the
    // default timer slack of this thread would let each one be 50 us late.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    // Due times follow the recorded stamps from the previous due time, so a late
    // delivery does not shift the ones after it. They are kept finer than a
    // millisecond so that rates like 40 ms at speed 3 do not drift either.
    Clock::time_point t0 = Clock::now();
    bool havePrevious = false;
    uint32_t previousStamp = 0;
    while (active()) {
        void *head = nullptr;
        const ORV_Status peek = OVQpeek(s->internalQueue, &head, kHeadWaitMs);
        if (peek != ORV_StatusOk) {
            if (peek == ORV_StatusTimeOut) {
                if (playbackEnded(s)) break;
                continue;
            }
            s->speed.store(0.0f);
            orv::event(s->sink, orv::level::kSetting, peek, "Stream: Error dequeueing frameAndIndex");
            break;
        }
        auto *entry = static_cast<FrameAndIndex *>(head);
        const uint32_t stamp = entry->frame->timeStamp;
        if (!havePrevious) previousStamp = stamp;
        uint32_t delay = direction > 0 ? stamp - previousStamp : previousStamp - stamp;
        if (delay > kMaxDelayMicroseconds) delay = kShortDelayMicroseconds;

        Clock::time_point due;
        if (!waitUntilDue(s, active, delay, t0, &due)) break; // the entry stays queued for the next run

        void *taken = nullptr;
        OVQdequeue(s->internalQueue, &taken, 1);
        s->currentIndex.store(entry->index);
        ORV_Frame *frame = entry->frame;
        ORVgrabCallbackEnqueue(s->handle, s->grabInst.load(), s->frameQueue, frame);
        // Only now is the buffer thread told that there is room: woken before
        // the delivery, it would compete with it for a core while it decodes.
        std::free(entry);
        s->notifyQueue();
        t0 = due;
        previousStamp = stamp;
        havePrevious = true;
    }

    {
        std::lock_guard lock(s->stateMutex);
        s->stopBuffer.store(true);
    }
    s->queueChanged.notify_all();
    buffer.join();
    finish();
    return true;
}
