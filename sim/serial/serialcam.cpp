// The simulated serial camera: one thread reads requests from the terminal's
// master side, answers them (late, wrong or not at all when a fault says so)
// and sends image frames on schedule.
#include "serial/serialcam.h"

#include <velmarix/checksum.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace velmarix::sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kRead = 1, kWrite = 2, kImage = 3, kAnswer = 4;
// The second value does not fit in 16 bits, so the mask leaves 70562 - 65536 = 5026, which is what
// a master has to write to NvmCommand.
constexpr uint16_t kStore = 22166, kRestore = 70562 & 0xFFFF;

// Uses up one shot of a fault counter and tells whether the fault applies now. Zero means off, a
// positive count is lowered by one per hit, and a negative count applies without ever running out.
// With 2 the calls return true, true, false. A failed exchange reloads c, so a count changed
// meanwhile by another thread is looked at afresh.
bool take(std::atomic<int> &count) {
    int c = count.load();
    while (c != 0) {
        if (c < 0) return true;
        if (count.compare_exchange_weak(c, c - 1)) return true;
    }
    return false;
}

// Low byte first: 0x1234 is appended as 0x34, 0x12. Frame lengths, checksums, registers and pixels
// all go through here, and parse() reads its fields in the same order.
void put16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

// Builds a complete frame: 9 header bytes, the payload, then a two-byte CRC, so 11 bytes more than
// the payload. The payload must stay below 65536 bytes, since its length is sent in 16 bits.
std::vector<uint8_t> frameBytes(uint8_t transmitter, uint8_t receiver, uint8_t command,
                                const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> f = {0xEF, 0xA1, 1, transmitter, receiver, command};
    put16(f, uint16_t(payload.size()));
    // The header CRC covers the six bytes from the version to the length, without the preamble,
    // and lands at index 8. parse(), answer() and falseHeader() rely on these positions.
    f.push_back(crc7(&f[2], 6));
    f.insert(f.end(), payload.begin(), payload.end());
    put16(f, crc16_ccitt(payload.data(), int(payload.size())));
    return f;
}

} // namespace

// State shared between the callers and the camera thread, which executes run(). The mutex m guards
// the registers, the descriptors and the injected bytes; it is released while the thread polls,
// reads or sends, so callers are not held up by a slow line. The receive buffer and the answer
// queue belong to the thread alone and need no lock.
struct SerialCamera::Impl {
    SerialCameraOptions opt;
    SerialCameraFaults faults;
    SerialCameraCounters counters;

    mutable std::mutex m;
    std::condition_variable cv;
    std::array<uint16_t, serialreg::Last + 1> regs{};
    // Set by a write to NvmGuard and cleared by the next write to NvmCommand, so each command
    // needs its own guard write.
    bool guardArmed = false;
    Clock::time_point nvmDoneAt{};
    // While set, NvmStatus reads 0 until nvmDoneAt. No timer ends the busy phase: readReg() does
    // so on the first read after that time.
    bool nvmBusy = false;

    int master = -1, slave = -1; // m; closed only by the camera thread while it runs
    std::string path;            // m
    bool running = false, stopping = false;
    bool closeRequested = false; // m
    // Frames handed over by inject(); run() moves them to pending, which callers must not touch.
    std::vector<std::vector<uint8_t>> injected; // m
    std::thread thread;

    // Camera thread only.
    std::vector<uint8_t> rx;
    // An answer waiting for its moment. The bytes may hold several frames, which then leave in one
    // piece.
    struct Pending {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
    };
    std::vector<Pending> pending;
    Clock::time_point nextImage = Clock::now();
    // Earliest time at which the line is free again; used by send() only when a baud rate is set.
    Clock::time_point paceUntil = Clock::now();
    uint16_t frameCounter = 0;
    // Zero point of the image time stamp and of the moving scene. It is set at construction, so a
    // stop and a new start do not rewind them.
    Clock::time_point epoch = Clock::now();
    // The fixed seed makes the noise bytes come out in the same sequence in every run.
    std::mt19937 rng{7};

