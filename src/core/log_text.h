// A bounded text for call logs: a fixed buffer that takes whole entries only.
// An entry that does not fit is left out, together with every later one, and
// the text then ends in " ..." so that a reader sees it was cut.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace orv {

class LogText {
public:
    // Allocates the buffer; ok() is false when that failed.
    explicit LogText(size_t capacity);
    ~LogText();
    LogText(const LogText &) = delete;
    LogText &operator=(const LogText &) = delete;

    bool ok() const { return buffer_ != nullptr; }
    void append(const char *format, ...) __attribute__((format(printf, 2, 3)));
    bool truncated() const { return truncated_; }
    // The text so far; valid while this object lives and is not appended to.
    const char *c_str();

private:
    char *buffer_;
    size_t capacity_;
    size_t used_ = 0;
    bool truncated_ = false;
};

} // namespace orv
