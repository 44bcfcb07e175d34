/* Velmarix: frames as one contiguous little-endian byte block (format version 3
 * written; versions 1, 2 and 3 read). */
#ifndef VELMARIX_SERIALIZE_H
#define VELMARIX_SERIALIZE_H

#include "device.h"

ORV_EXTERN_C_BEGIN

/* Preamble of every serialized frame (bytes 0x05, 0xB1) and the format written. */
#define ORV_SERIALIZE_PREAMBLE 0xB105u
#define ORV_SERIALIZE_VERSION 3u

/* Length that ORVserializeFrame writes for this frame.
 * Ownership: nothing changes hands. Thread: any; the frame must not change meanwhile.
 * Returns: Ok; InvalidParameter for a null argument or a frame whose channel or
 * metadata arrays are missing though their counts are not 0; OutOfMemory when
 * the block would exceed 4 GiB. */
ORV_EXPORT ORV_Status ORVgetSerializedLength(ORV_Frame *frame, uint32_t *frameSerializedLen);

/* Writes the frame as a version 3 block. *frameSerializedLen: in = capacity of
 * the buffer, out = bytes written.
 * Ownership: the frame and the buffer stay the caller's. Thread: any.
 * Returns: Ok; InvalidParameter (nulls, inconsistent frame); OutOfMemory when
 * the capacity is too small (nothing written). */
ORV_EXPORT ORV_Status ORVserializeFrame(ORV_Frame *frame, uint8_t *frameSerialized, uint32_t *frameSerializedLen);

/* Reads one block of version 1, 2 or 3. *frameSerializedLen: in = bytes
 * available, out = bytes consumed (on Ok); bytes after the block are not read.
 * Ownership: *frame is the caller's (ORVfreeFrame); null on every failure.
 * Thread: any.
 * Returns: Ok; InvalidParameter (nulls, preamble); InvalidVersion; OutOfMemory
 * when the input ends before the block does (42 bytes or less, or any field
 * that does not fit) or an allocation fails: supply more bytes and retry. */
ORV_EXPORT ORV_Status ORVdeserializeFrame(ORV_Frame **frame, uint8_t *frameSerialized, uint32_t *frameSerializedLen);

ORV_EXTERN_C_END

#endif
