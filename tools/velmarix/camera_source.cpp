// The camera source options shared by the subcommands.
#include "camera_source.h"
#include "embedded_sim.h"

#include <velmarix/recording.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace velmarix_cli {

// Turns the shared camera options into a filled ORV_Config and then an open handle.
// addCameraSource() binds parser options to the fields of a CameraSource, prepareSource() checks
// the combination once parsing is done and fills the configuration, and openSource() and
// reportOpenFailure() act on the kind it left in `chosen`. They must run in that order. The
// configuration holds pointers into the CameraSource's strings, so that object has to outlive the
// handle's use and its strings must stay unchanged. Its destructor stops a simulated camera that
// was started for it.
CameraSource::~CameraSource() {
#ifdef VELMARIX_HAVE_SIM
    if (simulated) simulated->stop();
#endif
}

// A validator returns an empty string to accept the value and an error text to refuse it. The
// parsed address and port are dropped here; prepareSource() works from the text again.
const CLI::Validator kEndpoint(
    [](std::string &value) -> std::string {
        uint8_t address[4];
        uint16_t port = 0;
        if (!parseEndpoint(value.c_str(), address, &port))
            return "'" + value + "' is not HOST:PORT (an IPv4 address or a host name, and a port 0..65535)";
        return {};
    },
    "");

const CLI::Validator kPositiveFinite(
    [](std::string &value) -> std::string {
        // The isfinite test is needed beside the comparison: "nan" compares false with everything,
        // so v <= 0 alone would let it through, and infinity is above 0.
        double v = 0;
        if (!parseDouble(value.c_str(), &v) || !std::isfinite(v) || v <= 0)
            return "'" + value + "' is not a number above 0";
        return {};
    },
    "");

const CLI::Validator kNonZeroFinite(
    [](std::string &value) -> std::string {
        double v = 0;
        // Negative numbers pass. Comparing with 0 also refuses "-0", which equals 0.
        if (!parseDouble(value.c_str(), &v) || !std::isfinite(v) || v == 0)
            return "'" + value + "' is not a number other than 0";
        return {};
    },
    "");

// Each bit of `kinds` adds its own options, so kEthernetSource | kRecordingSource (0x21) offers
// the network addresses and FILE but no --serial. The parser writes straight into `source`, which
// must still exist when the command line is parsed.
void addCameraSource(CLI::App &app, CameraSource &source, unsigned kinds, bool withData) {
    const std::string group = "Camera (one of)";
    if (kinds & kEthernetSource) {
        app.add_option("--control-udp", source.controlUdp, "an Ethernet camera: its UDP control address")
            ->check(kEndpoint)->type_name("HOST:PORT")->group(group);
        app.add_option("--control-tcp", source.controlTcp, "an Ethernet camera: its TCP control address")
            ->check(kEndpoint)->type_name("HOST:PORT")->group(group);
        // Without --data the field stays empty, so a command that passes false here should also
        // leave kDataRequired out of its rules.
        if (withData)
            app.add_option("--data", source.data,
                           "local address and port the camera streams its frames to (a 224.x.x.x address joins "
                           "that multicast group)")
                ->check(kEndpoint)->type_name("HOST:PORT")->group(group);
    }
    if (kinds & kSerialSource) {
        app.add_option("--serial", source.serial,
                       "a serial camera on this port (e.g. /dev/ttyUSB0 or the terminal 'velmarix-sim --serial' "
                       "prints); device address 1, the library's address 2")
            ->type_name("PATH")->group(group);
        // The range starts at 1 because prepareSource() reads a baud rate of 0 as "not given".
        app.add_option("--baud", source.baud, "the serial line's baud rate (default 115200)")
            ->check(CLI::Range(1u, 4000000u))->type_name("N")->group(group);
    }
    if (kinds & kK40Source) {
        app.add_flag("--k40", source.k40, "a K40 USB camera")->group(group);
        // main() runs the program again with the simulated USB bus and turns
        // --k40-sim into --k40; it is listed for the help and accepted here too.
        app.add_flag("--k40-sim", source.k40, "a K40 camera on a simulated USB bus started for this program")
            ->group(group);
        // A length of 31 passes and 32 is refused. The text goes to the library as a pointer to
        // this string, not through a buffer of our own.
        app.add_option("--pon", source.pon, "with --k40: the product order number the camera must have")
            ->check([](const std::string &v) { return v.size() < 32 ? std::string() : "at most 31 characters"; })
            ->type_name("PON")->group(group);
        // The upper bound is 1048575. As with the baud rate, 0 is kept to mean that no number was
        // asked for.
        app.add_option("--serial-number", source.serialNumber, "with --k40: the serial number the camera must have")
            ->check(CLI::Range(1u, 0xFFFFFu))->type_name("N")->group(group);
    }
    if (kinds & kUsbBulkSource)
        app.add_flag("--usb-bulk", source.usbBulk, "the first USB bulk camera (vendor 0x7E31, product 0x0B52)")
            ->group(group);
    if (kinds & kSimSource)
        app.add_flag("--sim", source.sim, "a simulated Ethernet camera started inside this program")->group(group);
    if (kinds & kRecordingSource)
        app.add_option("FILE", source.recording, "a recording (.moxstream), played back")->group(group);
}

