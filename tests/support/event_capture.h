// Records the events a handle's sink delivers to the client callbacks. The
// library calls them from its own threads too, so every access is locked; a
// test waits for an event with waitFor (bounded), never with a fixed sleep.
#pragma once

#include <velmarix/velmarix.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

struct CapturedEvent {
    void *handle = nullptr;
    ORV_Status status = ORV_StatusOk;
    std::string text;
};

class EventCapture {
public:
    // The one capture the plain callbacks below record into.
    static EventCapture &global();
    // ORV_InfoEventExCallback and ORV_InfoEventCallback shaped recorders.
    static void onEventEx(void *handle, ORV_Status status, const char *text);
    static void onEvent(ORV_Status status, const char *text);

    void record(void *handle, ORV_Status status, const char *text);
    void clear();
    std::vector<CapturedEvent> all() const;
    std::vector<std::string> texts() const;
    // Whether an event text contains `part`.
    bool contains(const std::string &part) const;
    // Number of event texts that start with `prefix`.
    std::size_t countPrefix(const std::string &prefix) const;
    bool hasPrefix(const std::string &prefix) const { return countPrefix(prefix) > 0; }
    // Every event as "status text" lines, for failure messages.
    std::string dump() const;
    // Waits (at most `limit`) until an event text contains `part`.
    bool waitFor(const std::string &part, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<CapturedEvent> events_;
};

} // namespace testsupport
