// Control exchanges over the bulk endpoints: requests go to 0x06, responses
// (the 64-byte header, then the payload it announces) come from 0x88. The
// messages are those of the Ethernet control protocol.
#include "usb/usb_inst.h"

#include "core/events.h"
#include "support/malloc_ptr.h"
#include "format/control_protocol.h"
#include "support/platform.h"

#include <velmarix/checksum.h>

#include <usb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A response payload larger than this is garbage rather than something to
// allocate (register reads ask for at most 128 KiB).
constexpr uint32_t kMaxPayload = orv::kEthMaxTcpPayload;
// Reads of the resynchronising drain: short, and bounded in number.
constexpr int kResyncReadMs = 10;
constexpr int kResyncMaxReads = 256;
constexpr int kRetryPauseMs = 22;

using orv::event;

void pushKeepAlive(orv::UsbLibInst &inst) {
    inst.keepAliveTime = ORVgetTickCount() + static_cast<uint32_t>(inst.keepAliveMsgInterval.load() * 1000.0f);
}

void noteResult(orv::UsbLibInst &inst, int result) {
    if (result >= 0) inst.deviceLost = false;
    else if (result == -ENODEV) inst.deviceLost = true;
}

// One direction of bulk traffic: moves `length` bytes, each call continuing
// after the bytes already moved. A failing call is repeated every 22 ms for
// up to 4000 ms; a call that moves nothing fails at once with value 0.
ORV_Status moveAll(ORV_WrapperInst *handle, orv::UsbLibInst &inst, bool out, uint8_t *data, uint32_t length,
                   const char *errorText) {
    uint32_t done = 0;
    while (done < length) {
        const uint32_t started = ORVgetTickCount();
        int result = 0;
        for (;;) {
            auto *bytes = reinterpret_cast<char *>(data + done);
            const int size = static_cast<int>(length - done);
            result = out ? usb_bulk_write(inst.deviceHandle, orv::kUsbEndpointRequest, bytes, size,
                                          static_cast<int>(orv::kUsbControlTimeoutMs))
                         : usb_bulk_read(inst.deviceHandle, orv::kUsbEndpointResponse, bytes, size,
                                         static_cast<int>(orv::kUsbControlTimeoutMs));
            noteResult(inst, result);
            if (result >= 0) break;
            if (ORVgetTickCount() - started >= orv::kUsbControlTimeoutMs ||
                !orvUsbSleepUnlessClosing(inst, kRetryPauseMs)) {
                event(handle, orv::level::kTransport, ORV_StatusDeviceUnreachable, errorText, result);
                return ORV_StatusDeviceUnreachable;
            }
        }
        if (result == 0) {
            event(handle, orv::level::kTransport, ORV_StatusDeviceUnreachable, errorText, 0);
            return ORV_StatusDeviceUnreachable;
        }
        // A device never moves more than asked; a broken library that claims so must not push us past the end.
        done += static_cast<uint32_t>(result) > length - done ? length - done : static_cast<uint32_t>(result);
    }
    return ORV_StatusOk;
}

// Throws away whatever an earlier, failed exchange left on the response endpoint.
void drainStaleResponse(orv::UsbLibInst &inst) {
    char buffer[512];
    for (int i = 0; i < kResyncMaxReads; ++i) {
        const int result = usb_bulk_read(inst.deviceHandle, orv::kUsbEndpointResponse, buffer, sizeof buffer,
                                         kResyncReadMs);
        if (result <= 0) break;
    }
}

} // namespace

orv::UsbUse::UsbUse(ORV_WrapperInst *handle) {
    orv::UsbLibInst *inst = orvUsbInst(handle);
    if (!inst) return;
    std::lock_guard lock(inst->useMutex);
    if (inst->closing) {
        event(handle, orv::level::kDetail, ORV_StatusIllegalOperation, "The instance is closing");
        status_ = ORV_StatusIllegalOperation;
        return;
    }
    ++inst->useCount;
    inst_ = inst;
    status_ = ORV_StatusOk;
}

orv::UsbUse::~UsbUse() {
    if (!inst_) return;
    // Notified under the lock: once the count is 0, ORVUSBclose may free the
    // record (and the condition variable) as soon as it can take the lock.
    std::lock_guard lock(inst_->useMutex);
    --inst_->useCount;
    inst_->useCountChanged.notify_all();
}

bool orvUsbSleepUnlessClosing(orv::UsbLibInst &inst, uint32_t ms) {
    std::unique_lock lock(inst.wakeMutex);
    return !inst.wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return inst.closing.load() != 0; });
}

void orvUsbWakeAll(orv::UsbLibInst &inst) {
    std::lock_guard lock(inst.wakeMutex);
    inst.wakeFlag = true;
    inst.wake.notify_all();
}

