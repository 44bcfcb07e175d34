// A small JSON reader for the page's commands: one object whose values are
// strings, numbers or booleans. Anything else (nesting, arrays, escapes other
// than the simple ones, duplicate or unknown keys) is refused.
#include "page_command.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <variant>

namespace velmarix_viewer {
namespace {

constexpr size_t kMaxKeys = 8;
constexpr size_t kMaxStringBytes = 64;

using Value = std::variant<std::string, double, bool>;

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool object(std::map<std::string, Value, std::less<>> &fields, std::string &error) {
        skipSpace();
        if (!take('{')) return fail(error, "a command is a JSON object");
        skipSpace();
        if (take('}')) return end(error);
        for (;;) {
            std::string key;
            skipSpace();
            if (!string(key, error)) return false;
            skipSpace();
            if (!take(':')) return fail(error, "expected ':' after a key");
            skipSpace();
            Value value;
            if (!this->value(value, error)) return false;
            if (fields.size() >= kMaxKeys) return fail(error, "too many keys");
            if (!fields.emplace(std::move(key), std::move(value)).second) return fail(error, "a key appears twice");
            skipSpace();
            if (take('}')) return end(error);
            if (!take(',')) return fail(error, "expected ',' or '}'");
        }
    }

  private:
    static bool fail(std::string &error, const char *why) {
        error = why;
        return false;
    }
    bool end(std::string &error) {
        skipSpace();
        return at_ == text_.size() || fail(error, "text after the object");
    }
    void skipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    bool string(std::string &out, std::string &error) {
        if (!take('"')) return fail(error, "expected a string");
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return fail(error, "control character in a string");
            if (out.size() >= kMaxStringBytes) return fail(error, "string too long");
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_ >= text_.size()) break;
            switch (text_[at_++]) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            default: return fail(error, "unsupported escape in a string");
            }
        }
        return fail(error, "unterminated string");
    }
    bool number(double &out, std::string &error) {
        // JSON's grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
        const size_t start = at_;
        auto digits = [&] {
            const size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
            return at_ - from;
        };
        take('-');
        if (take('0')) {
        } else if (digits() == 0) {
            return fail(error, "expected a value");
        }
        if (take('.') && digits() == 0) return fail(error, "bad number");
        if (take('e') || take('E')) {
            if (!take('+')) take('-');
            if (digits() == 0) return fail(error, "bad number");
        }
        if (at_ - start > 32) return fail(error, "number too long");
        const std::string copy(text_.substr(start, at_ - start));
        out = std::strtod(copy.c_str(), nullptr);
        return std::isfinite(out) || fail(error, "number out of range");
    }
    bool value(Value &out, std::string &error) {
        if (at_ < text_.size() && text_[at_] == '"') {
            std::string s;
            if (!string(s, error)) return false;
            out = std::move(s);
            return true;
        }
        if (literal("true")) return out = true, true;
        if (literal("false")) return out = false, true;
        if (at_ < text_.size() && (text_[at_] == '{' || text_[at_] == '['))
            return fail(error, "nested values are not taken");
        double d = 0;
        if (!number(d, error)) return false;
        out = d;
        return true;
    }

    std::string_view text_;
    size_t at_ = 0;
};

using Fields = std::map<std::string, Value, std::less<>>;

// Every key present must be one of `allowed` ("cmd" and "id" always are).
bool onlyKeys(const Fields &fields, std::initializer_list<std::string_view> allowed, std::string &error) {
    for (const auto &[key, value] : fields) {
        if (key == "cmd" || key == "id") continue;
        bool known = false;
        for (std::string_view a : allowed) known = known || key == a;
        if (!known) {
            error = "unknown key for this command";
            return false;
        }
    }
    return true;
}

std::optional<double> numberField(const Fields &fields, std::string_view key) {
    const auto it = fields.find(key);
    if (it == fields.end() || !std::holds_alternative<double>(it->second)) return std::nullopt;
    return std::get<double>(it->second);
}

bool integerIn(double value, int64_t min, int64_t max) {
    return value == std::floor(value) && value >= static_cast<double>(min) && value <= static_cast<double>(max);
}

