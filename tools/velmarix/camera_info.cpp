// `velmarix camera`: opens an Ethernet camera and shows what it is, reads or
// changes its settings, or reads and writes its registers.
#include "camera_source.h"
#include "command.h"
#include "json_writer.h"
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

// The library reports a device's refusal ("Register is read only") as an
// event of a detailed level; the camera command asks for every event and
// shows failures always, the others up to the level of --verbose.
uint8_t gVerbosity = 1;
// Holds only the line shown last, so a repetition is dropped when it follows directly; the
// sequence A, B, A is printed in full.
std::string gLastEvent;
void onEvent(void *, ORV_Status status, const char *text) {
    // A negative status is a failure and passes at any level; the others need a verbosity of 5 or
    // more.
    if (status >= 0 && gVerbosity < 5) return;
    const std::string line = eventLine(status, text);
    if (line == gLastEvent) return; // a repeated failure is shown once
    gLastEvent = line;
    std::fprintf(stderr, "  %s\n", line.c_str());
}

std::string nameOf(ORV_Status status) {
    // The buffer starts as an empty string, so the result is a valid text even if the call writes
    // nothing.
    char name[64] = "";
    ORVstatusToString(status, name, sizeof name);
    return name;
}

// Decimal, 0x hex or leading-zero octal; an empty text is no number.
bool parseNumber(const char *text, long min, long max, long *out) {
    return text && *text && parseLong(text, min, max, out, 0);
}

