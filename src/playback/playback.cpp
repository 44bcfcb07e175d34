// Stream playback interface: opening a moxstream file, its operations, the
// positioning read and the stream thread with its jumps.
#include "playback/playback.h"

#include <velmarix/serialize.h>

#include "core/events.h"
#include "core/thread.h"
#include "support/guard.h"
#include "recording/recording.h"
#include "core/fanout.h"
#include "support/platform.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

using namespace orv;

namespace {

// Plays a recorded stream file as if it were a device. ORVSTREAMopen reads the header, fills a
// StreamInst and starts streamThread, which runs timed playback while speed is not zero and
// otherwise waits for a jump target, reads that frame and passes it to ORVgrabCallbackEnqueue.
// Operations come in through withStream and steer the thread by speed, seekTarget and closing,
// with stateMutex and stateChanged for the waiting. The positioning read keeps two values in step:
// filePosition is the offset of record nextIndex. ORVSTREAMclose joins the thread before it
// releases what the thread uses.
constexpr auto kPausePoll = std::chrono::milliseconds(22);
// First window for version 1 records. Doubling gives 156000, 312000 and so on up to 159744000; the
// next step would pass kV1MaxFrame, so that is the largest window tried.
constexpr uint32_t kV1FirstRead = 78000;
constexpr uint64_t kV1MaxFrame = 200000000;

using orv::event;
using orv::le32;

// ---- positioning read -----------------------------------------------------

// Texts of one version 1 read site (skipping forward or reading).
struct V1Texts {
    const char *allocate;
    const char *read;
    const char *unexpected;
    const char *seek;
};

// Seeks to an absolute offset and reads exactly `length` bytes.
ORV_Status readAt(StreamInst *s, uint64_t offset, void *buffer, uint32_t length) {
    // Seeking absolutely each time makes filePosition the position that counts; code that changes
    // it, such as a rewind, needs no seek of its own.
    ORV_Status status = ORVfLargeSeek(s->file, static_cast<int64_t>(offset), ORV_SeekOriginBegin, nullptr);
    if (status != ORV_StatusOk) return status;
    return ORVfLargeRead(s->file, buffer, length, nullptr);
}

// A version 1 record has no leading length: read a window, deserialize, and
// double the window while the frame is incomplete. A frame that ends before
// the file does is fine even when fewer bytes than the window remain.
ORV_Status readV1(StreamInst *s, ORV_Frame **frame, uint32_t *consumed, const V1Texts &texts) {
    std::vector<uint8_t> buffer;
    uint64_t window = kV1FirstRead;
    // Stays 0 when the position is at or past the end, which avoids an unsigned wrap and leads to
    // the want == 0 exit below.
    const uint64_t remaining = s->fileSize > s->filePosition ? s->fileSize - s->filePosition : 0;
    for (;;) {
        const uint64_t want = std::min(window, remaining);
        if (want == 0) {
            orv::event(s->sink, orv::level::kStreamData, ORV_StatusOutOfMemory, texts.read, 0);
            return ORV_StatusOutOfMemory;
        }
        try {
            buffer.resize(want);
        } catch (const std::bad_alloc &) {
            orv::event(s->sink, orv::level::kStreamData, ORV_StatusOutOfMemory, texts.allocate);
            return ORV_StatusOutOfMemory;
        }
        // Reads the whole window again from the start of the record, since deserialization gets
        // the frame as one block from its first byte. The cast cannot truncate, as want is at most
        // 159744000.
        if (ORV_Status status = readAt(s, s->filePosition, buffer.data(), static_cast<uint32_t>(want));
            status != ORV_StatusOk) {
            orv::event(s->sink, orv::level::kStreamData, status, texts.read, errno);
            return status;
        }
        // Goes in as the number of bytes available and comes back as the number the frame took,
        // which is how the length of a version 1 record becomes known.
        uint32_t length = static_cast<uint32_t>(want);
        ORV_Status status = ORVdeserializeFrame(frame, buffer.data(), &length);
        if (status == ORV_StatusOk) {
            *consumed = length;
            break;
        }
        // OutOfMemory is taken as an incomplete frame and leads to a larger window; other errors
        // end the read.
        if (status != ORV_StatusOutOfMemory) {
            orv::event(s->sink, orv::level::kStreamData, status, texts.unexpected, status);
            return status;
        }
        if (want == remaining) { // the file ends inside this frame
            orv::event(s->sink, orv::level::kStreamData, ORV_StatusOutOfMemory, texts.read, 0);
            return ORV_StatusOutOfMemory;
        }
        if (window * 2 > kV1MaxFrame) {
            orv::event(s->sink, orv::level::kStreamData, ORV_StatusOutOfMemory, "Stream: Frame is huge", static_cast<int32_t>(kV1MaxFrame));
            return ORV_StatusOutOfMemory;
        }
        window *= 2;
    }
    // The frame is followed by its 4-byte trailer.
    const uint64_t next = s->filePosition + *consumed + 4;
    // The frame is complete but its trailer is cut off. It is freed here, so that the caller has
    // nothing to release, and the position stays where it was.
    if (next > s->fileSize) {
        if (*frame) ORVfreeFrame(frame);
        orv::event(s->sink, orv::level::kStreamData, ORV_StatusOutOfMemory, texts.seek, 0);
        return ORV_StatusOutOfMemory;
    }
    // Advances only the offset. The callers raise nextIndex right after, which brings the two back
    // in step.
    s->filePosition = next;
    return ORV_StatusOk;
}

// Length of the record ending at the file position, from its trailing value.
ORV_Status stepBack(StreamInst *s) {
    // Closer than 4 bytes to the data start there is no trailing value to read; the bytes would
    // come from the header.
    if (s->filePosition < s->dataStart + 4) {
        orv::event(s->sink, orv::level::kStreamData, ORV_StatusRuntimeError, "Stream: Error in ORVfLargeSeek 2", 0);
        return ORV_StatusRuntimeError;
    }
    uint8_t tail[4];
    if (ORV_Status status = readAt(s, s->filePosition - 4, tail, 4); status != ORV_StatusOk) {
        orv::event(s->sink, orv::level::kStreamData, status, "Stream: Error in ORVfLargeRead 1", errno);
        return status;
    }
    // Version 2: length, frame, length. Version 1: frame, value; the value is
    // read as the frame's length, as the read-ahead thread does.
    const uint64_t recordLen = uint64_t{le32(tail)} + (s->header.version == 2 ? 8 : 4);
    // With position 5000 and a trailing value of 1000, a version 2 record spans 1008 bytes and
    // starts at 3992, a version 1 record spans 1004 and starts at 3996. A value that reaches back
    // past dataStart is refused, which also keeps the subtraction below from wrapping.
    if (recordLen > s->filePosition - s->dataStart) {
        orv::event(s->sink, orv::level::kStreamData, ORV_StatusRuntimeError, "Stream: Error in ORVfLargeSeek 3", 0);
        return ORV_StatusRuntimeError;
    }
    s->filePosition -= recordLen;
    --s->nextIndex;
    return ORV_StatusOk;
}

// Moves past one record without delivering it. On failure neither filePosition nor nextIndex
// changes, so a request beyond the last complete record leaves a valid starting point for the next
// one.
ORV_Status skipForward(StreamInst *s) {
    if (s->header.version == 1) {
        ORV_Frame *frame = nullptr;
        uint32_t consumed = 0;
        const V1Texts texts{"Stream: Can't allocate 1", "Stream: Error in ORVfLargeRead 2",
                            "Stream: Unexpected error in ORVdeserializeFrame 1", "Stream: Error in ORVfLargeSeek 4"};
        // The frame is built only to learn its length, so skipping a version 1 record costs as
        // much as reading it.
        ORV_Status status = readV1(s, &frame, &consumed, texts);
        if (status != ORV_StatusOk) return status;
        // A failed release is only reported: the position has already moved, so nextIndex has to
        // follow.
        if (ORVfreeFrame(&frame) != ORV_StatusOk) orv::event(s->sink, orv::level::kStreamData, ORV_StatusRuntimeError, "Stream: Error in ORVfreeFrame");
    } else {
        uint8_t head[4];
        if (s->fileSize < s->filePosition + 4) {
            orv::event(s->sink, orv::level::kStreamData, ORV_StatusOutOfMemory, "Stream: Error in ORVfLargeRead 3", 0);
            return ORV_StatusOutOfMemory;
        }
        if (ORV_Status status = readAt(s, s->filePosition, head, 4); status != ORV_StatusOk) {
            orv::event(s->sink, orv::level::kStreamData, status, "Stream: Error in ORVfLargeRead 3", errno);
            return status;
        }
        // A record cut off by the end of the file is not skipped: the position
        // stays at the end of the last complete record.
        const uint64_t next = s->filePosition + uint64_t{le32(head)} + 8;
        if (next > s->fileSize) {
            orv::event(s->sink, orv::level::kStreamData, ORV_StatusOutOfMemory, "Stream: Error in ORVfLargeSeek 5", 0);
            return ORV_StatusOutOfMemory;
        }
        s->filePosition = next;
    }
    ++s->nextIndex;
    return ORV_StatusOk;
}

ORV_Status readRecord(StreamInst *s, ORV_Frame **frame) {
    if (s->header.version == 1) {
        uint32_t consumed = 0;
        const V1Texts texts{"Stream: Can't allocate 2", "Stream: Error in ORVfLargeRead 4",
                            "Stream: Unexpected error in ORVdeserializeFrame 2", "Stream: Error in ORVfLargeSeek 6"};
        ORV_Status status = readV1(s, frame, &consumed, texts);
        if (status != ORV_StatusOk) return status;
        ++s->nextIndex;
        return ORV_StatusOk;
    }
    uint8_t head[4];
    if (s->fileSize < s->filePosition + 4) {
        orv::event(s->sink, orv::level::kStreamData, ORV_StatusOutOfMemory, "Stream: Error in ORVfLargeRead 5", 0);
        return ORV_StatusOutOfMemory;
    }
    if (ORV_Status status = readAt(s, s->filePosition, head, 4); status != ORV_StatusOk) {
        orv::event(s->sink, orv::level::kStreamData, status, "Stream: Error in ORVfLargeRead 5", errno);
        return status;
    }
    // The subtraction in the next check cannot wrap, because at least 4 bytes are known to remain.
    // With 1008 bytes left, a length of 1000 passes and 1001 is refused.
    const uint32_t n = le32(head);
    // The length is checked against the file before anything is allocated.
    if (uint64_t{n} + 8 > s->fileSize - s->filePosition) {
        orv::event(s->sink, orv::level::kStreamData, ORV_StatusOutOfMemory, "Stream: Error in ORVfLargeRead 6", 0);
        return ORV_StatusOutOfMemory;
    }
    // At least one byte, since malloc(0) may return null and would pass for a failed allocation.
    uint8_t *block = static_cast<uint8_t *>(std::malloc(n ? n : 1));
    if (!block) {
        orv::event(s->sink, orv::level::kStreamData, ORV_StatusOutOfMemory, "Stream: Can't allocate 3");
        return ORV_StatusOutOfMemory;
    }
    // Continues right behind the 4-byte length just read, so no other access to the file may come
    // between the two reads.
    ORV_Status status = n ? ORVfLargeRead(s->file, block, n, nullptr) : ORV_StatusOk;
    if (status != ORV_StatusOk) {
        std::free(block);
        orv::event(s->sink, orv::level::kStreamData, status, "Stream: Error in ORVfLargeRead 6", errno);
        return status;
    }
    uint32_t length = n;
    status = ORVdeserializeFrame(frame, block, &length);
    std::free(block);
    if (status != ORV_StatusOk) {
        orv::event(s->sink, orv::level::kStreamData, status, "Stream: Error in ORVdeserializeFrame 3", status);
        return status;
    }
    // Adds the stored length and both length fields rather than the count deserialization returns,
    // so the position follows the record's own framing even if the frame took fewer bytes.
    s->filePosition += uint64_t{n} + 8;
    ++s->nextIndex;
    return ORV_StatusOk;
}

} // namespace

