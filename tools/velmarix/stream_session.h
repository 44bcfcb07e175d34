// Streaming from an opened configuration for a while, with a running report
// and PNG snapshots of the last frame; shared by `velmarix stream` and
// `velmarix demo`.
#pragma once

#include "camera_source.h"

#include <velmarix/velmarix.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velmarix_cli {

struct SessionOptions {
    double seconds = 5;
    std::string outDir = ".";
    std::string prefix = "velmarix"; // file names: <prefix>-depth.png, <prefix>-color.png
    uint8_t verbosity = 2;           // library events up to this level go to stderr
    std::optional<int32_t> frameMode;
    bool usbBulk = false;            // open the first USB bulk camera instead of calling ORVopen
    bool json = false;               // one JSON object per line instead of the table
    std::string description = "(camera)"; // the camera as the error messages name it
    CameraSource *source = nullptr;       // opened with openSource() when given
};

// Opens the device described by `config` (its address fields filled by the
// caller), receives frames for options.seconds (or until Ctrl-C), prints a
// line a second and a summary, writes the PNG files and closes the device.
// Returns the process exit code.
int runStreamSession(ORV_Config &config, const SessionOptions &options);

} // namespace velmarix_cli
