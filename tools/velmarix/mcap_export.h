// `velmarix export --mcap FILE`: every frame of a recording, or of a live
// source for a while, as ROS 2 messages in an MCAP file.
#pragma once

namespace velmarix_cli {

// Takes the whole `velmarix export` command line (argv[0] "export").
int runMcapExport(int argc, char **argv);

} // namespace velmarix_cli
