// The serial interface: the interface record, the read thread, register
// access with its waits, settings, device information and the interface row
// of the open sequence. The frame format lives in uart/frame_codec.cpp, the
// port in support/serial_port.cpp.
#include <velmarix/modulation.h>
#include <velmarix/uart.h>

#include "core/events.h"
#include "core/records.h"
#include "core/thread.h"
#include "support/guard.h"
#include "core/handle.h"
#include "recording/recording.h"
#include "core/fanout.h"
#include "support/nvm_commands.h"
#include "support/platform.h"
#include "support/serial_port.h"
#include "uart/frame_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// Runs one serial device behind a handle: a background thread turns incoming bytes into images
// while register accesses from other threads share the same port and scanner. Register calls enter
// through withUart, pass readOne or writeOne and meet in exchange, which sends one request and
// reads frames until the matching answer comes, delivering the images it meets. handleMutex guards
// port and scanner; deliveryMutex keeps images in order and is taken while the port is held. Open
// fills the record before the thread starts; close raises the closing flag, joins the thread and
// only then releases what it used.
struct ORV_GrabInst;

namespace {

using namespace orv::uart;

// The whole wait for one answer. exchange spends it in slices of at most kRegisterReadSliceMs, so
// a silent line gives about twelve of them (3000 / 250).
constexpr uint32_t kRegisterWaitMs = 3000;
constexpr uint32_t kRegisterReadSliceMs = 250;
constexpr uint32_t kReopenIntervalMs = 500;
// Limits how long nvmCommand keeps asking for the device type. It is compared only after a failed
// read, so the real wait can run over by about one register wait.
constexpr uint32_t kNvmWindowMs = 20000;

constexpr uint16_t kRegIntegrationTime = 0x05;
constexpr uint16_t kRegDeviceType = 0x06;
constexpr uint16_t kRegFirmwareVersion = 0x08;
constexpr uint16_t kRegModulationFrequency = 0x09;
constexpr uint16_t kRegFrameRate = 0x0A;
constexpr uint16_t kRegSerialLow = 0x0C;
constexpr uint16_t kRegSerialHigh = 0x0D;
constexpr uint16_t kRegGuard = 0x22;
constexpr uint16_t kRegCommand = 0x33;
constexpr uint16_t kRegCommandStatus = 0x34;

} // namespace

namespace orv {
// One open serial interface, created by ORVUARTopen, kept in handle->inst and deleted at the end
// of ORVUARTclose. Addresses, port name and line settings are written before the read thread
// starts and only read afterwards, so they need no lock.
struct UartInst {
    ORV_WrapperInst *handle = nullptr;
    ORV_InfoEventInst *sink = nullptr;
    uint8_t deviceAddress = 0; // the device sends from here
    uint8_t ownAddress = 0;    // the library's address
    std::string portName;
    uint32_t baudRate = 0;
    uint8_t dataBits = 0, stopBits = 0, parity = 0;

    // Serialises all traffic on the port: whoever holds it reads every frame
    // that arrives and delivers the images itself.
    std::mutex handleMutex;
    // Open sets it before the thread starts, the read thread alone changes it while running, and
    // close clears it after the join.
    orv::SerialHandle port = nullptr; // handleMutex; null while the port is lost
    // A placeholder until ORVUARTopen replaces it with one built from the device address and baud
    // rate.
    FrameScanner scanner{0};         // handleMutex
    // The thread that holds the port, or the default id. exchange and close compare it with their
    // caller, because a frame callback on that thread must not lock the non-recursive handleMutex
    // again.
    std::atomic<std::thread::id> portHolder{};
    // The read thread looks at this count on each pass and leaves the port's bytes alone while it
    // is above zero.
    std::atomic<int> waiting{0}; // register accesses waiting for handleMutex
    // Frames are decoded and delivered under deliveryMutex, taken while the
    // port is held so that they keep their order; the read thread then lets
    // the port go before it delivers.
    std::mutex deliveryMutex;
    // Set only by the read thread, around deliveries it makes after letting the port go.
    // portHolder no longer names it then, so a callback on that thread is recognised by this id.
    std::atomic<std::thread::id> deliverer{};

    std::atomic<bool> closing{false};
    std::atomic<bool> connected{false};
    std::thread readThread;
    std::atomic<std::thread::id> readThreadId{};
    std::mutex wakeMutex; // pauses that closing cuts short
    std::condition_variable wake;

    std::atomic<ORV_GrabInst *> grabInst{nullptr};
    // Stays null unless open was given a length above zero and one of the two drop modes.
    OFQ frameQueue = nullptr;

    // Sleeps up to `ms`; false when the handle started closing.
    bool pause(uint32_t ms) {
        // wait_for returns the value of the predicate, so the negation gives true after a full
        // pause and false on closing, also when the flag was already set before the call.
        std::unique_lock lock(wakeMutex);
        return !wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return closing.load(); });
    }
};
} // namespace orv

