// The interface record of an open USB bulk handle (UsbLibInst), shared by
// the client's control operations, the connection monitor and the frame
// thread, and the control exchange over the bulk endpoints.
#pragma once

#include <velmarix/usb.h>

#include "core/handle.h"
#include "support/queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

struct usb_dev_handle;
struct usb_device;
struct ORV_GrabInst;

namespace orv {
inline constexpr uint16_t kUsbVendorId = 0x7E31;
inline constexpr uint16_t kUsbProductId = 0x0B52;
inline constexpr int kUsbEndpointRequest = 0x06;  // bulk OUT
inline constexpr int kUsbEndpointResponse = 0x88; // bulk IN
inline constexpr int kUsbEndpointFrames = 0x82;   // bulk IN
// Every control transfer and every wait of an exchange.
inline constexpr uint32_t kUsbControlTimeoutMs = 4000;

struct UsbLibInst {
    std::atomic<uint8_t> closing{0};
    usb_dev_handle *deviceHandle = nullptr;
    struct usb_device *device = nullptr;
    int claimedInterface = -1;
    std::mutex dataMutex;    // held by the frame thread for each bulk read
    std::mutex controlMutex; // one request and its response
    std::thread readFramesThread;
    std::atomic<bool> readFramesStop{false};
    std::thread connectionMonitorThread;
    std::atomic<bool> monitorStop{false};
    std::atomic<bool> monitorStarted{false};
    // Each thread stores its own id first thing, so that a close from inside a
    // callback it runs is recognised even while the open is still going.
    std::atomic<std::thread::id> readFramesThreadId{};
    std::atomic<std::thread::id> monitorThreadId{};
    OFQ frameQueue = nullptr;
    std::atomic<float> keepAliveMsgInterval{0.0f};
    std::atomic<uint32_t> keepAliveTime{0};
    std::atomic<uint8_t> crcControlEnabled{0};
    std::atomic<ORV_GrabInst *> grabInst{nullptr};

    // Set when a transfer found the device gone; cleared by the next
    // successful transfer.
    std::atomic<bool> deviceLost{false};
    // A failed exchange may leave the rest of its response on the response
    // endpoint; the next exchange drains it first (under controlMutex).
    bool responseResyncNeeded = false;

    // Operations in progress; ORVUSBclose waits until none runs.
    std::mutex useMutex;
    int32_t useCount = 0;
    std::condition_variable useCountChanged;

    // The monitor and every pause of the interface sleep on `wake`; close and
    // a new keep-alive interval wake them at once.
    std::mutex wakeMutex;
    std::condition_variable wake;
    bool wakeFlag = false;
};
} // namespace orv

inline orv::UsbLibInst *orvUsbInst(ORV_WrapperInst *handle) {
    return handle ? static_cast<orv::UsbLibInst *>(handle->inst) : nullptr;
}

namespace orv {
// Counts an operation for ORVUSBclose; status() is IllegalOperation (with the
// closing event) when the handle is closing, InvalidParameter without a record.
class UsbUse {
public:
    explicit UsbUse(ORV_WrapperInst *handle);
    ~UsbUse();
    UsbUse(const UsbUse &) = delete;
    UsbUse &operator=(const UsbUse &) = delete;
    ORV_Status status() const { return status_; }
    UsbLibInst &inst() { return *inst_; }

private:
    UsbLibInst *inst_ = nullptr;
    ORV_Status status_ = ORV_StatusInvalidParameter;
};
} // namespace orv

// Sleeps up to `ms`, returning early (false) once the handle is closing.
bool orvUsbSleepUnlessClosing(orv::UsbLibInst &inst, uint32_t ms);
// Wakes every sleeper of the record (close, new keep-alive interval).
void orvUsbWakeAll(orv::UsbLibInst &inst);

namespace orv::usb {

// Sends bytes to the request endpoint until all are sent. Pushes keepAliveTime on.
ORV_Status transmit(ORV_WrapperInst *handle, const uint8_t *data, uint32_t length);
// Receives and checks the response to `request` (its 64-byte header); a
// payload is malloc'ed into *payload (caller frees). payload and
// payloadLength may be null when none is expected.
ORV_Status receiveControlResponse_1(ORV_WrapperInst *handle, const uint8_t *request, uint8_t **payload,
                                    uint32_t *payloadLength);
// One control exchange under controlMutex: encodes the request (write
// register data as 2-byte values), sends the header and the payload as two
// transfers, receives the response.
ORV_Status orvUsbExchange(ORV_WrapperInst *handle, uint8_t command, uint32_t address, const uint32_t *data,
                          uint32_t dataLength, uint8_t **payload, uint32_t *payloadLength);

// The two threads.
void connectionMonitorRunFunction(ORV_WrapperInst *handle);
void readFramesRunFunction(ORV_WrapperInst *handle);

} // namespace orv::usb
