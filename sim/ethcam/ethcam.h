// A simulated Ethernet time-of-flight camera for loopback use: the device side
// of the control protocol (UDP and TCP), the UDP frame stream, discovery and
// flash transfer. Programs and tests develop against it without hardware.
//
// The camera speaks the wire formats from its own code; it shares nothing with
// the library except the public checksum functions, so a misreading of a
// format on either side shows up as a failing exchange.
//
// Typical embedding:
//
//     velmarix::sim::EthCameraOptions o;             // UDP + TCP control on 127.0.0.1, ephemeral ports
//     o.dataDestination = {"127.0.0.1", 40000};      // where frames go (registers 588-590)
//     velmarix::sim::EthCamera cam(o);
//     std::string err;
//     if (!cam.start(&err)) { ... }
//     uint16_t port = cam.udpControlPort();           // the port it got
//     cam.faults().controlDelayMs = 300;              // answer late from now on
//     cam.stop();                                     // also done by the destructor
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

// An IPv4 address in dotted form and a port (0 = let the system choose when
// binding).
struct Endpoint {
    std::string address = "127.0.0.1";
    uint16_t port = 0;
};

// Register numbers of the simulated device (16-bit registers; values wider
// than 16 bits span consecutive registers, lower register = lower half).
namespace reg {
inline constexpr uint16_t InfoWord1 = 1;
inline constexpr uint16_t InfoWord2 = 3;
inline constexpr uint16_t ImageMode = 4;      // bits 3..10: image mode; other bits kept on change
inline constexpr uint16_t IntegrationTime = 5;
inline constexpr uint16_t DeviceType = 6;
inline constexpr uint16_t FirmwareVersion = 8; // major 15..11, minor 10..6, patch 5..0
inline constexpr uint16_t ModulationFrequency = 9; // units of 10 kHz
inline constexpr uint16_t FrameRate = 10;     // frames per second; 0 pauses the stream
inline constexpr uint16_t SerialLow = 12;
inline constexpr uint16_t SerialHigh = 13;
inline constexpr uint16_t NvmGuard = 34;      // written before every command to NvmCommand
inline constexpr uint16_t NvmCommand = 51;
inline constexpr uint16_t NvmResult = 52;     // 0 running, 1 success, other failure
inline constexpr uint16_t InfoWord3Low = 64;
inline constexpr uint16_t InfoWord3High = 65;
inline constexpr uint16_t GlobalOffset0 = 193; // + index of the modulation frequency
inline constexpr uint16_t FlashState = 465;
inline constexpr uint16_t Mac = 577;          // 577..579, big-endian byte pairs
inline constexpr uint16_t DeviceIp = 580;     // 580 = low half (bytes 3,4), 581 = bytes 1,2
inline constexpr uint16_t SubnetMask = 582;
inline constexpr uint16_t Gateway = 584;
inline constexpr uint16_t TcpControlPort = 586;
inline constexpr uint16_t TcpDataPort = 587;
inline constexpr uint16_t UdpDataIp = 588;    // 588 = bytes 3,4 of the address, 589 = bytes 1,2
inline constexpr uint16_t UdpDataPort = 590;
inline constexpr uint16_t Pon = 1392;         // 1392..1394: "%03d-%04d-%d"
} // namespace reg

// Values written to reg::NvmCommand. The restore command does not fit in 16
// bits; the device sees its low half (70562 & 0xFFFF = 5026).
inline constexpr uint32_t kNvmStoreCommand = 22166;
inline constexpr uint32_t kNvmRestoreCommand = 70562;

// Result register values besides 0 (running) and 1 (success).
inline constexpr uint16_t kNvmResultNoGuard = 2;    // the command came without the guard write
inline constexpr uint16_t kNvmResultBadCommand = 3; // unknown command value

struct EthCameraOptions {
    // Control channels; std::nullopt switches a channel off. Only these
    // addresses are bound.
    std::optional<Endpoint> udpControl = Endpoint{};
    std::optional<Endpoint> tcpControl = Endpoint{};
    // Discovery listener (off by default). To receive broadcasts to
    // 127.255.255.255 bind that address (or 0.0.0.0). Several cameras may bind
    // the same port: the socket uses SO_REUSEADDR and SO_REUSEPORT.
    std::optional<Endpoint> discovery;
    // Initial frame destination (registers 588-590). Without it the camera
    // streams only once a client writes a destination.
    std::optional<Endpoint> dataDestination;

