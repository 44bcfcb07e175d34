// Fuzz target: a moxstream file made of the input is described (header and
// record walk, with its search past damaged records) and repaired. Every
// outcome must be a status, never a crash, hang or leak; a repaired file must
// walk again without damage and hold the records the first walk found.
#include "format/moxstream_file.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string tempPath() {
    static std::string path = [] {
        char pattern[] = "/tmp/velmarix-fuzz-repair-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) close(fd);
        return std::string(pattern);
    }();
    return path;
}

bool scanFile(const std::string &path, OrvMoxstreamHeader &header, OrvMoxstreamScan &scan) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    const bool ok = orvReadMoxstreamHeader(file, header) == ORV_StatusOk &&
                    (header.version == 1 || header.version == 2) &&
                    orvScanMoxstream(file, header, scan) == ORV_StatusOk;
    std::fclose(file);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    const std::string path = tempPath();
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) return 0;
    if (size) std::fwrite(data, 1, size, file);
    std::fclose(file);

    OrvMoxstreamHeader header;
    OrvMoxstreamScan scan;
    if (!scanFile(path, header, scan)) return 0;
    OrvMoxstreamScan repaired;
    if (orvRepairMoxstream(path.c_str(), &repaired) != ORV_StatusOk || header.version != 2) return 0;
    OrvMoxstreamHeader header2;
    OrvMoxstreamScan again;
    if (!scanFile(path, header2, again) || again.records != scan.records || again.damagedRegions != 0 ||
        again.trailingBytes != 0)
        std::abort();
    return 0;
}