bool parseSet(const Fields &fields, PageCommand &out, std::string &error) {
    if (!onlyKeys(fields, {"name", "value"}, error)) return false;
    const auto name = fields.find("name");
    if (name == fields.end() || !std::holds_alternative<std::string>(name->second)) {
        error = "set needs \"name\"";
        return false;
    }
    const std::string &n = std::get<std::string>(name->second);
    const std::optional<double> value = numberField(fields, "value");
    if (!value) {
        error = "set needs a numeric \"value\"";
        return false;
    }
    bool ok = false;
    if (n == "frameMode") {
        out.setting = Setting::FrameMode;
        ok = integerIn(*value, 0, kMaxFrameMode);
    } else if (n == "integrationTime") {
        out.setting = Setting::IntegrationTime;
        ok = integerIn(*value, kMinIntegrationTime, kMaxIntegrationTime);
    } else if (n == "frameRate") {
        out.setting = Setting::FrameRate;
        ok = *value >= kMinFrameRate && *value <= kMaxFrameRate;
    } else if (n == "modulationFrequency") {
        out.setting = Setting::ModulationFrequency;
        ok = integerIn(*value, kMinModulation, kMaxModulation);
    } else {
        error = "unknown setting";
        return false;
    }
    if (!ok) {
        error = std::string("value out of range for ") + settingName(out.setting);
        return false;
    }
    out.kind = CommandKind::Set;
    out.value = *value;
    return true;
}

} // namespace

const char *settingName(Setting setting) {
    switch (setting) {
    case Setting::FrameMode: return "frameMode";
    case Setting::IntegrationTime: return "integrationTime";
    case Setting::FrameRate: return "frameRate";
    case Setting::ModulationFrequency: return "modulationFrequency";
    }
    return "?";
}

bool parsePageCommand(std::string_view text, PageCommand &out, std::string &error) {
    out = PageCommand{};
    if (text.size() > kMaxCommandBytes) {
        error = "command too long";
        return false;
    }
    Fields fields;
    if (!Reader(text).object(fields, error)) return false;
    if (fields.contains("id")) {
        const std::optional<double> id = numberField(fields, "id");
        if (!id || !integerIn(*id, 0, 0x7fffffff)) {
            error = "\"id\" must be an integer 0 .. 2147483647";
            return false;
        }
        out.id = static_cast<int64_t>(*id);
    }
    const auto cmd = fields.find("cmd");
    if (cmd == fields.end() || !std::holds_alternative<std::string>(cmd->second)) {
        error = "no \"cmd\"";
        return false;
    }
    const std::string &name = std::get<std::string>(cmd->second);
    if (name == "get") {
        out.kind = CommandKind::Get;
        return onlyKeys(fields, {}, error);
    }
    if (name == "drawn") {
        out.kind = CommandKind::Drawn;
        return onlyKeys(fields, {}, error);
    }
    if (name == "set") return parseSet(fields, out, error);
    if (name == "record") {
        if (!onlyKeys(fields, {"on"}, error)) return false;
        const auto on = fields.find("on");
        if (on == fields.end() || !std::holds_alternative<bool>(on->second)) {
            error = "record needs \"on\": true or false";
            return false;
        }
        out.kind = CommandKind::Record;
        out.on = std::get<bool>(on->second);
        return true;
    }
    if (name == "play") {
        if (!onlyKeys(fields, {"speed"}, error)) return false;
        const std::optional<double> speed = numberField(fields, "speed");
        if (!speed || std::fabs(*speed) > kMaxSpeed) {
            error = "play needs \"speed\" in -64 .. 64";
            return false;
        }
        out.kind = CommandKind::Play;
        out.speed = *speed;
        return true;
    }
    if (name == "seek") {
        if (!onlyKeys(fields, {"frame"}, error)) return false;
        const std::optional<double> frame = numberField(fields, "frame");
        if (!frame || !integerIn(*frame, 0, kMaxFrameIndex)) {
            error = "seek needs \"frame\": an integer 0 .. 2147483647";
            return false;
        }
        out.kind = CommandKind::Seek;
        out.frame = static_cast<int64_t>(*frame);
        return true;
    }
    error = "unknown command";
    return false;
}

} // namespace velmarix_viewer