    // Loads the registers from the options, at construction and again on a restore command. It
    // needs opt to be filled in, and m to be held once the thread runs.
    void defaults() {
        regs.fill(0);
        regs[serialreg::IntegrationTime] = opt.integrationTime;
        // The version is packed as 5 bits major, 5 bits minor and 6 bits patch: 2.3.4 gives 4096 +
        // 192 + 4 = 4292. Larger parts are cut to their field.
        regs[serialreg::DeviceType] = opt.deviceType;
        regs[serialreg::FirmwareVersion] =
            uint16_t(((opt.firmwareMajor & 0x1F) << 11) | ((opt.firmwareMinor & 0x1F) << 6) | (opt.firmwarePatch & 0x3F));
        regs[serialreg::ModulationFrequency] = opt.modulationFrequency10kHz;
        regs[serialreg::FrameRate] = opt.frameRate;
        regs[serialreg::SerialLow] = uint16_t(opt.serialNumber);
        regs[serialreg::SerialHigh] = uint16_t(opt.serialNumber >> 16);
        regs[serialreg::ImageMode] = opt.imageMode;
        regs[serialreg::NvmStatus] = 1;
    }

    // Creates a new pseudo-terminal and publishes it as master, slave and path; the slave's path
    // is what a client opens. On failure the members keep their values.
    bool openTerminal(std::string *error) {
        int mfd = -1, sfd = -1;
        char name[128] = {};
        if (::openpty(&mfd, &sfd, name, nullptr, nullptr) != 0) {
            if (error) *error = std::string("openpty: ") + std::strerror(errno);
            return false;
        }
        // Raw on both sides from the start: no echo, no line editing. The
        // camera keeps its own slave descriptor so that the master does not
        // see a hang-up while no client has the port open.
        termios t{};
        if (::tcgetattr(sfd, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(sfd, TCSANOW, &t);
        }
        ::fcntl(mfd, F_SETFL, ::fcntl(mfd, F_GETFL) | O_NONBLOCK);
        ::fcntl(mfd, F_SETFD, FD_CLOEXEC);
        ::fcntl(sfd, F_SETFD, FD_CLOEXEC);
        // Locked only now, so that run() can never pick up a descriptor that is not yet raw and
        // non-blocking.
        std::lock_guard lock(m);
        master = mfd;
        slave = sfd;
        path = name;
        return true;
    }

    void closeTerminal() {
        std::lock_guard lock(m);
        closeLocked();
    }
    // Needs m held. Setting both descriptors to -1 makes a second call harmless and sends run()
    // into its wait for a reopen.
    void closeLocked() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
        master = slave = -1;
    }

