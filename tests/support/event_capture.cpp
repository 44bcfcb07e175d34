/*
 * Library callbacks append to one process-wide list through record, and tests query it while more
 * events may still arrive. Queries return copies, counts or flags, so a result is a snapshot.
 * Events of earlier handles stay until clear is called.
 */
#include "event_capture.h"

#include <algorithm>

namespace testsupport {

EventCapture &EventCapture::global() {
    // Initialised once even if the first calls come from several threads together.
    static EventCapture capture;
    return capture;
}

void EventCapture::onEventEx(void *handle, ORV_Status status, const char *text) {
    global().record(handle, status, text);
}

// This callback shape carries no handle, so its events are stored with a null one.
void EventCapture::onEvent(ORV_Status status, const char *text) { global().record(nullptr, status, text); }

void EventCapture::record(void *handle, ORV_Status status, const char *text) {
    {
        std::lock_guard lock(mutex_);
        // A null text is stored as empty, since std::string must not be built from null.
        events_.push_back({handle, status, text ? text : ""});
    }
    changed_.notify_all();
}

void EventCapture::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

std::vector<CapturedEvent> EventCapture::all() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> EventCapture::texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(events_.size());
    for (const CapturedEvent &e : events_) out.push_back(e.text);
    return out;
}

bool EventCapture::contains(const std::string &part) const {
    std::lock_guard lock(mutex_);
    return std::any_of(events_.begin(), events_.end(),
                       [&](const CapturedEvent &e) { return e.text.find(part) != std::string::npos; });
}

std::size_t EventCapture::countPrefix(const std::string &prefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](const CapturedEvent &e) {
        // Searching backwards from position 0 can match only at the start.
        return e.text.rfind(prefix, 0) == 0;
    }));
}

std::string EventCapture::dump() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const CapturedEvent &e : events_) out += std::to_string(e.status) + " " + e.text + "\n";
    return out;
}

bool EventCapture::waitFor(const std::string &part, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // An event already recorded ends the wait at once. Calling contains here would lock the
    // non-recursive mutex twice.
    return changed_.wait_for(lock, limit, [&] {
        return std::any_of(events_.begin(), events_.end(),
                           [&](const CapturedEvent &e) { return e.text.find(part) != std::string::npos; });
    });
}

} // namespace testsupport