namespace {

// Gives null for a null handle as well as for one without an open record, so callers need a single
// test.
orv::UartInst *uartInst(ORV_WrapperInst *handle) {
    return handle ? static_cast<orv::UartInst *>(handle->inst) : nullptr;
}

// Holds the port for one read of the read thread or one register access.
class PortLock {
public:
    // lock_ is acquired in the initialiser list, so the id is stored only once the mutex is held.
    explicit PortLock(orv::UartInst &u) : u_(u), lock_(u.handleMutex) {
        u_.portHolder.store(std::this_thread::get_id());
    }
    // The body runs before lock_ is destroyed, so the id is cleared with the mutex still held.
    // Clearing it after the unlock could wipe the id of the next holder.
    ~PortLock() { u_.portHolder.store(std::thread::id{}); }
    PortLock(const PortLock &) = delete;
    PortLock &operator=(const PortLock &) = delete;

private:
    orv::UartInst &u_;
    std::unique_lock<std::mutex> lock_;
};

// The checks every operation makes: a record, and not closing.
template <typename F>
ORV_Status withUart(ORV_WrapperInst *handle, F &&body) {
    return orv::guard([&]() -> ORV_Status {
        orv::UartInst *u = uartInst(handle);
        if (!u) return ORV_StatusInvalidParameter;
        // Checked without the port, so closing may begin right after it; exchange therefore checks
        // again once it holds the port.
        if (u->closing.load()) {
            orv::event(u->sink, orv::level::kDetail, ORV_StatusIllegalOperation, "The instance is closing");
            return ORV_StatusIllegalOperation;
        }
        return body(*u);
    });
}

// Where a frame was read: the events name the reader.
enum class Reader { Thread, ReadRegister, WriteRegister };

// The status readFrame stands for after a scan result (the foreign frame is
// no failure: the wait goes on).
ORV_Status reportScan(orv::UartInst &u, const ReadOutcome &o) {
    // Callers test for ScanResult::Frame themselves, since it falls to the default and gives Ok
    // like a foreign frame. The read thread ignores the returned status; exchange keeps it for its
    // time-out event.
    switch (o.result) {
    case ScanResult::Foreign:
        orv::event(u.sink, orv::level::kStreamData, ORV_StatusInformation, "ReadFrame: transmitterAddress does not match", static_cast<int32_t>(o.detail));
        return ORV_StatusOk;
    case ScanResult::BadVersion:
        orv::event(u.sink, orv::level::kFrameAssembly, ORV_StatusInvalidVersion, "ReadFrame: (unknown protocol version)");
        return ORV_StatusInvalidVersion;
    case ScanResult::PayloadTimeOut:
        // The payload read timed out: the system's reason is the time-out.
        orv::event(u.sink, orv::level::kFrameAssembly, ORV_StatusTimeOut, "ReadFrame: can't read (payload)", ETIMEDOUT);
        return ORV_StatusTimeOut;
    case ScanResult::HeaderCrc:
        orv::event(u.sink, orv::level::kFrameAssembly, ORV_StatusCrcError, "ReadFrame: crc7 checksum wrong");
        return ORV_StatusCrcError;
    case ScanResult::PayloadCrc:
        orv::event(u.sink, orv::level::kFrameAssembly, ORV_StatusCrcError, "ReadFrame: crc16 checksum wrong");
        return ORV_StatusCrcError;
    default: return ORV_StatusOk;
    }
}

// Decodes an image frame and hands it to the fan-out.
void deliverImage(orv::UartInst &u, const Frame &frame, Reader reader) {
    // Callers hold deliveryMutex, which keeps images in the order in which they came off the port.
    ORV_Frame *decoded = nullptr;
    uint8_t version = 0;
    const ORV_Status status = decodeImagePayload(frame.payload(), &decoded, &version);
    if (status == ORV_StatusOk) {
        ORVgrabCallbackEnqueue(u.handle, u.grabInst.load(), u.frameQueue, decoded);
        return;
    }
    // A wrong payload version produces two events: this one with the version found, then the
    // general parse error. The read thread and a write access share the text of the latter and
    // differ only in its level, 3 or 5.
    if (status == ORV_StatusInvalidVersion) orv::event(u.sink, orv::level::kDetail, ORV_StatusInvalidVersion, "Parse frame: invalid version", version);
    if (reader == Reader::ReadRegister) orv::event(u.sink, orv::level::kFrameAssembly, status, "ORVreadRegister: Error parsing frame");
    else orv::event(u.sink, reader == Reader::Thread ? 3 : 5, status, "readFramesRunFunction: Error parsing frame");
}

// A register answer addressed to us, or false.
bool registerAnswerOf(const orv::UartInst &u, const Frame &frame, RegisterAnswer &answer) {
    // The tests run from left to right, so `answer` is not touched by images or by answers for
    // another receiver. A frame that parses overwrites it even if it belongs to another register,
    // which is why exchange compares kind and address as well.
    return frame.command() == CommandRegisterAnswer && frame.receiver() == u.ownAddress &&
           parseRegisterAnswer(frame.payload(), answer);
}

// The port failed: close it; the read thread reopens it.
void portLost(orv::UartInst &u, ORV_Status status) {
    // Called only by the read thread, with the port held. A register access that meets a port
    // failure just returns the status: the read thread waits on this handle without the lock, so
    // no other thread may close it meanwhile.
    if (u.port) {
        ORVserialClose(u.port);
        u.port = nullptr;
    }
    // The start of a frame cut off by the loss must not be joined to the first bytes after the
    // reopen.
    u.scanner.clear();
    // The event goes out only on the change from connected to lost.
    if (u.connected.exchange(false))
        orv::event(u.sink, orv::level::kFailure, status, "readFramesRunFunction: serial port lost", orvSerialLastError());
}

// Frames that arrived before a request cannot answer it: the images are kept
// for delivery once the request is out (so that decoding and callbacks do not
// hold it back), the rest is dropped, so that a late answer to an earlier
// request is not taken for the answer to this one.
ORV_Status takeBeforeRequest(orv::UartInst &u, std::vector<Frame> &images) {
    // Emptying the port first brings in everything received so far. A frame that is still
    // incomplete stays in the scanner and is finished by the reads in exchange, so an old answer
    // can still turn up there and has to be matched.
    const ORV_Status status = drainPort(u.port, u.scanner);
    if (status != ORV_StatusOk) return status;
    ReadOutcome o;
    for (;;) {
        u.scanner.setTime(ORVgetTickCount());
        o.result = u.scanner.next(o.frame, &o.detail);
        if (o.result == ScanResult::NeedMore) return ORV_StatusOk;
        // Damaged and foreign frames are reported but do not end the loop, so line noise before a
        // request does not make the request fail.
        if (o.result != ScanResult::Frame) reportScan(u, o);
        else if (o.frame.command() == CommandImage) images.push_back(std::move(o.frame));
    }
}

// Handles one scan result of the read thread.
void threadResult(orv::UartInst &u, const ReadOutcome &o) {
    if (o.result != ScanResult::Frame) {
        reportScan(u, o);
    } else if (o.frame.bytes.size() > 4 && o.frame.command() == CommandImage) {
        deliverImage(u, o.frame, Reader::Thread);
    } else {
        // A register answer that comes after its request has timed out can end here, as no access
        // is left to take it.
        orv::event(u.sink, orv::level::kStreamData, ORV_StatusOk, "readFramesRunFunction: not an image", o.frame.command());
    }
}

// The read thread waits for bytes without holding the port and holds it only
// to take what has arrived and deliver the frames found in it, so that a
// register access never waits behind a read that is waiting for the line.
void readThread(orv::UartInst *u) {
    // Each pass waits without the lock, takes the port, moves bytes into the scanner and results
    // into `taken`, lets the port go and then delivers.
    ReadOutcome o;
    // Carries the results past the release of the port. It is empty again at the start of each
    // pass, since a filled list is delivered and cleared in the same pass.
    std::vector<ReadOutcome> taken;
    // Zero makes the next pass skip the wait and drain at once. It is set when a register access
    // had priority, because that access may leave frames in the scanner which a wait on a quiet
    // line would not reveal.
    uint32_t waitMs = orvSerialByteTimeoutMs; // set under the port lock
    while (!u->closing.load()) {
        bool lost = false;
        // Only this thread replaces u->port.
        const bool readable =
            u->port && (waitMs == 0 || orvSerialWaitReadable(u->port, waitMs) != ORV_StatusTimeOut);
        // Declared outside the port's scope so that it outlives PortLock, and deferred because it
        // is needed only when there is something to deliver.
        std::unique_lock<std::mutex> deliver(u->deliveryMutex, std::defer_lock);
        {
            PortLock lock(*u);
            if (!u->port) {
                // A port that is already gone needs no portLost; the pass goes straight on to the
                // pause and the next attempt to reopen.
                lost = true;
            } else if (u->waiting.load() > 0) {
                // A register access wants the port: it takes the bytes itself.
                waitMs = 0;
            } else if (ORV_Status status = readable ? drainPort(u->port, u->scanner) : ORV_StatusOk;
                       status != ORV_StatusOk) {
                portLost(*u, status);
                lost = true;
            } else {
                // The frames the bytes hold are taken with the port held and
                // delivered after it is let go.
                waitMs = orvSerialByteTimeoutMs;
                for (;;) {
                    // The scan runs even when the wait ended with nothing to read, so that an
                    // overdue payload is noticed with the new time.
                    u->scanner.setTime(ORVgetTickCount());
                    o.result = u->scanner.next(o.frame, &o.detail);
                    if (o.result == ScanResult::NeedMore) break;
                    taken.push_back(std::move(o));
                    // The old value was moved from, so a fresh one is set before the scanner
                    // writes into it again.
                    o = ReadOutcome{};
                }
                // A header waiting for its payload is dropped on time on a quiet line.
                const uint32_t left = u->scanner.payloadTimeLeft();
                if (left != UINT32_MAX) waitMs = std::min<uint32_t>(waitMs, left + 1);
                // Taken before the port is released. A register access that gets the port next has
                // to wait here before delivering its own images, so they cannot overtake the ones
                // in `taken`.
                if (!taken.empty()) deliver.lock();
            }
        }
        if (deliver.owns_lock()) {
            u->deliverer.store(std::this_thread::get_id());
            for (const ReadOutcome &result : taken) threadResult(*u, result);
            u->deliverer.store(std::thread::id{});
            // Unlocked before the next pass asks for the port. exchange locks the port first and
            // delivery second, so holding this one while waiting for the port could deadlock.
            deliver.unlock();
            taken.clear();
        }
        if (!lost) {
            // Let a waiting register access take the port.
            if (u->waiting.load() > 0) ORVmsleep(1);
            continue;
        }
        // A vanished port fails at once: back off instead of spinning, and
        // reopen it by name when it comes back.
        if (!u->pause(kReopenIntervalMs)) break;
        // Opened into a local variable and without the port lock, so register accesses meanwhile
        // see a null port and return NotConnected at once instead of waiting for the open.
        orv::SerialHandle port = nullptr;
        // On failure u->port stays null, and the next pass comes back here after another pause.
        if (ORVserialOpen(u->portName.c_str(), u->baudRate, u->dataBits, u->stopBits, u->parity, &port) ==
            ORV_StatusOk) {
            PortLock lock(*u);
            // If closing began during the open, the loop ends after this, and ORVUARTclose closes
            // the new port after the join.
            u->port = port;
            u->scanner.clear();
            u->connected.store(true);
            orv::event(u->sink, orv::level::kFailure, ORV_StatusInformation, "readFramesRunFunction: serial port reopened");
        }
    }
}

// One register request and the wait for its answer.
struct Exchange {
    // Selects event texts and levels only; the traffic is the same for reads and writes.
    Reader reader;
    uint8_t answerKind; // 1 read, 2 write
    uint16_t address;
    // Borrowed from the buffer in readOne or writeOne, which lives until exchange returns.
    const uint8_t *request;
    uint32_t requestLen;
    const char *closingText;
    const char *writeFailedText;
};

// Keeps the port from the request until the answer or the time-out, so accesses from several
// threads run one after another. Ok means that an answer of the right kind for the right register
// arrived; for a write, writeOne still has to look at the result code in it.
ORV_Status exchange(orv::UartInst &u, const Exchange &x, RegisterAnswer &answer) {
    if (u.portHolder.load() == std::this_thread::get_id() || u.deliverer.load() == std::this_thread::get_id()) {
        // From a frame callback, which runs while this thread holds the port
        // or delivers for the read thread.
        orv::event(u.sink, orv::level::kFailure, ORV_StatusIllegalOperation, "Register access from a frame callback is not possible");
        return ORV_StatusIllegalOperation;
    }
    // Raised before blocking, so that the read thread sees it and steps aside, and lowered as soon
    // as the port is ours.
    u.waiting.fetch_add(1);
    std::unique_lock<std::mutex> raw(u.handleMutex, std::defer_lock);
    raw.lock();
    u.waiting.fetch_sub(1);
    u.portHolder.store(std::this_thread::get_id());
    // Declared after `raw` and so destroyed before it: each return clears the id while the mutex
    // is still held.
    struct Release {
        orv::UartInst &u;
        ~Release() { u.portHolder.store(std::thread::id{}); }
    } release{u};

    // The check in withUart came before the wait for the port, and closing may have started during
    // that wait.
    if (u.closing.load()) {
        orv::event(u.sink, orv::level::kDetail, ORV_StatusIllegalOperation, x.closingText);
        return ORV_StatusIllegalOperation;
    }
    std::vector<Frame> earlier;
    // While the port is lost nothing is written; the caller gets NotConnected and the read thread
    // goes on trying to reopen.
    ORV_Status status = u.port ? takeBeforeRequest(u, earlier) : ORV_StatusNotConnected;
    uint32_t written = 0;
    if (status == ORV_StatusOk) status = ORVserialWrite(u.port, x.request, x.requestLen, &written);
    // Done even when the write failed: these images have already left the scanner and would
    // otherwise be lost.
    if (!earlier.empty()) {
        std::lock_guard deliver(u.deliveryMutex);
        for (const Frame &image : earlier) deliverImage(u, image, x.reader);
    }
    if (status != ORV_StatusOk) {
        orv::event(u.sink, orv::level::kFrameAssembly, status, x.writeFailedText, orvSerialLastError());
        return status;
    }

    // The clock starts after the delivery above, so slow callbacks for earlier images do not use
    // up the time for the answer. Images delivered inside the loop do count against it.
    const uint32_t start = ORVgetTickCount();
    // Only chooses the status in the final event of a read; the function returns TimeOut in any
    // case. A checksum failure in the last moments shows up as CrcError, but one followed by a
    // silent slice is replaced by TimeOut.
    ORV_Status last = ORV_StatusTimeOut;
    ReadOutcome o;
    for (;;) {
        const uint32_t elapsed = ORVgetTickCount() - start;
        if (elapsed >= kRegisterWaitMs) break;
        // The last slice is cut to what is left: after 2900 ms it is 100, not 250.
        const uint32_t slice = std::min(kRegisterReadSliceMs, kRegisterWaitMs - elapsed);
        status = readFrame(u.port, u.scanner, slice, u.closing, o);
        if (status == ORV_StatusIllegalOperation) {
            orv::event(u.sink, orv::level::kDetail, ORV_StatusIllegalOperation, x.closingText);
            return status;
        }
        if (status != ORV_StatusOk) {
            last = status;
            // Writes report each failed slice, so a write to a silent device raises about a dozen
            // of these before its final event.
            if (x.reader == Reader::WriteRegister) orv::event(u.sink, orv::level::kFrameAssembly, status, "readFrame: ", status);
            if (status != ORV_StatusTimeOut) return status; // the port failed; the read thread takes it from here
            continue;
        }
        if (o.result != ScanResult::Frame) {
            last = reportScan(u, o);
            continue;
        }
        last = ORV_StatusOk;
        // While this thread holds the port nobody else reads it, so images that arrive between
        // request and answer have to be delivered from here.
        if (o.frame.command() == CommandImage) {
            std::lock_guard deliver(u.deliveryMutex);
            deliverImage(u, o.frame, x.reader);
            continue;
        }
        // An answer of the other kind or for another register, such as a late one to an earlier
        // request, is skipped and the wait goes on. `answer` is therefore meaningful only when Ok
        // is returned.
        if (registerAnswerOf(u, o.frame, answer) && answer.kind == x.answerKind && answer.address == x.address)
            return ORV_StatusOk;
    }
    if (x.reader == Reader::ReadRegister)
        orv::event(u.sink, orv::level::kStreamData, last != ORV_StatusOk ? last : ORV_StatusTimeOut,
                "ORVreadRegister: timeout reading readRegister response");
    else
        orv::event(u.sink, orv::level::kDetail, ORV_StatusTimeOut, "ORVwriteRegister: timeout");
    return ORV_StatusTimeOut;
}

// Address and count checks shared by read and write.
ORV_Status checkRange(uint32_t address, uint32_t *registerCount) {
    // registerCount is optional. When given, a passed check leaves it at 0 and the caller raises
    // it to 1 after the transfer, so an access that fails on the line reports no registers.
    if (address > 0xFFFF) {
        if (registerCount) *registerCount = 0;
        return ORV_StatusInvalidParameter;
    }
    if (registerCount) {
        // One register per call is accepted. The highest address still passes, as 0xFFFF + 1 gives
        // exactly 0x10000. On refusal the caller's count stays as it was.
        if (*registerCount != 1 || address + *registerCount > 0x10000) return ORV_StatusInvalidParameter;
        *registerCount = 0;
    }
    return ORV_StatusOk;
}

ORV_Status readOne(orv::UartInst &u, uint16_t address, uint16_t &value) {
    const auto request = encodeReadRequest(u.ownAddress, u.deviceAddress, address);
    RegisterAnswer answer;
    const ORV_Status status = exchange(u,
                                       {Reader::ReadRegister, 1, address, request.data(),
                                        static_cast<uint32_t>(request.size()), "ORVreadRegister: Instance is closing",
                                        "ORVreadRegister: Failed to write serial data"},
                                       answer);
    // `value` is written only on Ok, so a failure leaves what the caller put there.
    if (status == ORV_StatusOk) value = answer.value;
    return status;
}

ORV_Status writeOne(orv::UartInst &u, uint16_t address, uint16_t value) {
    const auto request = encodeWriteRequest(u.ownAddress, u.deviceAddress, address, value);
    RegisterAnswer answer;
    const ORV_Status status = exchange(u,
                                       {Reader::WriteRegister, 2, address, request.data(),
                                        static_cast<uint32_t>(request.size()), "ORVwriteRegister: Instance is closing",
                                        "ORVwriteRegister: Failed to write serial data"},
                                       answer);
    // Two layers can fail: exchange tells whether an answer came, and answer.result tells whether
    // the device accepted the write.
    if (status != ORV_StatusOk) return status;
    const int32_t code = answer.result;
    // Result 0 is success. The other codes become a status for the caller, while the raw code
    // travels with the event, which is the only place where an unlisted one can be seen.
    switch (answer.result) {
    case 0: return ORV_StatusOk;
    case 15: orv::event(u.sink, orv::level::kFrameAssembly, ORV_StatusIllegalOperation, "ORVwriteRegister: Illegal write", code); return ORV_StatusIllegalOperation;
    case 17:
        orv::event(u.sink, orv::level::kFrameAssembly, ORV_StatusInvalidParameter, "ORVwriteRegister: Outside register range", code);
        return ORV_StatusInvalidParameter;
    case 252:
        orv::event(u.sink, orv::level::kFrameAssembly, ORV_StatusCrcError, "ORVwriteRegister: Cyclic redundancy check failed", code);
        return ORV_StatusCrcError;
    case 255: orv::event(u.sink, orv::level::kFrameAssembly, ORV_StatusRuntimeError, "ORVwriteRegister: Unknown command", code); return ORV_StatusRuntimeError;
    default: orv::event(u.sink, orv::level::kFrameAssembly, ORV_StatusUnknown, "ORVwriteRegister: Unrecognized error", code); return ORV_StatusUnknown;
    }
}

// Reads four registers one after the other, taking the port anew for each, so other accesses can
// come in between. `out` is written only when all reads succeeded; the record then belongs to the
// caller, who releases it with orv::freeDeviceInfo.
ORV_Status deviceInfo(orv::UartInst &u, ORV_DeviceInfo **out) {
    // Zeroed, so that fields not filled yet are null or 0 when `fail` frees the record halfway.
    auto *info = static_cast<ORV_DeviceInfo *>(std::calloc(1, sizeof(ORV_DeviceInfo)));
    if (!info) return ORV_StatusOutOfMemory;
    auto fail = [&](ORV_Status status) {
        orv::freeDeviceInfo(info);
        return status;
    };
    uint16_t type = 0, low = 0, high = 0, firmware = 0;
    if (ORV_Status status = readOne(u, kRegDeviceType, type); status != ORV_StatusOk) return fail(status);
    // A device that reports type 0 is given the generic serial type instead.
    info->deviceType = type != 0 ? int32_t{type} : int32_t{ORV_DeviceTypeGenericUart};
    // A type without an entry here leaves productOrderNumber null, which is not an error.
    const char *pon = type == 0x7A3D ? "731-4685" : type == 0x4C54 ? "N.a." : nullptr;
    if (pon) {
        info->productOrderNumber = strdup(pon);
        if (!info->productOrderNumber) return fail(ORV_StatusOutOfMemory);
    }
    if (ORV_Status status = readOne(u, kRegSerialLow, low); status != ORV_StatusOk) return fail(status);
    if (ORV_Status status = readOne(u, kRegSerialHigh, high); status != ORV_StatusOk) return fail(status);
    // Widened before the shift, because uint16_t promotes to a signed int in which high values
    // would not fit after shifting. Low 0x5678 and high 0x1234 give 0x12345678.
    info->serialNumber = uint32_t{low} | (uint32_t{high} << 16);
    if (ORV_Status status = readOne(u, kRegFirmwareVersion, firmware); status != ORV_StatusOk) return fail(status);
    // Five bits major, five bits minor, six bits patch, from the top down: 0x1083 gives 2, 2 and
    // 3.
    info->firmwareVersionMajor = static_cast<uint8_t>((firmware >> 11) & 0x1F);
    info->firmwareVersionMinor = static_cast<uint8_t>((firmware >> 6) & 0x1F);
    info->firmwareVersionPatch = static_cast<uint8_t>(firmware & 0x3F);
    *out = info;
    return ORV_StatusOk;
}

// Store (restore = false) or restore the configuration: guard, command, wait
// until the device answers again, then poll the command status.
ORV_Status nvmCommand(orv::UartInst &u, bool restore) {
    const char *failedText = restore ? "ORVrestoreDefaultConfig() failed" : "ORVwriteCurrentConfigToNvm() failed";
    // The guard value must be accepted before the command is sent; a refusal ends here with the
    // status from writeOne.
    ORV_Status status = writeOne(u, kRegGuard, static_cast<uint16_t>(orv::kNvmGuardValue));
    if (status != ORV_StatusOk) return status;
    // All the waits here go through pause, so closing cuts them short and the call ends with
    // IllegalOperation.
    if (!u.pause(200)) return ORV_StatusIllegalOperation;
    status = writeOne(u, kRegCommand,
                      static_cast<uint16_t>(restore ? orv::kNvmRestoreCommand : orv::kNvmStoreCommand));
    if (status != ORV_StatusOk) return status;

    // Other failures than IllegalOperation count as a device not yet back and are retried, even a
    // lost port, which the read thread may reopen meanwhile. With a silent device and restore, one
    // try takes about 500 + 3000 ms, so the sixth ends near 21000 ms and its status is returned.
    uint32_t start = ORVgetTickCount();
    for (;;) {
        if (!u.pause(restore ? 500 : 50)) return ORV_StatusIllegalOperation;
        uint16_t type = 0;
        status = readOne(u, kRegDeviceType, type);
        if (status == ORV_StatusOk) break;
        if (status == ORV_StatusIllegalOperation || ORVgetTickCount() - start >= kNvmWindowMs) return status;
    }
    if (!u.pause(100)) return ORV_StatusIllegalOperation;
    // The clock starts anew, so busyLimit covers only the polling of the status and not the time
    // the device needed to answer again.
    start = ORVgetTickCount();
    const uint32_t busyLimit = restore ? 20000 : 7000;
    for (;;) {
        uint16_t result = 0;
        status = readOne(u, kRegCommandStatus, result);
        // Unlike in the loop above, one failed read ends the command here.
        if (status != ORV_StatusOk) return status;
        // 1 means done and 0 still busy; other values are failures reported at once. The event
        // carries the value, so 0 there shows that the limit ran out.
        if (result == 1) return ORV_StatusOk;
        if (result != 0 || ORVgetTickCount() - start >= busyLimit) {
            orv::event(u.sink, orv::level::kConnection, ORV_StatusRuntimeError, failedText, result);
            return ORV_StatusRuntimeError;
        }
        if (!u.pause(restore ? 550 : 150)) return ORV_StatusIllegalOperation;
    }
}

ORV_Status notSupported(ORV_WrapperInst *handle) {
    // Goes through withUart so that a null or closing handle gets its own status rather than
    // NotSupported.
    return withUart(handle, [](orv::UartInst &) -> ORV_Status { return ORV_StatusNotSupported; });
}

ORV_Status noQueue(orv::UartInst &u) {
    orv::event(u.sink, orv::level::kFailure, ORV_StatusIllegalOperation, "ORVgetFrame: Frame queueing must be enabled in ORVopen");
    return ORV_StatusIllegalOperation;
}

} // namespace