namespace {
int usage(const char *command, const std::string &message) { return usageError(command, message); }
} // namespace

// Counts the sources first and refuses a wrong combination before a camera is started or a file
// touched. When no source is given and the rules allow that, it returns 0 with `chosen` as it was
// and `config` untouched, so a caller without kSourceRequired must check `chosen`.
int prepareSource(const char *command, CameraSource &s, ORV_Config &config, unsigned rules) {
    // --data alone counts as an Ethernet camera, so the user is told that the control address is
    // missing rather than that no camera was given.
    const bool ethernet = !s.controlUdp.empty() || !s.controlTcp.empty() || !s.data.empty();
    const bool recording = !s.recording.empty();
    // With kRecordingWithCamera, a recording plus --control-udp counts as one source (0 + 1).
    // Without that rule the same options count as two and are refused.
    const bool lensCamera = recording && ethernet && (rules & kRecordingWithCamera);
    const int count = ((ethernet && !lensCamera) ? 1 : 0) + (s.serial.empty() ? 0 : 1) + (s.k40 ? 1 : 0) +
                      (s.usbBulk ? 1 : 0) + (s.sim ? 1 : 0) + (recording ? 1 : 0);
    if (count > 1) return usage(command, "give one camera source (see 'Camera' in the help)");
    if (count == 0) {
        if (rules & kSourceRequired) return usage(command, "no camera given (see 'Camera' in the help)");
        return 0;
    }
    if (!s.k40 && (!s.pon.empty() || s.serialNumber)) return usage(command, "--pon and --serial-number go with --k40");
    if (s.serial.empty() && s.baud) return usage(command, "--baud goes with --serial");
    // The addresses are set before the kind is decided, so they reach the configuration also when
    // they only accompany a recording.
    if (!s.controlUdp.empty()) setControlUdp(s.controlUdp.c_str(), s.addresses, config);
    if (!s.controlTcp.empty()) setControlTcp(s.controlTcp.c_str(), s.addresses, config);
    if (!s.data.empty()) setDataAddress(s.data.c_str(), s.addresses, config);
    if (ethernet && !lensCamera) {
        if (!s.addresses.haveControl) return usage(command, "a camera needs a control address (--control-udp or --control-tcp)");
        if ((rules & kDataRequired) && !s.addresses.haveData)
            return usage(command, "a camera needs a control address and --data HOST:PORT for its frames");
        config.deviceType = ORV_DeviceTypeGenericEth;
        s.chosen = kEthernetSource;
        // describeCamera() reads the configuration, so this has to follow the address calls above.
        s.description = "the camera " + describeCamera(config, false);
    } else if (!s.serial.empty()) {
        setSerialPort(s.serial.c_str(), s.serialPath, config);
        if (s.baud) config.uartBaudRate = s.baud;
        s.chosen = kSerialSource;
        s.description = "the camera " + describeCamera(config, false);
    } else if (s.k40) {
        config.deviceType = ORV_DeviceTypeGenericUsb;
        // The configuration points into s.pon from here on.
        if (!s.pon.empty()) config.pon = s.pon.data();
        if (s.serialNumber) config.serialNumber = s.serialNumber;
        s.chosen = kK40Source;
        s.description = "the K40 USB camera";
    } else if (s.usbBulk) {
        // The device type is the same as for the K40; only `chosen` tells openSource() to take the
        // other open call.
        config.deviceType = ORV_DeviceTypeGenericUsb;
        s.chosen = kUsbBulkSource;
        s.description = "the first USB bulk camera";
    } else if (s.sim) {
#ifdef VELMARIX_HAVE_SIM
        config.deviceType = ORV_DeviceTypeGenericEth;
        // A caller that wants other simulator settings must change s.simOptions before
        // prepareSource(). The camera is kept in s.simulated and so runs as long as the source
        // exists.
        if (!startEmbeddedSim(command, s.simOptions, config, s.addresses, s.simulated)) return 1;
        s.chosen = kSimSource;
        s.description = "the simulated camera";
#else
        std::fprintf(stderr, "velmarix %s: this program was built without the simulated camera\n", command);
        return 1;
#endif
    }
    // Stands apart from the chain above because a recording may come with a camera's control
    // address. It sets the device type to the stream and leaves those addresses in place.
    if (recording) {
        // The system's reason for a recording that cannot be read, before the library tries it.
        s.recordingPath = s.recording;
        // This only tests that the file opens for reading. Whether it really is a recording shows
        // when the library opens it.
        FILE *probe = std::fopen(s.recordingPath.c_str(), "rb");
        if (!probe) {
            std::fprintf(stderr, "velmarix %s: cannot open %s: %s\n", command, s.recordingPath.c_str(),
                         std::strerror(errno));
            return 1;
        }
        std::fclose(probe);
        config.deviceType = ORV_DeviceTypeGenericStream;
        config.moxstreamFilename = s.recordingPath.data();
        s.chosen = kRecordingSource;
        s.description = s.recordingPath;
    }
    return 0;
}

