// The K40 USB driver. Every command/answer exchange with a camera holds the
// slot's mutex from its first transfer to its last, and reads in_use again
// before each transfer so that a slot closed meanwhile ends the exchange as a
// failed transfer. Bytes from the device are untrusted: every answer's length
// is checked before it is used.
#include "k40/driver.h"

#include <usb.h>

#include <array>
#include <chrono>
#include <climits>
#include <mutex>
#include <cmath>
#include <new>
#include <vector>

namespace orv::k40 {

namespace {

// The first openDevice clears the table.
std::atomic<bool> api_init{true};

// Serialises enumeration and the filling and clearing of slots: libusb-0.1
// rebuilds its device lists in usb_find_devices, and two threads opening
// cameras at once (a client and a discovery) must not take the same slot.
std::mutex tableMutex;

// A 0-byte frame read is answered again, but a device that keeps answering
// nothing for longer than one read's time-out has sent its last byte.
constexpr auto kFrameStallLimit = std::chrono::milliseconds(kCommandTimeoutMs);
// An endpoint drain stops after this many reads even if the device keeps
// sending (more than three largest frames).
constexpr int kMaxDrainReads = 1024;
constexpr int kDrainReadSize = 512;

bool slotValid(int slot) { return slotUsable(slot); }

bool inUse(const DeviceEntry &e) { return e.in_use.load(std::memory_order_acquire) != 0; }

usb_dev_handle *handleOf(DeviceEntry &e) {
    return std::atomic_ref<usb_dev_handle *>(e.handle).load(std::memory_order_acquire);
}
void setHandle(DeviceEntry &e, usb_dev_handle *h) {
    std::atomic_ref<usb_dev_handle *>(e.handle).store(h, std::memory_order_release);
}

void put32le(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put32be(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
uint32_t get32be(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// An 8-byte block (frame and register reads) or a 12-byte block with its
// big-endian argument. `total` is the block plus the payload that follows.
struct Block {
    std::array<uint8_t, 12> bytes{};
    int size = 8;
};
Block makeBlock(uint8_t cls, uint8_t count, uint8_t addressOrSub, uint32_t total) {
    Block b;
    put32le(b.bytes.data(), total);
    b.bytes[4] = cls;
    b.bytes[6] = count;
    b.bytes[7] = addressOrSub;
    b.size = 8;
    return b;
}
Block makeBlock12(uint8_t cls, uint8_t count, uint8_t addressOrSub, uint32_t argument, uint32_t total = 12) {
    Block b = makeBlock(cls, count, addressOrSub, total);
    put32be(b.bytes.data() + 8, argument);
    b.size = 12;
    return b;
}

int registerStatusCode(uint8_t status) {
    switch (status) {
    case 2: return kRegisterStatus2;
    case 4: return kRegisterStatus4;
    case 16: return kRegisterReadOnly;
    case 32: return kRegisterStatus32;
    default: return kOk; // 0 and every other value are accepted
    }
}

// One locked exchange on a slot. The mutex is created once per slot and kept
// for the process: closing a slot waits on it for a running exchange instead
// of destroying a mutex another thread may hold.
class Exchange {
public:
    explicit Exchange(int slot) {
        if (!slotValid(slot)) return;
        entry_ = &device_container[slot];
        if (!entry_->mutex || ORVlockMutex(entry_->mutex) != 0) {
            entry_ = nullptr;
            return;
        }
        locked_ = true;
    }
    ~Exchange() {
        if (locked_) ORVunlockMutex(entry_->mutex);
    }
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    bool valid() const { return locked_ && usable(); }

    // Writes all of data in one transfer.
    bool write(const uint8_t *data, size_t size, int timeoutMs) {
        if (!usable() || size > size_t(INT_MAX)) return false;
        const int n = usb_bulk_write(handleOf(*entry_), kEndpointCommand, reinterpret_cast<const char *>(data),
                                     int(size), timeoutMs);
        return n >= 0 && size_t(n) == size;
    }
    bool write(const Block &b, int timeoutMs) { return write(b.bytes.data(), size_t(b.size), timeoutMs); }

    // Bytes read (0 or more), or -1 for a failed transfer.
    int read(int endpoint, uint8_t *buffer, size_t size, int timeoutMs) {
        if (!usable()) return -1;
        const int n = usb_bulk_read(handleOf(*entry_), endpoint, reinterpret_cast<char *>(buffer),
                                    int(std::min<size_t>(size, size_t(INT_MAX))), timeoutMs);
        if (n < 0 || size_t(n) > size) return -1;
        return n;
    }

    // A 4-byte answer on 0x88: its status byte, or -1 when the transfer
    // failed or the status byte did not arrive.
    int readStatus(int timeoutMs) {
        std::array<uint8_t, 4> r{};
        const int n = read(kEndpointResponse, r.data(), r.size(), timeoutMs);
        if (n < 2) return -1;
        return r[1];
    }

private:
    bool usable() const { return entry_ && inUse(*entry_) && handleOf(*entry_); }

    DeviceEntry *entry_ = nullptr;
    bool locked_ = false;
};

int drain(int slot, int endpoint, int timeoutMs) {
    if (static_cast<unsigned>(slot) >= unsigned(kSlotCount) || !inUse(device_container[slot])) return kNotInUse;
    Exchange x(slot);
    if (!x.valid()) return kNotInUse;
    std::array<uint8_t, kDrainReadSize> sink{};
    for (int i = 0; i < kMaxDrainReads; ++i) {
        if (x.read(endpoint, sink.data(), sink.size(), timeoutMs) < 0) break;
    }
    return kOk;
}

void resetEndpoints(int slot) {
    DeviceEntry &e = device_container[slot];
    if (!slotValid(slot)) return;
    usb_resetep(handleOf(e), kEndpointResponse);
    usb_resetep(handleOf(e), kEndpointCommand);
    usb_resetep(handleOf(e), kEndpointFrame);
}

const usb_interface_descriptor *firstAltSetting(const struct usb_device *dev) {
    if (!dev || dev->descriptor.bNumConfigurations == 0 || !dev->config) return nullptr;
    const usb_config_descriptor &cfg = dev->config[0];
    if (cfg.bNumInterfaces == 0 || !cfg.interface) return nullptr;
    const usb_interface &itf = cfg.interface[0];
    if (itf.num_altsetting < 1 || !itf.altsetting) return nullptr;
    return &itf.altsetting[0];
}

// Opens slots for the selection; closes every one of them except `keep`.
void closeCandidates(const std::array<int, kSlotCount> &candidates, int count, int keep) {
    for (int i = 0; i < count; ++i) {
        if (candidates[size_t(i)] != keep) closeDevice(candidates[size_t(i)]);
    }
}

// The data transfer of a flash update followed by unlock, program and lock.
int flashTransfer(int slot, const std::vector<uint8_t> &payload, uint8_t target, int payloadTimeoutMs,
                  int responseTimeoutMs) {
    {
        Exchange x(slot);
        if (!x.valid()) return kTransferFailed;
        const Block b = makeBlock12(kClassFlash, 0, kFlashTransfer, target, uint32_t(payload.size() + 12));
        if (!x.write(b, kCommandTimeoutMs)) return kTransferFailed;
        if (!x.write(payload.data(), payload.size(), payloadTimeoutMs)) return kTransferFailed;
        const int status = x.readStatus(responseTimeoutMs);
        if (status < 0) return kTransferFailed;
        if (status != 0) return kDeviceRefused;
    }
    if (int r = flash_command(slot, kFlashLock, kUnlockWord); r != kOk) return r;
    // A failed program step leaves flash unlocked.
    if (int r = flash_command(slot, kFlashProgram, target); r != kOk) return r;
    return flash_command(slot, kFlashLock, 0);
}

// Payload with every 4-byte word byte-reversed (may throw std::bad_alloc).
void reversedWords(const uint8_t *data, uint32_t size, std::vector<uint8_t> &out) {
    out.resize(size);
    for (uint32_t i = 0; i + 3 < size; i += 4) {
        out[i] = data[i + 3];
        out[i + 1] = data[i + 2];
        out[i + 2] = data[i + 1];
        out[i + 3] = data[i];
    }
}

// Unlock directly, one middle flash command, lock.
int lockedFlashStep(int slot, uint8_t subCommand, uint32_t argument) {
    {
        Exchange x(slot);
        if (!x.valid()) return kTransferFailed;
        if (!x.write(makeBlock12(kClassFlash, 0, kFlashLock, kUnlockWord), kCommandTimeoutMs)) return kTransferFailed;
        const int status = x.readStatus(kFlashResponseTimeoutMs);
        if (status < 0) return kTransferFailed;
        if (status != 0) return kDeviceRefused;
    }
    if (int r = flash_command(slot, subCommand, argument); r != kOk) return r;
    return flash_command(slot, kFlashLock, 0);
}

// Whether an open slot holds `dev` (called under the table's lock).
bool heldBySlot(const struct usb_device *dev) {
    for (DeviceEntry &e : device_container)
        if (e.device == dev && handleOf(e)) return true;
    return false;
}

} // namespace

int k40_open(int *slotOut) {
    if (!slotOut) return kInvalidSlot;
    std::lock_guard table(tableMutex);
    usb_init();
    usb_find_busses();
    usb_find_devices();
    bool busy = false;
    for (usb_bus *bus = usb_get_busses(); bus; bus = bus->next) {
        for (struct usb_device *dev = bus->devices; dev; dev = dev->next) {
            if (dev->descriptor.idVendor != kVendorId || dev->descriptor.idProduct != kProductId) continue;
            // A camera one of our slots holds is not "busy": it is ours.
            if (heldBySlot(dev)) continue;
            usb_dev_handle *h = usb_open(dev);
            if (!h) continue;
            const usb_interface_descriptor *alt = firstAltSetting(dev);
            // A camera skipped after a successful open is closed again, or
            // its handle would stay open for the life of the process.
            if (!alt) {
                usb_close(h);
                continue;
            }
            if (usb_set_configuration(h, dev->config[0].bConfigurationValue) < 0 ||
                usb_claim_interface(h, alt->bInterfaceNumber) < 0) {
                // Another program (or another handle) holds it.
                busy = true;
                usb_close(h);
                continue;
            }
            if (usb_set_altinterface(h, 0) < 0) {
                usb_release_interface(h, alt->bInterfaceNumber);
                usb_close(h);
                continue;
            }
            int slot = -1;
            for (int i = 0; i < kSlotCount; ++i) {
                if (!inUse(device_container[i]) && !handleOf(device_container[i])) {
                    slot = i;
                    break;
                }
            }
            DeviceEntry *e = slot >= 0 ? &device_container[slot] : nullptr;
            if (e && !e->mutex && ORVinitMutex(&e->mutex) != ORV_StatusOk) e = nullptr;
            if (!e) {
                // No slot for it: the camera is released, not left claimed.
                usb_release_interface(h, alt->bInterfaceNumber);
                usb_close(h);
                return slot < 0 ? kNoFreeSlot : kOutOfMemory;
            }
            setHandle(*e, h);
            e->device = dev;
            e->dx = defaultDirectionsX();
            e->dy = defaultDirectionsY();
            e->dz = defaultDirectionsZ();
            e->bilateral_status.store(0);
            e->bilateral_window.store(3);
            e->in_use.store(1, std::memory_order_release);
            *slotOut = slot;
            return kOk;
        }
    }
    return busy ? kDeviceBusy : kNoDevice;
}

int k40_clear_response(int slot, int timeoutMs) { return drain(slot, kEndpointResponse, timeoutMs); }
int k40_clear_frame(int slot, int timeoutMs) { return drain(slot, kEndpointFrame, timeoutMs); }

int openDevice(int *slotOut, int productCode, int serialNumber, int flags) {
    {
        // The first open clears the slot table. The check is made under the
        // table's lock, so that a concurrent open waits for the clearing
        // instead of claiming a slot that the clearing would then wipe.
        std::lock_guard table(tableMutex);
        if (api_init.exchange(false)) {
            for (DeviceEntry &e : device_container) {
                setHandle(e, nullptr);
                e.device = nullptr;
                e.in_use.store(0);
                e.dx = e.dy = e.dz = nullptr;
                e.bilateral_status.store(0);
                e.bilateral_window.store(0);
            }
        }
    }
    if (flags == 0 || (flags & kOpenFirst)) {
        int slot = -1;
        if (const int r = k40_open(&slot); r != kOk) return r == kDeviceBusy ? kDeviceBusy : kNoDevice;
        if (usb_reset(handleOf(device_container[slot])) < 0) {
            // A camera that cannot be reset is not kept in a half-filled slot.
            closeDevice(slot);
            return kTransferFailed;
        }
        resetEndpoints(slot);
        k40_clear_response(slot, kDrainTimeoutFirstMs);
        k40_clear_frame(slot, kDrainTimeoutFirstMs);
        if (slotOut) *slotOut = slot;
        return kOk;
    }
    if (!(flags & kOpenSelect)) return kOk;
    if (!slotOut) return kInvalidSlot;
    *slotOut = -2;
    std::array<int, kSlotCount> candidates{};
    int count = 0;
    int lastOpen = kNoDevice;
    while (count < kSlotCount) {
        int slot = -1;
        lastOpen = k40_open(&slot);
        if (lastOpen != kOk) break;
        candidates[size_t(count++)] = slot;
        if (usb_reset(handleOf(device_container[slot])) < 0) {
            closeCandidates(candidates, count, -1);
            return kTransferFailed;
        }
        resetEndpoints(slot);
        k40_clear_response(slot, kDrainTimeoutSelectMs);
        k40_clear_frame(slot, kDrainTimeoutSelectMs);
        uint32_t identity = 0;
        if (getRegister(slot, kRegIdentity, &identity) != kOk) {
            closeCandidates(candidates, count, -1);
            return kReadFailed;
        }
        const int code = int(identity >> 20);
        const int serial = int(identity & 0xFFFFF);
        if ((productCode == 0 || productCode == code) && (serialNumber == 0 || serialNumber == serial)) {
            *slotOut = slot;
            closeCandidates(candidates, count, slot);
            return kOk;
        }
    }
    closeCandidates(candidates, count, -1);
    // The wanted camera may be the one another program holds.
    return lastOpen == kDeviceBusy ? kDeviceBusy : kNoDevice;
}

int closeDevice(int slot) {
    if (static_cast<unsigned>(slot) >= unsigned(kSlotCount)) return kCloseFailed;
    DeviceEntry &e = device_container[slot];
    if (!inUse(e) || !handleOf(e)) return kCloseFailed;
    // Released first, so that an exchange running on another thread ends at
    // its next transfer; then wait for it on the slot's mutex.
    e.in_use.store(0, std::memory_order_release);
    const bool locked = e.mutex && ORVlockMutex(e.mutex) == 0;
    usb_dev_handle *h = handleOf(e);
    if (const usb_interface_descriptor *alt = firstAltSetting(e.device)) {
        for (int i = 0; i < alt->bNumEndpoints && alt->endpoint; ++i) usb_clear_halt(h, alt->endpoint[i].bEndpointAddress);
        usb_release_interface(h, alt->bInterfaceNumber);
    }
    const int rc = usb_close(h);
    {
        // The handle is gone whatever usb_close said: the slot is free again.
        std::lock_guard table(tableMutex);
        setHandle(e, nullptr);
        e.device = nullptr;
    }
    if (locked) ORVunlockMutex(e.mutex);
    return rc < 0 ? kCloseFailed : kOk;
}

int readFrame(int slot, uint8_t *buffer, uint32_t size) {
    if (!slotValid(slot)) return kInvalidSlot;
    if (size == 0) return kOk;
    if (!buffer) return kInvalidSlot;
    Exchange x(slot);
    if (!x.valid()) return kTransferFailed;
    if (!x.write(makeBlock(kClassFrameRead, 0, 0, 8), kCommandTimeoutMs)) return kTransferFailed;
    const int status = x.readStatus(kCommandTimeoutMs);
    if (status < 0) return kTransferFailed;
    if (status != 0) return kDeviceRefused;
    uint32_t got = 0;
    auto lastData = std::chrono::steady_clock::now();
    while (got < size) {
        const int n = x.read(kEndpointFrame, buffer + got, size - got, kCommandTimeoutMs);
        if (n < 0) break;
        const auto now = std::chrono::steady_clock::now();
        if (n == 0) {
            if (now - lastData > kFrameStallLimit) break;
            ORVmsleep(1); // a device answering with empty packets is polled, not spun on
            continue;
        }
        got += uint32_t(n);
        lastData = now;
    }
    return got < size ? kShortFrame : kOk;
}

int getRegister(int slot, uint32_t address, uint32_t *value) {
    if (!slotValid(slot)) return kInvalidSlot;
    if (address > 255) return kAddressTooHigh;
    if (!value) return kInvalidSlot;
    Exchange x(slot);
    if (!x.valid()) return kTransferFailed;
    if (!x.write(makeBlock(kClassRegisterRead, 1, uint8_t(address), 8), kCommandTimeoutMs)) return kTransferFailed;
    const int status = x.readStatus(kCommandTimeoutMs);
    if (status < 0) return kTransferFailed;
    std::array<uint8_t, 4> v{};
    // A value shorter than four bytes is a failed read, not a value made of
    // bytes that never arrived.
    if (x.read(kEndpointResponse, v.data(), v.size(), kCommandTimeoutMs) != 4) return kTransferFailed;
    const int code = registerStatusCode(uint8_t(status));
    if (code != kOk) return code;
    *value = get32be(v.data());
    return kOk;
}

int setRegister(int slot, uint32_t address, uint32_t value) {
    if (!slotValid(slot)) return kInvalidSlot;
    Exchange x(slot);
    if (!x.valid()) return kTransferFailed;
    if (!x.write(makeBlock12(kClassRegisterWrite, 1, uint8_t(address & 0xFF), value), kCommandTimeoutMs))
        return kTransferFailed;
    const int status = x.readStatus(kCommandTimeoutMs);
    if (status < 0) return kTransferFailed;
    std::array<uint8_t, 4> second{};
    if (x.read(kEndpointResponse, second.data(), second.size(), kCommandTimeoutMs) < 0) return kTransferFailed;
    return registerStatusCode(uint8_t(status));
}

namespace {
// Register of sequence s counted from the register of sequence 0; false past
// the last register.
bool sequenceRegister(uint32_t base, int sequence, uint32_t &address) {
    if (sequence < 0 || sequence > 25) return false;
    address = base + 10u * uint32_t(sequence);
    return address <= 255;
}
} // namespace

int getIntegrationTime(int slot, uint32_t *value, int sequence) {
    if (!slotValid(slot)) return kInvalidSlot;
    uint32_t a = 0;
    if (!sequenceRegister(kRegIntegrationTime0, sequence, a)) return kReadFailed;
    return getRegister(slot, a, value) == kOk ? kOk : kReadFailed;
}

int setIntegrationTime(int slot, uint32_t value, int sequence) {
    if (!slotValid(slot)) return kInvalidSlot;
    uint32_t a = 0;
    // Past register 255 the low 8 bits would name another register.
    if (!sequenceRegister(kRegIntegrationTime0, sequence, a)) return kWriteFailed;
    return setRegister(slot, a, value) == kOk ? kOk : kWriteFailed;
}

int getModulationFrequency(int slot, uint32_t *value, int sequence) {
    if (!slotValid(slot)) return kInvalidSlot;
    uint32_t a = 0;
    if (!sequenceRegister(kRegModulationFrequency0, sequence, a)) return kReadFailed;
    return getRegister(slot, a, value) == kOk ? kOk : kReadFailed;
}

int setModulationFrequency(int slot, uint32_t value, int sequence) {
    if (!slotValid(slot)) return kInvalidSlot;
    uint32_t a = 0;
    if (!sequenceRegister(kRegModulationFrequency0, sequence, a)) return kWriteFailed;
    return setRegister(slot, a, value) == kOk ? kOk : kWriteFailed;
}

int setFPS(int slot, float fps) {
    if (!slotValid(slot)) return kInvalidSlot;
    const float period = 1000000.0f / (4.0f * fps);
    // A rate of 0, a negative or not-a-number rate has no 32-bit period.
    if (!(period >= 0.0f) || !(period < 4294967296.0f)) return kWriteFailed;
    return setRegister(slot, kRegFramePeriod, uint32_t(std::trunc(period)));
}

int getFPS(int slot, float *fps) {
    if (!slotValid(slot)) return kInvalidSlot;
    if (!fps) return kReadFailed;
    uint32_t period = 0;
    if (getRegister(slot, kRegFramePeriod, &period) != kOk) return kReadFailed;
    if (period != 0) {
        *fps = 1000000.0f / (4.0f * float(period));
        return kOk;
    }
    uint32_t integration = 0;
    if (getRegister(slot, kRegIntegrationTime0, &integration) != kOk) return kReadFailed;
    *fps = 1000000.0f / (4.0f * float(integration) + 1500.0f);
    return kOk;
}

int flash_command(int slot, uint8_t subCommand, uint32_t argument) {
    Exchange x(slot);
    if (!x.valid()) return kTransferFailed;
    if (!x.write(makeBlock12(kClassFlash, 0, subCommand, argument), kCommandTimeoutMs)) return kTransferFailed;
    const int status = x.readStatus(kFlashResponseTimeoutMs);
    if (status < 0) return kTransferFailed;
    return status == 0 ? kOk : kDeviceRefused;
}

int firmwareUpdate(int slot, const uint8_t *data, uint32_t size) {
    if (!slotValid(slot)) return kInvalidSlot;
    // The image is sent as whole 32-bit words, and its length plus the block
    // must fit the 32-bit length field.
    if ((size != 0 && !data) || size % 4 != 0 || size > UINT32_MAX - 12) return kInvalidTarget;
    std::vector<uint8_t> payload;
    try {
        reversedWords(data, size, payload);
    } catch (const std::bad_alloc &) {
        return kOutOfMemory;
    }
    return flashTransfer(slot, payload, kTargetFirmware, kFlashResponseTimeoutMs, kFlashResponseTimeoutMs);
}

int k40WriteToFlash(int slot, const uint8_t *data, uint32_t size, uint8_t target) {
    if (!slotValid(slot)) return kInvalidSlot;
    if (target != kTargetWiggling && target != kTargetFpn && target != kTargetFppn) return kInvalidTarget;
    if (size != 0 && !data) return kInvalidTarget;
    std::vector<uint8_t> payload;
    try {
        if (target == kTargetWiggling) {
            if (size > (UINT32_MAX - 12) / 4) return kInvalidTarget;
            payload.resize(size_t(size) * 4);
            for (uint32_t i = 0; i < size; ++i) {
                uint8_t *p = &payload[size_t(i) * 4];
                p[0] = data[i];
                p[1] = 0;
                p[2] = uint8_t(i & 0xFF);
                p[3] = uint8_t((i >> 8) & 0xFF);
            }
        } else {
            if (size % 4 != 0 || size > UINT32_MAX - 12) return kInvalidTarget;
            reversedWords(data, size, payload);
        }
    } catch (const std::bad_alloc &) {
        return kOutOfMemory;
    }
    return flashTransfer(slot, payload, target, kCommandTimeoutMs, kCommandTimeoutMs);
}

int saveSerial(int slot, uint32_t serialNumber) {
    if (!slotValid(slot)) return kInvalidSlot;
    return lockedFlashStep(slot, kFlashSerial, serialNumber);
}

int saveConfig(int slot) {
    if (!slotValid(slot)) return kInvalidSlot;
    return lockedFlashStep(slot, kFlashProgram, kTargetConfiguration);
}

} // namespace orv::k40