// The read thread uses grabber, queue and port, so none of them is released before the join. A
// step that fails returns early with the record still in the handle and the closing flag set, so
// other operations stay refused and close can be called again.
ORV_Status ORVUARTclose(ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        orv::UartInst *u = uartInst(handle);
        if (!u) return ORV_StatusInvalidParameter;
        // The read thread would have to join itself, and a thread inside a register access would
        // lock a mutex it already holds.
        if (u->readThreadId.load() == std::this_thread::get_id() || u->portHolder.load() == std::this_thread::get_id() ||
            u->deliverer.load() == std::this_thread::get_id())
            return ORV_StatusIllegalOperation; // from a frame callback: cannot wait for itself
        {
            // Setting the flag under wakeMutex keeps it from falling between the check and the
            // sleep in pause, where the notification would be missed and the full time slept.
            std::lock_guard lock(u->wakeMutex);
            u->closing.store(true);
        }
        u->wake.notify_all();
        // Waits for a running register access; it sees the flag within one port poll.
        { std::lock_guard lock(u->handleMutex); }
        // Not joinable when open failed before the thread was started, since that path also comes
        // through here.
        if (u->readThread.joinable()) {
            try {
                u->readThread.join();
            } catch (const std::system_error &e) {
                orv::event(u->sink, orv::level::kAlways, ORV_StatusRuntimeError, "ORVclose: Failed to join readFramesThread", e.code().value());
                return ORV_StatusRuntimeError;
            }
        }
        ORV_GrabInst *grab = u->grabInst.exchange(nullptr);
        if (ORV_Status status = OGRBclose(&grab); status != ORV_StatusOk) {
            orv::event(u->sink, orv::level::kFailure, status, "ORVclose: Failed to close grabber");
            return status;
        }
        if (u->frameQueue) {
            if (ORV_Status status = OFQclose(&u->frameQueue); status != ORV_StatusOk) {
                orv::event(u->sink, orv::level::kFailure, status, "ORVclose: Failed to free frameQueue");
                return status;
            }
        }
        // Null when the port was lost and not reopened, or when open failed before or at opening
        // it.
        if (u->port) {
            orv::SerialHandle port = u->port;
            u->port = nullptr;
            if (ORV_Status status = ORVserialClose(port); status != ORV_StatusOk) {
                orv::event(u->sink, orv::level::kAlways, status, "ORVclose: Failed to close serial handle");
                return status;
            }
        }
        // Emptied before the delete, so later calls on the handle find no record and get
        // InvalidParameter.
        handle->inst = nullptr;
        delete u;
        return ORV_StatusOk;
    });
}