namespace orv::usb {

ORV_Status transmit(ORV_WrapperInst *handle, const uint8_t *data, uint32_t length) {
    orv::UsbLibInst *inst = orvUsbInst(handle);
    if (!inst) return ORV_StatusInvalidParameter;
    if (length == 0) return ORV_StatusOk;
    if (!inst->deviceHandle || !inst->device || !data) {
        event(handle, orv::level::kDetail, ORV_StatusInvalidParameter, "USB transmit: Handle, device or data missing");
        return ORV_StatusInvalidParameter;
    }
    pushKeepAlive(*inst);
    return moveAll(handle, *inst, true, const_cast<uint8_t *>(data), length, "USB transmit error");
}

ORV_Status receiveControlResponse_1(ORV_WrapperInst *handle, const uint8_t *request, uint8_t **payload,
                                    uint32_t *payloadLength) {
    orv::UsbLibInst *inst = orvUsbInst(handle);
    if (!inst || !request) return ORV_StatusInvalidParameter;
    if (payload) *payload = nullptr;
    if (payloadLength) *payloadLength = 0;
    if (!inst->deviceHandle || !inst->device) {
        event(handle, orv::level::kDetail, ORV_StatusInvalidParameter, "USB receive: Handle or device missing");
        return ORV_StatusInvalidParameter;
    }
    pushKeepAlive(*inst);
    uint8_t header[orv::kEthHeaderSize];
    ORV_Status status = moveAll(handle, *inst, false, header, sizeof header, "USB receive error");
    if (status != ORV_StatusOk) return status;

    uint32_t length = 0;
    uint16_t flags = 0;
    uint32_t dataCrc = 0;
    status = ORVparseControlHeader(request, header, &length, &flags, &dataCrc, orvSink(handle));
    if (status != ORV_StatusOk) return status;
    if (length == 0) return ORV_StatusOk;
    if (!payload || !payloadLength) {
        event(handle, orv::level::kDetail, ORV_StatusInvalidParameter, "USB receive: data or dataLength missing");
        return ORV_StatusInvalidParameter;
    }
    if (length > kMaxPayload) {
        event(handle, orv::level::kTransport, ORV_StatusRuntimeError, "USB receive error", static_cast<int32_t>(length & 0x7FFFFFFF));
        return ORV_StatusRuntimeError;
    }
    orv::MallocPtr<uint8_t> body(static_cast<uint8_t *>(std::malloc(length)));
    if (!body) return ORV_StatusOutOfMemory;
    pushKeepAlive(*inst);
    status = moveAll(handle, *inst, false, body.get(), length, "USB receive error");
    if (status != ORV_StatusOk) return status;
    if ((flags & 1) == 0 && CRC32ccitt(body.get(), static_cast<int>(length)) != dataCrc) {
        event(handle, orv::level::kTransport, ORV_StatusCrcError, "USB receive: Data CRC mismatch");
        return ORV_StatusCrcError;
    }
    *payload = body.release();
    *payloadLength = length;
    return ORV_StatusOk;
}

ORV_Status orvUsbExchange(ORV_WrapperInst *handle, uint8_t command, uint32_t address, const uint32_t *data,
                          uint32_t dataLength, uint8_t **payload, uint32_t *payloadLength) {
    orv::UsbLibInst *inst = orvUsbInst(handle);
    if (!inst) return ORV_StatusInvalidParameter;
    uint8_t *bytes = nullptr;
    uint32_t messageLength = 0;
    ORV_Status status = ORVtoByteStream(command, ORV_EthSubCommandNone, address, data, dataLength,
                                        inst->crcControlEnabled, &bytes, &messageLength);
    const orv::MallocPtr<uint8_t> owned(bytes);
    if (status != ORV_StatusOk) return status;
    const uint8_t *message = bytes;
    if (messageLength < orv::kEthHeaderSize) {
        event(handle, orv::level::kFrameAssembly, ORV_StatusRuntimeError, "ORVtoByteStream less than 64 byte!");
        return ORV_StatusRuntimeError;
    }
    {
        std::lock_guard lock(inst->controlMutex);
        if (inst->responseResyncNeeded) {
            drainStaleResponse(*inst);
            inst->responseResyncNeeded = false;
        }
        // The header and the payload travel as two transfers.
        status = transmit(handle, message, orv::kEthHeaderSize);
        if (status == ORV_StatusOk && messageLength > orv::kEthHeaderSize)
            status = transmit(handle, message + orv::kEthHeaderSize, messageLength - orv::kEthHeaderSize);
        if (status == ORV_StatusOk) status = receiveControlResponse_1(handle, message, payload, payloadLength);
        if (status != ORV_StatusOk) inst->responseResyncNeeded = true;
    }
    return status;
}

} // namespace orv::usb
