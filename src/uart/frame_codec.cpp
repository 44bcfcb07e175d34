// Serial frames: encoding, the stream scanner, register answers and image
// payloads. Everything here works on byte buffers only.
#include "uart/frame_codec.h"

#include <velmarix/checksum.h>
#include <velmarix/uart.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace orv::uart {

namespace {

// Multi-byte fields are little-endian and are put together byte by byte, so `p` needs no
// alignment: E8 03 gives 0x03E8, 1000. The caller must have checked that two bytes are there.
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t *p) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Fills the first nine bytes of `out`. The CRC-7 goes last because it covers bytes 2 to 7, which
// leaves out the preamble.
void putHeader(uint8_t *out, uint8_t transmitter, uint8_t receiver, uint8_t command, uint16_t length) {
    out[0] = kPreamble1;
    out[1] = kPreamble2;
    out[2] = kProtocolVersion;
    out[3] = transmitter;
    out[4] = receiver;
    out[5] = command;
    out[6] = static_cast<uint8_t>(length);
    out[7] = static_cast<uint8_t>(length >> 8);
    out[8] = crc7(out + 2, 6);
}

void putCrc16(uint8_t *out, const uint8_t *payload, size_t length) {
    const uint16_t crc = crc16_ccitt(payload, static_cast<int>(length));
    out[0] = static_cast<uint8_t>(crc);
    out[1] = static_cast<uint8_t>(crc >> 8);
}

float temperature(uint8_t t) { return t == 255 ? 255.0f : static_cast<float>(t) - 50.0f; }

} // namespace

std::vector<uint8_t> encodeFrame(uint8_t transmitter, uint8_t receiver, uint8_t command,
                                 std::span<const uint8_t> payload) {
    // The length field has 16 bits: a longer payload is cut to 65535 bytes without an error, and
    // the frame stays consistent with its header.
    const size_t length = payload.size() > 0xFFFF ? 0xFFFF : payload.size();
    std::vector<uint8_t> frame(length + kFrameOverhead);
    putHeader(frame.data(), transmitter, receiver, command, static_cast<uint16_t>(length));
    // An empty span may have a null data pointer, which memcpy must not get. The frame then is 11
    // bytes and still ends in a CRC.
    if (length) std::memcpy(frame.data() + kHeaderSize, payload.data(), length);
    putCrc16(frame.data() + kHeaderSize + length, frame.data() + kHeaderSize, length);
    return frame;
}

// Nine header bytes, the register address at 9 and 10, and its CRC-16 at 11 and 12.
std::array<uint8_t, 13> encodeReadRequest(uint8_t ownAddress, uint8_t deviceAddress, uint16_t registerAddress) {
    std::array<uint8_t, 13> frame{};
    putHeader(frame.data(), ownAddress, deviceAddress, CommandReadRegister, 2);
    frame[9] = static_cast<uint8_t>(registerAddress);
    frame[10] = static_cast<uint8_t>(registerAddress >> 8);
    putCrc16(frame.data() + 11, frame.data() + 9, 2);
    return frame;
}

std::array<uint8_t, 15> encodeWriteRequest(uint8_t ownAddress, uint8_t deviceAddress, uint16_t registerAddress,
                                           uint16_t value) {
    std::array<uint8_t, 15> frame{};
    putHeader(frame.data(), ownAddress, deviceAddress, CommandWriteRegister, 4);
    frame[9] = static_cast<uint8_t>(registerAddress);
    frame[10] = static_cast<uint8_t>(registerAddress >> 8);
    frame[11] = static_cast<uint8_t>(value);
    frame[12] = static_cast<uint8_t>(value >> 8);
    putCrc16(frame.data() + 13, frame.data() + 9, 4);
    return frame;
}

