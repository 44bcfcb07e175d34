// One JSON object on one line, for `--json` output: keys and texts escaped
// (quotes, backslashes, control characters; bytes that are not UTF-8 become
// U+FFFD), numbers that are not finite written as null.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace velmarix_cli {

// Appends `text` to `out` as a JSON string, quotes included.
inline void appendJsonString(std::string &out, std::string_view text) {
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // A whole, shortest-form UTF-8 sequence is copied; anything else is replaced.
            size_t length = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
            bool valid = length != 0 && i + length <= text.size();
            for (size_t k = 1; valid && k < length; ++k)
                valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
            if (valid && length == 3) {
                const unsigned char d = static_cast<unsigned char>(text[i + 1]);
                valid = !(c == 0xe0 && d < 0xa0) && !(c == 0xed && d >= 0xa0); // overlong, surrogates
            }
            if (valid && length == 4) {
                const unsigned char d = static_cast<unsigned char>(text[i + 1]);
                valid = !(c == 0xf0 && d < 0x90) && !(c == 0xf4 && d >= 0x90);
            }
            if (valid) {
                out.append(text.substr(i, length));
                i += length;
            } else {
                out += "\xef\xbf\xbd";
                ++i;
            }
        }
    }
    out += '"';
}

class JsonLine {
  public:
    JsonLine &text(std::string_view key, std::string_view value) {
        next(key);
        appendJsonString(line_, value);
        return *this;
    }
    JsonLine &number(std::string_view key, double value) {
        next(key);
        if (!std::isfinite(value)) {
            line_ += "null";
        } else {
            char digits[32];
            std::snprintf(digits, sizeof digits, "%.10g", value);
            line_ += digits;
        }
        return *this;
    }
    JsonLine &integer(std::string_view key, int64_t value) {
        next(key);
        line_ += std::to_string(value);
        return *this;
    }
    JsonLine &boolean(std::string_view key, bool value) {
        next(key);
        line_ += value ? "true" : "false";
        return *this;
    }
    // `json` must be a complete JSON value (an array or object built by the caller).
    JsonLine &raw(std::string_view key, std::string_view json) {
        next(key);
        line_ += json;
        return *this;
    }
    std::string str() const { return line_ + "}"; }
    // Writes the object and a line feed, and flushes (a reader sees each line at once).
    void print(FILE *out = stdout) const {
        const std::string s = str();
        std::fwrite(s.data(), 1, s.size(), out);
        std::fputc('\n', out);
        std::fflush(out);
    }

  private:
    void next(std::string_view key) {
        line_ += line_.size() > 1 ? "," : "";
        appendJsonString(line_, key);
        line_ += ':';
    }
    std::string line_ = "{";
};

} // namespace velmarix_cli
