// The simulated camera's life cycle, register file and control servers.
#include "impl.h"

#include <velmarix/checksum.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace velmarix::sim {

namespace {

// Modulation frequencies (Hz) each device type supports, in the device's own
// numbering: the global offset of frequency i lives in register 193 + i.
struct FreqTable {
    // An initializer_list does not own its elements. The arrays behind these lists live as long as
    // the program because the table below is initialised at namespace scope; a FreqTable filled
    // from a local list would dangle.
    std::initializer_list<uint16_t> types;
    std::initializer_list<uint32_t> hz;
};
// The order within each hz list is part of the device's numbering: inserting or sorting an entry
// moves the global offset registers of the entries after it. For type 0x9BA6, 20 MHz is entry 4
// and so belongs to register 197.
const FreqTable kFreqTables[] = {
    {{0x3DE4, 0x4762, 0x4859, 0x5032, 0x5A79, 0x9BA6, 0xA9C1, 0xB320, 0xB321, 0xB510},
     {5000000, 7500000, 10000000, 15000000, 20000000, 25000000, 30000000}},
    {{0x795C, 0xB620}, {5000000, 5630000, 6430000, 7500000, 9000000, 11250000, 15000000, 22500000, 45000000}},
    {{0x7502}, {1000000, 5000000, 7500000, 10000000, 15000000, 20000000, 25000000, 30000000, 35000000, 40000000}},
    {{0x1E3C, 0x31EE, 0xBE41}, {12000000, 16000000, 20000000, 24000000, 28000000, 32000000, 36000000, 40000000}},
    {{0x03FC, 0x5110, 0xB509},
     {5004000, 7500000, 10007000, 15000000, 20013000, 25016000, 30000000, 40026000, 50032000, 60000000, 70000000,
      80051000, 90000000, 100063000}},
};

// Returns a pointer into the static table, or nullptr for a device type that no row lists; both
// callers handle that case.
const FreqTable *freqTable(uint16_t deviceType) {
    for (const auto &t : kFreqTables)
        for (uint16_t d : t.types)
            if (d == deviceType) return &t;
    return nullptr;
}

uint16_t crc16(const uint8_t *p, size_t n) { return crc16_ccitt(p, int(n)); }
uint32_t crc32(const uint8_t *p, size_t n) { return n ? CRC32ccitt(p, int(n)) : 0; }

// The four address bytes are already in network order and are copied as they stand; the port is a
// host number and needs htons.
sockaddr_in makeAddr(const uint8_t ip[4], uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr.s_addr, ip, 4);
    a.sin_port = htons(port);
    return a;
}

// Opens, configures and binds one socket. On success `bound` holds the real port, which matters
// when ep.port is 0 and the system picks one. On failure it returns false, leaves `bound` alone
// and puts a reason, prefixed with `what`, into *error if given.
bool bindSocket(Socket &s, int type, const Endpoint &ep, bool reusePort, uint16_t &bound,
                std::string *error, const char *what) {
    uint8_t ip[4];
    if (!parseIpv4(ep.address, ip)) {
        if (error) *error = std::string(what) + ": not an IPv4 address: " + ep.address;
        return false;
    }
    s.reset(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!s) {
        if (error) *error = std::string(what) + ": socket: " + std::strerror(errno);
        return false;
    }
    int one = 1;
    // A TCP listener may take its port back from connections still in
    // TIME_WAIT. A UDP control port is not shared: with SO_REUSEADDR on both
    // sockets a second simulator could bind it too and silently take over the
    // first one's requests.
    if (type == SOCK_STREAM || reusePort) ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Must come before bind, which is where the system checks whether the port may be shared.
    if (reusePort) {
        ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        ::setsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    }
    sockaddr_in a = makeAddr(ip, ep.port);
    if (::bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (error)
            *error = std::string(what) + ": bind " + ep.address + ":" + std::to_string(ep.port) + ": " +
                     std::strerror(errno);
        s.reset();
        return false;
    }
    if (type == SOCK_STREAM && ::listen(s.get(), 8) != 0) {
        if (error) *error = std::string(what) + ": listen: " + std::strerror(errno);
        s.reset();
        return false;
    }
    // Ask the socket for its address instead of copying ep.port: a requested port of 0 has become
    // a real number by now.
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr *>(&a), &len);
    bound = ntohs(a.sin_port);
    return true;
}