// Brings filePosition to the wanted record by rewinding, stepping back or skipping, then reads it.
// After success nextIndex is index + 1, so asking for the same index again steps back one record,
// or rewinds for index 0.
ORV_Status orvStreamGetFrameFromFile(StreamInst *s, int32_t index, ORV_Frame **frame) {
    if (!frame) {
        orv::event(s->sink, orv::level::kStreamData, ORV_StatusInvalidParameter, "Stream: No frame ptr!");
        return ORV_StatusInvalidParameter;
    }
    *frame = nullptr;
    // filePosition and nextIndex have no lock of their own, so a positioning read is refused while
    // the read-ahead is running.
    if (s->bufferRunning.load()) {
        orv::event(s->sink, orv::level::kStreamData, ORV_StatusRuntimeError, "Stream: Auto playback enabled!");
        return ORV_StatusRuntimeError;
    }
    if (index < 0) return ORV_StatusInvalidParameter;
    // Starting over is cheaper than stepping back more records than the target index.
    if (int64_t{index} < std::llabs(int64_t{index} - s->nextIndex)) {
        // From nextIndex 100, index 30 rewinds and skips 30 records instead of stepping back 70,
        // while index 80 steps back 20. A forward move never rewinds, as its distance is at most
        // index itself.
        s->filePosition = s->dataStart;
        s->nextIndex = 0;
    }
    while (s->nextIndex > index)
        if (ORV_Status status = stepBack(s); status != ORV_StatusOk) return status;
    while (s->nextIndex < index)
        if (ORV_Status status = skipForward(s); status != ORV_StatusOk) return status;
    return readRecord(s, frame);
}