    uint16_t deviceType = 0x9BA6;       // an Ethernet type with 7 modulation frequencies
    uint32_t serialNumber = 20240001;
    uint16_t pon[3] = {731, 4050, 1};    // product order number "731-4050-1"
    uint8_t firmwareMajor = 2, firmwareMinor = 5, firmwarePatch = 0;
    uint16_t infoWord1 = 0x0101, infoWord2 = 0x0002;
    uint32_t infoWord3 = 0x00010203;
    uint16_t frameRate = 25;
    uint8_t imageMode = 0;
    uint16_t integrationTime = 1000;
    uint16_t modulationFrequency10kHz = 2000; // 20 MHz
    uint16_t tcpDataPort = 0;           // reported only (register 587)

    // Frame geometry and contents.
    uint16_t width = 176, height = 132;
    uint16_t colorWidth = 640, colorHeight = 480;
    uint8_t colorFormat = 2;            // 2 JPEG, 1 RGB565 (mode 5 is always RGB565)
    int jpegQuality = 80;
    uint16_t packetPayload = 1440;      // frame bytes per datagram (1472-byte datagrams)
    uint16_t firstFrameCounter = 0;     // start near 65535 to see the counter wrap
    bool lensRecords = true;            // geometric lens model and color intrinsics in flash

    // Image modes the device accepts in register 4 (bit n = mode n). A write of
    // any other mode leaves the mode bits unchanged.
    uint32_t supportedImageModes = 0x03FFFFFF; // modes 0..25

    // Guard value the device requires in register 34; unset: any write arms.
    std::optional<uint16_t> nvmGuard;
    uint32_t nvmBusyMs = 300;           // register 52 reads 0 this long after a command
    uint32_t flashStepMs = 200;         // time in each update state 7, 8, 9, 10
    uint32_t seed = 1;                  // of the stream fault generator
};

// Fault knobs; change them at any time. Counts: 0 off, n > 0 the next n
// events, negative: every event.
struct EthCameraFaults {
    // Control channel.
    std::atomic<bool> silent{false};         // no answers (control and discovery)
    std::atomic<uint32_t> controlDelayMs{0};  // each answer this late
    std::atomic<int> dropTcp{0};             // close the connection instead of answering
    std::atomic<int> corruptCrc{0};          // answers with a wrong header CRC (and data CRC)
    std::atomic<int> foreignHeader{0};       // answers whose header echoes the wrong field
    std::atomic<int> foreignField{0};        // 0 preamble, 1 version, 2 command, 3 sub-command, 4 address
    std::atomic<bool> ignoreFrameMode{false}; // image-mode writes leave the mode bits as they are
    std::atomic<uint32_t> resetDowntimeMs{0}; // silence after a reset
    std::atomic<uint32_t> nvmSilentMs{0};    // silence after a store/restore command
    std::atomic<uint16_t> nvmResult{1};      // final value of register 52

    // Flash update: final state (1 success; 5 or 6 are reported at once as CRC
    // errors; others such as 12 after the erase/write/verify steps), or stay
    // in state 21 forever.
    std::atomic<uint16_t> flashFinalState{1};
    std::atomic<bool> flashStuck{false};

    // Frame stream, probabilities per datagram (0..1).
    std::atomic<double> dropRate{0};
    std::atomic<double> duplicateRate{0};
    std::atomic<double> reorderRate{0};      // swap with the following datagram
    std::atomic<double> corruptRate{0};      // wrong CRC-32 field
    std::atomic<double> oversizeRate{0};     // extra bytes after the payload
    std::atomic<double> undersizeRate{0};    // cut to 20 bytes
    std::atomic<uint16_t> oversizeBytes{700};
    std::atomic<bool> streamPaused{false};
};

// Counters for tests and the command line.
struct EthCameraCounters {
    std::atomic<uint64_t> requests{0};        // control requests answered or rejected
    std::atomic<uint64_t> keepAlives{0};
    std::atomic<uint64_t> resets{0};
    std::atomic<uint64_t> tcpConnections{0};  // accepted so far
    std::atomic<uint64_t> discoveryAnswers{0};
    std::atomic<uint64_t> framesSent{0};
    std::atomic<uint64_t> datagramsSent{0};
    std::atomic<uint64_t> flashUpdates{0};    // completed transfers