bool parseFloat(const char *text, float *out) {
    // The whole text must be a number: "25" passes and "25fps" is refused. On failure *out keeps
    // its old value. Null and empty are tested first because strtof would read an empty text as 0
    // with nothing left over.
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

// The settings that can be read back. `info` and a bare `get` walk this list, and checkAction
// accepts a name for `get` only if it is here. A new entry also needs a branch in jsonSetting and
// in printSetting. frame-mode and data-destination are left out because they can only be set.
const char *const kSettings[] = {"integration-time", "frame-rate", "modulation-frequency", "global-offset"};

bool gJson = false;
// The UDP control port this program talks to (0: none); a camera may report 0 for its own.
uint16_t gControlUdpPort = 0;

// "integration-time" as a JSON key: "integration_time".
std::string jsonKey(std::string name) {
    for (char &c : name)
        if (c == '-') c = '_';
    return name;
}

// Reads one setting into a JSON line; returns its status.
ORV_Status jsonSetting(ORV_WrapperInst *handle, const std::string &name, JsonLine &json) {
    // The value is added to the caller's object and not printed, so several settings can share one
    // line.
    ORV_Status s = ORV_StatusInvalidParameter;
    uint32_t u = 0;
    float f = 0;
    if (name == "integration-time") {
        if ((s = ORVgetIntegrationTime(handle, &u)) == ORV_StatusOk) json.integer(jsonKey(name), u);
    } else if (name == "frame-rate") {
        if ((s = ORVgetFrameRate(handle, &f)) == ORV_StatusOk) json.number(jsonKey(name), f);
    } else if (name == "modulation-frequency") {
        if ((s = ORVgetModulationFrequency(handle, &u)) == ORV_StatusOk) json.integer(jsonKey(name), u);
    } else if (name == "global-offset") {
        if ((s = ORVgetGlobalOffset(handle, &f)) == ORV_StatusOk) json.number(jsonKey(name), f);
    } else {
        std::fprintf(stderr, "velmarix camera: unknown setting %s\n", name.c_str());
        return ORV_StatusInvalidParameter;
    }
    // A failed read leaves its own key in place of the value, such as "frame_rate_error", so one
    // setting that cannot be read does not spoil the rest of the object.
    if (s != ORV_StatusOk) json.text(jsonKey(name) + "_error", statusName(s));
    return s;
}

// Prints one setting; returns its status.
ORV_Status printSetting(ORV_WrapperInst *handle, const std::string &name) {
    ORV_Status s = ORV_StatusInvalidParameter;
    if (gJson) {
        JsonLine json;
        s = jsonSetting(handle, name, json);
        // An unknown name has added nothing to the object, so nothing is printed for it beyond the
        // message on stderr. A known setting that failed is still printed, with its error key.
        for (const char *known : kSettings)
            if (name == known) json.print();
        return s;
    }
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
    // The failure takes the place of the value on stdout. Padding the name to 21 characters and
    // adding a space puts it in the same column as the values above, so the listing stays aligned.
    if (s != ORV_StatusOk) std::printf("%-21s (%s)\n", name.c_str(), nameOf(s).c_str());
    return s;
}

ORV_Status setSetting(ORV_WrapperInst *handle, const std::string &name, const char *value) {
    // Each branch needs both the right name and a value that parses; if either fails, control
    // falls through to the message at the end. The ranges repeat those in checkAction, so a limit
    // has to be changed in both places.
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
    uint8_t address[4];
    uint16_t port = 0;
    // The address and port are written with one call, as three consecutive registers of 16 bits.
    // Address bytes 1, 2, 3, 4 become 0x0304 and then 0x0102, followed by the port.
    if (name == "data-destination" && parseEndpoint(value, address, &port)) {
        // Registers 588..590: the last two address bytes, the first two, the port.
        uint32_t words[3] = {static_cast<uint32_t>(address[2] << 8 | address[3]),
                             static_cast<uint32_t>(address[0] << 8 | address[1]), port};
        // The count goes in by pointer, so it needs a variable of its own.
        uint32_t count = 3;
        return ORVwriteRegister(handle, 588, words, &count);
    }
    std::fprintf(stderr, "velmarix camera: bad setting or value: %s %s\n", name.c_str(), value ? value : "");
    return ORV_StatusInvalidParameter;
}

// Prints the device information and then the settings. The structure the library hands out is
// released here on both the JSON and the text path, once its fields have been used. Only a failure
// to get that information gives exit code 1; a setting that cannot be read is shown as such and
// the result stays 0.
int showInfo(ORV_WrapperInst *handle) {
    ORV_DeviceInfo *info = nullptr;
    const ORV_Status s = ORVgetDeviceInfo(handle, &info);
    if (s != ORV_StatusOk || !info) {
        std::fprintf(stderr, "velmarix camera: no device information: %s\n", nameOf(s).c_str());
        return 1;
    }
    if (gJson) {
        JsonLine json;
        json.integer("device_type", info->deviceType)
            .integer("serial", info->serialNumber)
            .text("order_number", info->productOrderNumber ? info->productOrderNumber : "")
            .text("firmware", std::to_string(info->firmwareVersionMajor) + "." +
                                  std::to_string(info->firmwareVersionMinor) + "." +
                                  std::to_string(info->firmwareVersionPatch))
            .text("mac", bytesText(info->deviceMacAddr, info->deviceMacAddrLen, true))
            .text("ip", bytesText(info->deviceIpAddr, info->deviceIpAddrLen, false))
            .text("subnet_mask", bytesText(info->subnetMask, info->subnetMaskLen, false))
            .text("gateway", bytesText(info->gatewayIpAddr, info->gatewayIpAddrLen, false))
            .text("udp_data", bytesText(info->udpDataIpAddr, info->udpDataIpAddrLen, false) + ":" +
                                  std::to_string(info->udpDataPort))
            .integer("udp_control_port", info->udpControlPort ? info->udpControlPort : gControlUdpPort)
            .integer("tcp_control_port", info->tcpControlPort)
            .integer("tcp_data_port", info->tcpDataPort);
        ORVfreeDeviceInfo(info);
        // The settings join the same object as the device information, so `info` prints a single
        // JSON line.
        for (const char *name : kSettings) jsonSetting(handle, name, json);
        json.print();
        return 0;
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
    // When the camera reports port 0, the port this program is using is shown, as in the JSON
    // output.
    std::printf("UDP control port      %u\n", info->udpControlPort ? info->udpControlPort : gControlUdpPort);
    std::printf("TCP control port      %u\n", info->tcpControlPort);
    std::printf("TCP data port         %u\n", info->tcpDataPort);
    ORVfreeDeviceInfo(info);
    for (const char *name : kSettings) printSetting(handle, name);
    return 0;
}

// Carries out one action on the open camera and returns the exit code. run() has already passed
// the same words through checkAction, so args[0] exists. The argument counts are tested again in
// each branch, which keeps the indexing within bounds there.
int act(ORV_WrapperInst *handle, const std::vector<std::string> &args) {
    const std::string &action = args[0];
    if (action == "info" && args.size() == 1) return showInfo(handle);
    if (action == "get" && args.size() <= 2) {
        if (args.size() == 2) return printSetting(handle, args[1]) == ORV_StatusOk ? 0 : 1;
        // One failed setting makes the exit code 1, but the loop goes on so that the others are
        // still shown.
        int rc = 0;
        if (gJson) {
            JsonLine json;
            for (const char *name : kSettings)
                if (jsonSetting(handle, name, json) != ORV_StatusOk) rc = 1;
            json.print();
            return rc;
        }
        for (const char *name : kSettings)
            if (printSetting(handle, name) != ORV_StatusOk) rc = 1;
        return rc;
    }
    if (action == "set" && args.size() == 3) {
        // setSetting parses the value again; checkAction only tested it and kept nothing.
        const ORV_Status s = setSetting(handle, args[1], args[2].c_str());
        if (s != ORV_StatusOk) {
            std::fprintf(stderr, "velmarix camera: set %s failed: %s\n", args[1].c_str(), nameOf(s).c_str());
            return 1;
        }
        // These two have no branch in printSetting, so the text that was given is echoed instead
        // of a value read back.
        if (args[1] == "frame-mode" || args[1] == "data-destination") {
            if (gJson) JsonLine().text(jsonKey(args[1]), args[2]).print();
            else std::printf("%-21s %s\n", args[1].c_str(), args[2].c_str());
            return 0;
        }
        // The other settings are read back, so the line shows what the camera now reports, which
        // may differ from the request, for example with a modulation frequency. If that read fails
        // the exit code is 1 although the change was accepted.
        return printSetting(handle, args[1]) == ORV_StatusOk ? 0 : 1;
    }
    // Inside this function the name hides the Command type that cameraCommand is made of.
    struct Command {
        const char *name;
        ORV_Status (*call)(ORV_WrapperInst *);
        const char *done;
    };
    // These actions take no arguments and differ only in the library function and the message. A
    // new entry also has to be added to checkAction, which would otherwise refuse it before the
    // camera is opened.
    static const Command kCommands[] = {
        {"store", ORVwriteCurrentConfigToNvm, "configuration stored in non-volatile memory"},
        {"restore-defaults", ORVrestoreDefaultConfig, "default configuration restored"},
        {"reset", ORVsendReset, "reset sent"},
    };
    for (const Command &c : kCommands)
        if (action == c.name && args.size() == 1) {
            const ORV_Status s = c.call(handle);
            if (s != ORV_StatusOk) {
                std::fprintf(stderr, "velmarix camera: %s failed: %s\n", c.name, nameOf(s).c_str());
                return 1;
            }
            if (gJson) JsonLine().text("action", c.name).text("result", "done").print();
            else std::printf("%s\n", c.done);
            return 0;
        }
    // `count` stays 1 when `read` is given only an address.
    long address = 0, count = 1;
    // The numbers are converted inside the condition, so `address` and `count` are both set by the
    // time the body runs.
    if (action == "read" && (args.size() == 2 || args.size() == 3) && parseNumber(args[1].c_str(), 0, 0xFFFF, &address) &&
        (args.size() == 2 || parseNumber(args[2].c_str(), 1, 700, &count))) {
        std::vector<uint32_t> values(static_cast<size_t>(count));
        // Passed by pointer: it tells the call how much room `values` has, and the loop below
        // takes its length from what the call leaves there.
        uint32_t words = static_cast<uint32_t>(count);
        const ORV_Status s = ORVreadRegister(handle, static_cast<uint32_t>(address), values.data(), &words);
        if (s != ORV_StatusOk) {
            std::fprintf(stderr, "velmarix camera: reading %ld register%s from %ld failed: %s\n", count,
                         count == 1 ? "" : "s", address, nameOf(s).c_str());
            return 1;
        }
        // The loop is bound by both counts, so it never runs past the vector whatever the call put
        // in `words`. With JSON each register is an object on its own line; as text, register 588
        // is shown as "588 (0x024C)" before its value in decimal and hexadecimal.
        for (uint32_t i = 0; i < words && i < values.size(); ++i)
            if (gJson) JsonLine().integer("register", address + i).integer("value", values[i]).print();
            else std::printf("%5lu (0x%04lX)  %5u  0x%04X\n", static_cast<unsigned long>(address + i),
                        static_cast<unsigned long>(address + i), values[i], values[i]);
        return 0;
    }
    if (action == "write" && args.size() >= 3 && parseNumber(args[1].c_str(), 0, 0xFFFF, &address)) {
        std::vector<uint32_t> values;
        // All the values are parsed before anything is written, so a bad one in the middle leaves
        // the registers as they were.
        for (size_t i = 2; i < args.size(); ++i) {
            long v = 0;
            if (!parseNumber(args[i].c_str(), 0, 0xFFFF, &v)) {
                return usageError("camera", "bad register value " + args[i]);
            }
            values.push_back(static_cast<uint32_t>(v));
        }
        // The first value goes to `address` and the rest to the registers after it. Both outputs
        // below report `words` as the call left it, not the number of values typed.
        uint32_t words = static_cast<uint32_t>(values.size());
        const ORV_Status s = ORVwriteRegister(handle, static_cast<uint32_t>(address), values.data(), &words);
        if (s != ORV_StatusOk) {
            std::fprintf(stderr, "velmarix camera: writing %zu register%s from %ld failed: %s%s\n", values.size(),
                         values.size() == 1 ? "" : "s", address, nameOf(s).c_str(), "");
            return 1;
        }
        if (gJson) JsonLine().text("action", "write").integer("register", address).integer("count", words).print();
        else std::printf("wrote %u register%s from %ld\n", words, words == 1 ? "" : "s", address);
        return 0;
    }
    return usageError("camera", "bad action or arguments: " + action);
}

// The action and its arguments are checked before the camera is opened: a
// wrong one is a usage error (exit code 2), whatever the camera would say.
std::string checkAction(const std::vector<std::string> &args) {
    // Returns an empty string when the action can be carried out, otherwise the text for the usage
    // error. ACTION is required with at least one word, so args[0] is there.
    const std::string &action = args[0];
    const size_t n = args.size();
    auto isSetting = [](const std::string &name) {
        for (const char *known : kSettings)
            if (name == known) return true;
        return false;
    };
    // Only a place for parseNumber to write to; the result is dropped, and act parses the text
    // again.
    long v = 0;
    if (action == "info" || action == "store" || action == "restore-defaults" || action == "reset")
        return n == 1 ? "" : action + " takes no arguments";
    if (action == "get") {
        if (n > 2) return "get takes one setting at most";
        return n == 1 || isSetting(args[1]) ? "" : "unknown setting " + args[1];
    }
    if (action == "set") {
        if (n != 3) return "set takes a setting and a value";
        const std::string &name = args[1], &value = args[2];
        float f = 0;
        uint8_t address[4];
        uint16_t port = 0;
        // The ranges must match those in setSetting. A value accepted only here would be refused
        // after the camera is open, with exit code 1 instead of 2.
        const bool ok = (name == "integration-time" && parseNumber(value.c_str(), 1, 65535, &v)) ||
                        ((name == "frame-rate" || name == "global-offset") && parseFloat(value.c_str(), &f)) ||
                        (name == "modulation-frequency" && parseNumber(value.c_str(), 1, 0x7FFFFFFF, &v)) ||
                        (name == "frame-mode" && parseNumber(value.c_str(), 0, 12, &v)) ||
                        (name == "data-destination" && parseEndpoint(value.c_str(), address, &port));
        if (ok) return "";
        // A known name at this point means that the value was at fault: "set frame-mode 13" gives
        // "bad value for frame-mode: 13", while "set foo 1" gives "unknown setting foo".
        if (!isSetting(name) && name != "frame-mode" && name != "data-destination") return "unknown setting " + name;
        return "bad value for " + name + ": " + value;
    }
    if (action == "read") {
        if (n < 2 || n > 3) return "read takes a register address and a count";
        if (!parseNumber(args[1].c_str(), 0, 0xFFFF, &v)) return "bad register address " + args[1];
        // The limit of 700 registers is the same one act applies when it reads.
        if (n == 3 && !parseNumber(args[2].c_str(), 1, 700, &v)) return "bad register count " + args[2] + " (1..700)";
        return "";
    }
    if (action == "write") {
        if (n < 3) return "write takes a register address and values";
        if (!parseNumber(args[1].c_str(), 0, 0xFFFF, &v)) return "bad register address " + args[1];
        // Every value is checked, and the message names the first bad one.
        for (size_t i = 2; i < n; ++i)
            if (!parseNumber(args[i].c_str(), 0, 0xFFFF, &v)) return "bad register value " + args[i];
        return "";
    }
    return "unknown action " + action;
}

// Filled while the command line is parsed and read by run(). It has static storage because setup()
// gives CLI11 references to its members, which must still be valid after setup() has returned.
struct {
    CameraSource source;
    std::vector<std::string> args;
    uint8_t verbosity = 1;
} gArgs;

void setup(CLI::App &app) {
    app.description(
        "Opens a camera through its control channel (no frame stream) and:\n"
        "  info                    shows its device information and current settings\n"
        "  get [SETTING]           prints one setting, or all of them\n"
        "  set SETTING VALUE       changes a setting and prints the value the camera then reports\n"
        "  read ADDR [COUNT]       reads COUNT (default 1) 16-bit registers from ADDR\n"
        "  write ADDR VALUE...     writes consecutive 16-bit registers from ADDR\n"
        "  set data-destination HOST:PORT   where the camera sends its frames (Ethernet)\n"
        "  store                   stores the current configuration in the camera's non-volatile memory\n"
        "  restore-defaults        restores the camera's default configuration\n"
        "  reset                   resets the camera\n"
        "Settings: integration-time (the device's unit), frame-rate (frames/s), modulation-frequency\n"
        "(Hz; the camera takes the nearest frequency it supports), global-offset, frame-mode (set only:\n"
        "1 distance+amplitude, 3 +flags, 4 XYZ, 5 XYZ+amplitude, 6 distance+amplitude+color, 8 raw\n"
        "phases, ...). Numbers may be decimal or 0x hex.");
    // One positional option takes the action and everything after it into a single vector, from 1
    // to 1048576 words. How many an action may have is decided in checkAction.
    app.add_option("ACTION", gArgs.args, "the action and its arguments")->required()->expected(1, 1 << 20);
    addCameraSource(app, gArgs.source, kEthernetSource | kSerialSource | kK40Source | kUsbBulkSource | kSimSource,
                    false);
    addVerboseOption(app, gArgs.verbosity, 1);
    addJsonOption(app, gJson, "print the results as JSON, one object a line");
    app.footer("Exit codes: 0 done, 1 failure (the camera's answer is named), 2 usage error.");
}

// Checks the action, prepares and opens the source, carries the action out and closes the camera.
// The return value is the exit code of the program.
int run() {
    ORV_Config config;
    ORVinitConfig(&config);
    // The defaults come from ORVinitConfig, so the fields set here have to follow it.
    config.deviceType = ORV_DeviceTypeGenericEth;
    config.verbosity = gArgs.verbosity;
    config.infoEventEx = onEvent;
    const std::vector<std::string> &args = gArgs.args;
    if (const std::string problem = checkAction(args); !problem.empty()) return usageError("camera", problem);
    // A result other than 0 is already an exit code and is passed on as it is.
    if (const int rc = prepareSource("camera", gArgs.source, config, kSourceRequired)) return rc;
    // The port counts only when the configuration has an address for the UDP control channel;
    // otherwise 0 is kept for "none".
    gControlUdpPort = config.udpControlOutIpAddr ? config.udpControlOutPort : 0;
    // The level the user asked for is saved before the library's own is raised to 10, so that
    // onEvent gets the detailed events and does the filtering itself. In the other order
    // gVerbosity would be 10 and nothing would be held back.
    gVerbosity = config.verbosity;
    config.verbosity = 10;
    ORV_WrapperInst *handle = nullptr;
    const ORV_Status status = openSource(gArgs.source, config, &handle);
    if (status != ORV_StatusOk) {
        reportOpenFailure("camera", gArgs.source, status);
        return 1;
    }
    // The result is kept until after ORVclose, so the camera is closed whether the action
    // succeeded or failed.
    const int rc = act(handle, args);
    ORVclose(&handle);
    return rc;
}

} // namespace

// A const object at namespace scope has internal linkage by default; `extern` makes it visible to
// other source files.
extern const Command cameraCommand{"camera", "show a camera's information; get or set its settings; read or write registers",
                            &setup, &run};
} // namespace velmarix_cli