// Loops because send may take just part of the buffer. Any error other than EINTR, including the
// send timeout set on accepted sockets, drops the rest without telling the caller. MSG_NOSIGNAL
// turns a write to a closed peer into an error instead of a SIGPIPE that would end the process.
void sendAll(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return;
        p += k;
        n -= size_t(k);
    }
}

} // namespace

bool parseIpv4(const std::string &text, uint8_t out[4]) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    std::memcpy(out, &a.s_addr, 4);
    return true;
}

// Builds an answer from the request's own header: bytes 0 to 4 and the address at 12 to 15 are
// echoed so the client can match it to its request. `request` must hold at least a full header.
// Flag bit 0 set means the payload carries no data CRC; an empty payload leaves both the flag and
// the CRC field at 0.
std::vector<uint8_t> makeResponse(const uint8_t *request, uint8_t status, std::span<const uint8_t> payload,
                                  bool dataCrc) {
    std::vector<uint8_t> r(wire::kHeader + payload.size(), 0);
    std::memcpy(r.data(), request, 5);
    r[5] = status;
    wire::put16be(&r[6], dataCrc || payload.empty() ? 0 : 1);
    wire::put32be(&r[8], uint32_t(payload.size()));
    std::memcpy(&r[12], request + 12, 4);
    if (!payload.empty()) {
        std::memcpy(&r[wire::kHeader], payload.data(), payload.size());
        if (dataCrc) wire::put32be(&r[58], crc32(payload.data(), payload.size()));
    }
    // Computed last, since it covers bytes 2 to 61 and with them the data CRC at 58. The preamble
    // and the CRC field itself are outside the range.
    wire::put16be(&r[62], crc16(&r[2], 60));
    return r;
}

// ---------------------------------------------------------------- registers

EthCamera::Impl::Impl(EthCameraOptions o) : opt(std::move(o)) {
    // The same seed gives the same starting state, so stream faults can be repeated from run to
    // run.
    rng = 0x9E3779B97F4A7C15ull ^ opt.seed;
    frameCounter = opt.firstFrameCounter;
    initRegisters();
    depthRays = pixelRays(depthLens(opt), opt.width, opt.height);
    colorRays = pixelRays(colorLens(opt), opt.colorWidth, opt.colorHeight);
    if (opt.lensRecords) {
        flash[{24, 0, 0}] = geometricLensModel(opt);
        flash[{42, 0, 0}] = colorIntrinsicRecord(opt);
    }
}

// Fills the factory image first and copies it to the live and stored sets at the end, so all three
// start equal. A value set after those copies would be missing from the live registers. The bit
// sets built here drive the access checks in handleRequest and decide what store, restore and
// reset touch.
void EthCamera::Impl::initRegisters() {
    auto &r = factory;
    r.fill(0);
    r[reg::InfoWord1] = opt.infoWord1;
    r[reg::InfoWord2] = opt.infoWord2;
    // The mode sits in bits 3 to 10 between fixed bits: mode 5 gives 0x0801 | 0x28 = 0x0829.
    r[reg::ImageMode] = uint16_t(0x0801 | (opt.imageMode << 3));
    r[reg::IntegrationTime] = opt.integrationTime;
    r[reg::DeviceType] = opt.deviceType;
    // Each part is masked to its field so a large number cannot spill into its neighbour. Version
    // 2.5.0 becomes 2 << 11 | 5 << 6 = 0x1140.
    r[reg::FirmwareVersion] =
        uint16_t((opt.firmwareMajor & 0x1F) << 11 | (opt.firmwareMinor & 0x1F) << 6 | (opt.firmwarePatch & 0x3F));
    r[reg::ModulationFrequency] = opt.modulationFrequency10kHz;
    r[reg::FrameRate] = opt.frameRate;
    r[reg::SerialLow] = uint16_t(opt.serialNumber);
    r[reg::SerialHigh] = uint16_t(opt.serialNumber >> 16);
    r[reg::NvmResult] = 1;
    r[reg::InfoWord3Low] = uint16_t(opt.infoWord3);
    r[reg::InfoWord3High] = uint16_t(opt.infoWord3 >> 16);
    // A locally administered MAC derived from the serial number.
    r[reg::Mac] = 0x02A1;
    // Serial number 20240001 is 0x0134D681, so the three words read 02A1 0134 D681. Cameras on one
    // network need different serial numbers to get different MACs.
    r[reg::Mac + 1] = uint16_t(opt.serialNumber >> 16);
    r[reg::Mac + 2] = uint16_t(opt.serialNumber);
    uint8_t ip[4] = {127, 0, 0, 1};
    if (opt.udpControl) parseIpv4(opt.udpControl->address, ip);
    else if (opt.tcpControl) parseIpv4(opt.tcpControl->address, ip);
    r[reg::DeviceIp + 1] = uint16_t(ip[0] << 8 | ip[1]);
    r[reg::DeviceIp] = uint16_t(ip[2] << 8 | ip[3]);
    r[reg::SubnetMask + 1] = 0xFF00;
    r[reg::SubnetMask] = 0x0000;
    r[reg::TcpDataPort] = opt.tcpDataPort;
    if (opt.dataDestination) {
        uint8_t d[4] = {};
        if (parseIpv4(opt.dataDestination->address, d)) {
            r[reg::UdpDataIp + 1] = uint16_t(d[0] << 8 | d[1]);
            r[reg::UdpDataIp] = uint16_t(d[2] << 8 | d[3]);
            r[reg::UdpDataPort] = opt.dataDestination->port;
        }
    }
    for (int i = 0; i < 3; ++i) r[reg::Pon + i] = opt.pon[i];

    for (uint16_t a : {1, 2, 3, 6, 7, 8, 12, 13, 52, 64, 65, 465, 577, 578, 579, 1392, 1393, 1394}) readOnly.set(a);
    writeOnly.set(reg::NvmGuard);
    writeOnly.set(reg::NvmCommand);
    // Configuration registers are the ones that store, restore and reset act on; the others keep
    // their live values through all three. The global offsets join the set only for the
    // frequencies this device type has.
    for (uint16_t a : {4, 5, 9, 10}) configuration.set(a);
    if (const FreqTable *t = freqTable(opt.deviceType))
        for (size_t i = 0; i < t->hz.size(); ++i) configuration.set(reg::GlobalOffset0 + i);
    for (uint16_t a = 580; a <= 590; ++a) configuration.set(a);
    regs = factory;
    stored = factory;
}

