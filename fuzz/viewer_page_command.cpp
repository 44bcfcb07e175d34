// Fuzz target: a text message from the viewer page is read as a command. Every
// outcome is a command within its ranges or an error text, never a crash.
#include "page_command.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace velmarix_viewer;
    PageCommand command;
    std::string error;
    const bool ok = parsePageCommand(std::string_view(reinterpret_cast<const char *>(data), size), command, error);
    if (ok) {
        // What the server acts on stays inside the ranges it promises.
        if (size > kMaxCommandBytes || !std::isfinite(command.value) || std::fabs(command.speed) > kMaxSpeed ||
            command.frame < 0 || command.frame > kMaxFrameIndex)
            std::abort();
    } else if (error.empty() || error.size() > 120) {
        std::abort();
    }
    return 0;
}