void FrameScanner::append(std::span<const uint8_t> bytes) {
    // Drop what was consumed before the buffer grows again.
    if (start_ > 0 && (start_ >= buffer_.size() / 2 || start_ > 65536)) {
        // Erasing moves the unconsumed bytes to the front, so it waits until the consumed part is
        // worth it: with 100 of 150 bytes consumed, 50 move; with 10 of 150, nothing does. A
        // pending header keeps its state, as it is still the frame at `start_`.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// The two extra bytes are the payload CRC. 1000 bytes at 115200 baud get 130 ms of line time plus
// 100 ms, 230 in all; an unset baud rate counts as 9600.
uint32_t FrameScanner::payloadTimeLimit(size_t length) const {
    constexpr uint64_t kGraceMs = 100;
    const uint64_t baud = baud_ ? baud_ : 9600;
    // Ten bits a byte on the line, half again as long for a slow sender.
    const uint64_t lineMs = (uint64_t{length} + 2) * 10 * 1000 * 3 / 2 / baud;
    return static_cast<uint32_t>(std::min<uint64_t>(kGraceMs + lineMs, UINT32_MAX));
}

uint32_t FrameScanner::payloadTimeLeft() const {
    if (!pending_) return UINT32_MAX;
    // Unsigned subtraction stays right when the millisecond clock wraps: since 0xFFFFFFF0, now
    // 0x10, gives 32. The age is that of the last setTime() call.
    const uint32_t waited = now_ - pendingSince_;
    return waited >= pendingLimit_ ? 0 : pendingLimit_ - waited;
}

void FrameScanner::consume(size_t count) {
    // next() consumes zero bytes whenever a preamble is already in front. Clearing `pending_` then
    // would restart the wait on each call, and the time limit would never be reached.
    if (count == 0) return;
    pending_ = false;
    start_ += count;
    if (start_ >= buffer_.size()) clear();
}

// Gives one result per call, so callers repeat it until NeedMore. `frame` is written only for
// Frame, and `detail` only for BadVersion, PayloadTimeOut and Foreign.
ScanResult FrameScanner::next(Frame &frame, uint32_t *detail) {
    for (;;) {
        // Preamble search; a trailing 0xEF may be the start of the next one.
        const uint8_t *base = buffer_.data() + start_;
        const size_t available = buffer_.size() - start_;
        size_t at = 0;
        while (at + 1 < available && !(base[at] == kPreamble1 && base[at + 1] == kPreamble2)) ++at;
        if (at + 1 >= available) {
            const bool keepLast = available > 0 && base[available - 1] == kPreamble1;
            consume(keepLast ? available - 1 : available);
            return ScanResult::NeedMore;
        }
        consume(at);
        // Taken again because consume() moved `start_` past the noise before the preamble.
        const uint8_t *f = buffer_.data() + start_;
        const size_t have = buffer_.size() - start_;
        // Three bytes are enough to reject a wrong version, without waiting for the rest of the
        // header.
        if (have < 3) return ScanResult::NeedMore;
        if (f[2] != kProtocolVersion) {
            if (detail) *detail = f[2];
            consume(1);
            return ScanResult::BadVersion;
        }
        if (have < kHeaderSize) return ScanResult::NeedMore;
        if (crc7(f + 2, 6) != f[8]) {
            consume(1);
            return ScanResult::HeaderCrc;
        }
        const size_t length = le16(f + 6);
        // Completeness is tested before the clock, so a payload that is all there is accepted even
        // after its limit has passed.
        if (have < length + kFrameOverhead) {
            if (!clocked_) return ScanResult::NeedMore;
            // The wait starts when the scanner first sees the sound header, and its limit is fixed
            // then; bytes arriving later do not extend it.
            if (!pending_) {
                pending_ = true;
                pendingSince_ = now_;
                pendingLimit_ = payloadTimeLimit(length);
                return ScanResult::NeedMore;
            }
            if (now_ - pendingSince_ < pendingLimit_) return ScanResult::NeedMore;
            if (detail) *detail = static_cast<uint32_t>(length);
            consume(2); // resume at the byte after the preamble
            return ScanResult::PayloadTimeOut;
        }
        if (crc16_ccitt(f + kHeaderSize, static_cast<int>(length)) != le16(f + kHeaderSize + length)) {
            consume(1);
            return ScanResult::PayloadCrc;
        }
        // Checked only after both CRCs, so the announced length can be used to skip the foreign
        // frame whole. The receiver address is not compared.
        if (f[3] != device_) {
            if (detail) *detail = f[3];
            consume(length + kFrameOverhead);
            return ScanResult::Foreign;
        }
        // Copied before consume(), which may clear the buffer that `f` points into.
        frame.bytes.assign(f, f + length + kFrameOverhead);
        consume(length + kFrameOverhead);
        return ScanResult::Frame;
    }
}

bool parseRegisterAnswer(std::span<const uint8_t> payload, RegisterAnswer &answer) {
    if (payload.empty()) return false;
    // Drops values left from an earlier answer. When a known kind turns out too short, false is
    // returned with only `kind` set.
    answer = {};
    answer.kind = payload[0];
    if (answer.kind == 1) {
        if (payload.size() < 5) return false;
        answer.address = le16(&payload[1]);
        answer.value = le16(&payload[3]);
        return true;
    }
    if (answer.kind == 2) {
        if (payload.size() < 4) return false;
        answer.address = le16(&payload[1]);
        answer.result = payload[3];
        return true;
    }
    return false;
}

ORV_Status decodeImagePayload(std::span<const uint8_t> payload, ORV_Frame **frame, uint8_t *version) {
    if (!frame) return ORV_StatusInvalidParameter;
    *frame = nullptr;
    if (payload.size() < kImageHeaderSize) return ORV_StatusOutOfMemory;
    const uint8_t *p = payload.data();
    if (version) *version = p[0];
    if (p[0] != 1) return ORV_StatusInvalidVersion;
    // Width and height are one byte each, so an image has at most 255 by 255 pixels.
    const uint16_t width = p[1];
    const uint16_t height = p[2];
    // The mode is in the upper 13 bits of the field; the low three are dropped, so 0x0018 gives
    // mode 3.
    const auto mode = static_cast<ORV_UartImgMode>(le16(p + 3) >> 3);

    // Counts up to the first index without a channel. An unknown mode has none and yields a frame
    // with header values only, and Ok.
    uint8_t channelCount = 0;
    while (channelCount < 2 && ORVUARTgetChannelId(mode, channelCount) != 0) ++channelCount;
    // Adds up all channels before anything is allocated, so the copies below stay inside the
    // payload. The low four bits of a format serve as its bytes per pixel; surplus payload bytes
    // are ignored.
    size_t needed = kImageHeaderSize;
    for (uint8_t i = 0; i < channelCount; ++i)
        needed += size_t{width} * height * (ORVUARTgetDataFormat(mode, i) & 0x0F);
    if (payload.size() < needed) return ORV_StatusOutOfMemory;

    auto *f = static_cast<ORV_Frame *>(std::calloc(1, sizeof(ORV_Frame)));
    if (!f) return ORV_StatusOutOfMemory;
    f->timeStamp = le32(p + 5);
    f->frameCounter = le16(p + 9);
    f->temperature1 = temperature(p[11]);
    f->temperature2 = temperature(p[12]);
    const uint16_t firmware = le16(p + 13);
    // Five bits each for major (from bit 11), minor (from bit 6) and patch (from bit 0): 0x0883
    // gives 1.2.3.
    f->firmwareVersionMajor = static_cast<uint8_t>((firmware >> 11) & 0x1F);
    f->firmwareVersionMinor = static_cast<uint8_t>((firmware >> 6) & 0x1F);
    f->firmwareVersionPatch = static_cast<uint8_t>(firmware & 0x1F);

    size_t offset = kImageHeaderSize;
    // Channels lie one after another behind the header, and `offset` follows them. Rows are turned
    // over while copying: with a height of 3, the first row sent lands in row 2.
    for (uint8_t i = 0; i < channelCount; ++i) {
        const ORV_DataFormat format = ORVUARTgetDataFormat(mode, i);
        const size_t rowBytes = size_t{width} * (format & 0x0F);
        const size_t size = rowBytes * height;
        // A zero-sized image still asks for one byte, so that a null result can only mean a failed
        // allocation.
        auto *data = static_cast<uint8_t *>(std::malloc(size ? size : 1));
        if (!data) {
            ORVfreeFrame(&f);
            return ORV_StatusOutOfMemory;
        }
        // The device sends the bottom row first.
        for (uint16_t row = 0; row < height; ++row)
            std::memcpy(data + (height - 1 - row) * rowBytes, p + offset + row * rowBytes, rowBytes);
        offset += size;
        const ORV_Status status = ORVinsertChannelDataIntoFrame(f, ORVUARTgetChannelId(mode, i), width, height, format,
                                                                ORVUARTgetUnit(mode, i), 0, 0, data,
                                                                static_cast<uint32_t>(size));
        // A channel that was not inserted still belongs to this function, so its data is freed
        // apart from the frame; after a successful insert it is left to the frame.
        if (status != ORV_StatusOk) {
            std::free(data);
            ORVfreeFrame(&f);
            return status;
        }
    }
    *frame = f;
    return ORV_StatusOk;
}

} // namespace orv::uart

// An id of 0 means no such channel. decodeImagePayload() stops counting at the first 0, so the
// channels of a mode must use indexes from 0 without gaps.
ORV_ChannelId ORVUARTgetChannelId(ORV_UartImgMode imageMode, uint8_t index) {
    if (imageMode == ORV_UartImgModeDistAmp && index == 0) return ORV_ChannelIdDistance;
    if (imageMode == ORV_UartImgModeDistAmp && index == 1) return ORV_ChannelIdAmplitude;
    if (imageMode == ORV_UartImgModeDist && index == 0) return ORV_ChannelIdDistance;
    return 0;
}

// Follows the channel id, so a mode added there gets 16-bit data here unless this is changed too.
ORV_DataFormat ORVUARTgetDataFormat(ORV_UartImgMode imageMode, uint8_t index) {
    return ORVUARTgetChannelId(imageMode, index) != 0 ? ORV_DataFormatUInt16 : 0;
}

ORV_Unit ORVUARTgetUnit(ORV_UartImgMode imageMode, uint8_t index) {
    const ORV_ChannelId id = ORVUARTgetChannelId(imageMode, index);
    if (id == ORV_ChannelIdDistance) return ORV_UnitMillimeter;
    if (id == ORV_ChannelIdAmplitude) return ORV_UnitUnitLess;
    return 0;
}
