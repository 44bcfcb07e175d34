// What waits to be sent to one page: text messages in order (replies, the
// once-a-second counters) and at most one frame, the newest. A frame that has
// not gone out when the next one comes is replaced, so a slow browser sees
// fewer frames and never holds up the camera or the other browsers. Putting
// never blocks on the sending side.
//
// A browser reads everything the socket brings and queues it for the page, so
// the socket alone would not hold back a page that draws slowly: at most
// kFramesInFlight frames go out before the page reports one drawn
// (frameDrawn); until then the newest frame waits here, replaced as frames come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmarix_viewer {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

struct Outgoing {
    SharedBytes bytes;
    bool binary = false;
};

class ClientOutbox {
  public:
    // Text messages kept at most; when full the oldest goes (the counters are
    // sent again a second later, replies are small and rare).
    static constexpr size_t kMaxTexts = 64;
    static constexpr unsigned kFramesInFlight = 1;

    void putFrame(SharedBytes frame) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            if (frame_) ++replaced_;
            frame_ = std::move(frame);
        }
        ready_.notify_one();
    }
    void putText(std::string text) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            if (texts_.size() >= kMaxTexts) texts_.pop_front();
            texts_.push_back(std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end()));
        }
        ready_.notify_one();
    }
    // The page drew a frame: one more may go out.
    void frameDrawn() {
        {
            std::lock_guard lock(mutex_);
            if (credits_ < kFramesInFlight) ++credits_;
        }
        ready_.notify_one();
    }
    // The next message (texts first), waiting until there is one or the
    // outbox is closed (then nothing).
    std::optional<Outgoing> take() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return sendable(); });
        return next();
    }
    // Same, waiting at most `timeout`.
    std::optional<Outgoing> take(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return sendable(); });
        return next();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            frame_.reset();
            texts_.clear();
        }
        ready_.notify_all();
    }
    // Frames dropped because a newer one came before they were sent.
    uint64_t replacedFrames() const {
        std::lock_guard lock(mutex_);
        return replaced_;
    }

  private:
    bool sendable() const { return closed_ || !texts_.empty() || (frame_ && credits_ > 0); }
    std::optional<Outgoing> next() {
        if (closed_) return std::nullopt;
        if (!texts_.empty()) {
            Outgoing o{std::move(texts_.front()), false};
            texts_.pop_front();
            return o;
        }
        if (frame_ && credits_ > 0) {
            --credits_;
            return Outgoing{std::exchange(frame_, nullptr), true};
        }
        return std::nullopt;
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<SharedBytes> texts_;
    SharedBytes frame_;
    uint64_t replaced_ = 0;
    unsigned credits_ = kFramesInFlight;
    bool closed_ = false;
};

} // namespace velmarix_viewer
