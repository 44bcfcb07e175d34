// velmarix-sim: runs a simulated Ethernet camera on the addresses it is given,
// or a simulated serial camera on a pseudo-terminal, until SIGINT or SIGTERM.
// The command line is read with CLI11, as in `velmarix`: each option is
// declared once with its check and its help, and the help is built from them.
#include "ethcam/ethcam.h"
#include "serial/serialcam.h"

#include <CLI/CLI.hpp>

#include <signal.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using velmarix::sim::Endpoint;

// "ADDR:PORT" (port 0..65535; the address is resolved when the camera binds).
std::optional<Endpoint> parseEndpoint(const std::string &text) {
    // The last colon splits the text, so colons further left stay in the address. "host:80" gives
    // "host" and 80; a text without a colon, or with nothing before it, gives nothing.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    const std::string port = text.substr(colon + 1);
    char *end = nullptr;
    // strtoul reports an overflow through errno but does not clear it on success, so a value left
    // by an earlier call would refuse a good port.
    errno = 0;
    const unsigned long p = std::strtoul(port.c_str(), &end, 10);
    // An empty port has its own test because strtoul returns 0 for it with `end` at the
    // terminator, which would pass as port 0. A character left at `end`, as in "80x", refuses the
    // text too.
    if (port.empty() || *end || errno || p > 65535) return std::nullopt;
    return Endpoint{text.substr(0, colon), uint16_t(p)};
}

// A width and height that parseSize has already bounded; --size and --color-size both use it.
struct Size {
    uint16_t width, height;
};

// "WxH", each side 1..4096.
std::optional<Size> parseSize(const std::string &text) {
    unsigned w = 0, h = 0;
    char tail = 0;
    // The closing %c is there to fail: "176x132" converts two fields and passes, while "176x132a"
    // converts a third and is refused. A zero side is refused as well.
    if (std::sscanf(text.c_str(), "%ux%u%c", &w, &h, &tail) != 2 || w == 0 || h == 0 || w > 4096 || h > 4096)
        return std::nullopt;
    return Size{uint16_t(w), uint16_t(h)};
}

// "A-B-C", each part 0..65535.
std::optional<std::array<uint16_t, 3>> parsePon(const std::string &text) {
    unsigned a = 0, b = 0, c = 0;
    char tail = 0;
    // Exactly three conversions are accepted: "731-4050" stops at two and "731-4050-1-2" reaches a
    // fourth through %c, so both are refused.
    if (std::sscanf(text.c_str(), "%u-%u-%u%c", &a, &b, &c, &tail) != 3 || a > 0xFFFF || b > 0xFFFF || c > 0xFFFF)
        return std::nullopt;
    return std::array<uint16_t, 3>{uint16_t(a), uint16_t(b), uint16_t(c)};
}

// "X.Y.Z" as the version register holds it: X and Y 0..31, Z 0..63.
std::optional<std::array<uint8_t, 3>> parseFirmware(const std::string &text) {
    unsigned x = 0, y = 0, z = 0;
    char tail = 0;
    // The limits are the largest values of 5, 5 and 6 bits, 16 bits together. The range is checked
    // before the casts below, which therefore lose nothing.
    if (std::sscanf(text.c_str(), "%u.%u.%u%c", &x, &y, &z, &tail) != 3 || x > 31 || y > 31 || z > 63)
        return std::nullopt;
    return std::array<uint8_t, 3>{uint8_t(x), uint8_t(y), uint8_t(z)};
}

// "D:H", two different serial addresses 0..255.
std::optional<std::pair<uint8_t, uint8_t>> parseAddresses(const std::string &text) {
    unsigned d = 0, h = 0;
    char tail = 0;
    // Equal addresses are refused together with those that do not fit a byte: "1:2" gives {1, 2}
    // with the device first, "1:1" gives nothing.
    if (std::sscanf(text.c_str(), "%u:%u%c", &d, &h, &tail) != 2 || d > 255 || h > 255 || d == h) return std::nullopt;
    return std::pair{uint8_t(d), uint8_t(h)};
}

// A probability 0..1 (a NaN is none).
std::optional<double> parseRate(const std::string &text) {
    char *end = nullptr;
    const double r = std::strtod(text.c_str(), &end);
    // The range test is written as a negation because each comparison with a NaN is false; testing
    // r < 0 || r > 1 instead would let a NaN through.
    if (text.empty() || *end || !(r >= 0 && r <= 1)) return std::nullopt;
    return r;
}