// The caller must hold regMutex. Picks the nearest listed frequency, since the register counts in
// 10 kHz steps and cannot express each one exactly: 563 means 5630000 Hz, while 2002 means
// 20020000 Hz and still finds 20013000. On a tie the earlier entry wins, because the comparison is
// strict. Returns 0xFFFF when the device type has no table.
uint16_t EthCamera::Impl::deviceModFreqIndexLocked() const {
    const FreqTable *t = freqTable(regs[reg::DeviceType]);
    if (!t) return 0xFFFF;
    uint32_t hz = uint32_t(regs[reg::ModulationFrequency]) * 10000u;
    uint32_t best = UINT32_MAX;
    uint16_t index = 0, i = 0;
    for (uint32_t f : t->hz) {
        uint32_t d = f > hz ? f - hz : hz - f;
        if (d < best) best = d, index = i;
        ++i;
    }
    return index;
}

// ---------------------------------------------------------------- control

bool EthCamera::Impl::takeCount(std::atomic<int> &count) {
    int v = count.load();
    // A failed exchange reloads v, so the loop decides again on the fresh value and concurrent
    // callers cannot take the same event twice or push the count below zero. A count of 2 yields
    // true, true, then false; a negative count yields true without being used up.
    while (v != 0) {
        if (v < 0) return true;
        if (count.compare_exchange_weak(v, v - 1)) return true;
    }
    return false;
}

// Sleeps in slices of at most 10 ms so that stop() is not held up by a long delay. Returns false
// when stopping cut the wait short. It runs on the control thread, so during the wait no other
// request is served and no timer advances.
bool EthCamera::Impl::waitOrStop(uint32_t ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!stopping.load()) {
        auto now = Clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(10)));
    }
    return false;
}

// Damages a finished answer in place. A CRC fault takes precedence and returns at once, so an
// answer it hits does not use up a foreignHeader count.
void EthCamera::Impl::applyFaults(std::vector<uint8_t> &r) {
    if (takeCount(faults.corruptCrc)) {
        r[62] ^= 0x5A;
        r[63] ^= 0xA5;
        if (r.size() > wire::kHeader) r[58] ^= 0xFF;
        return;
    }
    if (takeCount(faults.foreignHeader)) {
        switch (faults.foreignField.load()) {
        case 0: r[1] = 0xED; break;
        case 1: r[2] = wire::kVersion + 1; break;
        case 2: r[3] ^= 0x80; break;
        case 3: r[4] ^= 0x01; break;
        default: r[15] ^= 0x01; break;
        }
        // A stale answer of another exchange: consistent in itself.
        wire::put16be(&r[62], crc16(&r[2], 60));
    }
}

