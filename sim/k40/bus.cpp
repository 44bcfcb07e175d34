// The libusb-0.1 functions and the usb_busses list of the simulated bus. One
// bus, "001", lists the devices present at the last usb_find_devices; device
// records stay valid for the life of the process, so a program may keep
// pointers to them after a device is unplugged.
#include "bus.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

// Answers a program's libusb-0.1 calls from simulated devices instead of hardware. Calls that take
// a handle look it up among the live handles, then check presence and claims under one global bus
// lock. Bulk transfers and resets leave that lock before entering the device object under the
// device's own mutex, so a read that waits inside one device does not stall the rest of the bus.
// Failures pass through one helper, which keeps a message for the calling thread and returns the
// negative errno.
struct usb_dev_handle {
    std::shared_ptr<velmarix::simusb::SimDevice> device;
    int claimedInterface = -1;
};

// Declared by <usb.h> outside its extern "C" block; a global variable's symbol
// name is the same either way.
__attribute__((visibility("default"))) struct usb_bus *usb_busses = nullptr;

namespace velmarix::simusb {

namespace {

// State shared by the whole bus, guarded by its mutex. A device enters both vectors when added;
// unplugging takes it out of present only, so its id and record stay reachable through everSeen.
struct Bus {
    std::mutex mutex;
    std::vector<std::shared_ptr<SimDevice>> present;
    std::vector<std::shared_ptr<SimDevice>> everSeen; // keeps records alive
    std::set<usb_dev_handle *> handles;
    usb_bus bus{};
    int nextId = 1;
    uint8_t nextDevnum = 2;
    bool busListed = false;
};

Bus &bus() {
    static Bus *b = new Bus; // never destroyed: handles may outlive static destruction
    return *b;
}

thread_local std::string lastError = "no error";

// Takes a positive errno and returns it negated, so callers can return the result directly. The
// message is per thread, and a later success does not clear it.
int fail(int err, const char *what) {
    lastError = std::string(what) + ": " + std::strerror(err);
    return -err;
}

// The device of a live handle, or null.
std::shared_ptr<SimDevice> deviceOf(usb_dev_handle *h) {
    // Needs the bus lock held by the caller. The handle is looked up in the set before it is
    // dereferenced, so a handle already closed yields null instead of a read of freed memory.
    Bus &b = bus();
    if (!h || !b.handles.count(h)) return nullptr;
    return h->device;
}

// Needs the bus lock. The reference d stays valid after the erase because everSeen still owns the
// device.
void unplugLocked(Bus &b, SimDevice &d) {
    d.present = false;
    std::erase_if(b.present, [&](const std::shared_ptr<SimDevice> &p) { return p.get() == &d; });
}

// Counts one bulk transfer against the disappearance knob; false once the
// device is gone.
bool transferAllowed(Bus &b, SimDevice &d) {
    if (!d.present) return false;
    // With vanishAfter at 2, two more transfers pass and count it down to 0; the third unplugs the
    // device and fails. A negative value never counts down.
    if (d.vanishAfter == 0) {
        unplugLocked(b, d);
        return false;
    }
    if (d.vanishAfter > 0) --d.vanishAfter;
    return true;
}

int bulk(usb_dev_handle *h, int ep, char *bytes, int size, int timeout, bool out) {
    std::shared_ptr<SimDevice> d;
    {
        Bus &b = bus();
        std::lock_guard lock(b.mutex);
        d = deviceOf(h);
        if (!d) return fail(EINVAL, "bulk transfer");
        // Recorded before the presence check, so the time-out of a refused transfer can be
        // observed too.
        d->lastTimeout[ep] = timeout;
        if (!transferAllowed(b, *d)) return fail(ENODEV, "bulk transfer");
    }
    // This check follows the countdown, so a transfer with a bad size still uses up one count of
    // vanishAfter.
    if (size < 0 || (size > 0 && !bytes)) return fail(EINVAL, "bulk transfer");
    // The bus lock is already released here. The local shared_ptr keeps the device alive even if
    // another thread closes the handle during the transfer.
    std::lock_guard lock(d->mutex);
    auto *p = reinterpret_cast<uint8_t *>(bytes);
    const int r = out ? d->bulkWrite(ep, {p, size_t(size)}, timeout) : d->bulkRead(ep, {p, size_t(size)}, timeout);
    if (r < 0) return fail(-r, "bulk transfer");
    return r;
}

} // namespace

// Builds the descriptor tree a program walks from record: one configuration, one interface, one
// alternate setting, and the given endpoints, all bulk. The tree points into this object's own
// members, which is why the class must not be copied.
SimDevice::SimDevice(uint16_t vendor, uint16_t product, std::span<const EndpointSpec> endpoints) {
    for (const EndpointSpec &e : endpoints) {
        usb_endpoint_descriptor d{};
        d.bLength = USB_DT_ENDPOINT_SIZE;
        d.bDescriptorType = USB_DT_ENDPOINT;
        d.bEndpointAddress = e.address;
        d.bmAttributes = USB_ENDPOINT_TYPE_BULK;
        d.wMaxPacketSize = e.maxPacket;
        endpoints_.push_back(d);
    }
    alt_.bLength = USB_DT_INTERFACE_SIZE;
    alt_.bDescriptorType = USB_DT_INTERFACE;
    alt_.bInterfaceNumber = 0;
    alt_.bNumEndpoints = uint8_t(endpoints_.size());
    alt_.bInterfaceClass = USB_CLASS_VENDOR_SPEC;
    // Taken only after the last push_back, since a growing vector would move the descriptors and
    // leave this pointer dangling.
    alt_.endpoint = endpoints_.data();
    interface_.altsetting = &alt_;
    interface_.num_altsetting = 1;
    config_.bLength = USB_DT_CONFIG_SIZE;
    config_.bDescriptorType = USB_DT_CONFIG;
    config_.bNumInterfaces = 1;
    config_.bConfigurationValue = 1;
    config_.bmAttributes = 0x80;
    // MaxPower counts in units of 2 mA, so 250 announces 500 mA.
    config_.MaxPower = 250;
    config_.interface = &interface_;
    record.descriptor.bLength = USB_DT_DEVICE_SIZE;
    record.descriptor.bDescriptorType = USB_DT_DEVICE;
    record.descriptor.bcdUSB = 0x0200;
    record.descriptor.bMaxPacketSize0 = 64;
    record.descriptor.idVendor = vendor;
    record.descriptor.idProduct = product;
    record.descriptor.bNumConfigurations = 1;
    record.config = &config_;
}

// Ids start at 1 and are not reused. The device becomes openable at once, but shows up in the bus
// list only when usb_find_devices rebuilds it.
int addDevice(std::shared_ptr<SimDevice> device) {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    device->id = b.nextId++;
    device->record.devnum = b.nextDevnum++;
    device->record.bus = &b.bus;
    std::snprintf(device->record.filename, sizeof device->record.filename, "%03u", unsigned(device->record.devnum));
    b.present.push_back(device);
    b.everSeen.push_back(std::move(device));
    return b.everSeen.back()->id;
}

bool removeDevice(int id) {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    for (auto &d : b.present) {
        if (d->id == id) {
            // The erase invalidates the loop's iterators, so the function has to return right
            // after it.
            unplugLocked(b, *d);
            return true;
        }
    }
    return false;
}

void removeAll() {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    for (auto &d : b.present) d->present = false;
    b.present.clear();
}

std::shared_ptr<SimDevice> findDevice(int id) {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    // Searches everSeen so that counters and logs can still be read after an unplug.
    for (auto &d : b.everSeen)
        if (d->id == id) return d;
    return nullptr;
}

bool busQuery(int id, const std::function<void(SimDevice &)> &f) {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    for (auto &d : b.everSeen) {
        if (d->id == id) {
            // f runs with the bus lock held and must not call anything that takes it again, such
            // as findDevice: the mutex is not recursive.
            f(*d);
            return true;
        }
    }
    return false;
}

} // namespace velmarix::simusb