ORV_Status ORVUARTopen(ORV_Config *config, ORV_WrapperInst *handle) {
    return orv::guard([&]() -> ORV_Status {
        if (!config || !handle || !config->uartPortName) return ORV_StatusInvalidParameter;
        auto *u = new (std::nothrow) orv::UartInst;
        if (!u) return ORV_StatusOutOfMemory;
        u->handle = handle;
        u->sink = handle->infoEventInst;
        u->deviceAddress = config->uartTransmitterAddress;
        u->ownAddress = config->uartReceiverAddress;
        u->portName = config->uartPortName;
        u->baudRate = config->uartBaudRate;
        // Must come after deviceAddress and baudRate are set, as both are passed on.
        u->scanner = FrameScanner(u->deviceAddress, u->baudRate);
        u->dataBits = config->uartDataBits;
        u->stopBits = config->uartStopBits;
        u->parity = config->uartParity;
        handle->inst = u;
        // Undoes a partial open through the normal close, which skips a missing thread, queue or
        // port. It needs handle->inst, so the record is stored there just before.
        auto fail = [&](ORV_Status status) {
            ORVUARTclose(handle);
            handle->inst = nullptr;
            return status;
        };

        // With length 0 or another mode open still succeeds, but ORVUARTgetFrame and
        // ORVUARTflushFrameQueue then refuse to work.
        if (config->frameQueueLength != 0 && (config->frameQueueMode == ORV_QueueModeDropOldest ||
                                              config->frameQueueMode == ORV_QueueModeDropCurrent)) {
            if (ORV_Status status = OFQinit(config->frameQueueLength, config->frameQueueMode, &u->frameQueue);
                status != ORV_StatusOk) {
                orv::event(u->sink, orv::level::kFailure, status, "ORVopen uart: Error initializing frameQueue");
                return fail(status);
            }
        }
        if (u->deviceAddress == u->ownAddress) {
            orv::event(u->sink, orv::level::kAlways, ORV_StatusInvalidParameter, "ORVopen uart: Receiver and transmitter adresses must not equal");
            return fail(ORV_StatusInvalidParameter);
        }
        if (ORV_Status status = ORVserialOpen(u->portName.c_str(), u->baudRate, u->dataBits, u->stopBits, u->parity,
                                              &u->port);
            status != ORV_StatusOk) {
            // Read once, so that both events below carry the same system error.
            const int error = orvSerialLastError();
            orv::event(u->sink, orv::level::kFailure, status, "ORVopen uart: Could not open serial port", error);
            // The precisions limit the port name to 200 and the reason to 100 bytes, whatever
            // their real length.
            orv::eventf(u->sink, orv::level::kFailure, status, error, "ORVopen uart: %.200s: %.100s", u->portName.c_str(),
                      std::strerror(error));
            return fail(status);
        }
        // Set before the thread starts. Set afterwards, it could overwrite the false that portLost
        // stores if the port fails at once.
        u->connected.store(true);
        try {
            u->readThread = orv::startThread(u->sink, "readThread", readThread, u);
            // The thread may already be running and delivering by now; until this is stored, close
            // recognises a callback by portHolder or deliverer.
            u->readThreadId.store(u->readThread.get_id());
        } catch (const std::system_error &e) {
            orv::event(u->sink, orv::level::kFailure, ORV_StatusRuntimeError, "ORVopen uart: Could not start readFramesThread", e.code().value());
            return fail(ORV_StatusRuntimeError);
        }
        return ORV_StatusOk;
    });
}