// Checks one complete message and carries it out. An empty result means no answer at all, as for a
// foreign preamble or version; other rejections are answered with a status. The header CRC is
// checked before any field is acted on, then length and data CRC, then the command. Takes regMutex
// itself where registers are involved.
std::vector<uint8_t> EthCamera::Impl::handleRequest(const uint8_t *msg, size_t len, bool overTcp) {
    if (len < wire::kHeader || msg[0] != wire::kPreamble0 || msg[1] != wire::kPreamble1 ||
        msg[2] != wire::kVersion)
        return {}; // not ours
    counters.requests++;
    const uint8_t cmd = msg[3];
    const uint16_t flags = wire::get16be(msg + 6);
    const uint32_t length = wire::get32be(msg + 8);
    const bool wantCrc = !(flags & 1);
    if (crc16(msg + 2, 60) != wire::get16be(msg + 62)) return makeResponse(msg, wire::HeaderCrcError, {}, true);

    std::span<const uint8_t> payload;
    if (wire::carriesPayload(cmd)) {
        // Can fail for UDP only: serveTcp cuts its messages to exactly this length.
        if (len - wire::kHeader != length) return makeResponse(msg, wire::LengthExceedsMax, {}, true);
        payload = {msg + wire::kHeader, length};
        if (length > 0 && wantCrc &&
            crc32(payload.data(), payload.size()) != wire::get32be(msg + 58))
            return makeResponse(msg, wire::DataCrcError, {}, true);
    }

    switch (cmd) {
    case wire::ReadRegister:
    case wire::WriteRegister: {
        const uint32_t address = wire::get16be(msg + 12);
        if (length == 0) return makeResponse(msg, wire::LengthZero, {}, true);
        if (length % 2) return makeResponse(msg, wire::LengthExceedsMax, {}, true);
        const uint32_t n = length / 2;
        // The sum is 32 bits wide, so it cannot wrap: address 65535 with one register gives
        // 0x10000 and passes, with two it is refused.
        if (address + n > 0x10000) return makeResponse(msg, wire::RegisterEnd, {}, true);
        std::lock_guard lock(regMutex);
        if (cmd == wire::ReadRegister) {
            if (!overTcp && length > wire::kUdpMaxPayload) return makeResponse(msg, wire::LengthExceedsMax, {}, true);
            // One write-only register in the range refuses the whole read; no partial values are
            // returned.
            for (uint32_t i = 0; i < n; ++i)
                if (writeOnly.test(address + i)) return makeResponse(msg, wire::IllegalRead, {}, true);
            std::vector<uint8_t> values(length);
            for (uint32_t i = 0; i < n; ++i) wire::put16be(&values[2 * i], regs[address + i]);
            return makeResponse(msg, wire::Ok, values, wantCrc);
        }
        // All addresses are checked before the first write, so a refused request changes nothing.
        for (uint32_t i = 0; i < n; ++i)
            if (readOnly.test(address + i)) return makeResponse(msg, wire::IllegalWrite, {}, true);
        // Registers are written in ascending order, with side effects as each is reached. A block
        // that spans 34 to 51 therefore arms the guard before its command is seen.
        for (uint32_t i = 0; i < n; ++i) {
            const uint16_t a = uint16_t(address + i);
            const uint16_t v = wire::get16be(&payload[2 * i]);
            switch (a) {
            case reg::ImageMode: {
                const uint16_t old = regs[a];
                const unsigned mode = (v >> 3) & 0xFF;
                // The test mode < 32 must come before the shift, which is undefined for 32 or more
                // on a 32-bit value. With the default mask a write of 0x08D1 asks for mode 26 and
                // is refused: from mode 0 the register becomes 0x0801, the other bits taken from
                // the write and the mode bits from the old value.
                const bool accept = !faults.ignoreFrameMode.load() && mode < 32 &&
                                    (opt.supportedImageModes >> mode & 1u);
                regs[a] = accept ? v : uint16_t((v & ~0x07F8) | (old & 0x07F8));
                break;
            }
            case reg::NvmGuard:
                regs[a] = v;
                guardArmed = !opt.nvmGuard || v == *opt.nvmGuard;
                break;
            case reg::NvmCommand: {
                regs[a] = v;
                const auto now = Clock::now();
                // The values are compared in 16 bits, as the register holds them, so restore is
                // recognised as 5026.
                if (!guardArmed) {
                    regs[reg::NvmResult] = kNvmResultNoGuard;
                } else if (v == uint16_t(kNvmStoreCommand) || v == uint16_t(kNvmRestoreCommand)) {
                    for (size_t k = 0; k < regs.size(); ++k) {
                        if (!configuration.test(k)) continue;
                        if (v == uint16_t(kNvmStoreCommand)) {
                            stored[k] = regs[k];
                        } else {
                            // Restore resets the live and the stored values together; otherwise
                            // the next reset would bring the old settings back.
                            regs[k] = factory[k];
                            stored[k] = factory[k];
                        }
                    }
                    // Reads as running until advanceTimers passes nvmDone and puts the final
                    // result here. The copying above is already finished by then; only the
                    // reported state is delayed.
                    regs[reg::NvmResult] = 0;
                    nvmDone = now + std::chrono::milliseconds(opt.nvmBusyMs);
                    silentUntil = now + std::chrono::milliseconds(faults.nvmSilentMs.load());
                } else {
                    regs[reg::NvmResult] = kNvmResultBadCommand;
                }
                // One guard write covers one command, whatever its outcome: the next command needs
                // the guard again.
                guardArmed = false;
                break;
            }
            default:
                regs[a] = v;
            }
        }
        streamWake.notify_all();
        return makeResponse(msg, wire::Ok, {}, true);
    }
    case wire::Reset: {
        if (length != 0) return makeResponse(msg, wire::LengthNotZero, {}, true);
        counters.resets++;
        {
            std::lock_guard lock(regMutex);
            // Acts like a restart from stored settings: configuration changes that were not stored
            // are lost.
            for (size_t k = 0; k < regs.size(); ++k)
                if (configuration.test(k)) regs[k] = stored[k];
            // The silence starts with the next request. This one has already passed the check in
            // serveUdp or serveTcp, so its answer still goes out.
            silentUntil = Clock::now() + std::chrono::milliseconds(faults.resetDowntimeMs.load());
        }
        streamWake.notify_all();
        return makeResponse(msg, wire::Ok, {}, true);
    }
    case wire::KeepAlive:
        if (length != 0) return makeResponse(msg, wire::LengthNotZero, {}, true);
        counters.keepAlives++;
        return makeResponse(msg, wire::Ok, {}, true);
    case wire::Discovery:
        return discoveryAnswer(msg);
    default:
        if (wire::isFlashUpdate(cmd)) return handleFlashUpdate(msg, payload, overTcp);
        if (wire::isFlashRead(cmd)) return handleFlashRead(msg, overTcp);
        return makeResponse(msg, wire::UnknownCommand, {}, true);
    }
}

