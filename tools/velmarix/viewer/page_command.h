// Commands the viewer page sends as JSON text messages over its WebSocket.
// They come from a browser and are checked like any outside input: a bounded
// length, one flat object, known keys only, every value in its range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmarix_viewer {

// The longest command text taken at all.
inline constexpr size_t kMaxCommandBytes = 1024;

enum class CommandKind {
    Get,    // {"cmd":"get"}: the camera's settings and the viewer's state
    Set,    // {"cmd":"set","name":NAME,"value":V}
    Record, // {"cmd":"record","on":true|false}
    Play,   // {"cmd":"play","speed":S}: 0 pauses, negative plays backward
    Seek,   // {"cmd":"seek","frame":N}
    Drawn,  // {"cmd":"drawn"}: the page drew a frame and takes the next (flow control)
};

enum class Setting { FrameMode, IntegrationTime, FrameRate, ModulationFrequency };

struct PageCommand {
    CommandKind kind = CommandKind::Get;
    Setting setting = Setting::FrameMode;
    double value = 0;   // Set: the new value (an integer for all but the frame rate)
    bool on = false;    // Record
    double speed = 0;   // Play
    int64_t frame = 0;  // Seek
    int64_t id = -1;    // "id": echoed in the reply when given (0 .. 2^31-1)
};

// Ranges the viewer accepts (the camera may still refuse a value inside them).
inline constexpr int64_t kMaxFrameMode = 12;
inline constexpr int64_t kMinIntegrationTime = 1, kMaxIntegrationTime = 100000;         // microseconds
inline constexpr double kMinFrameRate = 0.1, kMaxFrameRate = 1000;                       // frames per second
inline constexpr int64_t kMinModulation = 1000000, kMaxModulation = 655350000;           // hertz
inline constexpr double kMaxSpeed = 64;                                                  // playback speed magnitude
inline constexpr int64_t kMaxFrameIndex = 0x7fffffff;

// Parses one message. On failure returns false and a short reason in `error`
// (plain ASCII, at most about 100 bytes, safe to send back).
bool parsePageCommand(std::string_view text, PageCommand &out, std::string &error);

// The name of a setting as the page writes it ("integrationTime" ...).
const char *settingName(Setting setting);

} // namespace velmarix_viewer