// True as long as a record exists, even while the port is lost; ORVUARTisConnected follows the
// port itself. Neither uses withUart, so both still answer during closing.
bool ORVUARTisRunning(ORV_WrapperInst *handle) { return uartInst(handle) != nullptr; }
bool ORVUARTisConnected(ORV_WrapperInst *handle) {
    orv::UartInst *u = uartInst(handle);
    return u && u->connected.load();
}

ORV_Status ORVUARTreadRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount) {
    return withUart(handle, [&](orv::UartInst &u) -> ORV_Status {
        if (!data) return ORV_StatusInvalidParameter;
        // Guarantees that the address fits 16 bits, so the cast below loses nothing.
        if (ORV_Status status = checkRange(address, registerCount); status != ORV_StatusOk) return status;
        uint16_t value = 0;
        const ORV_Status status = readOne(u, static_cast<uint16_t>(address), value);
        if (status != ORV_StatusOk) return status;
        *data = value;
        if (registerCount) *registerCount = 1;
        return ORV_StatusOk;
    });
}

ORV_Status ORVUARTwriteRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data, uint32_t *registerCount) {
    return withUart(handle, [&](orv::UartInst &u) -> ORV_Status {
        if (!data) return ORV_StatusInvalidParameter;
        if (ORV_Status status = checkRange(address, registerCount); status != ORV_StatusOk) return status;
        const ORV_Status status = writeOne(u, static_cast<uint16_t>(address), static_cast<uint16_t>(*data));
        if (status == ORV_StatusOk && registerCount) *registerCount = 1;
        return status;
    });
}

