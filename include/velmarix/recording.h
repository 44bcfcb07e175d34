/* Velmarix: recording frames into moxstream files and playing them back.
 *
 * A moxstream file is a text header of ten lines ending in a separator line
 * of 94 hyphens, then frame records: a 4-byte little-endian length N, N bytes
 * of a serialized frame (serialize.h), and N again. */
#ifndef VELMARIX_RECORDING_H
#define VELMARIX_RECORDING_H

#include "device.h"
#include "lens.h"

ORV_EXTERN_C_BEGIN

/* Keys of the moxstream header lines (exact texts, part of the file format).
 * Ownership: static; do not free. */
ORV_EXPORT extern const char *const orvGrabSeparator;          /* 94 hyphens */
ORV_EXPORT extern const char *const orvGrabTotalFrameCountKey; /* "Total frame count: " */
ORV_EXPORT extern const char *const orvGrabFirmwareVersionKey; /* "Firmware: v" */
ORV_EXPORT extern const char *const orvGrabDeviceTypeKey;      /* "Device type: 0x" */
ORV_EXPORT extern const char *const orvGrabSerialNumberKey;    /* "Serial number: " */
ORV_EXPORT extern const char *const orvGrabPonKey;             /* "PON: " */
ORV_EXPORT extern const char *const orvGrabVersionKey;         /* "File format: v" */

/* Sets filename to null. Ownership: the record and its file name stay the
 * client's. Thread: any. Returns: Ok; InvalidParameter for null. */
ORV_EXPORT ORV_Status ORVinitGrabbingConfig(ORV_GrabbingConfig *config);

/* Stream playback interface: a moxstream file opened like a device (device type
 * ORV_DeviceTypeGenericStream and moxstreamFilename). Clients reach these
 * through the handle (ORVopen, ORVgetFrame, ORVsetLibParam ...); they are
 * exported for completeness.
 * Playback is controlled with library parameters: ORV_LibParamStreamPos (jump
 * to a frame index; blocks until the jump is done), ORV_LibParamStreamPosIncrement
 * (relative jump), ORV_LibParamStreamAutoPlaybackSpeed (0 pauses, > 0 forward,
 * < 0 backward, scaled by its magnitude) and ORV_LibParamStreamTotalFrameCount
 * (read only). Frames are delivered on the stream thread through the frame
 * callbacks and the frame queue.
 * Returns (all): Ok; InvalidParameter for a null handle or record;
 * IllegalOperation while closing; NotSupported for device operations
 * (settings, registers, reset, flash, discovery, frame mode). */
ORV_EXPORT ORV_Status ORVSTREAMopen(ORV_Config *config, ORV_WrapperInst *handle);
/* Stops playback and a running recording, frees queued frames, closes the file. */
ORV_EXPORT ORV_Status ORVSTREAMclose(ORV_WrapperInst *handle);
/* Device information recorded in the file header.
 * Ownership: *deviceInfo is the client's (ORVfreeDeviceInfo). */
ORV_EXPORT ORV_Status ORVSTREAMgetDeviceInfo(ORV_WrapperInst *handle, ORV_DeviceInfo **deviceInfo);
ORV_EXPORT bool ORVSTREAMisRunning(ORV_WrapperInst *handle);
ORV_EXPORT bool ORVSTREAMisConnected(ORV_WrapperInst *handle);
ORV_EXPORT ORV_Status ORVSTREAMsetFrameMode(ORV_WrapperInst *handle, ORV_FrameMode frameMode);
/* Ownership: *frame is the client's (ORVfreeFrame). Returns also TimeOut, and
 * IllegalOperation without a frame queue. */
