// The simulated USB bus behind the libusb-0.1 functions of
// libvelmarix_sim_usb.so: a list of devices, each with its descriptors and a
// behaviour object that answers bulk transfers. A new kind of device derives
// from SimDevice and is added with addDevice().
#pragma once

#include <usb.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace velmarix::simusb {

struct EndpointSpec {
    uint8_t address;
    uint16_t maxPacket;
};

class SimDevice {
public:
    SimDevice(uint16_t vendor, uint16_t product, std::span<const EndpointSpec> endpoints);
    virtual ~SimDevice() = default;
    SimDevice(const SimDevice &) = delete;
    SimDevice &operator=(const SimDevice &) = delete;

    // Called with `mutex` held. Results as libusb's: bytes moved or -errno.
    virtual int bulkWrite(int endpoint, std::span<const uint8_t> data, int timeoutMs) = 0;
    virtual int bulkRead(int endpoint, std::span<uint8_t> buffer, int timeoutMs) = 0;
    virtual int reset() { return 0; }
    virtual void forgetFaults() {}

    struct usb_device record{};
    std::mutex mutex;
    std::atomic<bool> present{true};
    // Bus state (under the bus lock).
    int id = 0;
    int openHandles = 0;
    const void *claimedBy = nullptr;
    bool claimedElsewhere = false;
    long vanishAfter = -1;
    bool resetFails = false;
    long usbResets = 0;
    std::map<int, int> lastTimeout;

private:
    std::vector<usb_endpoint_descriptor> endpoints_;
    usb_interface_descriptor alt_{};
    usb_interface interface_{};
    usb_config_descriptor config_{};
};

// Puts a device on the bus (listed from the next usb_find_devices); its id.
int addDevice(std::shared_ptr<SimDevice> device);
// Unplugs a device; its record stays valid for handles still open.
bool removeDevice(int id);
void removeAll();
// Any device ever added, present or unplugged.
std::shared_ptr<SimDevice> findDevice(int id);

// Runs f on a device by id under the device's mutex; false for an unknown id.
template <class T, class F> bool withDevice(int id, F &&f) {
    std::shared_ptr<T> d = std::dynamic_pointer_cast<T>(findDevice(id));
    if (!d) return false;
    std::lock_guard lock(d->mutex);
    f(*d);
    return true;
}

// Bus-level observation and knobs (under the bus lock).
bool busQuery(int id, const std::function<void(SimDevice &)> &f);

} // namespace velmarix::simusb
