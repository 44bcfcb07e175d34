// `velmarix flash`: write a file to a flash target of an Ethernet camera with a
// progress bar, or read a flash target into a file.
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

int usage(FILE *out) {
    std::fprintf(out,
                 "usage: velmarix flash update --target T --file F (--control-udp A:P | --control-tcp A:P) [options]\n"
                 "       velmarix flash read   --target T --file F (--control-udp A:P | --control-tcp A:P) [options]\n"
                 "\n"
                 "       velmarix flash update --target T --file F --k40 [--pon PON] [--serial-number N]\n"
                 "\n"
                 "  --target T      firmware, addressed, flash2, wiggling, intrinsic-color, geom-model,\n"
                 "                  fpn, fppn, or a number (0..16)\n"
                 "  --k40           a K40 USB camera (firmware, wiggling, fpn, fppn; --k40-sim: a\n"
                 "                  simulated one)\n"
                 "  --file F        update: the content to write; read: where the content goes\n"
                 "  --control-udp A:P  the camera's UDP control address (packet-wise updates; --udp is the same)\n"
                 "  --control-tcp A:P  the camera's TCP control address (whole-file updates; --tcp is the same)\n"
                 "  --flash-id N    flash memory of the addressed target (0 or 1)\n"
                 "  --address N     start address for the addressed targets (decimal or 0x...)\n"
                 "  --size N        read: buffer size in bytes (default 1048576)\n"
                 "  --verbose [N]   print the library's events\n"
                 "Exit codes: 0 done, 1 failure, 2 usage error.\n");
    return out == stdout ? 0 : 2;
}