ORV_EXPORT ORV_Status ORVSTREAMgetFrame(ORV_WrapperInst *handle, ORV_Frame **frame, uint32_t timeout);
ORV_EXPORT ORV_Status ORVSTREAMflushFrameQueue(ORV_WrapperInst *handle);
ORV_EXPORT ORV_Status ORVSTREAMsetIntegrationTime(ORV_WrapperInst *handle, uint32_t integrationTime);
ORV_EXPORT ORV_Status ORVSTREAMgetIntegrationTime(ORV_WrapperInst *handle, uint32_t *integrationTime);
ORV_EXPORT ORV_Status ORVSTREAMsetFrameRate(ORV_WrapperInst *handle, float frameRate);
ORV_EXPORT ORV_Status ORVSTREAMgetFrameRate(ORV_WrapperInst *handle, float *frameRate);
ORV_EXPORT ORV_Status ORVSTREAMsetModulationFrequency(ORV_WrapperInst *handle, uint32_t modulationFrequency);
ORV_EXPORT ORV_Status ORVSTREAMgetModulationFrequency(ORV_WrapperInst *handle, uint32_t *modulationFrequency);
ORV_EXPORT ORV_Status ORVSTREAMsetGlobalOffset(ORV_WrapperInst *handle, float globalOffset);
ORV_EXPORT ORV_Status ORVSTREAMgetGlobalOffset(ORV_WrapperInst *handle, float *globalOffset);
ORV_EXPORT ORV_Status ORVSTREAMreadRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data,
                                            uint32_t *registerCount);
ORV_EXPORT ORV_Status ORVSTREAMwriteRegister(ORV_WrapperInst *handle, uint32_t address, uint32_t *data,
                                             uint32_t *registerCount);
/* The four stream parameters above; others give NotSupported. A jump while
 * another is pending gives IllegalOperation; setting the frame count too. */
ORV_EXPORT ORV_Status ORVSTREAMsetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float value);
ORV_EXPORT ORV_Status ORVSTREAMgetLibParam(ORV_WrapperInst *handle, ORV_LibParam libParam, float *value);
ORV_EXPORT ORV_Status ORVSTREAMsendReset(ORV_WrapperInst *handle);
/* Records the frames played back into another moxstream file (null config stops). */
ORV_EXPORT ORV_Status ORVSTREAMstartGrabbing(ORV_WrapperInst *handle, uint8_t *libNameVer, ORV_DeviceInfo *deviceInfo,
                                             ORV_GrabbingConfig *config);
ORV_EXPORT ORV_Status ORVSTREAMflashUpdate(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config);
ORV_EXPORT ORV_Status ORVSTREAMflashRead(ORV_WrapperInst *handle, ORV_FlashUpdateConfig *config);
ORV_EXPORT ORV_Status ORVSTREAMwriteCurrentConfigToNvm(ORV_WrapperInst *handle);
ORV_EXPORT ORV_Status ORVSTREAMrestoreDefaultConfig(ORV_WrapperInst *handle);
/* Discovery does not apply to a file. Returns: NotSupported. */
ORV_EXPORT ORV_Status ORVSTREAMstartDiscovery(ORV_WrapperInst *handle);
ORV_EXPORT ORV_Status ORVSTREAMstopDiscovery(ORV_WrapperInst *handle);

/* What a moxstream file holds, as ORVinspectMoxstreamFile and
 * ORVrepairMoxstreamFile find it: the header's fields and a walk over the
 * records. A record is intact when its two length fields agree and the
 * serialized frame between them decodes; a damaged stretch with intact records
 * after it is a damaged region, bytes after the last intact record are
 * trailing bytes (a cut or damaged last record). */
typedef struct ORV_MoxstreamReport {
    int32_t version;             /* file format version; -1: the header has no version line */
    int32_t deviceType;
    uint32_t serialNumber;
    uint32_t firmwareMajor;
    uint32_t firmwareMinor;
    uint32_t firmwarePatch;
    uint64_t totalFrameCount;    /* the header's frame count */
    uint64_t headerBytes;        /* header size: the first record starts here */
    uint64_t records;            /* intact records */
    uint64_t fileSize;
    uint64_t trailingBytes;
    uint64_t damagedRegions;
    uint64_t damagedBytes;
    uint64_t spanMicroseconds;   /* sum of the forward steps between the frames' time stamps */
    uint8_t hasPon;
    uint8_t hasTotalFrameCount;
    uint8_t frameCountNotPatched; /* the count line still holds twelve zeros (recording not closed) */
    uint8_t badFraming;          /* the last record's two lengths differ */
    uint8_t recordsRead;         /* 0 when the records were not walked (unknown format version) */
    uint8_t systemError;         /* on failure: the system's reason (errno, for strerror), else 0 */
    uint8_t reserved[2];
    char pon[256];               /* product order number, terminated */
    char recorded[128];          /* the header's first line (when it was recorded), terminated, cut if longer */
    char writtenBy[128];         /* what wrote the file (the "Grabbed with " line), terminated, cut if longer */
} ORV_MoxstreamReport;

