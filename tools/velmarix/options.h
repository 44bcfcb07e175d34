// Command-line pieces shared by the subcommands: numbers, camera addresses
// and the messages for options that are wrong.
#pragma once

#include <velmarix/velmarix.h>

#include <cstdint>
#include <string>

namespace velmarix_cli {

// An IPv4 address in dotted form, or a host name resolved to its first IPv4
// address; false when neither.
bool resolveHost(const std::string &host, uint8_t address[4]);

// Parses "HOST:PORT" (HOST an IPv4 address or a host name) into the 4 address
// bytes and the port.
bool parseEndpoint(const char *text, uint8_t address[4], uint16_t *port);

// The whole text as an integer in [min, max]; base 10, or 0 to also take 0x
// hex and leading-zero octal. Null is false; an empty text reads as 0, and
// one past the range of long as its nearest end. `out` is set only on success.
bool parseLong(const char *text, long min, long max, long *out, int base = 10);

// The whole text as a real number. Null is false; an empty text reads as 0.
bool parseDouble(const char *text, double *out);

// The address bytes given with --control-udp, --control-tcp and --data. The
// configuration points into them: keep them until the handle is closed.
struct CameraAddresses {
    uint8_t udpControl[4] = {};
    uint8_t tcpControl[4] = {};
    uint8_t data[4] = {};
    bool haveControl = false;
    bool haveData = false;
};

// Each sets one address of the configuration from "A.B.C.D:PORT" (the value
// of the option); false when the value is missing or bad.
bool setControlUdp(const char *value, CameraAddresses &addresses, ORV_Config &config); // --control-udp
bool setControlTcp(const char *value, CameraAddresses &addresses, ORV_Config &config); // --control-tcp
bool setDataAddress(const char *value, CameraAddresses &addresses, ORV_Config &config); // --data

// --serial PATH: a serial camera on that port (device type 3, device address
// 1, the library's address 2, 115200 baud unless --baud is given). The
// configuration points into `path`: keep it until the handle is closed.
bool setSerialPort(const char *value, std::string &path, ORV_Config &config);
// A usage error: "velmarix COMMAND: MESSAGE" and one line telling where the
// options are described, on stderr; returns the exit code 2.
int usageError(const char *command, const std::string &message);
// The camera a configuration names, for error messages: "at 10.0.0.5:50010
// (UDP control)", "on /dev/ttyUSB0", ...
std::string describeCamera(const ORV_Config &config, bool usbBulk);

// The status by name ("InvalidParameter"), or "status N" for an unknown one.
std::string statusName(ORV_Status status);

// A library event as the program shows it: "[StatusName] text", the text cut
// at 512 bytes.
std::string eventLine(ORV_Status status, const char *text);

} // namespace velmarix_cli

namespace velmarix_cli {

// `--k40-sim` (anywhere on the command line, and `velmarix demo --k40`): the
// program runs again with the simulated USB bus preloaded and two simulated
// K40 cameras on it; the option then reads as `--k40`. Called by main first;
// returns only when the program goes on in this process.
void prepareSimulatedK40(int argc, char **argv);

} // namespace velmarix_cli