ORV_Status ORVUARTgetIntegrationTime(ORV_WrapperInst *handle, uint32_t *integrationTime) {
    return withUart(handle, [&](orv::UartInst &u) -> ORV_Status {
        if (!integrationTime) return ORV_StatusInvalidParameter;
        uint16_t value = 0;
        // The getters for settings store 0 on failure, whereas ORVUARTreadRegister leaves the
        // caller's data alone.
        const ORV_Status status = readOne(u, kRegIntegrationTime, value);
        *integrationTime = status == ORV_StatusOk ? value : 0;
        return status;
    });
}

ORV_Status ORVUARTsetIntegrationTime(ORV_WrapperInst *handle, uint32_t integrationTime) {
    return withUart(handle, [&](orv::UartInst &u) -> ORV_Status {
        // The upper bound is the largest value the 16-bit register can take; 0 is refused.
        if (integrationTime < 1 || integrationTime > 65535) return ORV_StatusInvalidParameter;
        return writeOne(u, kRegIntegrationTime, static_cast<uint16_t>(integrationTime));
    });
}

ORV_Status ORVUARTgetFrameRate(ORV_WrapperInst *handle, float *frameRate) {
    return withUart(handle, [&](orv::UartInst &u) -> ORV_Status {
        if (!frameRate) return ORV_StatusInvalidParameter;
        uint16_t value = 0;
        const ORV_Status status = readOne(u, kRegFrameRate, value);
        *frameRate = status == ORV_StatusOk ? static_cast<float>(value) : 0.0f;
        return status;
    });
}

