/* Velmarix: serialize. */
#ifndef VELMARIX_SERIALIZE_H
#define VELMARIX_SERIALIZE_H

#include "device.h"

ORV_EXTERN_C_BEGIN

ORV_EXTERN_C_END

#endif