// Release function for the entries of the internal queue. An entry has to come from malloc,
// because std::free releases it, and its frame goes first. Null elements and entries without a
// frame are accepted, and the pointer is cleared against a second release.
void orvStreamReleaseEntry(void **element) {
    if (!element || !*element) return;
    auto *entry = static_cast<FrameAndIndex *>(*element);
    if (entry->frame) ORVfreeFrame(&entry->frame);
    std::free(entry);
    *element = nullptr;
}

namespace {

// ---- stream thread ----------------------------------------------------------

void streamThread(StreamInst *s) {
    if (s->filename.empty()) {
        orv::event(s->sink, orv::level::kFailure, ORV_StatusInvalidParameter, "Stream: RunFunction got no filename");
        return;
    }
    // Each pass serves one of two modes: timed playback while speed is not zero, otherwise at most
    // one pending jump. When orvStreamTimedPlayback returns false the thread ends.
    while (!s->closing.load()) {
        if (s->speed.load() != 0.0f) {
            if (!orvStreamTimedPlayback(s)) return;
            continue;
        }
        int32_t target = -1;
        {
            std::unique_lock lock(s->stateMutex);
            // The wait releases stateMutex, so that requestJump and setSpeed can get in. It lasts
            // no longer than kPausePoll; after a plain timeout target is -1 and the loop starts
            // over.
            s->stateChanged.wait_for(lock, kPausePoll, [&] {
                return s->closing.load() || s->seekTarget.load() != -1 || s->speed.load() != 0.0f;
            });
            // Closing and a new speed take precedence over a jump; seekTarget is then left as it
            // is.
            if (s->closing.load() || s->speed.load() != 0.0f) continue;
            target = s->seekTarget.load();
        }
        if (target == -1) continue;
        // Entries queued before the jump belong to another place in the file, so they are
        // discarded.
        OVQclear(s->internalQueue, orvStreamReleaseEntry);
        ORV_Frame *frame = nullptr;
        const ORV_Status status = orvStreamGetFrameFromFile(s, target, &frame);
        if (status == ORV_StatusOk) {
            // Set before the frame goes out. seekTarget still holds the target here, so
            // ORV_LibParamStreamPos reads as -1 until the delivery has returned.
            s->currentIndex.store(target);
            ORVgrabCallbackEnqueue(s->handle, s->grabInst.load(), s->frameQueue, frame);
        } else {
            orv::event(s->sink, orv::level::kFailure, status, "Stream: getFrameFromFile failed", target);
        }
        {
            // Cleared after a failed read too; otherwise requestJump would go on waiting and
            // refuse further jumps. Taking the mutex closes the gap between a waiter's test and
            // its sleep, in which the notification would be lost.
            std::lock_guard lock(s->stateMutex);
            s->seekTarget.store(-1);
        }
        s->stateChanged.notify_all();
    }
}

// ---- operations -------------------------------------------------------------

// The checks every operation makes: a record, and not closing.
ORV_Status check(ORV_WrapperInst *handle, StreamInst **out) {
    // The out pointer is set only together with Ok. ORVSTREAMclose does not use this check, so a
    // close can be repeated after closing has been set.
    StreamInst *s = orvStreamInst(handle);
    if (!s) return ORV_StatusInvalidParameter;
    if (s->closing.load()) {
        orv::event(s->sink, orv::level::kDetail, ORV_StatusIllegalOperation, "The instance is closing", 0);
        return ORV_StatusIllegalOperation;
    }
    *out = s;
    return ORV_StatusOk;
}

template <typename F>
ORV_Status withStream(ORV_WrapperInst *handle, F &&body) {
    // The stream is checked before body runs, so a missing stream is reported ahead of a wrong
    // argument such as a null out pointer. stateMutex is not held here; a body that needs it takes
    // it itself.
    return orv::guard([&]() -> ORV_Status {
        StreamInst *s = nullptr;
        if (ORV_Status status = check(handle, &s); status != ORV_StatusOk) return status;
        return body(s);
    });
}

ORV_Status notSupported(ORV_WrapperInst *handle) {
    // Because of withStream, a handle without a stream gives InvalidParameter and a closing one
    // IllegalOperation; only an open stream gives NotSupported.
    return withStream(handle, [](StreamInst *) -> ORV_Status { return ORV_StatusNotSupported; });
}

// Code called during a delivery can run on the stream thread. Waiting there for that thread's own
// progress would never end, so the waits and the join ask this first.
bool onStreamThread(const StreamInst *s) { return std::this_thread::get_id() == s->streamThreadId.load(); }

int32_t truncateIndex(float value) {
    // The negated comparison is also true for NaN, which becomes -1. Values outside the int32
    // range are clamped, since converting them directly is undefined. Fractions are cut toward
    // zero: 12.9 gives 12 and -0.5 gives 0, so an absolute position of -0.5 means frame 0 and not
    // a mere stop.
    if (!(value > -2147483648.0f)) return value != value ? -1 : INT32_MIN;
    if (value >= 2147483647.0f) return INT32_MAX;
    return static_cast<int32_t>(value);
}

// A jump: stops timed playback and waits until the stream thread has read
// and delivered the frame (the stream thread itself does not wait for itself).
ORV_Status requestJump(StreamInst *s, bool relative, float value) {
    std::unique_lock lock(s->stateMutex);
    // One jump at a time: a second caller, or a callback during the delivery of a jump, is turned
    // away before speed is touched.
    if (s->seekTarget.load() != -1) {
        lock.unlock();
        orv::event(s->sink, orv::level::kFailure, ORV_StatusIllegalOperation, "ORVsetLibParam: Seek still in progress");
        return ORV_StatusIllegalOperation;
    }
    s->speed.store(0.0f);
    int64_t target = truncateIndex(value);
    // Computed in 64 bits, so the sum cannot overflow: current frame 5 with -10 gives 0, and a
    // huge step ends at INT32_MAX. A relative target is never negative, so the branch below serves
    // absolute positions only.
    if (relative) target = std::max<int64_t>(0, std::min<int64_t>(INT32_MAX, s->currentIndex.load() + target));
    if (target < 0) { // only stops timed playback
        lock.unlock();
        s->stateChanged.notify_all();
        return ORV_StatusOk;
    }
    s->seekTarget.store(static_cast<int32_t>(target));
    s->stateChanged.notify_all();
    // The wait releases the mutex, which the stream thread needs to pick up and clear the target.
    // Ok tells that the jump was handled or the stream is closing; a failed read shows only as an
    // event, with currentIndex keeping its value.
    if (!onStreamThread(s))
        s->stateChanged.wait(lock, [&] { return s->seekTarget.load() == -1 || s->closing.load(); });
    return ORV_StatusOk;
}

ORV_Status setSpeed(StreamInst *s, float value) {
    // NaN compares unequal to zero, so streamThread would take it for running playback.
    if (std::isnan(value)) return ORV_StatusInvalidParameter;
    std::unique_lock lock(s->stateMutex);
    const float current = s->speed.load();
    // Going from 1 to -1 stops playback in between, while going from 1 to 2 or to 0 only replaces
    // the value.
    if ((current > 0 && value < 0) || (current < 0 && value > 0)) {
        // Reversing: let the running direction end (and its buffer thread go) first.
        s->speed.store(0.0f);
        s->stateChanged.notify_all();
        // playing is read under stateMutex. On the stream thread the wait is skipped, because
        // playback cannot end before this call has returned.
        if (!onStreamThread(s))
            s->stateChanged.wait(lock, [&] { return !s->playing || s->closing.load(); });
    }
    s->speed.store(value);
    lock.unlock();
    s->stateChanged.notify_all();
    return ORV_StatusOk;
}

} // namespace