ORV_Status ORVUARTsetFrameRate(ORV_WrapperInst *handle, float frameRate) {
    return withUart(handle, [&](orv::UartInst &u) -> ORV_Status {
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        if (!(frameRate >= 1.0f && frameRate <= 65535.0f)) return ORV_StatusInvalidParameter;
        return writeOne(u, kRegFrameRate, static_cast<uint16_t>(frameRate));
    });
}

ORV_Status ORVUARTgetModulationFrequency(ORV_WrapperInst *handle, uint32_t *modulationFrequency) {
    return withUart(handle, [&](orv::UartInst &u) -> ORV_Status {
        if (!modulationFrequency) return ORV_StatusInvalidParameter;
        uint16_t value = 0;
        // The register counts in steps of 10000: 1200 is returned as 12000000. The largest
        // product, 655350000, still fits 32 bits.
        const ORV_Status status = readOne(u, kRegModulationFrequency, value);
        *modulationFrequency = status == ORV_StatusOk ? uint32_t{value} * 10000 : 0;
        return status;
    });
}

ORV_Status ORVUARTsetModulationFrequency(ORV_WrapperInst *handle, uint32_t modulationFrequency) {
    return withUart(handle, [&](orv::UartInst &u) -> ORV_Status {
        ORV_DeviceInfo *info = nullptr;
        // Only the device type is needed, but the whole record is read, so a failure in any of its
        // four registers also stops the setting.
        ORV_Status status = deviceInfo(u, &info);
        if (status != ORV_StatusOk) return status;
        const int32_t deviceType = info->deviceType;
        orv::freeDeviceInfo(info);
        uint32_t valid = 0;
        int32_t index = -1;
        status = ORVgetValidModFreq(deviceType, modulationFrequency, &valid, &index);
        if (status == ORV_StatusNotSupported)
            orv::event(u.sink, orv::level::kSetting, ORV_StatusNotSupported, "ORVsetModulationFrequency: Not supported for this deviceType", deviceType);
        if (status != ORV_StatusOk) return status;
        // An Ok without an index also counts as unsupported, and nothing is written.
        if (index < 0) return ORV_StatusNotSupported;
        // Sends the frequency handed back in `valid`, not the one requested, in the register's
        // steps: 12000000 becomes 1200.
        return writeOne(u, kRegModulationFrequency, static_cast<uint16_t>(valid / 10000));
    });
}

