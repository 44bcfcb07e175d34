// The page's commands: JSON read by nlohmann-json (Debian's
// nlohmann-json3-dev), then held to a narrow shape: one flat object of at most
// eight keys whose values are short strings, numbers or booleans; a key given
// twice, nesting and unknown keys are refused.
#include "page_command.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <set>

namespace velmarix_viewer {
namespace {

// Turns one text message from the page into a PageCommand, or into false with a reason.
// parsePageCommand bounds the length, lets readObject parse the text and test its shape, takes the
// optional id, then branches on the command name. Each branch passes its permitted keys to
// onlyKeys, and values are read through helpers that report a missing field and a wrong type
// alike. The parsed object lives in parsePageCommand until it returns. Callers must go by the
// return value, because a refused message can leave `out` partly filled.
constexpr size_t kMaxKeys = 8;
constexpr size_t kMaxStringBytes = 64;

using Json = nlohmann::json;
using Fields = Json; // an object whose values are strings, numbers or booleans

// Parses `text` into a flat object; false with a reason otherwise.
bool readObject(std::string_view text, Json &fields, std::string &error) {
    // Set by the callback during parsing, because the finished object no longer shows a repeat:
    // {"cmd":"get","cmd":"set"} ends up with a single "cmd", the later one.
    bool nested = false, duplicate = false;
    std::set<std::string, std::less<>> keys;
    const Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json &parsed) {
        // The outermost value starts at depth 0, so just what opens inside it counts as nested. A
        // top-level array such as [1] passes here and is refused by the is_object test.
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) && depth > 0)
            nested = true;
        if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string() &&
            !keys.insert(parsed.get<std::string>()).second)
            duplicate = true;
        return true;
    };
    // With exceptions off, text the parser cannot take gives a discarded value instead of a throw.
    // The callback returns true throughout, so a discarded result cannot mean that it filtered the
    // value out.
    fields = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (fields.is_discarded()) {
        error = "not a JSON text";
        return false;
    }
    if (!fields.is_object()) {
        error = "a command is a JSON object";
        return false;
    }
    if (nested) {
        error = "nested values are not taken";
        return false;
    }
    if (duplicate) {
        error = "a key appears twice";
        return false;
    }
    if (fields.size() > kMaxKeys) {
        error = "too many keys";
        return false;
    }
    for (const auto &[key, value] : fields.items()) {
        // Counts bytes of the decoded UTF-8, not characters: an é takes 2. Exactly 64 bytes still
        // pass.
        if (value.is_string() && value.get_ref<const std::string &>().size() > kMaxStringBytes) {
            error = "string too long";
            return false;
        }
        if (value.is_number_float() && !std::isfinite(value.get<double>())) {
            error = "number out of range";
            return false;
        }
        // A null value ends here, so a key cannot be sent as "present but empty".
        if (!value.is_string() && !value.is_number() && !value.is_boolean()) {
            error = "values are strings, numbers or booleans";
            return false;
        }
    }
    return true;
}

// Every key present must be one of `allowed` ("cmd" and "id" always are).
bool onlyKeys(const Fields &fields, std::initializer_list<std::string_view> allowed, std::string &error) {
    for (const auto &[key, value] : fields.items()) {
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

// Empty both for a missing key and for another type, so "5" in quotes is not read as 5. Integers
// come back as doubles, which hold whole numbers exactly up to 2^53, far above the ranges tested
// here.
std::optional<double> numberField(const Fields &fields, std::string_view key) {
    const auto it = fields.find(key);
    if (it == fields.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// The string value of `key`, or null.
const std::string *stringField(const Fields &fields, std::string_view key) {
    // The pointer leads into `fields` and is valid just as long as that object lives unchanged.
    const auto it = fields.find(key);
    return it != fields.end() && it->is_string() ? &it->get_ref<const std::string &>() : nullptr;
}

// Tests the value, not how it was written: 1000, 1000.0 and 1e3 pass alike, 2.5 fails because its
// floor is 2. Both bounds are inclusive. Callers cast to int64_t after this test, so the cast
// drops nothing.
bool integerIn(double value, int64_t min, int64_t max) {
    return value == std::floor(value) && value >= static_cast<double>(min) && value <= static_cast<double>(max);
}

// Stores the setting before its range is known, since the error text names it; kind and value
// follow once the range test has passed. For frameMode, 12 is taken, while 13 and 6.5 give "value
// out of range for frameMode".
bool parseSet(const Fields &fields, PageCommand &out, std::string &error) {
    if (!onlyKeys(fields, {"name", "value"}, error)) return false;
    const std::string *name = stringField(fields, "name");
    if (!name) {
        error = "set needs \"name\"";
        return false;
    }
    const std::string &n = *name;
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
        // The one setting that may be fractional, such as 29.97, hence no integerIn.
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

// The strings must match those compared in parseSet. Without a default case, compilers can warn
// when a new Setting is not handled here.
const char *settingName(Setting setting) {
    switch (setting) {
    case Setting::FrameMode: return "frameMode";
    case Setting::IntegrationTime: return "integrationTime";
    case Setting::FrameRate: return "frameRate";
    case Setting::ModulationFrequency: return "modulationFrequency";
    }
    return "?";
}

// Resets `out` first, so a reused PageCommand carries nothing over, and tests the length before
// any parsing work. The id is read ahead of the command name: {"id":7,"cmd":"jump"} fails, yet
// out.id is 7.
bool parsePageCommand(std::string_view text, PageCommand &out, std::string &error) {
    out = PageCommand{};
    if (text.size() > kMaxCommandBytes) {
        error = "command too long";
        return false;
    }
    Fields fields;
    if (!readObject(text, fields, error)) return false;
    if (fields.contains("id")) {
        const std::optional<double> id = numberField(fields, "id");
        // An id that is present but unusable, such as "7" in quotes, refuses the whole message
        // instead of counting as absent.
        if (!id || !integerIn(*id, 0, 0x7fffffff)) {
            error = "\"id\" must be an integer 0 .. 2147483647";
            return false;
        }
        out.id = static_cast<int64_t>(*id);
    }
    const std::string *cmd = stringField(fields, "cmd");
    if (!cmd) {
        error = "no \"cmd\"";
        return false;
    }
    const std::string &name = *cmd;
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
        // Needs a real JSON boolean; 1 or "true" is refused.
        if (on == fields.end() || !on->is_boolean()) {
            error = "record needs \"on\": true or false";
            return false;
        }
        out.kind = CommandKind::Record;
        out.on = on->get<bool>();
        return true;
    }
    if (name == "play") {
        if (!onlyKeys(fields, {"speed"}, error)) return false;
        const std::optional<double> speed = numberField(fields, "speed");
        // Fractions such as 0.5 pass. The limits are written out in the message, so a change of
        // kMaxSpeed has to be made there too.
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
        // Bounds the index by a fixed maximum, not by the length of the recording, which is
        // unknown here.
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
