/*
 * Provides the single definition of the slot table declared in the header.
 */
#include "k40/device_table.h"

namespace orv::k40 {

DeviceEntry device_container[kSlotCount];

} // namespace orv::k40
