/* Velmarix: flash. */
#ifndef VELMARIX_FLASH_H
#define VELMARIX_FLASH_H

#include "device.h"

ORV_EXTERN_C_BEGIN

ORV_EXTERN_C_END

#endif
