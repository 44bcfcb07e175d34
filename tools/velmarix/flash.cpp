// `velmarix flash`: write a file to a flash target of an Ethernet camera with a
// progress bar, or read a flash target into a file.
#include "camera_source.h"
#include "command.h"
#include "options.h"

#include <velmarix/velmarix.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Moves bytes between a file and a camera's flash memory. The options that setup declares fill
// gArgs, and run reads them, so parsing has to come between the two. For an update, run loads and
// checks the file before it opens the camera, so an unusable file is refused without a connection
// to the device. One ORV_FlashUpdateConfig then carries the target, address and buffer to the
// library in either direction, and progressBar is called back during the transfer.
struct TargetName {
    const char *name;
    ORV_FlashTarget target;
};
constexpr TargetName kTargets[] = {
    {"firmware", ORV_FlashTargetFirmware},   {"addressed", ORV_FlashTargetAddressed},
    {"flash2", ORV_FlashTargetAddressedFlash2}, {"wiggling", ORV_FlashTargetWiggling},
    {"intrinsic-color", ORV_FlashTargetIntrinsicColor}, {"geom-model", ORV_FlashTargetGeomModel},
    {"fpn", ORV_FlashTargetFpn}, {"fppn", ORV_FlashTargetFppn},
};

// Base 0 lets strtoull read decimal, 0x hexadecimal and leading-zero octal: "0x10" gives 16, "010"
// gives 8. The whole text must be a number, so "12k" fails at the k, and "-1" wraps to a value
// above the 32-bit limit and fails too. On failure *value is left alone.
bool parseNumber(const char *text, uint32_t *value) {
    if (!text || !*text) return false;
    // strtoull sets errno on overflow but does not clear it on success, so a stale error would
    // reject a good number.
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno || *end || v > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Names are matched exactly, including case, before the text is tried as a number. The target
// pointer is passed on to parseNumber as a uint32_t pointer, so ORV_FlashTarget has to stay that
// type.
bool parseTarget(const char *text, ORV_FlashTarget *target) {
    for (const TargetName &t : kTargets)
        if (!std::strcmp(text, t.name)) {
            *target = t.target;
            return true;
        }
    return parseNumber(text, target);
}

int progressBar(ORV_Status status, uint8_t percentage) {
    constexpr int kWidth = 40;
    // Integer division rounds down: 35 percent gives 35 * 40 / 100 = 14 marks, and the bar is full
    // only from 100 on.
    const int filled = percentage * kWidth / 100;
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = 0;
    // A terminal sees one bar redrawn in place; a file or pipe a line for each 10 percent.
    static const bool terminal = ::isatty(STDERR_FILENO) == 1;
    // Starts at -1 so that the first call, in tenth 0, differs from it and is printed.
    static int lastTenth = -1;
    // Outside a terminal, 41 to 49 percent are skipped once 40 has been printed. An error status
    // or 100 percent gets through even within the same tenth.
    if (!terminal && status == ORV_StatusOk && percentage != 100 && percentage / 10 == lastTenth) return 0;
    lastTenth = percentage / 10;
    const char *start = terminal ? "\r" : "";
    if (status == ORV_StatusOk) std::fprintf(stderr, "%s[%s] %3u%%", start, bar, percentage);
    else std::fprintf(stderr, "%s[%s] %3u%% (%s)", start, bar, percentage, velmarix_cli::statusName(status).c_str());
    // On a terminal the line stays open so that the next "\r" can overwrite it; completion or an
    // error ends it, and later messages start on a new line.
    if (!terminal || percentage == 100 || status != ORV_StatusOk) std::fprintf(stderr, "\n");
    std::fflush(stderr);
    return 0;
}

void printEvent(void *, ORV_Status status, const char *text) { std::fprintf(stderr, "event %d: %s\n", status, text); }

bool readFile(const char *path, std::vector<uint8_t> *bytes) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes->insert(bytes->end(), chunk, chunk + n);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart and has
    // to be asked before fclose. After a failure the vector may hold part of the file.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool writeFile(const char *path, const uint8_t *data, size_t size) {
    FILE *f = std::fopen(path, "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    // Buffered bytes may reach the disk only in fclose, so its result counts as well. It stands
    // first in the condition so that the file is closed even after a short write.
    return std::fclose(f) == 0 && ok;
}

// Returns the caller's buffer, so the text lasts until that buffer is reused. A status the library
// can't name is shown as its decimal number.
const char *statusName(ORV_Status status, char *buffer, uint16_t size) {
    if (ORVstatusToString(status, buffer, size) != ORV_StatusOk) std::snprintf(buffer, size, "%d", status);
    return buffer;
}

// A geometric lens model record: 356 bytes, little-endian tag words 0x9E17
// and 0xA35C, then format version 1.
constexpr unsigned kGeomModelSize = 356;
bool looksLikeGeomModel(const std::vector<uint8_t> &data) {
    auto le16 = [&](size_t at) { return static_cast<unsigned>(data[at] | (data[at + 1] << 8)); };
    // The size test must stay first: it stops the evaluation before le16 can index past the end of
    // short data. Low bytes come first, so 0x17 0x9E at offset 0 reads as 0x9E17.
    return data.size() == kGeomModelSize && le16(0) == 0x9E17 && le16(2) == 0xA35C && le16(4) == 1;
}

// CLI11 keeps references to these fields and writes to them during parsing, after setup has
// returned, hence the static storage. The initial values apply when an option is not given; 1u <<
// 20 is the 1048576 that the help text names.
struct {
    velmarix_cli::CameraSource source;
    std::string mode, targetName, file;
    ORV_FlashTarget target = 0;
    uint32_t flashId = 0, address = 0, size = 1u << 20;
    uint8_t verbosity = 0;
} gArgs;

void setup(CLI::App &app) {
    using namespace velmarix_cli;
    app.description("Writes a file to a flash target of a camera with a progress bar, or reads a flash target\n"
                    "into a file. Ethernet cameras take packet-wise updates over UDP control and whole-file\n"
                    "updates over TCP control (--control-tcp, the camera's TCP port).");
    app.add_option("ACTION", gArgs.mode, "update or read")->required()->check(CLI::IsMember({"update", "read"}));
    addCameraSource(app, gArgs.source, kEthernetSource | kK40Source, false);
    // The earlier spellings of the control addresses.
    app.add_option("--udp", gArgs.source.controlUdp)->check(kEndpoint)->group("");
    // An empty group name hides the option from the help while it is still accepted.
    app.add_option("--tcp", gArgs.source.controlTcp)->check(kEndpoint)->group("");
    app.add_option("--target", gArgs.targetName,
                   "firmware, addressed, flash2, wiggling, intrinsic-color, geom-model, fpn, fppn, or a number "
                   "(0..16); a K40 camera takes firmware, wiggling, fpn and fppn")
        ->required()
        ->check([](const std::string &value) {
            // The result is used only for validation and then dropped; an empty string tells CLI11
            // that the value is accepted. run converts the stored name again.
            ORV_FlashTarget target = 0;
            return parseTarget(value.c_str(), &target) ? std::string() : "unknown flash target '" + value + "'";
        })
        ->type_name("T");
    app.add_option("--file", gArgs.file, "update: the content to write; read: where the content goes")
        ->required()->type_name("F");
    app.add_option("--flash-id", gArgs.flashId, "flash memory of the addressed target (0 or 1)")
        ->check(CLI::Range(0u, 1u))->type_name("N");
    app.add_option("--address", gArgs.address, "start address for the addressed targets (decimal or 0x...)")
        ->type_name("N");
    app.add_option("--size", gArgs.size, "read: buffer size in bytes (default 1048576)")
        ->check(CLI::Range(1u, 0xFFFFFFFFu))->type_name("N");
    addVerboseOption(app, gArgs.verbosity, 0);
    app.footer("Exit codes: 0 done, 1 failure, 2 usage error.");
}

int run() {
    const std::string &mode = gArgs.mode;
    ORV_FlashTarget target = 0;
    // The result needs no test because the check in setup has already accepted this text.
    parseTarget(gArgs.targetName.c_str(), &target);
    const char *file = gArgs.file.c_str();
    const uint32_t flashId = gArgs.flashId, address = gArgs.address, size = gArgs.size;
    const bool verbose = gArgs.verbosity > 0;
    ORV_Config config;
    ORVinitConfig(&config);
    if (const int rc = velmarix_cli::prepareSource("flash", gArgs.source, config, velmarix_cli::kSourceRequired))
        return rc;

    std::vector<uint8_t> data;
    if (mode == "update") {
        // Cleared so that the message below can tell an empty file, which leaves errno at 0, from
        // a failed read.
        errno = 0;
        if (!readFile(file, &data) || data.empty()) {
            std::fprintf(stderr, "velmarix flash: cannot read %s: %s\n", file,
                         data.empty() && errno == 0 ? "the file is empty" : std::strerror(errno));
            return 1;
        }
        // A lens model the camera would hand back unreadable is refused before
        // it replaces the one in flash.
        if (target == ORV_FlashTargetGeomModel && !looksLikeGeomModel(data)) {
            std::fprintf(stderr,
                         "velmarix flash: %s is not a geometric lens model record (%u bytes, tag words "
                         "0x9E17 0xA35C, version 1)\n",
                         file, kGeomModelSize);
            return 1;
        }
    } else {
        // For a read, the vector's size is the capacity offered to the library.
        data.resize(size);
    }

    // These fields must be set before ORVopen, which receives the configuration.
    if (verbose) {
        config.infoEventEx = printEvent;
        config.verbosity = 9;
    }
    char text[64];
    ORV_WrapperInst *handle = nullptr;
    ORV_Status status = ORVopen(&config, &handle);
    if (status != ORV_StatusOk) {
        std::fprintf(stderr, "velmarix flash: cannot open %s: %s\n", gArgs.source.description.c_str(),
                     statusName(status, text, sizeof text));
        return 1;
    }
    // Holds a raw pointer into data, so the vector must not be resized until the transfer is over.
    // On a read, dataLen goes in as the buffer size and comes back as the number of bytes read.
    ORV_FlashUpdateConfig flash{target, flashId, address, data.data(), static_cast<uint32_t>(data.size())};
    int exitCode = 0;
    if (mode == "update") {
        std::fprintf(stderr, "writing %zu bytes to target %u\n", data.size(), target);
        status = ORVflashUpdate(handle, &flash, progressBar);
    } else {
        status = ORVflashRead(handle, &flash, progressBar);
        // The output file is opened only after a successful read, so a failed one doesn't truncate
        // an existing file. A write error leaves status at OK and therefore sets exitCode itself.
        if (status == ORV_StatusOk && !writeFile(file, data.data(), flash.dataLen)) {
            std::fprintf(stderr, "velmarix flash: cannot write %s: %s\n", file, std::strerror(errno));
            exitCode = 1;
        } else if (status == ORV_StatusOk) {
            std::fprintf(stderr, "read %u bytes into %s\n", flash.dataLen, file);
        }
    }
    if (status != ORV_StatusOk) {
        std::fprintf(stderr, "velmarix flash: %s failed: %s%s\n", mode.c_str(), statusName(status, text, sizeof text),
                     status == ORV_StatusOutOfMemory && mode == "read" ? " (use a larger --size)" : "");
        exitCode = 1;
    }
    // Failures after the open only set exitCode instead of returning, so that every path gets here
    // and closes the handle.
    ORVclose(&handle);
    return exitCode;
}

} // namespace

namespace velmarix_cli {
extern const Command flashCommand{"flash", "write a file to device flash, or read flash into a file", &setup, &run};
} // namespace velmarix_cli
