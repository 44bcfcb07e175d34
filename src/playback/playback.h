// Stream playback: a moxstream file opened like a device. The stream thread
// performs jumps (positioning reads) while paused and runs timed playback
// while the speed is not 0; during timed playback a buffer thread reads the
// file ahead in large blocks and keeps decoded frames in the internal queue.
#pragma once

#include <velmarix/recording.h>

#include "core/events.h"
#include "core/handle.h"
#include "format/moxstream_file.h"
#include "support/queue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

struct ORV_GrabInst;

namespace orv {
// One entry of the internal queue.
struct FrameAndIndex {
    int32_t index;
    ORV_Frame *frame;
};
} // namespace orv

inline constexpr uint32_t orvStreamQueueCapacity = 100;
inline constexpr uint32_t orvStreamReadBufferSize = 10000000;

namespace orv {
struct StreamInst {
    ORV_WrapperInst *handle = nullptr;
    ORV_InfoEventInst *sink = nullptr;
    std::thread streamThread;
    std::atomic<std::thread::id> streamThreadId{};
    std::atomic<bool> closing{false};
    OVQ internalQueue = nullptr; // FrameAndIndex entries, avoid-drop
    OFQ frameQueue = nullptr;    // only with queueing configured
    OrvMoxstreamHeader header;   // version, device information, frame count
    std::string filename;
    std::atomic<ORV_GrabInst *> grabInst{nullptr};

    // Playback control, written by the client and polled by the threads.
    std::atomic<float> speed{0.0f};
    std::atomic<int32_t> currentIndex{-1};
    std::atomic<int32_t> seekTarget{-1};
    std::atomic<bool> stopBuffer{false};
    std::atomic<bool> endOfStream{false};
    std::atomic<bool> bufferRunning{false};

    // Wake-ups between the client, the stream thread and the buffer thread:
    // speed, seek target, queue contents and the end of the buffer thread.
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    // The internal queue gained an entry, lost one, or the buffer thread ended.
    std::condition_variable queueChanged;
    bool playing = false; // the stream thread is in timed playback (stateMutex)

    // The file and its position: the stream thread's while paused, the buffer
    // thread's while it runs.
    FILE *file = nullptr;
    uint64_t filePosition = 0; // offset of the record whose index is nextIndex
    uint64_t dataStart = 0;
    uint64_t fileSize = 0;
    int32_t nextIndex = 0;
    int lastDirection = 0; // of the previous playing run: 1, -1, or 0 for none (stream thread)

    void notifyQueue() {
        { std::lock_guard lock(stateMutex); }
        queueChanged.notify_all();
    }
};
} // namespace orv

inline orv::StreamInst *orvStreamInst(ORV_WrapperInst *handle) {
    return handle ? static_cast<orv::StreamInst *>(handle->inst) : nullptr;
}

// The interface row of the open sequence (device class 15).
extern const orv::Interface orvStreamInterface;

// Reads the frame with this index and leaves the file position after it.
// Never while the buffer thread runs. Ownership: *frame is the caller's.
ORV_Status orvStreamGetFrameFromFile(orv::StreamInst *stream, int32_t index, ORV_Frame **frame);

// Timed playback, run by the stream thread while the speed is not 0. Returns
// false when the stream thread must end.
bool orvStreamTimedPlayback(orv::StreamInst *stream);

// Release function of the internal queue's entries.
void orvStreamReleaseEntry(void **element);