// Answers with a 48-byte description of the device. A request may name a device type in bytes 12
// and 13; 0 matches any device, and a type other than this one gets no answer, so cameras sharing
// a port stay quiet when not meant.
std::vector<uint8_t> EthCamera::Impl::discoveryAnswer(const uint8_t *msg) const {
    const uint16_t asked = wire::get16be(msg + 12);
    std::array<uint8_t, 48> p{};
    {
        std::lock_guard lock(regMutex);
        if (asked != 0 && asked != regs[reg::DeviceType]) return {};
        for (int i = 0; i < 3; ++i) wire::put16be(&p[2 * i], regs[reg::Mac + i]);
        // Address pairs: the higher register holds the first two bytes.
        auto addr = [&](size_t at, uint16_t lowReg) {
            wire::put16be(&p[at], regs[lowReg + 1]);
            wire::put16be(&p[at + 2], regs[lowReg]);
        };
        // The addresses start at odd offsets, and bytes 6 and 19 stay zero as gaps between the
        // fields.
        addr(7, reg::DeviceIp);
        addr(11, reg::SubnetMask);
        addr(15, reg::Gateway);
        addr(20, reg::UdpDataIp);
        wire::put16be(&p[24], regs[reg::UdpDataPort]);
        wire::put16be(&p[26], udpPort);
        wire::put16be(&p[28], regs[reg::TcpControlPort]);
        wire::put16be(&p[30], regs[reg::TcpDataPort]);
        wire::put16be(&p[32], regs[reg::DeviceType]);
        wire::put32be(&p[34], uint32_t(regs[reg::SerialHigh]) << 16 | regs[reg::SerialLow]);
        wire::put32be(&p[38], uint32_t(regs[reg::InfoWord3High]) << 16 | regs[reg::InfoWord3Low]);
        wire::put16be(&p[42], regs[reg::InfoWord1]);
        wire::put16be(&p[44], regs[reg::InfoWord2]);
        wire::put16be(&p[46], regs[reg::FirmwareVersion]);
    }
    return makeResponse(msg, wire::Ok, p, true);
}

