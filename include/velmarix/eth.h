/* Velmarix: eth. */
#ifndef VELMARIX_ETH_H
#define VELMARIX_ETH_H

#include "device.h"

ORV_EXTERN_C_BEGIN

ORV_EXTERN_C_END

#endif
