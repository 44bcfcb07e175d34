/* Velmarix: decode. */
#ifndef VELMARIX_DECODE_H
#define VELMARIX_DECODE_H

#include "device.h"

ORV_EXTERN_C_BEGIN

ORV_EXTERN_C_END

#endif
