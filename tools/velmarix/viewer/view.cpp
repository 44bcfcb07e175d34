// `velmarix view`: a web page on 127.0.0.1 that shows what a camera (or a
// recording) delivers, live: depth, amplitude, color, a point cloud, rates
// and losses, with the camera's settings, recording and playback controls.
#include "camera_source.h"
#include "command.h"
#include "embedded_sim.h"
#include "options.h"

#ifdef VELMARIX_HAVE_VIEWER
#include "camera_hub.h"
#include "web_server.h"
#endif

#include <velmarix/velmarix.h>

#ifdef VELMARIX_HAVE_SIM
#include <ethcam/ethcam.h>
#endif

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace velmarix_cli {
namespace {

#ifdef VELMARIX_HAVE_VIEWER
// Runs the viewer from parsed options to shutdown. setup binds the command line options to gArgs,
// and run reads them, prepares the source, opens the hub and then starts the web server, which
// hands page events to the hub. run then sleeps on a pipe until SIGINT or SIGTERM. The handler
// shares just this flag and the pipe's write end with run; both must be ready before the handlers
// are installed.
volatile sig_atomic_t gStop = 0;
// -1 means there is no pipe, and the handler then skips the write.
int gWakeWrite = -1;
// Keeps to what is allowed inside a signal handler: setting a sig_atomic_t and calling write. The
// flag is set before the byte is sent, so a reader woken by the byte finds it set.
extern "C" void onStopSignal(int) {
    gStop = 1;
    if (gWakeWrite >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(gWakeWrite, &byte, 1);
    }
}

#endif

// Static storage, because the option parser keeps references to these members and fills them after
// setup has returned.
struct {
    CameraSource source;
    long port = 8080;
    std::string bind = "127.0.0.1", recordDir = ".";
    uint8_t verbosity = 2;
    // Outside the option's range 0 .. 12, so it marks "not given" and leaves 0 usable as a real
    // choice.
    int frameMode = -1;
} gArgs;

void setup(CLI::App &app) {
    app.description("Serves a web page that shows the frames of a camera or a recording live: depth with a\n"
                    "color scale, amplitude, color, a 3D point cloud, frame rate, latency and losses; with\n"
                    "controls for the camera's settings, recording, and playback of a recording (a seek bar).");
    addCameraSource(app, gArgs.source, kAnySource & ~kUsbBulkSource);
    // The range test makes the later cast to uint16_t lossless.
    app.add_option("--port", gArgs.port, "the server's TCP port (default 8080; 0: a free port)")
        ->check(CLI::Range(0, 65535))->type_name("N");
    // The validator returns an empty string for a good value and the error text otherwise.
    // inet_pton takes dotted addresses, so a name like localhost is refused.
    app.add_option("--bind", gArgs.bind, "the IPv4 address to listen on (default 127.0.0.1; 0.0.0.0 opens the "
                                         "viewer, and the camera's controls, to the network)")
        ->check([](const std::string &value) {
            in_addr parsed{};
            return ::inet_pton(AF_INET, value.c_str(), &parsed) == 1 ? std::string()
                                                                      : "'" + value + "' is not an IPv4 address";
        })
        ->type_name("ADDR");
    app.add_option("--record-dir", gArgs.recordDir, "where the page's recordings go (default: the current directory)")
        ->check([](const std::string &v) { return v.empty() ? "an empty folder name" : ""; })->type_name("DIR");
    app.add_option("--frame-mode", gArgs.frameMode, "frame mode to set while opening (6: distance, amplitude, color)")
        ->check(CLI::Range(0, 12))->type_name("N");
    addVerboseOption(app, gArgs.verbosity, 1);
    app.footer("Prints 'viewer: http://ADDR:PORT/' once it listens and serves until Ctrl-C or SIGTERM.\n"
               "Exit codes: 0 stopped by a signal, 1 failure, 2 usage error.");
}

int run() {
    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericEth;
    // Without the option the value from ORVinitConfig stays.
    if (gArgs.frameMode >= 0) config.frameMode = gArgs.frameMode;
    const long port = gArgs.port;
    const std::string &bind = gArgs.bind, &recordDir = gArgs.recordDir;
    const uint8_t verbosity = gArgs.verbosity;
    CameraSource &source = gArgs.source;
#ifdef VELMARIX_HAVE_SIM
    // Set before prepareSource, which receives this source.
    source.simOptions.width = 320;
    source.simOptions.height = 240;
    source.simOptions.imageMode = 2; // distance, amplitude, color
#endif
#ifndef VELMARIX_HAVE_VIEWER
    (void)verbosity;
    std::fprintf(stderr, "velmarix view: unavailable: this program was built without the civetweb library "
                         "(Debian package libcivetweb-dev)\n");
    return 1;
#else
    using namespace velmarix_viewer;
    {
        std::error_code error;
        // The error_code overload returns false for a missing path instead of throwing, so a
        // missing folder and a plain file get the same message. Tested up front, since recording
        // starts later, from the page.
        if (!std::filesystem::is_directory(recordDir, error)) {
            std::fprintf(stderr, "velmarix view: the record folder %s is not a folder\n", recordDir.c_str());
            return 1;
        }
    }
    CameraHub::Options hubOptions;
    hubOptions.recordDir = recordDir;
    hubOptions.verbosity = verbosity;
    if (const int rc = prepareSource("view", source, config)) return rc;
    hubOptions.recordingSource = source.chosen == kRecordingSource;
    hubOptions.description = source.description;

    int wake[2];
    // Close-on-exec keeps both ends out of programs this process may start.
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "velmarix view: cannot create a pipe: %s\n", std::strerror(errno));
        return 1;
    }
    gWakeWrite = wake[1];
    // Zeroed flags leave out SA_RESTART, so a signal makes a blocked read return with EINTR.
    struct sigaction stop{};
    stop.sa_handler = onStopSignal;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN); // a page that went away is a failed write, not the end of the program

    int result = 0;
    {
        // Declared before the hub, which takes a reference to it, so the hub is destroyed first.
        WebServer server;
        CameraHub hub(server);
        std::string error;
        // Opened before the server starts, so no page reaches a hub that is not open.
        if (!hub.open(config, hubOptions, error)) {
            std::fprintf(stderr, "velmarix view: %s\n", error.c_str());
            result = 1;
        } else if (!server.start(bind, static_cast<uint16_t>(port),
                                 {[&](ClientId c) { hub.pageConnected(c); },
                                  [&](ClientId c, std::string_view text) { hub.pageText(c, text); }},
                                 error)) {
            std::fprintf(stderr, "velmarix view: %s\n", error.c_str());
            result = 1;
        } else {
            std::printf("viewer: http://%s:%u/\n", bind == "0.0.0.0" ? "127.0.0.1" : bind.c_str(),
                        static_cast<unsigned>(server.port()));
            // Into a pipe or file stdout is fully buffered; without the flush a waiting script
            // would not see the address.
            std::fflush(stdout);
            char byte;
            // A signal between the gStop test and read is not lost: its byte waits in the pipe and
            // read returns at once.
            while (!gStop) {
                const ssize_t n = ::read(wake[0], &byte, 1);
                if (n < 0 && errno != EINTR) break;
            }
        }
        // Also reached when open or start failed. The callbacks refer to the local hub, so the
        // server has to stop first.
        server.stop(); // no page commands after this
        hub.close();
    }
    // Cleared before the close, since the handlers stay installed and a late signal could
    // otherwise write to a closed or reused descriptor.
    gWakeWrite = -1;
    ::close(wake[0]);
    ::close(wake[1]);
    return result;
#endif
}

} // namespace

// A const at namespace scope is local to its file by default; extern makes it visible to others.
extern const Command viewCommand{"view", "serve a live web page of a camera or a recording (depth, color, point cloud)",
                          &setup, &run};

} // namespace velmarix_cli