bool parseNumber(const char *text, uint32_t *value) {
    if (!text || !*text) return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno || *end || v > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool parseTarget(const char *text, ORV_FlashTarget *target) {
    for (const TargetName &t : kTargets)
        if (!std::strcmp(text, t.name)) {
            *target = t.target;
            return true;
        }
    return parseNumber(text, target);
}

bool parseEndpoint(const char *text, uint8_t address[4], uint16_t *port) {
    const char *colon = std::strrchr(text, ':');
    if (!colon) return false;
    const std::string host(text, colon);
    uint32_t p = 0;
    if (!parseNumber(colon + 1, &p) || p == 0 || p > 65535) return false;
    if (!velmarix_cli::resolveHost(host, address)) return false;
    *port = static_cast<uint16_t>(p);
    return true;
}

int progressBar(ORV_Status status, uint8_t percentage) {
    constexpr int kWidth = 40;
    const int filled = percentage * kWidth / 100;
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = 0;
    // A terminal sees one bar redrawn in place; a file or pipe a line for each 10 percent.
    static const bool terminal = ::isatty(STDERR_FILENO) == 1;
    static int lastTenth = -1;
    if (!terminal && status == ORV_StatusOk && percentage != 100 && percentage / 10 == lastTenth) return 0;
    lastTenth = percentage / 10;
    const char *start = terminal ? "\r" : "";
    if (status == ORV_StatusOk) std::fprintf(stderr, "%s[%s] %3u%%", start, bar, percentage);
    else std::fprintf(stderr, "%s[%s] %3u%% (%s)", start, bar, percentage, velmarix_cli::statusName(status).c_str());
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
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool writeFile(const char *path, const uint8_t *data, size_t size) {
    FILE *f = std::fopen(path, "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

const char *statusName(ORV_Status status, char *buffer, uint16_t size) {
    if (ORVstatusToString(status, buffer, size) != ORV_StatusOk) std::snprintf(buffer, size, "%d", status);
    return buffer;
}

// A geometric lens model record: 356 bytes, little-endian tag words 0x9E17
// and 0xA35C, then format version 1.
constexpr unsigned kGeomModelSize = 356;
bool looksLikeGeomModel(const std::vector<uint8_t> &data) {
    auto le16 = [&](size_t at) { return static_cast<unsigned>(data[at] | (data[at + 1] << 8)); };
    return data.size() == kGeomModelSize && le16(0) == 0x9E17 && le16(2) == 0xA35C && le16(4) == 1;
}

int run(int argc, char **argv) {
    if (argc < 2) return velmarix_cli::usageError("flash", "give update or read");
    const std::string mode = argv[1];
    if (mode == "--help" || mode == "-h") return usage(stdout);
    if (mode != "update" && mode != "read") return velmarix_cli::usageError("flash", "unknown action " + mode);

    ORV_FlashTarget target = 0;
    bool haveTarget = false, verbose = false;
    const char *file = nullptr;
    uint32_t flashId = 0, address = 0, size = 1u << 20;
    uint8_t udpAddress[4] = {}, tcpAddress[4] = {};
    uint16_t udpPort = 0, tcpPort = 0;
    bool k40 = false;
    const char *pon = nullptr;
    uint32_t serial = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        if (option == "--verbose") {
            verbose = true;
            // --verbose N, as in the other commands: any level above 0 shows the events.
            uint32_t level = 0;
            if (value && parseNumber(value, &level)) {
                verbose = level > 0;
                ++i;
            }
            continue;
        }
        if (option == "--k40") {
            k40 = true;
            continue;
        }
        if (option == "--help") return usage(stdout);
        if (!value) return velmarix_cli::usageError("flash", option + " needs a value");
        if (option == "--target") ok = haveTarget = parseTarget(value, &target);
        else if (option == "--file") file = value;
        else if (option == "--udp" || option == "--control-udp") ok = parseEndpoint(value, udpAddress, &udpPort);
        else if (option == "--tcp" || option == "--control-tcp") ok = parseEndpoint(value, tcpAddress, &tcpPort);
        else if (option == "--flash-id") ok = parseNumber(value, &flashId);
        else if (option == "--address") ok = parseNumber(value, &address);
        else if (option == "--size") ok = parseNumber(value, &size) && size > 0;
        else if (option == "--pon") pon = value;
        else if (option == "--serial-number") ok = parseNumber(value, &serial) && serial <= 0xFFFFF;
        else return velmarix_cli::usageError("flash", "unknown option " + option);
        if (!ok) return velmarix_cli::usageError("flash", "bad value for " + option + ": " + value);
        ++i;
    }
    if (!haveTarget) return velmarix_cli::usageError("flash", "give --target");
    if (!file) return velmarix_cli::usageError("flash", "give --file");
    if (!udpPort && !tcpPort && !k40) return velmarix_cli::usageError("flash", "give --control-udp, --control-tcp or --k40");

    std::vector<uint8_t> data;
    if (mode == "update") {
        if (!readFile(file, &data) || data.empty()) {
            std::fprintf(stderr, "velmarix flash: cannot read %s (or it is empty)\n", file);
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
        data.resize(size);
    }

    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = k40 ? ORV_DeviceTypeGenericUsb : ORV_DeviceTypeGenericEth;
    config.pon = const_cast<char *>(pon);
    config.serialNumber = serial;
    if (udpPort) {
        config.udpControlOutIpAddr = udpAddress;
        config.udpControlOutIpAddrLen = 4;
        config.udpControlOutPort = udpPort;
    }
    if (tcpPort) {
        config.tcpDeviceIpAddr = tcpAddress;
        config.tcpDeviceIpAddrLen = 4;
        config.tcpControlPort = tcpPort;
    }
    if (verbose) {
        config.infoEventEx = printEvent;
        config.verbosity = 9;
    }
    char text[64];
    ORV_WrapperInst *handle = nullptr;
    ORV_Status status = ORVopen(&config, &handle);
    if (status != ORV_StatusOk) {
        std::fprintf(stderr, "velmarix flash: cannot open the camera: %s\n", statusName(status, text, sizeof text));
        return 1;
    }
    ORV_FlashUpdateConfig flash{target, flashId, address, data.data(), static_cast<uint32_t>(data.size())};
    int exitCode = 0;
    if (mode == "update") {
        std::fprintf(stderr, "writing %zu bytes to target %u\n", data.size(), target);
        status = ORVflashUpdate(handle, &flash, progressBar);
    } else {
        status = ORVflashRead(handle, &flash, progressBar);
        if (status == ORV_StatusOk && !writeFile(file, data.data(), flash.dataLen)) {
            std::fprintf(stderr, "velmarix flash: cannot write %s\n", file);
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
    ORVclose(&handle);
    return exitCode;
}

velmarix_cli::Command reg{"flash", "write a file to device flash, or read flash into a file", &run};

} // namespace
