/* Velmarix: 3D points from a distance image and the camera's lens parameters. */
#ifndef VELMARIX_POINTCLOUD_H
#define VELMARIX_POINTCLOUD_H

#include "lens.h"

ORV_EXTERN_C_BEGIN

/* Turns a distance channel into X, Y and Z channels, for cameras that send
 * distances but no coordinates. Each distance is taken along the viewing ray
 * of its pixel (the way a time-of-flight camera measures it); the ray comes
 * from the lens parameters (ORVgetLensParameters gives them from flash; the
 * set whose xRes and yRes equal the channel's). The lens distortion (k1, k2,
 * k3, p1, p2, as for the undistortion of color images) is removed from each
 * pixel position before its ray is formed.
 * Axes as in the X/Y/Z channels cameras send: x to the right, y down, z along
 * the optical axis away from the camera.
 * distance: ORV_ChannelIdDistance (or any id) in ORV_DataFormatUInt16 or
 * ORV_DataFormatFloat32. x, y, z: receive new ORV_DataFormatFloat32 channels
 * (ids ORV_ChannelIdX, Y, Z) of the same size, unit, integration time and
 * modulation frequency; a distance of 0 (no return) or not finite gives the
 * point (0, 0, 0). The outputs are set to null first.
 * intrinsic: xRes and yRes 0 accept any channel size; fx and fy must be
 * non-zero and every parameter finite.
 * Ownership: the three channels are the caller's (ORVfreeChannel, or
 * ORVinsertChannelIntoFrame). Thread: any; the inputs are only read.
 * Returns: Ok; InvalidParameter (a null argument, a channel without data or
 * shorter than xRes x yRes elements, a resolution other than the lens
 * parameters', unusable parameters); NotSupported (another data format);
 * OutOfMemory. */
ORV_EXPORT ORV_Status ORVdistancesToXYZ(const ORV_Channel *distance, const ORV_IntrinsicData *intrinsic,
                                        ORV_Channel **x, ORV_Channel **y, ORV_Channel **z);

ORV_EXTERN_C_END

#endif