ORV_Status ORVSTREAMopen(ORV_Config *config, ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        if (!config || !handle) return ORV_StatusInvalidParameter;
        ORV_InfoEventInst *sink = handle->infoEventInst;
        if (!config->moxstreamFilename) {
            orv::event(sink, orv::level::kDetail, ORV_StatusInvalidParameter,
                               "ORVopen stream: Parameter moxstreamFilename missing", 0);
            return ORV_StatusInvalidParameter;
        }
        auto *s = new (std::nothrow) StreamInst;
        if (!s) return ORV_StatusOutOfMemory;
        s->handle = handle;
        s->sink = sink;
        // Attached before the first step that can fail, because ORVSTREAMclose, which fail calls,
        // finds the record through the handle.
        handle->inst = s;
        // Every failure from here on dismantles the record.
        auto fail = [&](ORV_Status status) {
            ORVSTREAMclose(handle);
            // ORVSTREAMclose clears inst only when it gets to its end; this covers its early
            // returns.
            handle->inst = nullptr;
            return status;
        };

        // At least one way to receive frames is required: a callback, or a queue mode other than
        // ORV_QueueModeDoNotQueue.
        if (!config->frameArrived && !config->frameArrivedEx && config->frameQueueMode == ORV_QueueModeDoNotQueue) {
            orv::event(s->sink, orv::level::kFailure, ORV_StatusInvalidParameter, "ORVopen stream: Queueing and frameArrived callback are disabled");
            return fail(ORV_StatusInvalidParameter);
        }
        // With length 0 or another mode no frame queue is made, and ORVSTREAMgetFrame and
        // ORVSTREAMflushFrameQueue then answer IllegalOperation.
        if (config->frameQueueLength != 0 && (config->frameQueueMode == ORV_QueueModeDropOldest ||
                                              config->frameQueueMode == ORV_QueueModeDropCurrent)) {
            if (ORV_Status status = OFQinit(config->frameQueueLength, config->frameQueueMode, &s->frameQueue);
                status != ORV_StatusOk) {
                orv::event(s->sink, orv::level::kFailure, status, "ORVopen stream: Not able to init frame queue");
                return fail(status);
            }
        }
        if (ORV_Status status = OVQinit(orvStreamQueueCapacity, ORV_QueueModeAvoidDrop, &s->internalQueue);
            status != ORV_StatusOk) {
            orv::event(s->sink, orv::level::kFailure, status, "ORVopen stream: Not able to init internal frame queue");
            return fail(status);
        }
        // A copy, so the record does not depend on the client's config once open has returned.
        s->filename = config->moxstreamFilename;

        FILE *file = nullptr;
        if (ORV_Status status = ORVfLargeOpen(s->filename.c_str(), "r", &file); status != ORV_StatusOk) {
            orv::event(s->sink, orv::level::kFailure, status, "ORVopen stream: Not able to open file 1", errno);
            return fail(status);
        }
        const ORV_Status headerStatus = orvReadMoxstreamHeader(file, s->header);
        // Saved at once, because closing the file may change errno before the event reports it.
        const int headerErrno = errno;
        if (headerStatus != ORV_StatusOk) {
            ORVfLargeClose(file);
            // RuntimeError is passed on as it is; every other header error reaches the caller as
            // InvalidParameter.
            if (headerStatus == ORV_StatusRuntimeError) {
                orv::event(s->sink, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen stream: Error in ORVfLargeTell 1", headerErrno);
                return fail(ORV_StatusRuntimeError);
            }
            orv::event(s->sink, orv::level::kFailure, ORV_StatusInvalidParameter, "ORVopen stream: Error in ORVfLargeReadLine", headerErrno);
            return fail(ORV_StatusInvalidParameter);
        }
        s->dataStart = s->header.dataStart;
        // The size is taken once and bounds the positioning reads, so they do not see what is
        // appended to the file later.
        if (ORVfLargeSeek(file, 0, ORV_SeekOriginEnd, &s->fileSize) != ORV_StatusOk) {
            const int error = errno;
            ORVfLargeClose(file);
            orv::event(s->sink, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen stream: Error in ORVfLargeSeek 1", error);
            return fail(ORV_StatusRuntimeError);
        }
        ORVfLargeClose(file);
        // Has to be settled before the thread starts: stepBack handles whatever is not version 2
        // as version 1, while skipForward and readRecord handle whatever is not version 1 as
        // version 2.
        if (s->header.version != 1 && s->header.version != 2) {
            orv::event(s->sink, orv::level::kFailure, ORV_StatusInvalidVersion, "ORVopen stream: File format version unknown");
            return fail(ORV_StatusInvalidVersion);
        }
        // The header was read in text mode. The records are binary, and their offsets hold only
        // without line end translation, so they get a handle of their own.
        if (ORVfLargeOpen(s->filename.c_str(), "rb", &s->file) != ORV_StatusOk) {
            orv::event(s->sink, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen stream: Not able to open file 2", errno);
            return fail(ORV_StatusRuntimeError);
        }
        if (ORVfLargeSeek(s->file, static_cast<int64_t>(s->dataStart), ORV_SeekOriginBegin, nullptr) != ORV_StatusOk) {
            orv::event(s->sink, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen stream: Error in ORVfLargeSeek 2", errno);
            return fail(ORV_StatusRuntimeError);
        }
        s->filePosition = s->dataStart;
        s->nextIndex = 0;
        try {
            // Started last, because the thread may use the record at once: queues, file and
            // position have to be ready.
            s->streamThread = orv::startThread(s->sink, "parseThread", streamThread, s);
            s->streamThreadId.store(s->streamThread.get_id());
        } catch (const std::system_error &e) {
            orv::event(s->sink, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen stream: Could not start parseThread", e.code().value());
            return fail(ORV_StatusRuntimeError);
        }
        return ORV_StatusOk;
    });
}

ORV_Status ORVSTREAMclose(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        StreamInst *s = orvStreamInst(handle);
        if (!s) return ORV_StatusInvalidParameter;
        {
            // Set under the mutex, so that a thread about to sleep on stateChanged either sees the
            // flag or gets the notification.
            std::lock_guard lock(s->stateMutex);
            s->closing.store(true);
        }
        s->stateChanged.notify_all();
        if (s->streamThread.joinable()) {
            // closing stays set, so the thread leaves its loop after the callback returns, and
            // other operations are refused. The record stays attached to the handle, and a later
            // close from another thread can join and release it.
            if (onStreamThread(s)) return ORV_StatusIllegalOperation; // from a frame callback: cannot join itself
            try {
                s->streamThread.join();
            } catch (const std::system_error &e) {
                orv::event(s->sink, orv::level::kAlways, ORV_StatusRuntimeError, "ORVclose: Failed to join parseThread", e.code().value());
                return ORV_StatusRuntimeError;
            }
        }
        // Closed only after the join, as the stream thread reads from this file. The null pointer
        // keeps a repeated close from closing it twice.
        if (s->file) {
            ORVfLargeClose(s->file);
            s->file = nullptr;
        }
        // The exchange empties the slot first, so that nobody can pick up the grabber from it
        // while it is being closed.
        ORV_GrabInst *grab = s->grabInst.exchange(nullptr);
        if (ORV_Status status = OGRBclose(&grab); status != ORV_StatusOk) {
            orv::event(s->sink, orv::level::kFailure, status, "ORVclose: Failed to close grabber");
            return status;
        }
        // Entries still queued own their frames, hence the release function.
        if (ORV_Status status = OVQclose(&s->internalQueue, orvStreamReleaseEntry); status != ORV_StatusOk) {
            orv::event(s->sink, orv::level::kAlways, status, "ORVclose: Failed to close internal frame queue");
            return status;
        }
        if (s->frameQueue) {
            if (ORV_Status status = OFQclose(&s->frameQueue); status != ORV_StatusOk) {
                orv::event(s->sink, orv::level::kAlways, status, "ORVclose: Failed to close frame queue");
                return status;
            }
        }
        handle->inst = nullptr;
        delete s;
        return ORV_StatusOk;
    });
}

ORV_Status ORVSTREAMgetDeviceInfo(ORV_WrapperInst *handle, ORV_DeviceInfo **deviceInfo) {
    return withStream(handle, [&](StreamInst *s) -> ORV_Status {
        if (!deviceInfo) return ORV_StatusInvalidParameter;
        *deviceInfo = nullptr;
        // Zeroed, so fields not set below read as 0 and productOrderNumber is null when the header
        // has none. On success the caller receives two heap blocks, the structure and the string.
        auto *info = static_cast<ORV_DeviceInfo *>(std::calloc(1, sizeof(ORV_DeviceInfo)));
        if (!info) return ORV_StatusOutOfMemory;
        const OrvMoxstreamHeader &h = s->header;
        info->deviceType = h.deviceType;
        if (h.hasPon) {
            info->productOrderNumber = strdup(h.pon.c_str());
            if (!info->productOrderNumber) {
                std::free(info);
                return ORV_StatusOutOfMemory;
            }
        }
        info->serialNumber = h.serialNumber;
        info->firmwareVersionMajor = h.firmwareMajor;
        info->firmwareVersionMinor = h.firmwareMinor;
        info->firmwareVersionPatch = h.firmwarePatch;
        *deviceInfo = info;
        return ORV_StatusOk;
    });
}

// Both calls ask only whether the handle has a stream record, so they stay true while playback is
// paused and after a close that could not finish.
bool ORVSTREAMisRunning(ORV_WrapperInst *handle) { return orvStreamInst(handle) != nullptr; }
bool ORVSTREAMisConnected(ORV_WrapperInst *handle) { return orvStreamInst(handle) != nullptr; }

ORV_Status ORVSTREAMgetFrame(ORV_WrapperInst *handle, ORV_Frame **frame, uint32_t timeout) {
    return withStream(handle, [&](StreamInst *s) -> ORV_Status {
        if (!s->frameQueue) {
            orv::event(s->sink, orv::level::kFailure, ORV_StatusIllegalOperation, "ORVgetFrame: Frame queueing must be enabled in ORVopen");
            return ORV_StatusIllegalOperation;
        }
        // Waits without holding stateMutex, so jumps and speed changes can go on meanwhile.
        return OFQdequeue(s->frameQueue, frame, timeout);
    });
}

ORV_Status ORVSTREAMflushFrameQueue(ORV_WrapperInst *handle) {
    return withStream(handle, [&](StreamInst *s) -> ORV_Status {
        if (!s->frameQueue) {
            orv::event(s->sink, orv::level::kFailure, ORV_StatusIllegalOperation, "ORVgetFrame: Frame queueing must be enabled in ORVopen");
            return ORV_StatusIllegalOperation;
        }
        return OFQclear(s->frameQueue);
    });
}

ORV_Status ORVSTREAMsetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float value) {
    return withStream(handle, [&](StreamInst *s) -> ORV_Status {
        switch (libParam) {
        case ORV_LibParamStreamTotalFrameCount:
            orv::event(s->sink, orv::level::kFailure, ORV_StatusIllegalOperation, "ORVsetLibParam: read only");
            return ORV_StatusIllegalOperation;
        // Speed changes and jumps may block the caller: a reversal until the old direction has
        // ended, a jump until its frame has been read and delivered.
        case ORV_LibParamStreamAutoPlaybackSpeed: return setSpeed(s, value);
        case ORV_LibParamStreamPos: return requestJump(s, false, value);
        case ORV_LibParamStreamPosIncrement: return requestJump(s, true, value);
        default:
            orv::event(s->sink, orv::level::kDetail, ORV_StatusNotSupported, "ORVsetLibParam: LibParam not supported", libParam);
            return ORV_StatusNotSupported;
        }
    });
}

