// The K40 options of the subcommands and the simulated USB bus behind
// `--k40-sim`: the program executes itself again with the simulator preloaded
// (it must come before the system libusb), then adds two simulated cameras.
#include "options.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmarix_cli {

namespace {

constexpr const char *kMarker = "VELMARIX_K40_SIM_ACTIVE";

using AddCamera = int (*)(uint32_t, uint32_t, uint32_t);

#ifdef VELMARIX_SIM_USB_INSTALLED
// The simulated USB library, looked for relative to this program: where an
// installation puts it, then where the build tree has it. Empty when absent.
std::string simulatedUsbLibrary() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    self[n] = 0;
    std::string folder(self);
    folder.erase(folder.rfind('/') + 1);
    for (const char *relative : {VELMARIX_SIM_USB_INSTALLED, VELMARIX_SIM_USB_BUILT}) {
        const std::string path = folder + relative;
        if (::access(path.c_str(), R_OK) == 0) return path;
    }
    return {};
}
#endif

bool wantsSimulator(int argc, char **argv) {
    const bool demo = argc > 1 && !std::strcmp(argv[1], "demo");
    for (int i = 2; i < argc; ++i)
        if (!std::strcmp(argv[i], "--k40-sim") || (demo && !std::strcmp(argv[i], "--k40"))) return true;
    return false;
}

} // namespace

void prepareSimulatedK40(int argc, char **argv) {
    if (!wantsSimulator(argc, argv)) return;
    auto add = reinterpret_cast<AddCamera>(dlsym(RTLD_DEFAULT, "k40sim_add_camera"));
    if (!add) {
#ifdef VELMARIX_SIM_USB_INSTALLED
        const std::string library = simulatedUsbLibrary();
        if (std::getenv(kMarker) || library.empty()) {
            std::fprintf(stderr, "velmarix: the simulated USB bus did not load: %s\n",
                         library.empty() ? "libvelmarix_sim_usb.so is neither in ../" VELMARIX_SIM_USB_INSTALLED
                                           " nor in ../sim/ beside this program"
                                         : ("it is " + library + ", but it did not take the place of libusb").c_str());
            std::exit(1);
        }
        std::string preload = library;
        if (const char *old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv(kMarker, "1", 1);
        execv("/proc/self/exe", argv);
        std::perror("velmarix: cannot run again with the simulated USB bus");
#else
        std::fprintf(stderr, "velmarix: this program was built without the simulated USB bus\n");
#endif
        std::exit(1);
    }
    // Two cameras of the two product families, both with newer firmware
    // (built 1 March 2016).
    // Paced at the camera's 45 frames per second.
    using SetPacing = int (*)(int, double);
    auto pace = reinterpret_cast<SetPacing>(dlsym(RTLD_DEFAULT, "k40sim_set_frame_pacing"));
    for (int id : {add(1, 4711, 0x01032016), add(4, 4712, 0x01032016)})
        if (pace) pace(id, 45.0);
    std::fprintf(stderr, "simulated USB bus: K40 cameras 731-4408-1 #4711 and 731-4662-1 #4712, 45 frames/s\n");
    for (int i = 2; i < argc; ++i)
        if (!std::strcmp(argv[i], "--k40-sim")) argv[i] = const_cast<char *>("--k40");
}

} // namespace velmarix_cli