/* Reads the header of a moxstream file and walks its records; the file is only
 * read. report: zeroed first, then filled as far as the file allows.
 * Thread: any. Returns: Ok; InvalidParameter (a null argument, or no moxstream
 * header: no separator line, or a header line or header too long);
 * InvalidVersion (a format version other than 1 or 2: the header fields are
 * filled, the records not read); Unknown (the file cannot be opened);
 * RuntimeError (reading fails); OutOfMemory. */
ORV_EXPORT ORV_Status ORVinspectMoxstreamFile(const char *fileName, ORV_MoxstreamReport *report);

/* Makes a version 2 recording that was cut off (killed process, full disk) or
 * damaged whole again: keeps every intact record, drops damaged stretches and
 * a cut last record, and writes the number of intact records into the header.
 * An intact file is left untouched. A file that only needs its tail trimmed
 * and its count written is changed in place; otherwise a repaired copy
 * replaces it (the original stays as it was when that fails).
 * report: may be null; otherwise what the file holds after the repair (as
 * ORVinspectMoxstreamFile). Thread: any, not while the file is being recorded
 * or played. A repaired copy is made in a temporary file of its own in the
 * same directory (created exclusively, never an existing file or a link) with
 * the original's mode and group; a link given as fileName is followed and
 * stays a link. Returns: Ok; InvalidParameter (a null file name, or no
 * moxstream header); InvalidVersion (not a version 2 file: nothing is
 * changed); IllegalOperation (a read-only file: nothing is changed, neither a
 * trim nor a copy); Unknown (cannot be opened); RuntimeError (reading or
 * writing fails); OutOfMemory. On failure report->systemError holds the
 * system's reason where there is one. */
ORV_EXPORT ORV_Status ORVrepairMoxstreamFile(const char *fileName, ORV_MoxstreamReport *report);

/* The lens data a moxstream file carries: the lens records of the camera that
 * made it, read when the recording started (extra header lines, which readers
 * that know only the standard lines skip). Files written before, or by
 * cameras without lens records, carry none. */
typedef struct ORV_MoxstreamLens {
    uint8_t hasLensModel;        /* the geometric lens model: intrinsic[] and extrinsic[] */
    uint8_t hasIntrinsic[2];     /* set 0 (depth sensor) and set 1 (colour sensor) present */
    uint8_t hasExtrinsic[2];     /* transform 0 (depth to colour) and transform 1 present */
    uint8_t hasColorLens;        /* the colour intrinsics record: colorLens */
    uint8_t colorUndistorted;    /* 1: Rgb24/Rgb565 colour images were undistorted when the recording
                                    started (JPEG images never are), 0: they were not, 2: unknown */
    uint8_t reserved;
    ORV_IntrinsicData intrinsic[2];
    ORV_ExtrinsicData extrinsic[2];
    ORV_IntrinsicData colorLens;
} ORV_MoxstreamLens;

/* Reads the lens data of a moxstream file from its header. lens: zeroed
 * first; the has* fields say what the file carries (all 0 for a file without
 * lens data, which is no failure). A playback handle of the file also answers
 * ORVgetLensParameters, ORVreadGeomModelFromFlash and ORVreadMetrilusFromFlash
 * from these records. Ownership: lens is the caller's. Thread: any.
 * Returns: Ok; InvalidParameter (a null argument, or no moxstream header);
 * the file layer's status when the file cannot be opened; OutOfMemory. */
ORV_EXPORT ORV_Status ORVreadMoxstreamLens(const char *fileName, ORV_MoxstreamLens *lens);

ORV_EXTERN_C_END

#endif
