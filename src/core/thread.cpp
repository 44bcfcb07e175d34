// The thread wrapper's report of an exception that escaped a thread body.
#include "core/thread.h"

#include "core/events.h"

namespace orv {

void reportEscapedException(ORV_InfoEventInst *sink, const char *name) noexcept {
    try {
        orv::eventf(sink, orv::level::kFailure, ORV_StatusRuntimeError, 0, "%s: Internal error, thread ended", name);
    } catch (...) {
        // Nothing more can be reported; the thread still ends cleanly.
    }
}

} // namespace orv