    // Writes a whole frame (paced to the line rate if set); gives up on a
    // terminal that takes nothing for 200 ms.
    void send(const std::vector<uint8_t> &bytes) {
        if (opt.baudRate) {
            // The wait is for the previous frame to clear the line; this frame is then written at
            // once and books its own time. At ten bits a byte, 100 bytes at 115200 baud take about
            // 8680 microseconds.
            std::this_thread::sleep_until(paceUntil);
            paceUntil = std::max(paceUntil, Clock::now()) +
                        std::chrono::microseconds(uint64_t(bytes.size()) * 10'000'000 / opt.baudRate);
        }
        int fd;
        {
            // The lock covers only the copy. The descriptor stays valid during the writes because,
            // while the thread runs, only this thread closes it.
            std::lock_guard lock(m);
            fd = master;
        }
        size_t done = 0;
        while (fd >= 0 && done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) break;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 200) <= 0) break;
        }
        // Counts what the terminal took, so a frame given up halfway adds just its written part.
        counters.bytesSent += done;
    }

    std::vector<uint8_t> noise() {
        std::vector<uint8_t> n(faults.noiseBytes.load());
        for (size_t i = 0; i < n.size(); ++i) n[i] = uint8_t(rng());
        // Lone preamble bytes and a preamble with a wrong version.
        if (n.size() >= 6) {
            // The size check keeps n.size() - 4 from wrapping around for short noise.
            n[0] = 0xEF;
            n[2] = 0xA1;
            n[n.size() - 4] = 0xEF;
            n[n.size() - 3] = 0xA1;
            n[n.size() - 2] = 0x07;
        }
        for (size_t i = 0; i + 2 < n.size(); ++i) // never a real frame start by chance
            if (n[i] == 0xEF && n[i + 1] == 0xA1 && n[i + 2] == 1) n[i + 2] = 2;
        return n;
    }

    // Needs m held. It is more than a lookup: reading NvmStatus after the busy time ends the busy
    // phase. Addresses past the last register read as 0, and answer() sends that like a normal
    // value.
    uint16_t readReg(uint16_t address) {
        if (address > serialreg::Last) return 0;
        if (address == serialreg::NvmStatus && nvmBusy) {
            if (Clock::now() < nvmDoneAt) return 0;
            nvmBusy = false;
            regs[serialreg::NvmStatus] = 1;
        }
        return regs[address];
    }

    // Applies a register write from the line and returns the result code for the answer: 0
    // accepted, 15 read-only, 17 no such address. Needs m held, and runs on the camera thread
    // because it may move nextImage.
    uint8_t writeReg(uint16_t address, uint16_t value) {
        using namespace serialreg;
        if (address > Last) return 17;
        if (address == DeviceType || address == FirmwareVersion || address == SerialLow || address == SerialHigh ||
            address == NvmStatus)
            return 15;
        if (address == NvmGuard) {
            // Without a configured guard value, any write arms the next command. A wrong value
            // disarms it, yet the write itself is still answered with 0.
            guardArmed = !opt.nvmGuard || *opt.nvmGuard == value;
            return 0;
        }
        // The write is answered with 0 whatever becomes of the command; the outcome shows in
        // NvmStatus: 0 busy, 1 done, 2 guard not armed, 3 unknown command.
        if (address == NvmCommand) {
            if (!guardArmed) regs[NvmStatus] = 2;
            else if (value == kStore || value == kRestore) {
                // The restore has to come before the status is set, because defaults() puts
                // NvmStatus back to 1.
                if (value == kRestore) defaults();
                regs[NvmStatus] = 0;
                nvmBusy = true;
                nvmDoneAt = Clock::now() + std::chrono::milliseconds(opt.nvmBusyMs);
            } else regs[NvmStatus] = 3;
            guardArmed = false;
            return 0;
        }
        regs[address] = value;
        // A new rate starts with an image straight away instead of waiting out the old interval.
        if (address == FrameRate) nextImage = Clock::now();
        return 0;
    }

    // The delay is read when the answer is queued, so changing it later does not move answers
    // already waiting.
    void queueAnswer(std::vector<uint8_t> bytes) {
        const auto due = Clock::now() + std::chrono::milliseconds(faults.answerDelayMs.load());
        pending.push_back({due, std::move(bytes)});
    }

    // The answer frames for one request, with the faults that apply.
    void answer(uint8_t host, uint8_t command, const uint8_t *payload, size_t length, bool crcOk) {
        std::vector<uint8_t> body;
        // A request too short to hold an address is answered as if for address 0.
        uint16_t address = length >= 2 ? uint16_t(payload[0] | (payload[1] << 8)) : 0;
        std::vector<uint8_t> other;
        {
            std::lock_guard lock(m);
            if (!crcOk) {
                // A damaged read request gets no answer at all, while a damaged write is answered
                // with code 252 and leaves the register alone.
                if (command != kWrite) return;
                body = {2};
                put16(body, address);
                body.push_back(252);
            } else if (command == kRead && length >= 2) {
                body = {1};
                put16(body, address);
                put16(body, readReg(address));
                // A well-formed answer for the neighbouring address, used only by the
                // otherAddressFirst fault. It stays empty for the error answers.
                other = {1};
                put16(other, uint16_t(address + 1));
                put16(other, 0xBEEF);
            } else if (command == kWrite && length >= 4) {
                const uint16_t value = uint16_t(payload[2] | (payload[3] << 8));
                const int forced = faults.writeResult.load();
                // A forced result replaces the write: the register keeps its value, even when the
                // forced code is 0.
                const uint8_t code = forced >= 0 ? uint8_t(forced) : writeReg(address, value);
                body = {2};
                put16(body, address);
                body.push_back(code);
                other = {2};
                put16(other, uint16_t(address + 1));
                other.push_back(0);
            } else {
                body = {2};
                put16(body, address);
                body.push_back(255);
            }
        }
        // Checked after the registers were handled, so a write whose answer is dropped has still
        // taken effect.
        if (take(faults.dropAnswers)) return;
        std::vector<uint8_t> out;
        // The faulty frames are put in front of the correct answer in one buffer. They share its
        // delay and reach the host before it, and a host that skips them still finds the real
        // answer.
        auto append = [&](const std::vector<uint8_t> &b) { out.insert(out.end(), b.begin(), b.end()); };
        const uint8_t me = opt.deviceAddress;
        if (take(faults.noiseBeforeAnswer)) append(noise());
        if (take(faults.foreignBeforeAnswer)) append(frameBytes(uint8_t(me + 7), host, kAnswer, body));
        if (!other.empty() && take(faults.otherAddressFirst)) append(frameBytes(me, host, kAnswer, other));
        // Tests the kind first, so that write answers do not use up the count. The cut frame holds
        // the kind and the address but no value, and its checksums are valid for that shorter
        // payload.
        if (body[0] == 1 && take(faults.shortAnswers)) {
            std::vector<uint8_t> cut(body.begin(), body.begin() + 3);
            append(frameBytes(me, host, kAnswer, cut));
        }
        if (take(faults.badHeaderCrc)) {
            auto bad = frameBytes(me, host, kAnswer, body);
            // Index 8 is the header CRC; one flipped bit spoils the header while the rest of the
            // frame stays intact.
            bad[8] ^= 0x01;
            append(bad);
        }
        if (take(faults.badPayloadCrc)) {
            auto bad = frameBytes(me, host, kAnswer, body);
            bad[bad.size() - 1] ^= 0x5A;
            append(bad);
        }
        // The host then sees 0xEF 0xA1 0xEF 0xA1 1, and has to start again at the second pair.
        if (take(faults.doubledPreamble)) append({0xEF, 0xA1});
        append(frameBytes(me, host, kAnswer, body));
        counters.answers++;
        queueAnswer(std::move(out));
    }

    // Requests in the received bytes.
    void parse() {
        size_t at = 0;
        for (;;) {
            while (at + 1 < rx.size() && !(rx[at] == 0xEF && rx[at + 1] == 0xA1)) ++at;
            // Nine bytes are needed to check a header. Fewer are kept, including a last byte that
            // may be the first half of a preamble.
            if (at + 9 > rx.size()) break;
            const uint8_t *f = &rx[at];
            if (f[2] != 1 || crc7(f + 2, 6) != f[8]) {
                // Moves on by one byte only, since a real frame may begin inside what looked like
                // a header.
                ++at;
                continue;
            }
            const size_t length = size_t(f[6] | (f[7] << 8));
            if (at + 11 + length > rx.size()) break;
            const bool crcOk = crc16_ccitt(f + 9, int(length)) == uint16_t(f[9 + length] | (f[10 + length] << 8));
            // Requests for other addresses are skipped whole, without an answer and without being
            // counted.
            if (f[4] == opt.deviceAddress) {
                (crcOk ? counters.requests : counters.badRequests)++;
                // The answer goes back to the request's transmitter, which need not be the
                // configured host address. The payload pointer refers into rx, so answer() must
                // not change that buffer.
                answer(f[3], f[5], f + 9, length, crcOk);
            }
            at += 11 + length;
        }
        rx.erase(rx.begin(), rx.begin() + std::ptrdiff_t(std::min(at, rx.size())));
        if (rx.size() > 1 << 20) rx.clear();
    }

    // Distance (mm) and amplitude of pixel (u, v), v counted from the top.
    void pixel(double t, int u, int v, int w, int h, uint16_t &distance, uint16_t &amplitude) const {
        const double x = (u - w / 2.0) / w, y = (v - h / 2.0) / h;
        double d = 2000 + 600 * y; // a floor-like slope
        const double cx = 0.3 * std::sin(t * 1.5), cy = 0.2 * std::cos(t);
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < 0.04) d = 1200 + 100 * std::sin(t);
        distance = uint16_t(d);
        amplitude = uint16_t(std::max(0.0, 4.0e9 / (d * d) * regs[serialreg::IntegrationTime] / 1000.0));
    }

    // Builds a 15-byte image header followed by the pixels. Needs m held for the registers.
    // sendImage() writes at offset 15, so a change of the header length must be made there too.
    std::vector<uint8_t> imagePayload(uint16_t counter) const {
        const int w = opt.width, h = opt.height;
        const uint16_t mode = regs[serialreg::ImageMode];
        const double t = std::chrono::duration<double>(Clock::now() - epoch).count();
        std::vector<uint8_t> p = {1, uint8_t(w), uint8_t(h)};
        put16(p, uint16_t(mode << 3));
        // The stamp counts microseconds in 32 bits and wraps around after about 71 minutes.
        const uint32_t stamp = uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - epoch).count());
        for (int i = 0; i < 4; ++i) p.push_back(uint8_t(stamp >> (8 * i)));
        put16(p, counter);
        p.push_back(80);  // 30 degrees
        p.push_back(255); // second sensor not fitted
        put16(p, regs[serialreg::FirmwareVersion]);
        // Mode 0 sends the whole distance plane and then the whole amplitude plane, mode 12
        // distance only. In any other mode the payload ends after the header.
        const int channels = mode == 0 ? 2 : mode == 12 ? 1 : 0;
        for (int c = 0; c < channels; ++c)
            for (int row = 0; row < h; ++row) { // bottom row first
                const int v = h - 1 - row;
                for (int u = 0; u < w; ++u) {
                    uint16_t d = 0, a = 0;
                    pixel(t, u, v, w, h, d, a);
                    put16(p, c == 0 ? d : a);
                }
            }
        return p;
    }

    // A header with a correct CRC and no payload behind it. A receiver that believes the length
    // takes the bytes that follow, such as the next real frame, for payload.
    std::vector<uint8_t> falseHeader(uint16_t length) const {
        std::vector<uint8_t> h = {0xEF, 0xA1, 1, opt.deviceAddress, opt.hostAddress, kImage, uint8_t(length),
                                  uint8_t(length >> 8), 0};
        h[8] = crc7(&h[2], 6);
        return h;
    }

    void sendImage() {
        std::vector<uint8_t> payload;
        {
            std::lock_guard lock(m);
            // The counter advances under the lock because makeImagePayload() reads it from other
            // threads. It wraps from 65535 to 0.
            payload = imagePayload(frameCounter++);
        }
        if (take(faults.preambleInImage) && payload.size() >= 15 + 13) {
            // Pixels that read like the start of a frame announcing 4000 bytes.
            const uint8_t fake[9] = {0xEF, 0xA1, 1, opt.deviceAddress, opt.hostAddress, kAnswer, 0xA0, 0x0F, 0};
            // Patched in before frameBytes() computes the payload CRC, so the image stays valid
            // and only a receiver that searches inside it is misled.
            std::memcpy(&payload[15], fake, 9);
            payload[15 + 8] = crc7(&payload[15 + 2], 6);
        }
        std::vector<uint8_t> out;
        if (take(faults.noiseBeforeImage)) out = noise();
        if (take(faults.falseHeaderBeforeImage)) out = falseHeader(0xFFFF);
        const auto f = frameBytes(opt.deviceAddress, opt.hostAddress, kImage, payload);
        out.insert(out.end(), f.begin(), f.end());
        send(out);
        counters.imagesSent++;
    }

    // The thread's loop: settle a requested close, copy what is needed under the lock, then poll,
    // answer, and send due answers and images unlocked. The lock is held again whenever the loop
    // condition is tested.
    void run() {
        uint8_t chunk[4096];
        std::unique_lock lock(m);
        while (!stopping) {
            if (closeRequested) {
                // Closed here, so that no descriptor is closed under a poll or
                // read of this thread (its number could be reused meanwhile).
                closeLocked();
                closeRequested = false;
                // Releases closePort(), which waits for the flag to clear. Callers and this thread
                // share one condition variable, hence notify_all.
                cv.notify_all();
            }
            if (master < 0) { // port closed: wait for a reopen or the stop
                cv.wait(lock, [&] { return stopping || master >= 0 || closeRequested; });
                continue;
            }
            const int fd = master;
            const uint16_t rate = regs[serialreg::FrameRate];
            for (auto &bytes : injected) pending.push_back({Clock::now(), std::move(bytes)});
            injected.clear();
            lock.unlock();

            auto now = Clock::now();
            // The poll cannot be woken through cv, so its 50 ms limit bounds how long a stop, a
            // close or injected bytes go unnoticed while it waits. Due answers and images shorten
            // it.
            auto wake = now + std::chrono::milliseconds(50);
            for (const Pending &p : pending) wake = std::min(wake, p.due);
            if (rate) wake = std::min(wake, nextImage);
            const int waitMs =
                int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()));
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, waitMs) > 0 && (p.revents & POLLIN)) {
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n > 0) {
                    rx.insert(rx.end(), chunk, chunk + n);
                    parse();
                }
            }
            now = Clock::now();
            // The index moves on only when nothing was erased, since erasing shifts the next entry
            // into the same place.
            for (size_t i = 0; i < pending.size();) {
                if (pending[i].due <= now) {
                    send(pending[i].bytes);
                    counters.answersSent++;
                    pending.erase(pending.begin() + std::ptrdiff_t(i));
                } else ++i;
            }
            if (rate && Clock::now() >= nextImage) {
                sendImage();
                // Stepping from the planned time rather than from now keeps small delays from
                // adding up. A rate of 20 gives steps of 50000 microseconds.
                nextImage += std::chrono::microseconds(1'000'000 / rate);
                if (nextImage < Clock::now()) nextImage = Clock::now(); // a slow line: no burst to catch up
            }
            lock.lock();
        }
    }
};