// Moves the time-dependent registers on. controlLoop calls it on each pass, before serving
// requests, so a client's read sees the state that is due by now.
void EthCamera::Impl::advanceTimers() {
    const auto now = Clock::now();
    std::lock_guard lock(regMutex);
    if (nvmDone && now >= *nvmDone) {
        regs[reg::NvmResult] = faults.nvmResult.load();
        nvmDone.reset();
    }
    if (processing.active) {
        // At least 1 ms, as a step of 0 would divide by zero. With 200 ms steps, 450 ms after the
        // start gives k = 2 and state 9; from 800 ms on the final state applies.
        const auto step = std::chrono::milliseconds(std::max<uint32_t>(1, opt.flashStepMs));
        const auto k = (now - processing.started) / step;
        static constexpr uint16_t kSteps[] = {7, 8, 9, 10};
        if (k < 4) {
            regs[reg::FlashState] = kSteps[k];
        } else {
            regs[reg::FlashState] = processing.finalState;
            // New content becomes visible under the same lock as the final state, so a client that
            // reads success finds the new data. With other final states the old content stays and
            // the received data is discarded.
            if (processing.finalState == 1 || processing.finalState == 14) {
                flash[processing.key] = std::move(processing.data);
                counters.flashUpdates++;
            }
            processing = {};
        }
    }
}