// An option whose text `parse` reads: the check (a text it cannot read is
// refused as "'TEXT' is not WHAT") and the reading are the same function, and
// `store` takes the value.
template <typename Parse, typename Store>
CLI::Option *addParsed(CLI::App &app, const std::string &name, const std::string &valueName, const std::string &what,
                       const std::string &help, Parse parse, Store store) {
    // CLI11 takes an empty string from a validator as acceptance and any other text as the error
    // message. `parse` and `what` are captured by value because the validator is used during
    // app.parse, after this function has returned.
    const CLI::Validator check(
        [parse, what](std::string &text) { return parse(text) ? std::string() : "'" + text + "' is not " + what; },
        "");
    // CLI11 runs the check before this callback, so `*parse(text)` always finds a value. Removing
    // the check below would make the dereference undefined for a bad text. Whatever `store` refers
    // to must still exist when the command line is parsed.
    return app.add_option_function<std::string>(
                  name, [parse, store](const std::string &text) { store(*parse(text)); }, help)
        ->check(check)
        ->type_name(valueName);
}

// A whole number 0..max as strtoul reads it (decimal, 0x hex or 0 octal).
CLI::Validator upTo(unsigned long max) {
    // Range deduces one type from its two bounds, hence 0ul beside an unsigned long. The caller
    // must choose `max` so that it also fits the variable the option fills.
    CLI::Validator range = CLI::Range(0ul, max);
    return range.description(""); // the help says the range in words
}

// The help: the usage line, what the program does and the options by group,
// a blank line between the groups.
class Help : public CLI::Formatter {
  public:
    // The name CLI11 passes in is ignored because the usage line is fixed. The description set in
    // main ends in a newline of its own, so the one added here becomes the blank line before the
    // first group.
    std::string make_help(const CLI::App *app, std::string, CLI::AppFormatMode mode) const override {
        return "usage: velmarix-sim [options]\n" + app->get_description() + "\n" + make_groups(app, mode);
    }
    std::string make_group(std::string group, bool positional,
                           std::vector<const CLI::Option *> options) const override {
        std::string text = group + ":\n";
        for (const CLI::Option *option : options) text += make_option(option, positional);
        return text;
    }
};

// Returns the exit code as well as printing, so a caller can end with one return statement. Code 2
// stands for a refused command line; 1 is used when a camera does not start.
int usageError(const std::string &message) {
    std::fprintf(stderr, "velmarix-sim: %s (see --help)\n", message.c_str());
    return 2;
}

// What a command line CLI11 refused did wrong, in the words of this program.
std::string refusal(const CLI::App &app, const CLI::ParseError &error, const std::vector<std::string> &args) {
    // --serial is the serial camera, as in `velmarix`; the serial number is
    // --serial-number (a number after --serial used to mean that).
    for (size_t i = 0; i < args.size(); ++i) {
        std::string value;
        // Both spellings are covered, "--serial 123" and "--serial=123"; 9 is the length of
        // "--serial=". Only a value starting with a digit counts, so "--serial --fps 10" is not
        // mistaken for a serial number.
        if (args[i] == "--serial" && i + 1 < args.size()) value = args[i + 1];
        else if (args[i].rfind("--serial=", 0) == 0) value = args[i].substr(9);
        if (!value.empty() && std::isdigit(static_cast<unsigned char>(value[0])))
            return "--serial takes no value (it runs a serial camera); the serial number is --serial-number " + value;
    }
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&error)) {
        // "--no-lens=false" (CLI11 would name the flag without its dashes).
        for (const std::string &arg : args) {
            const size_t equals = arg.find('=');
            // rfind with position 0 can match only at the start, so it tests for a prefix.
            // Arguments without leading dashes or without "=" cannot be a flag given a value.
            if (arg.rfind("--", 0) != 0 || equals == std::string::npos) continue;
            const std::string name = arg.substr(0, equals);
            const CLI::Option *flag = app.get_option_no_throw(name);
            // An expected maximum of 0 marks a flag, so options that do take a value are passed
            // over. The lookup returns null for a name that was not declared.
            if (flag && flag->get_expected_max() == 0) return name + " takes no value: '" + arg + "'";
        }
    }
    if (dynamic_cast<const CLI::ExtrasError *>(&error)) {
        // Only the first leftover word is named; its leading dash decides whether it is called an
        // option or an argument.
        const std::vector<std::string> extra = app.remaining();
        const std::string word = extra.empty() ? std::string() : extra.front();
        return (word.rfind('-', 0) == 0 ? "unknown option " : "unexpected argument ") + word;
    }
    // Other errors keep CLI11's own text, which carries the "'TEXT' is not WHAT" message when a
    // check from addParsed refused a value.
    return error.what();
}

