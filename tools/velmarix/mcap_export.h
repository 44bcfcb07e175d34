// `velmarix export --mcap FILE`: every frame of a recording, or of a live
// source for a while, as ROS 2 messages in an MCAP file.
#pragma once

#include "camera_source.h"

#include <CLI/CLI.hpp>

#include <string>

namespace velmarix_cli {

struct McapExportArgs {
    std::string out; // --mcap FILE; empty: no MCAP export
    std::string compression = "zstd", ns = "/velmarix";
    long frames = 0;
    double seconds = 0;
    bool depthMm = false, force = false;
};

// Adds --mcap and the options that go with it (group "MCAP export") to the
// `export` command; returns the --mcap option.
CLI::Option *addMcapOptions(CLI::App &app, McapExportArgs &args);

// Writes the MCAP file from `source` (given, not yet prepared); `frameMode`
// >= 0 is set while opening a camera. Returns the exit code.
int runMcapExport(CameraSource &source, const McapExportArgs &args, int frameMode);

} // namespace velmarix_cli