ORV_Status ORVUARTgetDeviceInfo(ORV_WrapperInst *handle, ORV_DeviceInfo **info) {
    return withUart(handle, [&](orv::UartInst &u) -> ORV_Status {
        // The pointer is cleared next, so after a failed read the caller holds null rather than an
        // old record.
        if (!info) return ORV_StatusInvalidParameter;
        *info = nullptr;
        return deviceInfo(u, info);
    });
}

ORV_Status ORVUARTwriteCurrentConfigToNvm(ORV_WrapperInst *handle) {
    return withUart(handle, [&](orv::UartInst &u) { return nvmCommand(u, false); });
}

ORV_Status ORVUARTrestoreDefaultConfig(ORV_WrapperInst *handle) {
    return withUart(handle, [&](orv::UartInst &u) { return nvmCommand(u, true); });
}

ORV_Status ORVUARTgetFrame(ORV_WrapperInst *handle, ORV_Frame **frame, uint32_t timeout) {
    return withUart(handle, [&](orv::UartInst &u) -> ORV_Status {
        if (!u.frameQueue) return noQueue(u);
        // Waits on the queue alone and takes no port lock, so register accesses can run during the
        // wait.
        return OFQdequeue(u.frameQueue, frame, timeout);
    });
}

ORV_Status ORVUARTflushFrameQueue(ORV_WrapperInst *handle) {
    return withUart(handle, [&](orv::UartInst &u) -> ORV_Status {
        if (!u.frameQueue) return noQueue(u);
        return OFQclear(u.frameQueue);
    });
}

ORV_Status ORVUARTstartGrabbing(ORV_WrapperInst *handle, uint8_t *libNameVer, ORV_DeviceInfo *deviceInfo,
                                ORV_GrabbingConfig *config) {
    return withUart(handle, [&](orv::UartInst &u) -> ORV_Status {
        // The slot itself is passed, not its current value; deliverImage loads it anew for each
        // image.
        return orvStartGrabbingInSlot(u.grabInst, handle, libNameVer, deviceInfo, config);
    });
}

ORV_Status ORVUARTsetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float) {
    return withUart(handle, [&](orv::UartInst &u) -> ORV_Status {
        // Unlike notSupported, this names the refused parameter in an event.
        orv::event(u.sink, orv::level::kDetail, ORV_StatusNotSupported, "ORVsetLibParam: LibParam is not supported", libParam);
        return ORV_StatusNotSupported;
    });
}

ORV_Status ORVUARTgetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float *) {
    return withUart(handle, [&](orv::UartInst &u) -> ORV_Status {
        orv::event(u.sink, orv::level::kDetail, ORV_StatusNotSupported, "ORVgetLibParam: LibParam is not supported", libParam);
        return ORV_StatusNotSupported;
    });
}

ORV_Status ORVUARTstartDiscovery(ORV_WrapperInst *handle) {
    // Succeeds without doing anything, though a null or closing handle is still refused.
    return withUart(handle, [](orv::UartInst &) -> ORV_Status { return ORV_StatusOk; });
}
ORV_Status ORVUARTstopDiscovery(ORV_WrapperInst *handle) {
    return withUart(handle, [](orv::UartInst &) -> ORV_Status { return ORV_StatusOk; });
}
// This and the five functions below ignore their other arguments, and the table at the end does
// not refer to them.
ORV_Status ORVUARTsetFrameMode(ORV_WrapperInst *handle, ORV_FrameMode) { return notSupported(handle); }
ORV_Status ORVUARTsendReset(ORV_WrapperInst *handle) { return notSupported(handle); }
ORV_Status ORVUARTgetGlobalOffset(ORV_WrapperInst *handle, float *) { return notSupported(handle); }
ORV_Status ORVUARTsetGlobalOffset(ORV_WrapperInst *handle, float) { return notSupported(handle); }
ORV_Status ORVUARTflashUpdate(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *) { return notSupported(handle); }
ORV_Status ORVUARTflashRead(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *) { return notSupported(handle); }

// The serial devices have no frame modes, reset, global offset or flash
// access: those slots stay empty.
extern const orv::Interface orvUartInterface;
// The extern declaration above gives this constant external linkage; without it a const at
// namespace scope would be visible in this file only. Designated initialisers have to follow the
// order in which orv::Interface declares its members, so a new entry must go in at its place.
const orv::Interface orvUartInterface = {
    .name = "uart",
    .deviceClass = ORV_DeviceTypeGenericUart,
    .open = ORVUARTopen,
    .ops =
        {
            .close = ORVUARTclose,
            .getDeviceInfo = ORVUARTgetDeviceInfo,
            .isRunning = ORVUARTisRunning,
            .isConnected = ORVUARTisConnected,
            .getFrame = ORVUARTgetFrame,
            .flushFrameQueue = ORVUARTflushFrameQueue,
            .setIntegrationTime = ORVUARTsetIntegrationTime,
            .getIntegrationTime = ORVUARTgetIntegrationTime,
            .setFrameRate = ORVUARTsetFrameRate,
            .getFrameRate = ORVUARTgetFrameRate,
            .setModulationFrequency = ORVUARTsetModulationFrequency,
            .getModulationFrequency = ORVUARTgetModulationFrequency,
            .readRegister = ORVUARTreadRegister,
            .writeRegister = ORVUARTwriteRegister,
            .setLibParam = ORVUARTsetLibParam,
            .getLibParam = ORVUARTgetLibParam,
            .startGrabbing = ORVUARTstartGrabbing,
            .writeCurrentConfigToNvm = ORVUARTwriteCurrentConfigToNvm,
            .restoreDefaultConfig = ORVUARTrestoreDefaultConfig,
        },
};