// Blocks SIGINT and SIGTERM in the calling thread and returns the set to wait for. New threads
// inherit the mask, so this has to run before a camera starts its own. Unblocked, either signal
// would end the process by its default action instead of reaching the wait loop.
sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

// The serial camera: frame rate, mode and size come from the shared options.
int runSerial(velmarix::sim::SerialCameraOptions so, const velmarix::sim::EthCameraOptions &o, bool sizeGiven,
              bool typeGiven, unsigned long statsEvery) {
    // The shared --mode option accepts 0..25, so the narrower choice of the serial camera is
    // enforced here, before anything is started.
    if (o.imageMode != 0 && o.imageMode != 12) {
        std::fputs("velmarix-sim: the serial camera sends mode 0 or 12\n", stderr);
        return 2;
    }
    if (sizeGiven) {
        // An image counts 15 bytes plus four bytes a pixel in mode 0, or two in mode 12. 176x132
        // in mode 0 needs 92943 bytes and is refused; in mode 12 it needs 46479 and passes. The
        // 255 limit comes first and also makes the uint8_t casts below exact.
        if (o.width > 255 || o.height > 255 ||
            15u + o.width * o.height * 2u * (o.imageMode == 0 ? 2u : 1u) > 65535u) {
            std::fputs("velmarix-sim: serial images hold at most 255x255 pixels and 65535 bytes\n", stderr);
            return 2;
        }
        so.width = uint8_t(o.width), so.height = uint8_t(o.height);
    }
    // --device-type writes both option sets, so without it the serial camera gets its own default
    // here. The settings copied below are stored only in `o` and must reach `so` before the camera
    // is built from it. Without --size, `so` keeps the size it came with.
    if (!typeGiven) so.deviceType = 0x7A3D;
    so.frameRate = o.frameRate;
    so.imageMode = o.imageMode;
    so.nvmGuard = o.nvmGuard;

    sigset_t stopSignals = blockStopSignals();
    velmarix::sim::SerialCamera cam(so);
    std::string error;
    if (!cam.start(&error)) {
        std::fprintf(stderr, "velmarix-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("serial %s\n", cam.portPath().c_str());
    std::printf("device-type 0x%04X serial %u addresses %u:%u mode %u fps %u size %ux%u\n", unsigned(so.deviceType),
                unsigned(so.serialNumber), unsigned(so.deviceAddress), unsigned(so.hostAddress),
                unsigned(so.imageMode), unsigned(so.frameRate), unsigned(so.width), unsigned(so.height));
    // Output to a pipe is fully buffered, so without this a program waiting for the path would not
    // see it while the camera runs.
    std::fflush(stdout);
    for (;;) {
        int sig = 0;
        // Without --stats there is nothing to do between signals, so sigwait blocks until one
        // arrives; an error from it only repeats the wait.
        if (statsEvery == 0) {
            if (sigwait(&stopSignals, &sig) == 0) break;
            continue;
        }
        timespec every{time_t(statsEvery), 0};
        // sigtimedwait returns the signal number, or -1 when the time is up, so -1 leads to a
        // counter line and another round.
        if (sigtimedwait(&stopSignals, nullptr, &every) > 0) break;
        const auto &c = cam.counters();
        std::printf("requests %llu bad-requests %llu answers %llu images %llu bytes %llu\n",
                    (unsigned long long)c.requests.load(), (unsigned long long)c.badRequests.load(),
                    (unsigned long long)c.answersSent.load(), (unsigned long long)c.imagesSent.load(),
                    (unsigned long long)c.bytesSent.load());
        std::fflush(stdout);
    }
    // "stopped" is printed only after stop() has returned, so a reader can take it as the end of
    // the shutdown.
    cam.stop();
    std::puts("stopped");
    return 0;
}

} // namespace

// Declares the options, parses them, then runs one of the two cameras until a stop signal. It
// returns 0 after a normal stop or the help, 1 when the camera cannot start and 2 for a command
// line it refuses.
int main(int argc, char **argv) {
    velmarix::sim::EthCameraOptions o;
    // Both control channels start empty so that the check after parsing sees one only if its
    // option was given.
    o.udpControl.reset();
    o.tcpControl.reset();
    // The fault settings wait here because the camera that holds them is built only after parsing;
    // they are copied into it before it starts.
    struct {
        double drop = 0, duplicate = 0, reorder = 0, corrupt = 0, oversize = 0, undersize = 0;
        unsigned long delay = 0;
        bool ignoreMode = false;
    } faults;
    unsigned long statsEvery = 0;
    bool serialMode = false;
    // These record that the option was present, which its value cannot show: a given value may
    // equal the default. runSerial uses them to choose between the shared value and that of the
    // serial camera.
    bool sizeGiven = false, typeGiven = false;
    velmarix::sim::SerialCameraOptions so;

    CLI::App app("Runs a simulated Ethernet time-of-flight camera. It binds only the addresses given\n"
                 "(port 0 picks a free port) and prints the ports it got. Stop it with Ctrl-C.\n",
                 "velmarix-sim");
    app.formatter(std::make_shared<Help>());
    // The width belongs to the formatter object, so it is set after Help has been installed.
    app.get_formatter()->column_width(28);
    // An option given twice takes its last value; a flag takes no "=VALUE".
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->disable_flag_override();
    // Every CLI::App starts with a help flag; the empty call removes it so that it can be declared
    // again further down.
    app.set_help_flag(); // added last, under "Other"

    // option_defaults() affects only options added after it, so each group lasts until the next
    // such call. Moving an option's declaration across one moves it in the help too.
    app.option_defaults()->group("Channels (at least one control channel)");
    const auto endpoint = [&](const char *name, std::optional<Endpoint> &to, const std::string &help) {
        addParsed(app, name, "ADDR:PORT", "ADDR:PORT (port 0..65535)", help, parseEndpoint,
                  [&to](const Endpoint &e) { to = e; });
    };
    endpoint("--control-udp", o.udpControl, "UDP control channel, e.g. 127.0.0.1:10002");
    endpoint("--control-tcp", o.tcpControl, "TCP control channel, e.g. 127.0.0.1:10001");
    endpoint("--discovery", o.discovery, "answer searches; 127.255.255.255:11003 for loopback broadcasts");
    endpoint("--data", o.dataDestination,
             "initial frame destination (data registers 588-590); clients may\nwrite another one");

    app.option_defaults()->group("Device");
    // Both option sets are written because --serial may come later on the command line, so the
    // kind of camera is not yet known.
    app.add_option_function<uint16_t>(
           "--device-type",
           [&](uint16_t type) {
               o.deviceType = so.deviceType = type;
               typeGiven = true;
           },
           "device type code (default 0x9BA6; serial camera 0x7A3D)")
        ->check(upTo(0xFFFF))->type_name("N");
    app.add_option_function<uint32_t>(
           "--serial-number", [&](uint32_t number) { o.serialNumber = so.serialNumber = number; },
           "serial number (default 20240001; serial camera 20240002)")
        ->check(upTo(0xFFFFFFFF))->type_name("N");
    addParsed(app, "--pon", "A-B-C", "A-B-C (each 0..65535)", "product order number parts (default 731-4050-1)",
              parsePon, [&](const std::array<uint16_t, 3> &pon) { std::copy(pon.begin(), pon.end(), o.pon); });
    addParsed(app, "--firmware", "X.Y.Z", "X.Y.Z (X and Y 0..31, Z 0..63)", "firmware version (default 2.5.0)",
              parseFirmware, [&](const std::array<uint8_t, 3> &v) {
                  o.firmwareMajor = v[0], o.firmwareMinor = v[1], o.firmwarePatch = v[2];
              });
    app.add_option_function<uint16_t>(
           "--nvm-guard", [&](uint16_t guard) { o.nvmGuard = guard; },
           "guard value required before store/restore (default: any)")
        ->check(upTo(0xFFFF))->type_name("N");

    app.option_defaults()->group("Frames");
    app.add_option("--fps", o.frameRate, "frame rate (default 25; 0 pauses)")->check(upTo(1000))->type_name("N");
    app.add_option("--mode", o.imageMode, "image mode 0..25 (default 0: distance and amplitude)")
        ->check(upTo(25))->type_name("N");
    const std::string sides = "WxH (each side 1..4096)";
    addParsed(app, "--size", "WxH", sides, "depth resolution (default 176x132)", parseSize, [&](Size s) {
        o.width = s.width, o.height = s.height;
        sizeGiven = true;
    });
    addParsed(app, "--color-size", "WxH", sides, "color resolution (default 640x480)", parseSize,
              [&](Size s) { o.colorWidth = s.width, o.colorHeight = s.height; });
    // The check admits only the two names, so anything that is not "jpeg" here is "rgb565".
    app.add_option_function<std::string>(
           "--color-format", [&](const std::string &format) { o.colorFormat = format == "jpeg" ? 2 : 1; },
           "jpeg or rgb565 (default jpeg; mode 5 is always rgb565)")
        ->check(CLI::IsMember(std::vector<std::string>{"jpeg", "rgb565"}).description(""))->type_name("F");
    // A datagram of the UDP maximum, 65507 bytes, holds its 32-byte header and this much.
    app.add_option("--packet-payload", o.packetPayload, "frame bytes per datagram (default 1440)")
        ->check(CLI::Range(1ul, 65507ul - 32).description(""))->type_name("N");
    app.add_option("--first-counter", o.firstFrameCounter, "first frame counter (default 0)")
        ->check(upTo(0xFFFF))->type_name("N");
    app.add_flag_callback("--no-lens", [&] { o.lensRecords = false; }, "no lens records in flash");

    app.option_defaults()->group("Faults");
    // Each row pairs an option with the address of its rate in `faults`, which outlives the parse.
    // The `rate = rate` capture makes an ordinary copy of the pointer, since C++17 does not let a
    // lambda capture a structured binding directly.
    for (auto [name, rate, what] : {std::tuple{"--drop", &faults.drop, "drop datagrams"},
                                    std::tuple{"--duplicate", &faults.duplicate, "send datagrams twice"},
                                    std::tuple{"--reorder", &faults.reorder, "swap datagrams with the next one"},
                                    std::tuple{"--corrupt", &faults.corrupt, "give datagrams a wrong CRC-32"},
                                    std::tuple{"--oversize", &faults.oversize, "add bytes after a datagram's payload"},
                                    std::tuple{"--undersize", &faults.undersize, "cut datagrams to 20 bytes"}})
        addParsed(app, name, "R", "a probability 0..1", std::string(what) + " with probability R (0..1)", parseRate,
                  [rate = rate](double r) { *rate = r; });
    // The upper limit of 600000 ms is ten minutes.
    app.add_option("--delay", faults.delay, "answer control requests this late")
        ->check(upTo(600000))->type_name("MS");
    app.add_flag("--ignore-frame-mode", faults.ignoreMode, "ignore image-mode changes");
    app.add_option("--seed", o.seed, "seed of the fault generator")->check(upTo(0xFFFFFFFF))->type_name("N");

    app.option_defaults()->group("Serial camera (instead of the Ethernet camera)");
    // serialMode is looked at only after the whole line has been parsed, so the position of
    // --serial among the options does not matter.
    app.add_flag("--serial", serialMode,
                 "run a serial camera on a pseudo-terminal and print its path;\n"
                 "--fps, --mode (0 or 12), --size (up to 255x255), --device-type,\n"
                 "--serial-number and --nvm-guard apply");
    app.add_option("--baud", so.baudRate, "pace the camera's output to N baud (default: unpaced)")
        ->check(upTo(4000000))->type_name("N");
    addParsed(app, "--addresses", "D:H", "D:H (two different addresses 0..255)",
              "device and host addresses (default 1:2)", parseAddresses, [&](std::pair<uint8_t, uint8_t> a) {
                  so.deviceAddress = a.first, so.hostAddress = a.second;
              });

    app.option_defaults()->group("Other");
    // 0 is accepted and means the same as leaving the option out: no counter lines.
    app.add_option("--stats", statsEvery,
                   "print counters every S seconds (with faults: also what was injected)")
        ->check(upTo(3600))->type_name("S");
    app.set_help_flag("-h,--help", "this text");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        // CallForHelp is itself a ParseError, so its handler has to come first; otherwise -h would
        // end as a usage error with code 2.
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError &e) {
        // refusal() looks through the words as they were typed, so it gets them without the
        // program name.
        return usageError(refusal(app, e, std::vector<std::string>(argv + 1, argv + argc)));
    }

    // This comes before the channel check because the serial camera needs no control channel.
    if (serialMode) return runSerial(so, o, sizeGiven, typeGiven, statsEvery);
    if (!o.udpControl && !o.tcpControl) {
        std::fputs("velmarix-sim: give --control-udp and/or --control-tcp (see --help)\n", stderr);
        return 2;
    }

    // Block the stop signals before any thread starts so that only sigwait sees them.
    sigset_t stopSignals = blockStopSignals();

    velmarix::sim::EthCamera cam(o);
    auto &f = cam.faults();
    // The rates are set before start() so that they already hold for the first datagram.
    f.dropRate = faults.drop;
    f.duplicateRate = faults.duplicate;
    f.reorderRate = faults.reorder;
    f.corruptRate = faults.corrupt;
    f.oversizeRate = faults.oversize;
    f.undersizeRate = faults.undersize;
    f.controlDelayMs = uint32_t(faults.delay);
    f.ignoreFrameMode = faults.ignoreMode;
    std::string error;
    if (!cam.start(&error)) {
        std::fprintf(stderr, "velmarix-sim: %s\n", error.c_str());
        return 1;
    }
    // The address is printed as given but the port is asked from the camera: when port 0 was
    // requested, this shows the port it got.
    if (o.udpControl) std::printf("udp-control %s:%u\n", o.udpControl->address.c_str(), cam.udpControlPort());
    if (o.tcpControl) std::printf("tcp-control %s:%u\n", o.tcpControl->address.c_str(), cam.tcpControlPort());
    if (o.discovery) std::printf("discovery %s:%u\n", o.discovery->address.c_str(), cam.discoveryPort());
    if (o.dataDestination)
        std::printf("data %s:%u\n", o.dataDestination->address.c_str(), unsigned(o.dataDestination->port));
    // The first two parts are padded with zeros to three and four digits, so 7-12-1 prints as
    // 007-0012-1.
    std::printf("device-type 0x%04X serial %u pon %03u-%04u-%u mode %u fps %u\n", unsigned(o.deviceType),
                unsigned(o.serialNumber), unsigned(o.pon[0]), unsigned(o.pon[1]), unsigned(o.pon[2]),
                unsigned(o.imageMode), unsigned(o.frameRate));
    std::fflush(stdout);

    for (;;) {
        int sig = 0;
        if (statsEvery == 0) {
            if (sigwait(&stopSignals, &sig) == 0) break;
            continue;
        }
        timespec every{time_t(statsEvery), 0};
        sig = sigtimedwait(&stopSignals, nullptr, &every);
        if (sig > 0) break;
        const auto &c = cam.counters();
        std::printf("requests %llu keep-alives %llu frames %llu datagrams %llu tcp-connections %llu\n",
                    (unsigned long long)c.requests.load(), (unsigned long long)c.keepAlives.load(),
                    (unsigned long long)c.framesSent.load(), (unsigned long long)c.datagramsSent.load(),
                    (unsigned long long)c.tcpConnections.load());
        // The second line appears when at least one of the six rates is above 0. --delay and
        // --ignore-frame-mode do not bring it up.
        if (faults.drop > 0 || faults.duplicate > 0 || faults.reorder > 0 || faults.corrupt > 0 ||
            faults.oversize > 0 || faults.undersize > 0)
            std::printf("injected: dropped %llu duplicated %llu reordered %llu corrupted %llu oversize %llu "
                        "undersize %llu; frames complete %llu\n",
                        (unsigned long long)c.datagramsDropped.load(), (unsigned long long)c.datagramsDuplicated.load(),
                        (unsigned long long)c.datagramsReordered.load(), (unsigned long long)c.datagramsCorrupted.load(),
                        (unsigned long long)c.datagramsOversize.load(), (unsigned long long)c.datagramsUndersize.load(),
                        (unsigned long long)c.framesComplete.load());
        std::fflush(stdout);
    }
    cam.stop();
    std::puts("stopped");
    return 0;
}
