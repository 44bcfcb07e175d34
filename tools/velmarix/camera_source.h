// The camera a subcommand reads, named the same way by every subcommand:
//   --control-udp / --control-tcp ADDR:PORT [--data ADDR:PORT]  an Ethernet camera
//   --serial PATH [--baud N]                                    a serial camera
//   --k40 [--pon PON] [--serial-number N], --k40-sim            a K40 USB camera
//   --usb-bulk                                                  the first USB bulk camera
//   --sim                                                       a simulated camera in this program
//   FILE.moxstream                                              a recording, played back
// and the options every subcommand shares (--json, --verbose).
#pragma once

#include "options.h"

#include <CLI/CLI.hpp>
#include <velmarix/velmarix.h>

#ifdef VELMARIX_HAVE_SIM
#include <ethcam/ethcam.h>
#endif

#include <memory>
#include <string>

namespace velmarix_cli {

// The kinds of source a subcommand takes.
enum SourceKind : unsigned {
    kEthernetSource = 1u << 0,
    kSerialSource = 1u << 1,
    kK40Source = 1u << 2,
    kUsbBulkSource = 1u << 3,
    kSimSource = 1u << 4,
    kRecordingSource = 1u << 5,
    kAnySource = 0x3F,
    kDeviceSources = kEthernetSource | kSerialSource | kK40Source | kUsbBulkSource,
};

struct CameraSource {
    // What the command line gave.
    std::string controlUdp, controlTcp, data, serial, pon, recording;
    uint32_t baud = 0, serialNumber = 0;
    bool k40 = false, usbBulk = false, sim = false;

    // What open() needs; the configuration points into these.
    CameraAddresses addresses;
    std::string serialPath, recordingPath;
#ifdef VELMARIX_HAVE_SIM
    velmarix::sim::EthCameraOptions simOptions; // the simulated camera of --sim
    std::unique_ptr<velmarix::sim::EthCamera> simulated;
#endif
    unsigned chosen = 0; // the kind prepare() found (one SourceKind)

    // The source as messages name it: "the camera at 10.0.0.5:50010 (UDP
    // control)", "the recording a.moxstream", "the simulated camera", ...
    std::string description;

    ~CameraSource();
};

// Adds the options of the kinds in `kinds` to `app`, in the group "Camera"
// of the help. The recording is a positional FILE: the command adds its own
// positionals first (record: OUT, then FILE). `withData` false leaves out
// --data (commands that only talk to the camera).
void addCameraSource(CLI::App &app, CameraSource &source, unsigned kinds, bool withData = true);

// What prepare() accepts beyond one source.
enum SourceRule : unsigned {
    kSourceRequired = 1u << 0,
    kDataRequired = 1u << 1,       // an Ethernet camera needs --data (frames)
    kRecordingWithCamera = 1u << 2, // a recording may come with a control address (its camera's lens)
};

// Checks that one source was given and fills `config` with it; starts the
// simulated camera of --sim. Returns 0, or the exit code after a message on
// stderr ("velmarix COMMAND: ..."): 2 for a wrong combination of options, 1
// when the source is not there (a recording that cannot be opened, a
// simulated camera that did not start).
int prepareSource(const char *command, CameraSource &source, ORV_Config &config,
                  unsigned rules = kSourceRequired | kDataRequired);

// Opens what prepare() found (ORVUSBopenHandle for --usb-bulk, ORVopen else).
ORV_Status openSource(CameraSource &source, ORV_Config &config, ORV_WrapperInst **handle);

// "velmarix COMMAND: cannot open SOURCE: StatusName", with the reason a
// recording was refused when the library's status alone would not tell it.
void reportOpenFailure(const char *command, const CameraSource &source, ORV_Status status);

// --json: results as JSON (one object per line). Every command that prints
// results has it.
void addJsonOption(CLI::App &app, bool &json, const std::string &what = "print the results as JSON, one object a line");
// --verbose N: library events up to level N on stderr.
void addVerboseOption(CLI::App &app, uint8_t &verbosity, uint8_t defaultLevel);

// Validators for option values.
extern const CLI::Validator kEndpoint;      // HOST:PORT
extern const CLI::Validator kPositiveFinite; // a finite number above 0
extern const CLI::Validator kNonZeroFinite;  // a finite number other than 0

} // namespace velmarix_cli
