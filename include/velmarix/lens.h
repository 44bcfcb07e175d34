/* Velmarix: lens parameters from device flash and the undistortion of color images. */
#ifndef VELMARIX_LENS_H
#define VELMARIX_LENS_H

#include "device.h"

ORV_EXTERN_C_BEGIN

/* One camera model: resolution, pinhole parameters and distortion. */
typedef struct ORV_IntrinsicData {
    uint16_t xRes; /* image width the parameters belong to */
    uint16_t yRes; /* image height */
    float fx;      /* focal lengths in pixels */
    float fy;
    float cx;      /* principal point in pixels */
    float cy;
    float k1;      /* radial distortion */
    float k2;
    float k3;
    float k4;
    float k5;
    float k6;
    float p1;      /* tangential distortion */
    float p2;
    uint16_t tag;  /* from the flash record header (0 for the color intrinsics record) */
} ORV_IntrinsicData;

/* A rigid transform between two sensors. */
typedef struct ORV_ExtrinsicData {
    float rotation[9];    /* 3 x 3, row by row */
    float translation[3];
} ORV_ExtrinsicData;

/* Reads the geometric lens model from flash. A pair that is given receives an
 * array of 2 pointers (set/transform 0 and 1; null where the record has none)
 * and the count 2; either pair may be null.
 * Ownership: release the arrays with ORVfreeIntrinsicData / ORVfreeExtrinsicData.
 * Thread: any; uses the handle's control connection.
 * Returns: Ok; InvalidParameter; the flash read's status; -32757 (short record,
 * wrong tag words or length other than 356); InvalidVersion; OutOfMemory. */
ORV_EXPORT ORV_Status ORVreadGeomModelFromFlash(ORV_WrapperInst *handle, ORV_IntrinsicData ***intrinsic,
                                                uint16_t *intrinsicCount, ORV_ExtrinsicData ***extrinsic,
                                                uint16_t *extrinsicCount);

/* Reads the color intrinsics record from flash into the caller's record
 * (cleared first). Ownership: out is the caller's. Thread: any.
 * Returns: Ok; InvalidParameter (also for a record shorter than 44 bytes);
 * NotSupported (no record could be read); CrcError (wrong preamble). */
ORV_EXPORT ORV_Status ORVreadMetrilusFromFlash(ORV_WrapperInst *handle, ORV_IntrinsicData *out);

/* Free `count` records and the array, and set *list to null. A null list (or
 * null *list) is fine. Returns: Ok. */
ORV_EXPORT ORV_Status ORVfreeIntrinsicData(ORV_IntrinsicData ***list, uint16_t count);
ORV_EXPORT ORV_Status ORVfreeExtrinsicData(ORV_ExtrinsicData ***list, uint16_t count);

/* Copies the geometric lens model into caller arrays: intrinsic[0..1] and
 * extrinsic[0..1] (a set absent in flash stays zero-filled); *intrinsicLen and
 * *extrinsicLen become 2. Each array/length pair may be null; the given arrays
 * are cleared for their whole length first.
 * Ownership: the arrays are the caller's. Thread: any.
 * Returns: Ok; InvalidParameter; OutOfMemory (a length below 2); the reader's
 * status (the given lengths are then 0). */
ORV_EXPORT ORV_Status ORVgetLensParameters(ORV_WrapperInst *handle, ORV_IntrinsicData *intrinsic,
                                           uint32_t *intrinsicLen, ORV_ExtrinsicData *extrinsic,
                                           uint32_t *extrinsicLen);

/* Corrects the frame's first color channel (Rgb24 or Rgb565) for lens
 * distortion, in place. The lens parameters of each resolution are read from
 * flash once per handle and cached (also when there are none). Does nothing
 * while undistortion is switched off (ORV_LibParamUndistortEnabled).
 * Ownership: the channel's data buffer is exchanged with a spare buffer of the
 * handle; the frame stays the caller's. Thread: the frame thread of an Ethernet
 * handle; not concurrently for the same handle.
 * Returns: Ok; InvalidParameter (no handle, state or frame); OutOfMemory. */
ORV_EXPORT ORV_Status ORVundistortApply(ORV_WrapperInst *handle, ORV_Frame *frame);

/* Remap tables: for destination pixel (row r, column k), pair r * width + k
 * holds the source column and row, rounded, in 16 bits (negative values wrap
 * and so lie outside the image). `map` holds width * height pairs.
 * Pinhole model with radial (k1..k3) and tangential (p1, p2) distortion at
 * intrinsic->xRes x intrinsic->yRes. Returns: Ok; InvalidParameter. */
ORV_EXPORT ORV_Status initUndistortRectifyMapPh(const ORV_IntrinsicData *intrinsic, uint16_t *map);
/* Fisheye model (equidistant with k1..k4). Returns: Ok; InvalidParameter. */
ORV_EXPORT ORV_Status initUndistortRectifyMapFe(double k1, double k2, double k3, double k4, double fx, double fy,
                                                double cx, double cy, int width, int height, uint16_t *map);

/* dst pixel k = src pixel (pair k); a pair outside the image leaves dst pixel
 * k unwritten. src and dst hold width * height pixels of 3 (Rgb24) or 2
 * (Rgb565) bytes and must not overlap. Returns: Ok; InvalidParameter. */
ORV_EXPORT ORV_Status cvRemapRgb24(const uint8_t *src, uint8_t *dst, uint16_t width, uint16_t height,
                                   const uint16_t *map);
ORV_EXPORT ORV_Status cvRemapRgb565(const uint16_t *src, uint16_t *dst, uint16_t width, uint16_t height,
                                    const uint16_t *map);

ORV_EXTERN_C_END

#endif
