// Byte packing for the serialized frame format: values are copied in host
// order at any alignment. The caller sizes the buffer before packing.
#include <velmarix/checksum.h>

#include <cstring>

namespace {

// Fixed-width values pass through one template for writing and one for reading, and byte runs are
// copied directly. Each call starts at the caller's offset and advances it by the bytes copied, so
// calls sharing one offset walk through a record. No type or length is stored, so reads must
// repeat the order and widths of the writes.
template <typename T>
inline void put(uint8_t *buffer, uint32_t *offset, const T &value) {
    // A uint32_t written after one byte at offset 0 fills bytes 1 to 4 and leaves the offset at 5;
    // memcpy allows that unaligned address.
    std::memcpy(buffer + *offset, &value, sizeof value);
    *offset += sizeof value;
}

template <typename T>
inline void get(const uint8_t *buffer, uint32_t *offset, T *value) {
    std::memcpy(value, buffer + *offset, sizeof *value);
    *offset += sizeof *value;
}

} // namespace

extern "C" {

void ORVbitConverterFromUInt08(uint8_t *buffer, uint32_t *offset, uint8_t value) { put(buffer, offset, value); }
void ORVbitConverterFromUInt16(uint8_t *buffer, uint32_t *offset, uint16_t value) { put(buffer, offset, value); }
void ORVbitConverterFromUInt32(uint8_t *buffer, uint32_t *offset, uint32_t value) { put(buffer, offset, value); }
void ORVbitConverterFromFloat4(uint8_t *buffer, uint32_t *offset, float value) { put(buffer, offset, value); }

void ORVbitConverterFromStream(uint8_t *buffer, uint32_t *offset, const uint8_t *source, uint32_t length) {
    // With length 0 the source may be null, since memcpy requires valid pointers even for zero
    // bytes.
    if (length > 0) std::memcpy(buffer + *offset, source, length);
    *offset += length;
}

void ORVbitConverterToUInt08(const uint8_t *buffer, uint32_t *offset, uint8_t *value) { get(buffer, offset, value); }
void ORVbitConverterToUInt16(const uint8_t *buffer, uint32_t *offset, uint16_t *value) { get(buffer, offset, value); }
void ORVbitConverterToUInt32(const uint8_t *buffer, uint32_t *offset, uint32_t *value) { get(buffer, offset, value); }
void ORVbitConverterToFloat4(const uint8_t *buffer, uint32_t *offset, float *value) { get(buffer, offset, value); }

// The caller must already know the length, for instance from a field read earlier.
void ORVbitConverterToStream(const uint8_t *buffer, uint32_t *offset, uint8_t *destination, uint32_t length) {
    if (length > 0) std::memcpy(destination, buffer + *offset, length);
    *offset += length;
}

} // extern "C"
