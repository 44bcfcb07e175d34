/* Velmarix: colour for 3D points. Each point of a frame's X/Y/Z channels is
 * carried into the colour camera (the depth-to-colour transform of the lens
 * model) and projected through the colour camera's lens; the result is the
 * colour pixel the point lands on and the colour found there, or the reason
 * it has none. The inverse direction resamples the depth image into the
 * colour camera's view, for images aligned pixel by pixel. */
#ifndef VELMARIX_REGISTRATION_H
#define VELMARIX_REGISTRATION_H

#include "frame.h"
#include "lens.h"

ORV_EXTERN_C_BEGIN

/* What the colour camera sees of a point. */
typedef uint8_t ORV_PointView;
enum {
    ORV_PointViewSeen = 0,     /* u, v and the colour are valid */
    ORV_PointViewNoPoint = 1,  /* the point is (0, 0, 0) or not finite: no measurement */
    ORV_PointViewOutside = 2,  /* behind the colour camera or outside its image */
    ORV_PointViewOccluded = 3  /* in the image, but a nearer surface hides it (u, v valid) */
};

/* The registration of one point. */
typedef struct ORV_RegisteredPoint {
    float u;            /* colour image column, pixel centres at whole numbers */
    float v;            /* colour image row */
    uint8_t rgb[3];     /* colour at the nearest pixel; 0 unless seen (or no colour channel given) */
    ORV_PointView view; /* ORV_PointView* */
} ORV_RegisteredPoint;

/* Flags of ORVcreateRegistration. */
enum {
    ORV_RegistrationFlagNone = 0,
    /* The colour image has been undistorted already (as Ethernet handles do
     * while ORV_LibParamUndistortEnabled is on): project with the pinhole
     * part of the intrinsics only. */
    ORV_RegistrationFlagColorUndistorted = 1,
    /* No z-buffer test: points hidden from the colour camera take the colour
     * of what hides them. */
    ORV_RegistrationFlagNoOcclusion = 2
};

/* The workspace of a registration: the colour camera's parameters and the
 * buffers the calls reuse. */
typedef struct ORV_Registration ORV_Registration;

/* Creates a registration for one colour camera.
 * color: intrinsics of the colour camera (xRes, yRes, fx, fy non-zero; k1, k2,
 * k3, p1, p2 as in the undistortion of colour images, k4..k6 unused).
 * depthToColor: the rigid transform p_color = rotation * p_depth +
 * translation, translation in millimetres (null: the identity).
 * Ownership: *out is the caller's; release it with ORVfreeRegistration.
 * Thread: any.
 * Returns: Ok; InvalidParameter (null out or color, zero or non-finite
 * parameters, unknown flags); OutOfMemory. */
ORV_EXPORT ORV_Status ORVcreateRegistration(const ORV_IntrinsicData *color, const ORV_ExtrinsicData *depthToColor,
                                            uint32_t flags, ORV_Registration **out);

/* Releases a registration and sets *registration to null; null is fine.
 * Ownership: frees what ORVcreateRegistration made. Thread: any, not while
 * another call uses it. Returns: Ok. */
ORV_EXPORT ORV_Status ORVfreeRegistration(ORV_Registration **registration);

/* Registers every point of the X/Y/Z channels (same size; Float32, SInt16 or
 * UInt16; millimetres or metres) with the colour camera: point i of the
 * channels gives points[i]. The points are taken as an organised grid
 * (xRes x yRes) so that each point, with its right and lower neighbours on the
 * same surface, covers its patch of the colour image in the z-buffer.
 * color: the colour channel (Rgb24 or Rgb565 at the intrinsics' resolution),
 * or null for pixel positions only.
 * Ownership: points (pointsLen elements, at least xRes * yRes) is the
 * caller's; the registration keeps its buffers for the next call (it
 * allocates only when a larger frame comes).
 * Thread: any; one call at a time per registration.
 * Returns: Ok; InvalidParameter (null argument, channels of different sizes
 * or too short, colour channel of another resolution, pointsLen too small);
 * NotSupported (another data format); OutOfMemory. */
ORV_EXPORT ORV_Status ORVregisterPoints(ORV_Registration *registration, const ORV_Channel *x, const ORV_Channel *y,
                                        const ORV_Channel *z, const ORV_Channel *color, ORV_RegisteredPoint *points,
                                        uint32_t pointsLen);

/* Resamples the depth image into the colour camera's view: depth[row *
 * xRes + column] (at the colour intrinsics' resolution) receives the
 * distance along the colour camera's optical axis, in millimetres, of the
 * nearest surface the X/Y/Z points show there, or 0 where they show none.
 * Channels as for ORVregisterPoints.
 * Ownership: depth (depthLen floats, at least xRes * yRes of the colour
 * camera) is the caller's. Thread: any; one call at a time per registration.
 * Returns: Ok; InvalidParameter; NotSupported; OutOfMemory. */
ORV_EXPORT ORV_Status ORVregisterDepthImage(ORV_Registration *registration, const ORV_Channel *x,
                                            const ORV_Channel *y, const ORV_Channel *z, float *depth,
                                            uint32_t depthLen);

ORV_EXTERN_C_END

#endif