SerialCamera::SerialCamera(SerialCameraOptions options) : impl_(std::make_unique<Impl>()) {
    // The options must be in place before defaults() reads them. No lock is needed, as the thread
    // does not exist yet.
    impl_->opt = options;
    impl_->frameCounter = options.firstFrameCounter;
    impl_->defaults();
}

SerialCamera::~SerialCamera() { stop(); }

// Opens the terminal before the thread is created, so portPath() is usable as soon as this returns
// true. A camera already running is left as it is.
bool SerialCamera::start(std::string *error) {
    Impl &s = *impl_;
    if (s.running) return true;
    if (!s.openTerminal(error)) return false;
    s.stopping = false;
    s.running = true;
    s.thread = std::thread([&s] { s.run(); });
    return true;
}

void SerialCamera::stop() {
    Impl &s = *impl_;
    if (!s.running) return;
    {
        std::lock_guard lock(s.m);
        // Set under the lock so that run() cannot miss it between testing its wait condition and
        // going to sleep. The lock is released before the join, because the thread needs it to
        // finish.
        s.stopping = true;
    }
    s.cv.notify_all();
    s.thread.join();
    // Only after the join, when the thread can no longer be using the descriptors.
    s.closeTerminal();
    s.running = false;
}

// Closing does not clear the path, and a reopen may bring a different one, so ask again after
// reopenPort().
std::string SerialCamera::portPath() const {
    std::lock_guard lock(impl_->m);
    return impl_->path;
}

