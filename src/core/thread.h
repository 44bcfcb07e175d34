// The one way the library starts a thread: the body runs inside a wrapper that
// turns an escaped exception into an event on the owner's sink and a clean end
// of that thread, so that no std::terminate reaches a client's process. The
// owner still joins the thread as usual.
#pragma once

#include <velmarix/status.h>

#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

struct ORV_InfoEventInst;

namespace orv {

// Reports that the thread `name` ended because its body threw (level 1,
// RuntimeError). Never throws; a null sink reports nothing.
void reportEscapedException(ORV_InfoEventInst *sink, const char *name) noexcept;

// Starts `body(args...)` on a new thread. `sink` (may be null) and `name` (a
// string literal) must outlive the thread. Throws std::system_error when the
// thread cannot be created, as std::thread does.
template <typename F, typename... Args>
std::thread startThread(ORV_InfoEventInst *sink, const char *name, F &&body, Args &&...args) {
    return std::thread(
        [sink, name](std::decay_t<F> f, std::decay_t<Args>... a) noexcept {
            try {
                std::invoke(std::move(f), std::move(a)...);
            } catch (...) {
                reportEscapedException(sink, name);
            }
        },
        std::forward<F>(body), std::forward<Args>(args)...);
}

} // namespace orv