namespace {
// While a recording opens, the library's own events are held back: a file
// that is no recording is named by reportOpenFailure() in the user's terms.
std::atomic<bool> gOpeningRecording{false};
// The command's own callback, kept while forwardEvent() stands in its place. There is one slot for
// the whole process, so the last recording opened decides where events go. Both variables are
// atomic, so the callback may run on another thread.
std::atomic<ORV_InfoEventExCallback> gCommandEvents{nullptr};
void forwardEvent(void *context, ORV_Status status, const char *text) {
    // Events that arrive during the open are dropped, not delivered later.
    if (gOpeningRecording) return;
    // The pointer is loaded once, so the one tested is the one called. The context passes through
    // unchanged.
    if (ORV_InfoEventExCallback events = gCommandEvents) events(context, status, text);
}
} // namespace

// Relies on `chosen`, so prepareSource() must have succeeded first.
ORV_Status openSource(CameraSource &source, ORV_Config &config, ORV_WrapperInst **handle) {
    if (source.chosen == kUsbBulkSource) return ORVUSBopenHandle(&config, handle);
    // A recording without a callback has no events to hold back and is opened directly.
    if (source.chosen != kRecordingSource || !config.infoEventEx) return ORVopen(&config, handle);
    // The command's callback is saved before it is replaced. forwardEvent() stays installed after
    // the open and passes on the events of the playback.
    gCommandEvents = config.infoEventEx;
    config.infoEventEx = forwardEvent;
    gOpeningRecording = true;
    const ORV_Status status = ORVopen(&config, handle);
    // Cleared whatever the status, since the flag would otherwise silence later events too.
    gOpeningRecording = false;
    return status;
}

void reportOpenFailure(const char *command, const CameraSource &source, ORV_Status status) {
    if (source.chosen == kRecordingSource) {
        // The library's status for a file that is no recording says little; the inspection names it.
        ORV_MoxstreamReport report;
        // Inspects the file by its path, as no handle exists after a failed open.
        const ORV_Status inspected = ORVinspectMoxstreamFile(source.recordingPath.c_str(), &report);
        if (inspected == ORV_StatusInvalidParameter) {
            std::fprintf(stderr, "velmarix %s: %s is not a moxstream file (no header separator)\n", command,
                         source.recordingPath.c_str());
            return;
        }
        // Three outcomes: a file without a separator was named above, a file with other damage
        // gets the hint to 'velmarix info', and a file that inspects well gets the open status
        // alone.
        std::fprintf(stderr, "velmarix %s: cannot play %s: %s%s\n", command, source.recordingPath.c_str(),
                     statusName(status).c_str(),
                     inspected == ORV_StatusOk ? "" : " ('velmarix info' tells what is wrong with it)");
        return;
    }
    std::fprintf(stderr, "velmarix %s: cannot open %s: %s\n", command, source.description.c_str(),
                 statusName(status).c_str());
}

void addJsonOption(CLI::App &app, bool &json, const std::string &what) { app.add_flag("--json", json, what); }

void addVerboseOption(CLI::App &app, uint8_t &verbosity, uint8_t defaultLevel) {
    // The default is stored at once, so it holds when the option is not given. The parser's
    // callback keeps a reference to `verbosity`, which must live until parsing ends, and the range
    // check makes the narrowing to uint8_t lossless.
    verbosity = defaultLevel;
    app.add_option_function<int>("--verbose", [&verbosity](int level) { verbosity = static_cast<uint8_t>(level); },
                   "show library events up to level N on stderr (0..10, default " + std::to_string(defaultLevel) + ")")
        ->check(CLI::Range(0, 10))->type_name("N");
}

} // namespace velmarix_cli