// With the thread running, the close is only requested here, and the call returns once the thread
// has done it. Testing stopping as well keeps the caller from waiting for a thread that is about
// to end.
void SerialCamera::closePort() {
    Impl &s = *impl_;
    if (!s.running) {
        s.closeTerminal();
        return;
    }
    std::unique_lock lock(s.m);
    s.closeRequested = true;
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return !s.closeRequested || s.stopping; });
}

bool SerialCamera::reopenPort(std::string *error) {
    if (!impl_->openTerminal(error)) return false;
    // Wakes run(), which sleeps without a time limit while there is no master descriptor.
    impl_->cv.notify_all();
    return true;
}

uint16_t SerialCamera::readRegister(uint16_t address) const {
    std::lock_guard lock(impl_->m);
    return impl_->readReg(address);
}

// Stores the value directly, without the rules of writeReg(): read-only registers can be set,
// NvmCommand starts nothing, and a new frame rate does not move the next image. Addresses out of
// range are ignored.
void SerialCamera::writeRegister(uint16_t address, uint16_t value) {
    std::lock_guard lock(impl_->m);
    if (address <= serialreg::Last) impl_->regs[address] = value;
}

std::vector<uint8_t> SerialCamera::makeImagePayload() const {
    std::lock_guard lock(impl_->m);
    // Passes the counter without advancing it, so the next image sent carries the same number.
    return impl_->imagePayload(impl_->frameCounter);
}

std::vector<uint8_t> SerialCamera::makeFrame(uint8_t transmitter, uint8_t receiver, uint8_t command,
                                             const std::vector<uint8_t> &payload) const {
    return frameBytes(transmitter, receiver, command, payload);
}

void SerialCamera::inject(std::vector<uint8_t> bytes) {
    std::lock_guard lock(impl_->m);
    impl_->injected.push_back(std::move(bytes));
}

std::vector<uint8_t> SerialCamera::falseHeader(uint16_t length) const { return impl_->falseHeader(length); }

// Gives access to the live object: changes apply while the camera runs, without taking m.
SerialCameraFaults &SerialCamera::faults() { return impl_->faults; }
const SerialCameraCounters &SerialCamera::counters() const { return impl_->counters; }
const SerialCameraOptions &SerialCamera::options() const { return impl_->opt; }

} // namespace velmarix::sim
