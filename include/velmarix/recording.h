/* Velmarix: recording. */
#ifndef VELMARIX_RECORDING_H
#define VELMARIX_RECORDING_H

#include "device.h"

ORV_EXTERN_C_BEGIN

ORV_EXTERN_C_END

#endif
