// Internals of the simulated camera shared by its source files.
#pragma once

#include "ethcam.h"

#include "socket.h"

#include <netinet/in.h>

#include <array>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <tuple>

namespace velmarix::sim {

namespace wire {
inline void put16be(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put32be(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void put16le(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put32le(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void putf32le(uint8_t *p, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    put32le(p, v);
}
inline uint16_t get16be(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t get32be(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline constexpr size_t kHeader = 64;
inline constexpr uint8_t kPreamble0 = 0xA1, kPreamble1 = 0xEC, kVersion = 3;
inline constexpr size_t kUdpMaxPayload = 1436;   // one 1500-byte datagram
inline constexpr size_t kTcpMaxPayload = 64u << 20;
inline constexpr size_t kFlashMaxFile = 16u << 20;

enum Command : uint8_t {
    ReadRegister = 3,
    WriteRegister = 4,
    Reset = 7,
    FlashUpdateAddressed = 13,
    FlashReadAddressed = 113,
    Discovery = 253,
    KeepAlive = 254,
};

enum Status : uint8_t {
    Ok = 0,
    IllegalRead = 15,
    IllegalWrite = 16,
    RegisterEnd = 17,
    LengthExceedsMax = 250,
    HeaderCrcError = 251,
    DataCrcError = 252,
    LengthZero = 253,
    LengthNotZero = 254,
    UnknownCommand = 255,
};

inline bool isFlashUpdate(unsigned c) {
    switch (c) {
    case 11: case 12: case 13: case 21: case 22: case 23: case 24: case 25:
    case 31: case 32: case 41: case 42: case 43:
        return true;
    default:
        return false;
    }
}
// Read commands exist for every update target except 25 and 32.
inline bool isFlashRead(unsigned c) { return c > 100 && c != 125 && c != 132 && isFlashUpdate(c - 100); }
// Requests that carry a payload after the header.
inline bool carriesPayload(unsigned c) { return c == WriteRegister || isFlashUpdate(c); }
} // namespace wire

using Clock = std::chrono::steady_clock;

struct TcpConnection {
    Socket socket;
    std::vector<uint8_t> input;
};

struct FlashKey {
    uint8_t command;
    uint8_t flash;
    uint32_t address;
    bool operator<(const FlashKey &o) const {
        return std::tie(command, flash, address) < std::tie(o.command, o.flash, o.address);
    }
};

struct EthCamera::Impl {
    explicit Impl(EthCameraOptions o);

    EthCameraOptions opt;
    EthCameraFaults faults;
    EthCameraCounters counters;

    // Register file: current values, the stored configuration (survives a
    // reset) and the factory defaults.
    mutable std::mutex regMutex;
    std::array<uint16_t, 65536> regs{};
    std::array<uint16_t, 65536> stored{};
    std::array<uint16_t, 65536> factory{};
    std::bitset<65536> readOnly, writeOnly, configuration;
    bool guardArmed = false;
    std::optional<Clock::time_point> nvmDone;
    Clock::time_point silentUntil{};

    // Flash.
    std::map<FlashKey, std::vector<uint8_t>> flash;
    // View rays of the depth and the color pixels (pixelRays), made once.
    std::vector<float> depthRays, colorRays;
    struct Transfer {
        bool active = false;
        FlashKey key{};
        uint32_t totalSize = 0, fileCrc = 0, nextPacket = 1, lastLength = 0;
        std::vector<uint8_t> data;
    } transfer;
    struct Processing {
        bool active = false;
        Clock::time_point started{};
        FlashKey key{};
        std::vector<uint8_t> data;
        uint16_t finalState = 1;
        bool stuck = false;
    } processing;

    // Sockets and threads.
    Socket udpControl, tcpListen, discovery;
    Socket wakeRead, wakeWrite;
    std::vector<TcpConnection> tcp;
    std::atomic<bool> dropAllTcp{false};
    uint16_t udpPort = 0, tcpPort = 0, discPort = 0;
    std::thread controlThread, streamThread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> isRunning{false};
    std::mutex streamMutex;
    std::condition_variable streamWake;
    Clock::time_point epoch = Clock::now();

    // Stream state (stream thread only).
    uint16_t frameCounter = 0;
    uint8_t sequence = 0;
    uint64_t rng = 0;

    // Registers (callers hold regMutex).
    void initRegisters();
    uint16_t deviceModFreqIndexLocked() const;

    // Control (control thread).
    void controlLoop();
    std::vector<uint8_t> handleRequest(const uint8_t *msg, size_t len, bool overTcp);
    std::vector<uint8_t> handleFlashUpdate(const uint8_t *msg, std::span<const uint8_t> payload, bool overTcp);
    std::vector<uint8_t> handleFlashRead(const uint8_t *msg, bool overTcp);
    std::vector<uint8_t> discoveryAnswer(const uint8_t *msg) const;
    void advanceTimers();
    void applyFaults(std::vector<uint8_t> &response);
    bool takeCount(std::atomic<int> &count);
    bool waitOrStop(uint32_t ms);
    void serveUdp(int fd, bool discoverySocket);
    void serveTcp(TcpConnection &c, bool &close);

    // Stream (stream thread).
    void streamLoop();
    // Renders one frame block into `block` (thread-safe; scratch per thread).
    void buildFrame(uint8_t mode, uint16_t counter, uint32_t timeStampUs, uint8_t seq, double t,
                    std::vector<uint8_t> &block) const;
    double random();
};

// Lens models of the depth and the color sensor: pinhole and distortion
// (k1, k2, k3 radial, p1, p2 tangential). The lens records in flash and the
// synthetic scene use the same ones, so the scene is rendered through exactly
// the lenses the camera reports.
struct Pinhole {
    float fx, fy, cx, cy;
};
struct Lens {
    Pinhole pin;
    float k1, k2, k3, p1, p2;
};
Pinhole depthPinhole(const EthCameraOptions &o);
Pinhole colorPinhole(const EthCameraOptions &o);
Lens depthLens(const EthCameraOptions &o);
Lens colorLens(const EthCameraOptions &o);
// The view ray (x, y, 1) of every pixel, row by row: the distortion of the
// lens taken out of the pixel position.
std::vector<float> pixelRays(const Lens &lens, int width, int height);

// Builds a control response echoing the request's identifying bytes.
std::vector<uint8_t> makeResponse(const uint8_t *request, uint8_t status, std::span<const uint8_t> payload,
                                  bool dataCrc);

// Parses "a.b.c.d" into network-order bytes; false when malformed.
bool parseIpv4(const std::string &text, uint8_t out[4]);

} // namespace velmarix::sim
