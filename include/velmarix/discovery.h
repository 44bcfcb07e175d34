/* Velmarix: discovery. */
#ifndef VELMARIX_DISCOVERY_H
#define VELMARIX_DISCOVERY_H

#include "device.h"

ORV_EXTERN_C_BEGIN

ORV_EXTERN_C_END

#endif