    // What the stream fault generator did. Every datagram sent counts in
    // exactly one of: the first intact copy of its packet, datagramsDuplicated
    // (a further intact copy), or the one damage it shows on the wire (a cut
    // hides any other damage, extra bytes hide a wrong CRC), so
    //   datagramsSent = packets sent intact + duplicated + corrupted + oversize + undersize.
    std::atomic<uint64_t> datagramsDropped{0};    // packets never sent
    std::atomic<uint64_t> datagramsDuplicated{0}; // extra intact copies sent
    std::atomic<uint64_t> datagramsReordered{0};  // packets held back to go out after the next one sent
    std::atomic<uint64_t> datagramsCorrupted{0};  // copies sent with a wrong CRC-32 field
    std::atomic<uint64_t> datagramsOversize{0};   // copies sent with extra bytes after the payload
    std::atomic<uint64_t> datagramsUndersize{0};  // copies sent cut to 20 bytes
    // Frames of which every packet went out intact at least once: the frames
    // a receiver can put together. framesSent - framesComplete cannot be.
    std::atomic<uint64_t> framesComplete{0};
};

class EthCamera {
public:
    explicit EthCamera(EthCameraOptions options = {});
    ~EthCamera();
    EthCamera(const EthCamera &) = delete;
    EthCamera &operator=(const EthCamera &) = delete;

    // Binds the configured addresses and starts the control and stream
    // threads. Returns false (with a reason in *error) when a bind fails;
    // nothing keeps running then.
    bool start(std::string *error = nullptr);
    // Stops and joins the threads, closes the sockets. Idempotent.
    void stop();
    bool running() const;

    // Ports actually bound (0 for a channel that is off).
    uint16_t udpControlPort() const;
    uint16_t tcpControlPort() const;
    uint16_t discoveryPort() const;

    // Direct register access, bypassing the protocol's read-only rules.
    uint16_t readRegister(uint16_t address) const;
    void writeRegister(uint16_t address, uint16_t value);
    // Writes registers 588-590.
    void setDataDestination(const Endpoint &destination);
    // Closes every open TCP control connection now.
    void dropTcpConnections();

    // Flash contents by update command (11, 12, 13, 21, ..., 43); for the
    // addressed command 13 also by flash number and address.
    std::vector<uint8_t> flashContent(uint8_t updateCommand, uint8_t flashNumber = 0, uint32_t address = 0) const;
    void setFlashContent(uint8_t updateCommand, std::vector<uint8_t> content, uint8_t flashNumber = 0,
                         uint32_t address = 0);

    // One frame block as the camera would send it now in `imageMode`
    // (64-byte header, channels), without touching the frame counter.
    std::vector<uint8_t> makeFrameBlock(uint8_t imageMode) const;
    // The block the stream sent (or would send) with this frame counter, time
    // stamp (microseconds since start, as in the block's header) and sequence
    // number, as long as the registers that shape frames are unchanged: the
    // scene depends on the time stamp only.
    std::vector<uint8_t> frameBlockAt(uint8_t imageMode, uint16_t frameCounter, uint32_t timeStampUs,
                                      uint8_t sequence) const;

    EthCameraFaults &faults();
    const EthCameraCounters &counters() const;
    const EthCameraOptions &options() const;

    // The color sensor's place: a point p of the depth sensor's coordinates
    // (mm) lies at rotation * p + translation in the color sensor's, as the
    // geometric lens model in flash says (transform 0, depth to color).
    struct DepthToColor {
        double rotation[9];
        double translation[3];
    };
    static DepthToColor depthToColor();
    // The sphere of the scene at time t (seconds, the frame's time stamp in
    // microseconds / 1e6): centre in the depth sensor's coordinates and
    // radius, mm. The rest of the scene is the wall behind it.
    static void sphereAt(double t, double centre[3], double *radius);

    // Lens records the camera keeps in flash (little-endian flash formats).
    static std::vector<uint8_t> geometricLensModel(const EthCameraOptions &options);
    static std::vector<uint8_t> colorIntrinsicRecord(const EthCameraOptions &options);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace velmarix::sim
