// Information events: log file, level filter and delivery to the callbacks.
#include "core/events.h"

#include "core/status_text.h"
#include "support/malloc_ptr.h"
#include "support/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace orv;

namespace {

constexpr size_t kLogLineSize = 2048;  // one log file line, including the terminator
constexpr size_t kStatusTextSize = 256;
constexpr size_t kNumberSuffixRoom = 30; // "  (%d)" and the terminator

// Appends one line to the sink's log file. The file is opened for this line
// only, so that several processes or handles may share it and nothing stays
// open between events. Any failure drops the line silently.
void appendLogLine(const ORV_InfoEventInst *sink, ORV_Status status, const char *text, int32_t number) {
    const MallocPtr<char> lineBuffer(static_cast<char *>(std::malloc(kLogLineSize)));
    const MallocPtr<char> statusBuffer(static_cast<char *>(std::malloc(kStatusTextSize)));
    char *line = lineBuffer.get();
    char *statusText = statusBuffer.get();
    if (line && statusText) {
        if (writeText(statusName(status), status, statusText, kStatusTextSize) != ORV_StatusOk) statusText[0] = '\0';
        const double seconds = static_cast<double>(ORVgetTickCount()) / 1000.0;
        int length = std::snprintf(line, kLogLineSize, "\n%10.2f | 0x%p | (%s) %s (%d)", seconds, sink->handle,
                                   statusText, text, static_cast<int>(number));
        if (length > 0) {
            // A longer line is cut at the buffer's end; the terminator is not written.
            const uint32_t toWrite =
                static_cast<uint32_t>(static_cast<size_t>(length) < kLogLineSize ? length : kLogLineSize - 1);
            File file = nullptr;
            if (ORVfopen(sink->infoEventFilename, "a", &file) == ORV_StatusOk && file) {
                uint32_t written = 0;
                (void)ORVfwrite(file, line, toWrite, &written);
                (void)ORVfclose(file);
            }
        }
    }
}

void deliver(const ORV_InfoEventInst *sink, ORV_Status status, const char *text) {
    if (sink->infoEventEx) sink->infoEventEx(sink->handle, status, text);
    else if (sink->infoEvent) sink->infoEvent(status, text);
}

} // namespace

void ORVinfoEventHelper(ORV_InfoEventInst *infoEventInst, uint8_t level, ORV_Status status, const char *text,
                        int32_t number) {
    if (!infoEventInst) return;
    if (!text) text = "";
    if (infoEventInst->infoEventFilename) appendLogLine(infoEventInst, status, text, number);
    if (level > infoEventInst->verbosity.load(std::memory_order_relaxed)) return;
    if (number == 0) {
        deliver(infoEventInst, status, text);
        return;
    }
    const size_t size = std::strlen(text) + kNumberSuffixRoom;
    const MallocPtr<char> withNumber(static_cast<char *>(std::malloc(size)));
    if (!withNumber) return;
    std::snprintf(withNumber.get(), size, "%s  (%d)", text, static_cast<int>(number));
    deliver(infoEventInst, status, withNumber.get());
}

namespace {
void formatEvent(ORV_InfoEventInst *infoEventInst, uint8_t level, ORV_Status status, int32_t number,
                 const char *format, va_list args) {
    if (!infoEventInst || !format) return;
    if (level > infoEventInst->verbosity.load(std::memory_order_relaxed) && !infoEventInst->infoEventFilename) return;

    char small[512];
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    if (length < 0 || static_cast<size_t>(length) < sizeof small) {
        va_end(again);
        if (length >= 0) ORVinfoEventHelper(infoEventInst, level, status, small, number);
        return;
    }
    // Longer messages get a buffer of their exact size; if that fails the
    // message is delivered cut at the small buffer's end.
    const size_t size = static_cast<size_t>(length) + 1;
    const MallocPtr<char> large(static_cast<char *>(std::malloc(size)));
    if (!large) {
        va_end(again);
        ORVinfoEventHelper(infoEventInst, level, status, small, number);
        return;
    }
    std::vsnprintf(large.get(), size, format, again);
    va_end(again);
    ORVinfoEventHelper(infoEventInst, level, status, large.get(), number);
}
} // namespace

void orv::eventf(EventTarget target, uint8_t level, ORV_Status status, int32_t number, const char *format, ...) {
    va_list args;
    va_start(args, format);
    formatEvent(target.sink, level, status, number, format, args);
    va_end(args);
}

ORV_InfoEventInst *orvCreateInfoEventInst(void *owner, ORV_InfoEventCallback infoEvent,
                                          ORV_InfoEventExCallback infoEventEx, const char *infoEventFilename,
                                          uint8_t verbosity) {
    auto *sink = new (std::nothrow) ORV_InfoEventInst{};
    if (!sink) return nullptr;
    sink->handle = owner;
    sink->infoEvent = infoEvent;
    sink->infoEventEx = infoEventEx;
    sink->verbosity.store(verbosity);
    if (infoEventFilename) {
        sink->infoEventFilename = strdup(infoEventFilename);
        if (!sink->infoEventFilename) {
            delete sink;
            return nullptr;
        }
    }
    return sink;
}

void orvFreeInfoEventInst(ORV_InfoEventInst *infoEventInst) {
    if (!infoEventInst) return;
    std::free(infoEventInst->infoEventFilename);
    delete infoEventInst;
}
