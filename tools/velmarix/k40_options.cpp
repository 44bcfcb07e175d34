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

bool takeK40Option(int argc, char **argv, int &i, ORV_Config &config, bool &ok) {
    const std::string arg = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--k40") {
        config.deviceType = ORV_DeviceTypeGenericUsb;
        ok = true;
        --i; // no value
        return true;
    }
    if (arg == "--pon") {
        ok = value != nullptr && std::strlen(value) < 32;
        if (ok) config.pon = argv[i + 1];
        return true;
    }
    if (arg == "--serial-number") {
        long n = 0;
        ok = parseLong(value, 1, 0xFFFFF, &n);
        if (ok) config.serialNumber = static_cast<uint32_t>(n);
        return true;
    }
    return false;
}

namespace {

constexpr const char *kMarker = "VELMARIX_K40_SIM_ACTIVE";

using AddCamera = int (*)(uint32_t, uint32_t, uint32_t);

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
#ifdef VELMARIX_SIM_USB_PATH
        if (std::getenv(kMarker)) {
            std::fprintf(stderr, "velmarix: the simulated USB bus did not load\n");
            std::exit(1);
        }
        std::string preload = VELMARIX_SIM_USB_PATH;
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