ORV_Status ORVSTREAMgetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float *value) {
    return withStream(handle, [&](StreamInst *s) -> ORV_Status {
        if (!value) return ORV_StatusInvalidParameter;
        switch (libParam) {
        case ORV_LibParamStreamTotalFrameCount: *value = static_cast<float>(s->header.totalFrameCount); return ORV_StatusOk;
        case ORV_LibParamStreamAutoPlaybackSpeed: *value = s->speed.load(); return ORV_StatusOk;
        // A pending jump reads as -1, because currentIndex may still name the frame from before
        // it.
        case ORV_LibParamStreamPos:
            *value = s->seekTarget.load() != -1 ? -1.0f : static_cast<float>(s->currentIndex.load());
            return ORV_StatusOk;
        default:
            orv::event(s->sink, orv::level::kDetail, ORV_StatusNotSupported, "ORVgetLibParam: LibParam not supported", libParam);
            return ORV_StatusNotSupported;
        }
    });
}

ORV_Status ORVSTREAMstartGrabbing(ORV_WrapperInst *handle, uint8_t *libNameVer, ORV_DeviceInfo *deviceInfo,
                                  ORV_GrabbingConfig *config) {
    return withStream(handle, [&](StreamInst *s) -> ORV_Status {
        // The slot is atomic because the stream thread loads it at each jump delivery, so grabbing
        // can start while the thread is running.
        return orvStartGrabbingInSlot(s->grabInst, handle, libNameVer, deviceInfo, config);
    });
}

