// Shared pieces of the recording and playback tests: an event sink that keeps
// what it receives, temporary files, and the expected bytes of a recording.
#pragma once

#include "test_frames.h"

#include <velmarix/recording.h>

#include "core/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orv_test {

struct Event {
    ORV_Status status;
    std::string text;
};

// Collects the events of a sink; the sink's owner pointer is this object.
class EventLog {
  public:
    explicit EventLog(uint8_t verbosity = 10)
        : sink_(orvCreateInfoEventInst(this, nullptr, &EventLog::callback, nullptr, verbosity)) {}
    ~EventLog() { orvFreeInfoEventInst(sink_); }
    ORV_InfoEventInst *sink() { return sink_; }

    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Number of events whose text starts with the given text.
    size_t count(const std::string &prefix) {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const Event &e) {
            return e.text.compare(0, prefix.size(), prefix) == 0;
        }));
    }
    bool waitFor(const std::string &prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::any_of(events_.begin(), events_.end(),
                               [&](const Event &e) { return e.text.compare(0, prefix.size(), prefix) == 0; });
        });
    }
    // Position of the first event starting with the text, or -1.
    int indexOf(const std::string &prefix) {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < events_.size(); ++i)
            if (events_[i].text.compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
        return -1;
    }

    static void callback(void *owner, ORV_Status status, const char *text) {
        auto *self = static_cast<EventLog *>(owner);
        {
            std::lock_guard lock(self->mutex_);
            self->events_.push_back({status, text});
        }
        self->changed_.notify_all();
    }

  private:
    ORV_InfoEventInst *sink_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// A file name in a fresh temporary directory, removed with it.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/velmarix-rec-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline std::vector<uint8_t> readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void appendBytes(std::vector<uint8_t> &out, const std::string &text) { out.insert(out.end(), text.begin(), text.end()); }

inline void appendRecord(std::vector<uint8_t> &out, const std::vector<uint8_t> &block) {
    const uint32_t n = static_cast<uint32_t>(block.size());
    const auto *p = reinterpret_cast<const uint8_t *>(&n);
    out.insert(out.end(), p, p + 4);
    out.insert(out.end(), block.begin(), block.end());
    out.insert(out.end(), p, p + 4);
}

// A header like the recorder's, with the given version and frame count lines.
inline std::string moxHeader(const std::string &version = "2", const std::string &frameCount = "000000000000",
                             int32_t deviceType = 0x2e) {
    char type[32];
    std::snprintf(type, sizeof type, "%x", static_cast<uint32_t>(deviceType));
    return std::string("2024-01-02 03:04:05\n") + orvGrabVersionKey + version + "\nGrabbed with VelmarixLib v2.5.0\n" +
           "Original filename: test.moxstream\n" + orvGrabPonKey + "700-123-45\n" + orvGrabSerialNumberKey +
           "4242\n" + orvGrabDeviceTypeKey + type + "\n" + orvGrabFirmwareVersionKey + "1.22.333\n" +
           orvGrabTotalFrameCountKey + frameCount + "\n" + orvGrabSeparator + "\n";
}

// Time stamp of frame i: 40 ms apart.
inline uint32_t stampOf(int i) { return 1000000u + static_cast<uint32_t>(i) * 40000u; }

// A version 2 file of `count` small frames (counter i, stamps 40 ms apart).
inline std::vector<uint8_t> moxFile(int count, const std::string &frameCount = "") {
    char countText[16];
    std::snprintf(countText, sizeof countText, "%012d", count);
    std::vector<uint8_t> out;
    appendBytes(out, moxHeader("2", frameCount.empty() ? countText : frameCount));
    for (int i = 0; i < count; ++i) {
        ORV_Frame *f = makeFrame(static_cast<uint32_t>(i), stampOf(i),
                                 {{ORV_ChannelIdDistance, 4, 3, ORV_DataFormatUInt16, {}}});
        appendRecord(out, serialize(f));
        ORVfreeFrame(&f);
    }
    return out;
}

} // namespace orv_test