using namespace velmarix::simusb;

#define SIM_EXPORT __attribute__((visibility("default")))

extern "C" {

SIM_EXPORT void usb_init(void) {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    std::snprintf(b.bus.dirname, sizeof b.bus.dirname, "001");
    b.bus.location = 1;
}

SIM_EXPORT void usb_set_debug(int) {}

SIM_EXPORT int usb_find_busses(void) {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    // Reports one change on the first call and none afterwards, because the single bus never comes
    // or goes.
    const int changes = b.busListed ? 0 : 1;
    b.busListed = true;
    usb_busses = &b.bus;
    return changes;
}

SIM_EXPORT int usb_find_devices(void) {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    struct usb_device *prev = nullptr;
    // The links are rebuilt from scratch out of present. A device unplugged since the last call
    // stays in the list until this runs again.
    b.bus.devices = nullptr;
    for (auto &d : b.present) {
        d->record.prev = prev;
        d->record.next = nullptr;
        if (prev) prev->next = &d->record;
        else b.bus.devices = &d->record;
        prev = &d->record;
    }
    return int(b.present.size());
}

SIM_EXPORT struct usb_bus *usb_get_busses(void) { return usb_busses; }

SIM_EXPORT usb_dev_handle *usb_open(struct usb_device *dev) {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    // Matches by record address among the present devices, so a pointer kept from before an unplug
    // fails with ENODEV. One device may have several open handles.
    for (auto &d : b.present) {
        if (&d->record == dev) {
            auto *h = new usb_dev_handle;
            h->device = d;
            b.handles.insert(h);
            ++d->openHandles;
            return h;
        }
    }
    fail(ENODEV, "usb_open");
    return nullptr;
}

SIM_EXPORT int usb_close(usb_dev_handle *h) {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    if (!h || !b.handles.count(h)) return fail(EINVAL, "usb_close");
    SimDevice &d = *h->device;
    // Closing gives up the claim only if this handle holds it; another handle's claim on the same
    // device is untouched.
    if (d.claimedBy == h) d.claimedBy = nullptr;
    --d.openHandles;
    b.handles.erase(h);
    delete h;
    return 0;
}

SIM_EXPORT struct usb_device *usb_device(usb_dev_handle *h) {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    auto d = deviceOf(h);
    return d ? &d->record : nullptr;
}

SIM_EXPORT int usb_set_configuration(usb_dev_handle *h, int configuration) {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    auto d = deviceOf(h);
    if (!d) return fail(EINVAL, "usb_set_configuration");
    if (!d->present) return fail(ENODEV, "usb_set_configuration");
    // A claim by another handle or by the simulated outside program blocks the call; the handle's
    // own claim does not.
    if (d->claimedElsewhere || (d->claimedBy && d->claimedBy != h)) return fail(EBUSY, "usb_set_configuration");
    if (configuration != d->record.config[0].bConfigurationValue) return fail(EINVAL, "usb_set_configuration");
    return 0;
}

SIM_EXPORT int usb_claim_interface(usb_dev_handle *h, int interface) {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    auto d = deviceOf(h);
    if (!d) return fail(EINVAL, "usb_claim_interface");
    if (!d->present) return fail(ENODEV, "usb_claim_interface");
    if (interface != 0) return fail(EINVAL, "usb_claim_interface");
    if (d->claimedElsewhere || (d->claimedBy && d->claimedBy != h)) return fail(EBUSY, "usb_claim_interface");
    // The claim is noted on both sides: the device uses it to refuse other handles, the handle to
    // check later release and alternate-setting calls.
    d->claimedBy = h;
    h->claimedInterface = interface;
    return 0;
}

SIM_EXPORT int usb_release_interface(usb_dev_handle *h, int interface) {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    auto d = deviceOf(h);
    // Presence is not checked, so a program can still release its interface after the device was
    // unplugged.
    if (!d || h->claimedInterface != interface) return fail(EINVAL, "usb_release_interface");
    if (d->claimedBy == h) d->claimedBy = nullptr;
    h->claimedInterface = -1;
    return 0;
}

SIM_EXPORT int usb_set_altinterface(usb_dev_handle *h, int alternate) {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    auto d = deviceOf(h);
    // Requires a claimed interface first, and knows only alternate setting 0.
    if (!d || h->claimedInterface < 0 || alternate != 0) return fail(EINVAL, "usb_set_altinterface");
    if (!d->present) return fail(ENODEV, "usb_set_altinterface");
    return 0;
}

SIM_EXPORT int usb_reset(usb_dev_handle *h) {
    std::shared_ptr<SimDevice> d;
    {
        Bus &b = bus();
        std::lock_guard lock(b.mutex);
        d = deviceOf(h);
        if (!d) return fail(EINVAL, "usb_reset");
        if (!d->present) return fail(ENODEV, "usb_reset");
        if (d->resetFails) return fail(EIO, "usb_reset");
        // Counted only once the checks have passed, so a reset refused through resetFails leaves
        // the count unchanged and never reaches the device.
        ++d->usbResets;
    }
    std::lock_guard lock(d->mutex);
    const int r = d->reset();
    return r < 0 ? fail(-r, "usb_reset") : 0;
}

// The endpoint is ignored: the simulation keeps no halt state, so only the handle and the device's
// presence matter.
SIM_EXPORT int usb_resetep(usb_dev_handle *h, unsigned int) {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    auto d = deviceOf(h);
    if (!d) return fail(EINVAL, "usb_resetep");
    return d->present ? 0 : fail(ENODEV, "usb_resetep");
}

SIM_EXPORT int usb_clear_halt(usb_dev_handle *h, unsigned int ep) { return usb_resetep(h, ep); }

SIM_EXPORT int usb_bulk_write(usb_dev_handle *h, int ep, const char *bytes, int size, int timeout) {
    return bulk(h, ep, const_cast<char *>(bytes), size, timeout, true);
}

SIM_EXPORT int usb_bulk_read(usb_dev_handle *h, int ep, char *bytes, int size, int timeout) {
    return bulk(h, ep, bytes, size, timeout, false);
}

// Interrupt, control, string and descriptor requests are not simulated and fail with ENOSYS
// whatever the handle.
SIM_EXPORT int usb_interrupt_write(usb_dev_handle *, int, const char *, int, int) {
    return fail(ENOSYS, "usb_interrupt_write");
}
SIM_EXPORT int usb_interrupt_read(usb_dev_handle *, int, char *, int, int) {
    return fail(ENOSYS, "usb_interrupt_read");
}
SIM_EXPORT int usb_control_msg(usb_dev_handle *, int, int, int, int, char *, int, int) {
    return fail(ENOSYS, "usb_control_msg");
}
SIM_EXPORT int usb_get_string(usb_dev_handle *, int, int, char *, size_t) { return fail(ENOSYS, "usb_get_string"); }
SIM_EXPORT int usb_get_string_simple(usb_dev_handle *, int, char *, size_t) {
    return fail(ENOSYS, "usb_get_string_simple");
}
SIM_EXPORT int usb_get_descriptor_by_endpoint(usb_dev_handle *, int, unsigned char, unsigned char, void *, int) {
    return fail(ENOSYS, "usb_get_descriptor_by_endpoint");
}
SIM_EXPORT int usb_get_descriptor(usb_dev_handle *, unsigned char, unsigned char, void *, int) {
    return fail(ENOSYS, "usb_get_descriptor");
}
// ENODATA is what Linux reports when no kernel driver is bound to the interface.
SIM_EXPORT int usb_get_driver_np(usb_dev_handle *, int, char *, unsigned int) {
    return fail(ENODATA, "usb_get_driver_np");
}
SIM_EXPORT int usb_detach_kernel_driver_np(usb_dev_handle *, int) { return fail(ENODATA, "usb_detach_kernel_driver_np"); }

// Points into the calling thread's message, so the text is valid only until the next failure on
// that thread.
SIM_EXPORT char *usb_strerror(void) { return lastError.data(); }

} // extern "C"
