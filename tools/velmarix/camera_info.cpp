// `velmarix camera`: opens an Ethernet camera and shows what it is, reads or
// changes its settings, or reads and writes its registers.
#include "command.h"
#include "options.h"

#include <velmarix/velmarix.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velmarix_cli {
namespace {

const char kUsage[] =
    "usage: velmarix camera ACTION [ARGS] (--control-udp ADDR:PORT | --control-tcp ADDR:PORT) [--verbose N]\n"
    "Opens an Ethernet camera through its control channel (no frame stream) and:\n"
    "\n"
    "  info                    shows its device information and current settings\n"
    "  get [SETTING]           prints one setting, or all of them\n"
    "  set SETTING VALUE       changes a setting and prints the value the camera then reports\n"
    "  read ADDR [COUNT]       reads COUNT (default 1) 16-bit registers from ADDR\n"
    "  write ADDR VALUE...     writes consecutive 16-bit registers from ADDR\n"
    "\n"
    "Settings: integration-time (the device's unit), frame-rate (frames/s),\n"
    "modulation-frequency (Hz; the camera takes the nearest frequency it supports),\n"
    "global-offset, frame-mode (set only: 1 distance+amplitude, 3 +flags, 4 XYZ, 5 XYZ+amplitude,\n"
    "6 distance+amplitude+color, 8 raw phases, ...). Numbers may be decimal or 0x hex.\n"
    "\n"
    "  --k40 [--pon PON] [--serial-number N]  a K40 USB camera instead (--k40-sim: a simulated one)\n"
    "  --control-udp ADDR:PORT  the camera's UDP control address\n"
    "  --serial PATH            a serial camera on this port instead (addresses 1 and 2)\n"
    "  --baud N                 the serial line's baud rate (default 115200)\n"
    "  --control-tcp ADDR:PORT  the camera's TCP control address\n"
    "  --verbose N              show library events up to level N (0..10, default 1)\n";

void onEvent(void *, ORV_Status status, const char *text) {
    char name[64] = "";
    ORVstatusToString(status, name, sizeof name);
    std::fprintf(stderr, "  [%s] %s\n", name, text);
}

std::string nameOf(ORV_Status status) {
    char name[64] = "";
    ORVstatusToString(status, name, sizeof name);
    return name;
}

// Decimal, 0x hex or leading-zero octal; an empty text is no number.
bool parseNumber(const char *text, long min, long max, long *out) {
    return text && *text && parseLong(text, min, max, out, 0);
}

bool parseFloat(const char *text, float *out) {
    if (!text || !*text) return false;
    char *end = nullptr;
    const float v = std::strtof(text, &end);
    if (*end) return false;
    *out = v;
    return true;
}

// Address bytes as "a.b.c.d", or as "aa:bb:..." in hexadecimal.
std::string bytesText(const uint8_t *bytes, uint32_t length, bool hex) {
    std::string out;
    char part[8];
    for (uint32_t i = 0; bytes && i < length; ++i) {
        if (i) out += hex ? ':' : '.';
        if (hex) std::snprintf(part, sizeof part, "%02x", bytes[i]);
        else std::snprintf(part, sizeof part, "%u", bytes[i]);
        out += part;
    }
    return out.empty() ? "-" : out;
}

const char *const kSettings[] = {"integration-time", "frame-rate", "modulation-frequency", "global-offset"};

// Prints one setting; returns its status.
ORV_Status printSetting(ORV_WrapperInst *handle, const std::string &name) {
    ORV_Status s = ORV_StatusInvalidParameter;
    if (name == "integration-time") {
        uint32_t v = 0;
        if ((s = ORVgetIntegrationTime(handle, &v)) == ORV_StatusOk) std::printf("integration-time      %u\n", v);
    } else if (name == "frame-rate") {
        float v = 0;
        if ((s = ORVgetFrameRate(handle, &v)) == ORV_StatusOk) std::printf("frame-rate            %g\n", v);
    } else if (name == "modulation-frequency") {
        uint32_t v = 0;
        if ((s = ORVgetModulationFrequency(handle, &v)) == ORV_StatusOk)
            std::printf("modulation-frequency  %u Hz\n", v);
    } else if (name == "global-offset") {
        float v = 0;
        if ((s = ORVgetGlobalOffset(handle, &v)) == ORV_StatusOk) std::printf("global-offset         %g\n", v);
    } else {
        std::fprintf(stderr, "velmarix camera: unknown setting %s\n", name.c_str());
        return ORV_StatusInvalidParameter;
    }
    if (s != ORV_StatusOk) std::printf("%-21s (%s)\n", name.c_str(), nameOf(s).c_str());
    return s;
}

ORV_Status setSetting(ORV_WrapperInst *handle, const std::string &name, const char *value) {
    long n = 0;
    float f = 0;
    if (name == "integration-time" && parseNumber(value, 1, 65535, &n))
        return ORVsetIntegrationTime(handle, static_cast<uint32_t>(n));
    if (name == "frame-rate" && parseFloat(value, &f)) return ORVsetFrameRate(handle, f);
    if (name == "modulation-frequency" && parseNumber(value, 1, 0x7FFFFFFF, &n))
        return ORVsetModulationFrequency(handle, static_cast<uint32_t>(n));
    if (name == "global-offset" && parseFloat(value, &f)) return ORVsetGlobalOffset(handle, f);
    if (name == "frame-mode" && parseNumber(value, 0, 12, &n))
        return ORVsetFrameMode(handle, static_cast<ORV_FrameMode>(n));
    std::fprintf(stderr, "velmarix camera: bad setting or value: %s %s\n", name.c_str(), value ? value : "");
    return ORV_StatusInvalidParameter;
}

int showInfo(ORV_WrapperInst *handle) {
    ORV_DeviceInfo *info = nullptr;
    const ORV_Status s = ORVgetDeviceInfo(handle, &info);
    if (s != ORV_StatusOk || !info) {
        std::fprintf(stderr, "velmarix camera: no device information: %s\n", nameOf(s).c_str());
        return 1;
    }
    std::printf("device type           0x%04X\n", static_cast<unsigned>(info->deviceType));
    std::printf("serial number         %u\n", info->serialNumber);
    std::printf("order number          %s\n", info->productOrderNumber ? info->productOrderNumber : "-");
    std::printf("firmware              %u.%u.%u\n", info->firmwareVersionMajor, info->firmwareVersionMinor,
                info->firmwareVersionPatch);
    std::printf("info words            0x%04X 0x%04X 0x%08X\n", info->infoWord1, info->infoWord2, info->infoWord3);
    std::printf("MAC                   %s\n", bytesText(info->deviceMacAddr, info->deviceMacAddrLen, true).c_str());
    std::printf("IP                    %s\n", bytesText(info->deviceIpAddr, info->deviceIpAddrLen, false).c_str());
    std::printf("subnet mask           %s\n", bytesText(info->subnetMask, info->subnetMaskLen, false).c_str());
    std::printf("gateway               %s\n", bytesText(info->gatewayIpAddr, info->gatewayIpAddrLen, false).c_str());
    std::printf("UDP data destination  %s:%u\n",
                bytesText(info->udpDataIpAddr, info->udpDataIpAddrLen, false).c_str(), info->udpDataPort);
    std::printf("UDP control port      %u\n", info->udpControlPort);
    std::printf("TCP control port      %u\n", info->tcpControlPort);
    std::printf("TCP data port         %u\n", info->tcpDataPort);
    ORVfreeDeviceInfo(info);
    for (const char *name : kSettings) printSetting(handle, name);
    return 0;
}

int act(ORV_WrapperInst *handle, const std::vector<std::string> &args) {
    const std::string &action = args[0];
    if (action == "info" && args.size() == 1) return showInfo(handle);
    if (action == "get" && args.size() <= 2) {
        if (args.size() == 2) return printSetting(handle, args[1]) == ORV_StatusOk ? 0 : 1;
        int rc = 0;
        for (const char *name : kSettings)
            if (printSetting(handle, name) != ORV_StatusOk) rc = 1;
        return rc;
    }
    if (action == "set" && args.size() == 3) {
        const ORV_Status s = setSetting(handle, args[1], args[2].c_str());
        if (s != ORV_StatusOk) {
            std::fprintf(stderr, "velmarix camera: set %s failed: %s\n", args[1].c_str(), nameOf(s).c_str());
            return 1;
        }
        if (args[1] == "frame-mode") {
            std::printf("frame-mode            %s\n", args[2].c_str());
            return 0;
        }
        return printSetting(handle, args[1]) == ORV_StatusOk ? 0 : 1;
    }
    long address = 0, count = 1;
    if (action == "read" && (args.size() == 2 || args.size() == 3) && parseNumber(args[1].c_str(), 0, 0xFFFF, &address) &&
        (args.size() == 2 || parseNumber(args[2].c_str(), 1, 700, &count))) {
        std::vector<uint32_t> values(static_cast<size_t>(count));
        uint32_t words = static_cast<uint32_t>(count);
        const ORV_Status s = ORVreadRegister(handle, static_cast<uint32_t>(address), values.data(), &words);
        if (s != ORV_StatusOk) {
            std::fprintf(stderr, "velmarix camera: read failed: %s\n", nameOf(s).c_str());
            return 1;
        }
        for (uint32_t i = 0; i < words && i < values.size(); ++i)
            std::printf("%5lu (0x%04lX)  %5u  0x%04X\n", static_cast<unsigned long>(address + i),
                        static_cast<unsigned long>(address + i), values[i], values[i]);
        return 0;
    }
    if (action == "write" && args.size() >= 3 && parseNumber(args[1].c_str(), 0, 0xFFFF, &address)) {
        std::vector<uint32_t> values;
        for (size_t i = 2; i < args.size(); ++i) {
            long v = 0;
            if (!parseNumber(args[i].c_str(), 0, 0xFFFF, &v)) {
                std::fprintf(stderr, "velmarix camera: bad register value %s\n", args[i].c_str());
                return 2;
            }
            values.push_back(static_cast<uint32_t>(v));
        }
        uint32_t words = static_cast<uint32_t>(values.size());
        const ORV_Status s = ORVwriteRegister(handle, static_cast<uint32_t>(address), values.data(), &words);
        if (s != ORV_StatusOk) {
            std::fprintf(stderr, "velmarix camera: write failed: %s\n", nameOf(s).c_str());
            return 1;
        }
        std::printf("wrote %u register%s from %ld\n", words, words == 1 ? "" : "s", address);
        return 0;
    }
    std::fprintf(stderr, "velmarix camera: bad action or arguments\n%s", kUsage);
    return 2;
}

int run(int argc, char **argv) {
    static CameraAddresses addresses;
    static std::string serialPath;
    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericEth;
    config.verbosity = 1;
    config.infoEventEx = onEvent;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        long n = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (takeK40Option(argc, argv, i, config, ok)) {
        } else if (arg == "--control-udp") {
            ok = setControlUdp(value, addresses, config);
        } else if (arg == "--control-tcp") {
            ok = setControlTcp(value, addresses, config);
        } else if (arg == "--serial") {
            ok = setSerialPort(value, serialPath, config);
        } else if (arg == "--baud") {
            ok = setSerialBaud(value, config);
        } else if (arg == "--verbose") {
            ok = parseNumber(value, 0, 10, &n);
            if (ok) config.verbosity = static_cast<uint8_t>(n);
        } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            return unknownOption("camera", arg, kUsage);
        } else {
            args.push_back(arg);
            continue;
        }
        if (!ok) return badValue("camera", arg, kUsage);
        ++i;
    }
    if (args.empty() || (serialPath.empty() && !addresses.haveControl && !wantsK40(config))) {
        std::fprintf(stderr, "velmarix camera: give an action and a control address\n%s", kUsage);
        return 2;
    }
    ORV_WrapperInst *handle = nullptr;
    const ORV_Status status = ORVopen(&config, &handle);
    if (status != ORV_StatusOk) {
        std::fprintf(stderr, "velmarix camera: cannot open the camera: %s\n", nameOf(status).c_str());
        return 1;
    }
    const int rc = act(handle, args);
    ORVclose(&handle);
    return rc;
}

Command reg{"camera", "show a camera's information; get or set its settings; read or write registers", &run};

} // namespace
} // namespace velmarix_cli
