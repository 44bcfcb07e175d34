/* Velmarix: CRC-16/XMODEM, CRC-32, CRC-7/MMC and byte packing. */
#ifndef VELMARIX_CHECKSUM_H
#define VELMARIX_CHECKSUM_H

#include "status.h"

ORV_EXTERN_C_BEGIN

/* The standard 256-entry tables (CRC-32 entries in 64-bit words). */
ORV_EXPORT extern const uint16_t crc16tab[256];
ORV_EXPORT extern const uint64_t crc32tab_ccitt[256];
ORV_EXPORT extern const uint8_t crc7tab[256];

/* CRC-16/XMODEM (poly 0x1021, init 0). 0 for length <= 0. */
ORV_EXPORT uint16_t crc16_ccitt(const uint8_t *data, int length);
/* Continues a CRC-16 from `initial`. */
ORV_EXPORT uint16_t crc16_ccitt_ext(const uint8_t *data, int length, uint16_t initial);
/* CRC-16 over 16-bit words, high byte first. */
ORV_EXPORT uint16_t crc16_ccitt_in_16bit(const uint16_t *values, int count);
/* CRC-16 byte step with an initial value and a final XOR. */
ORV_EXPORT uint16_t CRCCCITT(const uint8_t *data, int length, uint16_t initial, uint16_t finalXor);
/* CRC-32 (ISO HDLC / Ethernet). 0 for length <= 0. */
ORV_EXPORT uint32_t CRC32ccitt(const uint8_t *data, int length);
/* CRC-32 register steps without initial or final XOR. */
ORV_EXPORT uint32_t crc32_block(uint32_t crc, const uint8_t *data, uint32_t length);
ORV_EXPORT uint32_t crc32_byte(uint32_t crc, uint8_t byte);
/* CRC-7/MMC (poly 0x09, init 0), in the low 7 bits. 0 for length <= 0. */
ORV_EXPORT uint8_t crc7(const uint8_t *data, int length);
ORV_EXPORT uint8_t crc7_byte(uint8_t crc, uint8_t byte);

/* Byte packing in host order (little-endian), unaligned, unchecked: the caller
 * sizes the buffer. Each advances *offset by the bytes moved. */
ORV_EXPORT void ORVbitConverterFromUInt08(uint8_t *buffer, uint32_t *offset, uint8_t value);
ORV_EXPORT void ORVbitConverterFromUInt16(uint8_t *buffer, uint32_t *offset, uint16_t value);
ORV_EXPORT void ORVbitConverterFromUInt32(uint8_t *buffer, uint32_t *offset, uint32_t value);
ORV_EXPORT void ORVbitConverterFromFloat4(uint8_t *buffer, uint32_t *offset, float value);
ORV_EXPORT void ORVbitConverterFromStream(uint8_t *buffer, uint32_t *offset, const uint8_t *source, uint32_t length);
ORV_EXPORT void ORVbitConverterToUInt08(const uint8_t *buffer, uint32_t *offset, uint8_t *value);
ORV_EXPORT void ORVbitConverterToUInt16(const uint8_t *buffer, uint32_t *offset, uint16_t *value);
ORV_EXPORT void ORVbitConverterToUInt32(const uint8_t *buffer, uint32_t *offset, uint32_t *value);
ORV_EXPORT void ORVbitConverterToFloat4(const uint8_t *buffer, uint32_t *offset, float *value);
ORV_EXPORT void ORVbitConverterToStream(const uint8_t *buffer, uint32_t *offset, uint8_t *destination, uint32_t length);

ORV_EXTERN_C_END

#endif
