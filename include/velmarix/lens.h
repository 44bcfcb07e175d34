/* Velmarix: lens. */
#ifndef VELMARIX_LENS_H
#define VELMARIX_LENS_H

#include "device.h"

ORV_EXTERN_C_BEGIN

ORV_EXTERN_C_END

#endif
