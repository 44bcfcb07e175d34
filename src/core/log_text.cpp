/*
 * Formats entries into one heap buffer until one does not fit, which closes the text to later
 * ones. Each accepted entry leaves room for the cut marker, so c_str can add it without
 * allocating.
 */
#include "core/log_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orv {

namespace {
constexpr char kCutMarker[] = " ...";
constexpr size_t kCutMarkerLen = sizeof kCutMarker - 1;
} // namespace

LogText::LogText(size_t capacity)
    : buffer_(capacity > kCutMarkerLen + 1 ? static_cast<char *>(std::malloc(capacity)) : nullptr),
      capacity_(capacity) {
    if (buffer_) buffer_[0] = '\0';
}

LogText::~LogText() { std::free(buffer_); }

void LogText::append(const char *format, ...) {
    if (!buffer_ || truncated_) return;
    // Room for the entry, leaving space for the cut marker and the terminator.
    const size_t room = capacity_ - used_;
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer_ + used_, room, format, args);
    va_end(args);
    // With capacity 16 and an empty text, 11 characters pass (11 + 4 + 1 = 16) and 12 are cut.
    if (length < 0 || static_cast<size_t>(length) + kCutMarkerLen + 1 > room) {
        buffer_[used_] = '\0';
        truncated_ = true;
        return;
    }
    used_ += static_cast<size_t>(length);
}

const char *LogText::c_str() {
    if (!buffer_) return "";
    if (truncated_ && used_ + kCutMarkerLen + 1 <= capacity_) {
        // used_ does not move, so repeated calls write the marker at the same place.
        std::memcpy(buffer_ + used_, kCutMarker, kCutMarkerLen + 1);
    }
    return buffer_;
}

} // namespace orv
