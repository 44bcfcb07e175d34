// Serial ports on termios: the platform functions of platform.h
// (ORVserialOpen, ORVserialRead, ORVserialWrite, ORVserialClose) and a read
// that takes whatever has arrived, for framed protocols that scan a stream.
#pragma once

#include "support/platform.h"

#include <cstdint>

// How long ORVserialRead waits for the next byte before it gives up, and the
// longest single wait of orvSerialReadSome.
inline constexpr uint32_t orvSerialByteTimeoutMs = 50;

// Reads up to `length` bytes: returns as soon as at least one byte is there,
// or after `timeoutMs` (at most orvSerialByteTimeoutMs) with *read = 0 and
// ORV_StatusTimeOut. A port whose other side went away (hang-up, I/O error)
// gives ORV_StatusNotConnected at once.
ORV_Status orvSerialReadSome(orv::SerialHandle serialHandle, uint8_t *buffer, uint32_t length, uint32_t *read,
                             uint32_t timeoutMs);

// Waits up to `timeoutMs` (at most orvSerialByteTimeoutMs) until a byte can be
// read: Ok, TimeOut, or NotConnected for a port whose other side went away.
ORV_Status orvSerialWaitReadable(orv::SerialHandle serialHandle, uint32_t timeoutMs);

// The errno of the last failure of the serial functions on this thread (0 when
// the last call succeeded), for events that name the system's reason.
int orvSerialLastError();