void EthCamera::Impl::serveUdp(int fd, bool discoverySocket) {
    std::vector<uint8_t> buf(65536);
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromLen);
    // Covers a failed receive (-1) as well as a datagram too short for a header. The later reads
    // of fixed offsets rely on this check.
    if (n < ssize_t(wire::kHeader)) return;
    if (faults.silent.load()) return;
    {
        std::lock_guard lock(regMutex);
        // The datagram has already been taken from the socket, so a request that arrives during
        // silence is lost, not answered later.
        if (Clock::now() < silentUntil) return;
    }
    if (discoverySocket && buf[3] != wire::Discovery) return;
    std::vector<uint8_t> response = handleRequest(buf.data(), size_t(n), false);
    if (response.empty()) return;
    applyFaults(response);
    if (uint32_t d = faults.controlDelayMs.load(); d && !waitOrStop(d)) return;
    // Answer to the callback address the request names; a zero address or
    // port falls back to the sender's.
    sockaddr_in to = from;
    // A port without an address redirects to that port on the sender's host; an address without a
    // port is ignored.
    if (uint16_t port = wire::get16be(&buf[21]); port != 0) {
        to.sin_port = htons(port);
        if (buf[17] | buf[18] | buf[19] | buf[20]) std::memcpy(&to.sin_addr.s_addr, &buf[17], 4);
    }
    ::sendto(fd, response.data(), response.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

// Reads once, then handles each complete message in the buffer. TCP keeps no message borders, so a
// partial message stays in c.input for the next call and several may arrive at once. Sets `close`
// when the caller should drop the connection; erasing it here would invalidate `c`.
void EthCamera::Impl::serveTcp(TcpConnection &c, bool &close) {
    uint8_t chunk[65536];
    ssize_t n = ::recv(c.socket.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close = true;
        return;
    }
    if (n > 0) c.input.insert(c.input.end(), chunk, chunk + n);
    while (c.input.size() >= wire::kHeader) {
        const uint8_t *m = c.input.data();
        if (m[0] != wire::kPreamble0 || m[1] != wire::kPreamble1) {
            close = true; // lost framing
            return;
        }
        const uint32_t length = wire::get32be(m + 8);
        size_t need = wire::kHeader;
        if (wire::carriesPayload(m[3])) {
            // Checked as soon as the header is there, before waiting for the payload, so a huge
            // length cannot make the buffer grow towards it. The connection closes because the
            // start of the next message is no longer known.
            if (length > wire::kTcpMaxPayload) {
                std::vector<uint8_t> r = makeResponse(m, wire::LengthExceedsMax, {}, true);
                sendAll(c.socket.get(), r.data(), r.size());
                close = true;
                return;
            }
            need += length;
        }
        if (c.input.size() < need) return;
        bool quiet = faults.silent.load();
        {
            std::lock_guard lock(regMutex);
            quiet = quiet || Clock::now() < silentUntil;
        }
        if (!quiet) {
            if (takeCount(faults.dropTcp)) {
                close = true;
                return;
            }
            std::vector<uint8_t> response = handleRequest(m, need, true);
            if (!response.empty()) {
                applyFaults(response);
                if (uint32_t d = faults.controlDelayMs.load(); d && !waitOrStop(d)) return;
                sendAll(c.socket.get(), response.data(), response.size());
            }
        }
        // Erased even when silent or unanswered, so the next message starts at the front. `m`
        // points into this buffer and must not be used after this.
        c.input.erase(c.input.begin(), c.input.begin() + ptrdiff_t(need));
    }
}

// Body of the control thread, which alone serves the sockets and changes the connection list, so
// that list needs no lock. The 10 ms poll timeout keeps the timers moving when no request arrives.
void EthCamera::Impl::controlLoop() {
    std::vector<pollfd> fds;
    while (!stopping.load()) {
        if (dropAllTcp.exchange(false)) tcp.clear();
        fds.clear();
        // The first four slots are fixed even when a channel is off, so that connection i is found
        // at fds[4 + i].
        fds.push_back({wakeRead.get(), POLLIN, 0});
        fds.push_back({udpControl.get(), POLLIN, 0});
        fds.push_back({tcpListen.get(), POLLIN, 0});
        fds.push_back({discovery.get(), POLLIN, 0});
        for (auto &c : tcp) fds.push_back({c.socket.get(), POLLIN, 0});
        int r = ::poll(fds.data(), fds.size(), 10);
        advanceTimers();
        if (r <= 0) continue;
        if (fds[0].revents) {
            // Empties the pipe; the loop ends because its read end is non-blocking. Bytes left
            // behind would make each later poll return at once.
            uint8_t b[64];
            while (::read(wakeRead.get(), b, sizeof b) > 0) {
            }
        }
        if (fds[1].revents & POLLIN) serveUdp(udpControl.get(), false);
        if (fds[3].revents & POLLIN) serveUdp(discovery.get(), true);
        // Serve existing connections before accepting (indices stay valid).
        for (size_t i = tcp.size(); i-- > 0;) {
            if (!(fds[4 + i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            bool close = false;
            serveTcp(tcp[i], close);
            if (close) tcp.erase(tcp.begin() + ptrdiff_t(i));
        }
        if (fds[2].revents & POLLIN) {
            int fd = ::accept4(tcpListen.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Limits each blocking send to two seconds, so a client that stops reading cannot
                // hold up the control thread for good.
                timeval tv{2, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                tcp.push_back({Socket(fd), {}});
                counters.tcpConnections++;
            }
        }
    }
    tcp.clear();
}

// ---------------------------------------------------------------- EthCamera

EthCamera::EthCamera(EthCameraOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

EthCamera::~EthCamera() { stop(); }

// Sets up everything that can fail before the first thread starts, and a failing step releases the
// sockets opened before it. Returns true at once if already running. After stop() it can be called
// again; a configured port of 0 may then yield a different number.
bool EthCamera::start(std::string *error) {
    Impl &m = *impl_;
    if (m.isRunning.load()) return true;
    const auto &o = m.opt;
    if (o.udpControl && !bindSocket(m.udpControl, SOCK_DGRAM, *o.udpControl, false, m.udpPort, error, "UDP control"))
        return false;
    if (o.tcpControl && !bindSocket(m.tcpListen, SOCK_STREAM, *o.tcpControl, false, m.tcpPort, error, "TCP control")) {
        m.udpControl.reset();
        return false;
    }
    if (o.discovery && !bindSocket(m.discovery, SOCK_DGRAM, *o.discovery, true, m.discPort, error, "discovery")) {
        m.udpControl.reset();
        m.tcpListen.reset();
        return false;
    }
    int p[2];
    // Non-blocking on both ends: the control loop can drain it, and a wake-up write to a full pipe
    // returns instead of hanging.
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
        if (error) *error = std::string("pipe: ") + std::strerror(errno);
        m.udpControl.reset();
        m.tcpListen.reset();
        m.discovery.reset();
        return false;
    }
    m.wakeRead.reset(p[0]);
    m.wakeWrite.reset(p[1]);
    {
        std::lock_guard lock(m.regMutex);
        // Written to all three sets because this register is part of the configuration: a reset or
        // restore would otherwise replace the real port with an outdated one.
        for (auto *r : {&m.regs, &m.stored, &m.factory}) (*r)[reg::TcpControlPort] = m.tcpPort;
    }
    // Both must be set before the threads start: a flag left over from an earlier stop() would end
    // the control loop at once.
    m.stopping = false;
    m.epoch = Clock::now();
    m.controlThread = std::thread([&m] { m.controlLoop(); });
    m.streamThread = std::thread([&m] { m.streamLoop(); });
    m.isRunning = true;
    return true;
}

void EthCamera::stop() {
    Impl &m = *impl_;
    // The exchange lets one call do the work; later calls, and the destructor after an explicit
    // stop(), return here.
    if (!m.isRunning.exchange(false)) return;
    m.stopping = true;
    // The flag is set first, so the control thread sees it when this byte wakes it from poll.
    if (m.wakeWrite) {
        uint8_t b = 1;
        [[maybe_unused]] ssize_t k = ::write(m.wakeWrite.get(), &b, 1);
    }
    {
        std::lock_guard lock(m.streamMutex);
        m.streamWake.notify_all();
    }
    // Both threads must be gone before the descriptors are closed, as the control loop still polls
    // and reads them.
    if (m.controlThread.joinable()) m.controlThread.join();
    if (m.streamThread.joinable()) m.streamThread.join();
    m.udpControl.reset();
    m.tcpListen.reset();
    m.discovery.reset();
    m.wakeRead.reset();
    m.wakeWrite.reset();
    m.udpPort = m.tcpPort = m.discPort = 0;
}

bool EthCamera::running() const { return impl_->isRunning.load(); }
uint16_t EthCamera::udpControlPort() const { return impl_->udpPort; }
uint16_t EthCamera::tcpControlPort() const { return impl_->tcpPort; }
uint16_t EthCamera::discoveryPort() const { return impl_->discPort; }

// Reads the live value with no access check, so registers that are write-only on the wire can be
// inspected too.
uint16_t EthCamera::readRegister(uint16_t address) const {
    std::lock_guard lock(impl_->regMutex);
    return impl_->regs[address];
}

// Stores the plain value without the side effects of a protocol write: a value written to
// NvmCommand starts nothing, and an image mode is not checked against the supported ones.
void EthCamera::writeRegister(uint16_t address, uint16_t value) {
    {
        std::lock_guard lock(impl_->regMutex);
        impl_->regs[address] = value;
    }
    impl_->streamWake.notify_all();
}

// All three registers change under one lock, so a reader holding regMutex cannot see a new address
// with an old port. An address that does not parse is written as 0.0.0.0.
void EthCamera::setDataDestination(const Endpoint &d) {
    uint8_t ip[4] = {};
    parseIpv4(d.address, ip);
    {
        std::lock_guard lock(impl_->regMutex);
        impl_->regs[reg::UdpDataIp + 1] = uint16_t(ip[0] << 8 | ip[1]);
        impl_->regs[reg::UdpDataIp] = uint16_t(ip[2] << 8 | ip[3]);
        impl_->regs[reg::UdpDataPort] = d.port;
    }
    impl_->streamWake.notify_all();
}

// Only raises a flag, as the list belongs to the control thread, which clears it on its next pass.
// The connections may still be open when this returns.
void EthCamera::dropTcpConnections() {
    impl_->dropAllTcp = true;
    if (impl_->wakeWrite) {
        uint8_t b = 1;
        [[maybe_unused]] ssize_t k = ::write(impl_->wakeWrite.get(), &b, 1);
    }
}

// Returns a copy, so the caller can keep it while transfers go on. An unknown key and an empty
// record both give an empty vector.
std::vector<uint8_t> EthCamera::flashContent(uint8_t updateCommand, uint8_t flashNumber, uint32_t address) const {
    std::lock_guard lock(impl_->regMutex);
    auto it = impl_->flash.find({updateCommand, flashNumber, address});
    return it == impl_->flash.end() ? std::vector<uint8_t>{} : it->second;
}

void EthCamera::setFlashContent(uint8_t updateCommand, std::vector<uint8_t> content, uint8_t flashNumber,
                                uint32_t address) {
    std::lock_guard lock(impl_->regMutex);
    impl_->flash[{updateCommand, flashNumber, address}] = std::move(content);
}

// A live reference, not a snapshot: the fields are atomics that the running threads read, so
// changes take effect without a restart. It must not outlive the camera.
EthCameraFaults &EthCamera::faults() { return impl_->faults; }
const EthCameraCounters &EthCamera::counters() const { return impl_->counters; }
const EthCameraOptions &EthCamera::options() const { return impl_->opt; }

} // namespace velmarix::sim
