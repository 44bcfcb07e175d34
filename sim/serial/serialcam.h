// A simulated serial-line time-of-flight camera on a pseudo-terminal: it
// answers register requests and sends image frames at a set rate from a
// synthetic scene. A client opens portPath() like a real serial port.
//
// The camera speaks the serial frame format from its own code; it shares
// nothing with the library except the public checksum functions.
//
//     velmarix::sim::SerialCameraOptions o;   // device address 1, host address 2
//     o.frameRate = 10;
//     velmarix::sim::SerialCamera cam(o);
//     std::string err;
//     if (!cam.start(&err)) { ... }
//     open_the_library(cam.portPath());
//     cam.faults().answerDelayMs = 3500;       // answer too late from now on
//     cam.closePort();                         // the port disappears
//
// Thread: every public member may be called from any thread; start()/stop()
// must not race with each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmarix::sim {

namespace serialreg {
inline constexpr uint16_t IntegrationTime = 0x05;
inline constexpr uint16_t DeviceType = 0x06;
inline constexpr uint16_t FirmwareVersion = 0x08;     // major 15..11, minor 10..6, patch 5..0
inline constexpr uint16_t ModulationFrequency = 0x09; // units of 10 kHz
inline constexpr uint16_t FrameRate = 0x0A;           // frames per second; 0 stops the images
inline constexpr uint16_t SerialLow = 0x0C;
inline constexpr uint16_t SerialHigh = 0x0D;
inline constexpr uint16_t ImageMode = 0x10;           // 0 distance and amplitude, 12 distance
inline constexpr uint16_t NvmGuard = 0x22;
inline constexpr uint16_t NvmCommand = 0x33;  // 22166 store, 5026 restore
inline constexpr uint16_t NvmStatus = 0x34;   // 0 busy, 1 done, 2 no guard, 3 unknown command
inline constexpr uint16_t Last = 0x0FFF;      // writes above answer "outside register range" (17)
} // namespace serialreg

struct SerialCameraOptions {
    uint8_t deviceAddress = 1; // the camera sends from this address
    uint8_t hostAddress = 2;   // and answers to this one
    uint16_t deviceType = 0x7A3D;
    uint32_t serialNumber = 20240002;
    uint8_t firmwareMajor = 1, firmwareMinor = 4, firmwarePatch = 3;
    uint8_t width = 32, height = 24; // image size
    uint16_t imageMode = 0;
    uint16_t frameRate = 0;          // images per second; 0: none until register 0x0A is written
    uint16_t integrationTime = 1000;
    uint16_t modulationFrequency10kHz = 2000;
    uint16_t firstFrameCounter = 0;
    // Paces the camera's output to this many bits per second (10 bits per
    // byte), like a real line; 0 sends as fast as the terminal takes it.
    uint32_t baudRate = 0;
    std::optional<uint16_t> nvmGuard; // required in 0x22 before a command; unset: any value
    uint32_t nvmBusyMs = 100;         // 0x34 reads 0 this long after a command
};

// Fault knobs; change them at any time. Counts: 0 off, n > 0 the next n
// events, negative: every event.
struct SerialCameraFaults {
    std::atomic<int> noiseBeforeAnswer{0};   // random bytes (with lone EF and A1) before an answer
    std::atomic<uint16_t> noiseBytes{24};
    std::atomic<int> foreignBeforeAnswer{0}; // a frame from another transmitter first
    std::atomic<int> otherAddressFirst{0};   // an answer for another register address first
    std::atomic<int> badPayloadCrc{0};       // answers with a wrong CRC-16 (then, if counted, a good one)
    std::atomic<int> badHeaderCrc{0};        // answers with a wrong CRC-7 (then a good one)
    std::atomic<int> doubledPreamble{0};     // answers sent as EF A1 EF A1 01 ...
    std::atomic<int> shortAnswers{0};        // read answers cut to 3 payload bytes (sound CRCs)
    std::atomic<int> dropAnswers{0};         // requests left unanswered
    std::atomic<uint32_t> answerDelayMs{0};  // each answer this late
    std::atomic<int> writeResult{-1};        // >= 0: every write answers with this code
    std::atomic<int> noiseBeforeImage{0};    // noise bytes before images
    std::atomic<int> preambleInImage{0};     // images whose pixels hold EF A1 01 ... byte runs
    std::atomic<int> falseHeaderBeforeImage{0}; // a header with a sound CRC-7 announcing 65535 bytes first
};

struct SerialCameraCounters {
    std::atomic<uint64_t> requests{0};      // sound requests received
    std::atomic<uint64_t> badRequests{0};   // with a wrong CRC
    std::atomic<uint64_t> answers{0};       // answers made (late ones included)
    std::atomic<uint64_t> answersSent{0};   // answers written to the line
    std::atomic<uint64_t> imagesSent{0};
    std::atomic<uint64_t> bytesSent{0};
};

class SerialCamera {
public:
    explicit SerialCamera(SerialCameraOptions options = {});
    ~SerialCamera();
    SerialCamera(const SerialCamera &) = delete;
    SerialCamera &operator=(const SerialCamera &) = delete;

    // Opens the pseudo-terminal and starts the camera thread. False (with a
    // reason) when no terminal can be had.
    bool start(std::string *error = nullptr);
    // Stops the thread and closes the terminal. Idempotent.
    void stop();
    // The terminal's path (e.g. /dev/pts/3) while running.
    std::string portPath() const;

    // Closes the camera's side: the port disappears for whoever has it open.
    void closePort();
    // A new terminal after closePort(); the system may give it the same path.
    bool reopenPort(std::string *error = nullptr);

    // Direct register access.
    uint16_t readRegister(uint16_t address) const;
    void writeRegister(uint16_t address, uint16_t value);

    // The image payload the camera would send now, and a whole frame around a
    // payload (for tests that need bytes as the camera writes them).
    std::vector<uint8_t> makeImagePayload() const;
    std::vector<uint8_t> makeFrame(uint8_t transmitter, uint8_t receiver, uint8_t command,
                                   const std::vector<uint8_t> &payload) const;

    // Bytes written to the line as they are, as soon as the camera thread
    // gets to them (within 50 ms).
    void inject(std::vector<uint8_t> bytes);
    // A header with a sound CRC-7 that announces `length` payload bytes
    // which never follow.
    std::vector<uint8_t> falseHeader(uint16_t length = 0xFFFF) const;

    SerialCameraFaults &faults();
    const SerialCameraCounters &counters() const;
    const SerialCameraOptions &options() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace velmarix::sim