// The calls answered by notSupported leave their arguments alone; the getters among them write
// nothing through their pointers.
ORV_Status ORVSTREAMsetFrameMode(ORV_WrapperInst *handle, ORV_FrameMode) { return notSupported(handle); }
ORV_Status ORVSTREAMsetIntegrationTime(ORV_WrapperInst *handle, uint32_t) { return notSupported(handle); }
ORV_Status ORVSTREAMgetIntegrationTime(ORV_WrapperInst *handle, uint32_t *) { return notSupported(handle); }
ORV_Status ORVSTREAMsetFrameRate(ORV_WrapperInst *handle, float) { return notSupported(handle); }
ORV_Status ORVSTREAMgetFrameRate(ORV_WrapperInst *handle, float *) { return notSupported(handle); }
ORV_Status ORVSTREAMsetModulationFrequency(ORV_WrapperInst *handle, uint32_t) { return notSupported(handle); }
ORV_Status ORVSTREAMgetModulationFrequency(ORV_WrapperInst *handle, uint32_t *) { return notSupported(handle); }
ORV_Status ORVSTREAMsetGlobalOffset(ORV_WrapperInst *handle, float) { return notSupported(handle); }
ORV_Status ORVSTREAMgetGlobalOffset(ORV_WrapperInst *handle, float *) { return notSupported(handle); }
ORV_Status ORVSTREAMreadRegister(ORV_WrapperInst *handle, uint32_t, uint32_t *, uint32_t *) {
    return notSupported(handle);
}
ORV_Status ORVSTREAMwriteRegister(ORV_WrapperInst *handle, uint32_t, uint32_t *, uint32_t *) {
    return notSupported(handle);
}
ORV_Status ORVSTREAMsendReset(ORV_WrapperInst *handle) { return notSupported(handle); }
ORV_Status ORVSTREAMflashUpdate(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *) { return notSupported(handle); }
// A recording that carries its camera's lens records answers flash reads of
// those two targets from the file, so that the lens parameter calls work on a
// playback handle as on the camera; everything else has no flash.
ORV_Status ORVSTREAMflashRead(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config) {
    return withStream(handle, [&](StreamInst *s) -> ORV_Status {
        if (!config) return ORV_StatusInvalidParameter;
        const std::vector<uint8_t> *record = config->target == ORV_FlashTargetGeomModel ? &s->header.lensModel
                                             : config->target == ORV_FlashTargetIntrinsicColor ? &s->header.colorLens
                                                                                              : nullptr;
        // The record is tested before the buffer, so an absent record gives NotSupported even when
        // data is null.
        if (!record || record->empty()) return ORV_StatusNotSupported;
        if (!config->data) return ORV_StatusInvalidParameter;
        // dataLen is the buffer size on entry and the record size on return. A record of 120 bytes
        // with room for 256 returns 120; with room for 100 nothing is copied, dataLen becomes 0
        // and the result is OutOfMemory.
        if (config->dataLen < record->size()) {
            config->dataLen = 0;
            return ORV_StatusOutOfMemory;
        }
        std::memcpy(config->data, record->data(), record->size());
        config->dataLen = static_cast<uint32_t>(record->size());
        return ORV_StatusOk;
    });
}
ORV_Status ORVSTREAMwriteCurrentConfigToNvm(ORV_WrapperInst *handle) { return notSupported(handle); }
ORV_Status ORVSTREAMrestoreDefaultConfig(ORV_WrapperInst *handle) { return notSupported(handle); }
ORV_Status ORVSTREAMstartDiscovery(ORV_WrapperInst *handle) { return notSupported(handle); }
ORV_Status ORVSTREAMstopDiscovery(ORV_WrapperInst *handle) { return notSupported(handle); }

// A recording has no device behind it: only the frame, information, library
// parameter and recording slots are filled, and flash reads of the lens
// records the recording carries.
const Interface orvStreamInterface = {
    .name = "stream",
    .deviceClass = ORV_DeviceTypeGenericStream,
    .open = ORVSTREAMopen,
    .ops =
        {
            .close = ORVSTREAMclose,
            .getDeviceInfo = ORVSTREAMgetDeviceInfo,
            .isRunning = ORVSTREAMisRunning,
            .isConnected = ORVSTREAMisConnected,
            .getFrame = ORVSTREAMgetFrame,
            .flushFrameQueue = ORVSTREAMflushFrameQueue,
            .setLibParam = ORVSTREAMsetLibParam,
            .getLibParam = ORVSTREAMgetLibParam,
            .startGrabbing = ORVSTREAMstartGrabbing,
            .flashRead = ORVSTREAMflashRead,
        },
};
