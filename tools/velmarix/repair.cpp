// `velmarix repair`: makes a recording that was cut off (killed process, full
// disk) or damaged whole again: keeps every intact record, drops damaged
// stretches and a cut last record, and writes the true frame count into the
// header.
#include "command.h"

#include "moxstream_file.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace velmarix_cli {
namespace {

int run(int argc, char **argv) {
    if (argc != 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        std::fputs("usage: velmarix repair FILE.moxstream\n"
                   "Keeps every intact record, drops damaged records and a cut last record, and writes\n"
                   "the count of intact records into the header.\n",
                   argc == 2 ? stdout : stderr);
        return argc == 2 ? 0 : 2;
    }
    OrvMoxstreamScan scan;
    const ORV_Status status = orvRepairMoxstream(argv[1], &scan);
    if (status == ORV_StatusInvalidVersion) {
        std::fprintf(stderr, "velmarix repair: only format version 2 files can be repaired\n");
        return 1;
    }
    if (status != ORV_StatusOk) {
        std::fprintf(stderr, "velmarix repair: %s could not be repaired (status %d)\n", argv[1], status);
        return 1;
    }
    std::printf("%s: %" PRIu64 " complete frames; frame count written", argv[1], scan.records);
    if (scan.damagedRegions)
        std::printf("; %" PRIu64 " damaged bytes in %" PRIu64 " places removed", scan.damagedBytes,
                    scan.damagedRegions);
    if (scan.trailingBytes) std::printf("; %" PRIu64 " trailing bytes removed", scan.trailingBytes);
    std::printf("\n");
    return 0;
}

Command reg{"repair", "write the frame count of a cut recording and trim its last partial record", &run};

} // namespace
} // namespace velmarix_cli
