/* Velmarix: modulation frequencies each device type supports. */
#ifndef VELMARIX_MODULATION_H
#define VELMARIX_MODULATION_H

#include "status.h"

ORV_EXTERN_C_BEGIN

/* Nearest modulation frequency the device type supports, and its index.
 * Returns: Ok; InvalidParameter when both outputs are null; NotSupported (index
 * -1, frequency 0) for a device type without a frequency table. */
ORV_EXPORT ORV_Status ORVgetValidModFreq(int32_t deviceType, uint32_t modFreq, uint32_t *validModFreq, int32_t *modFreqIndex);

ORV_EXTERN_C_END

#endif
