// The client-facing records every interface fills or starts from: releasing a
// device description and clearing a configuration. The exported
// ORVfreeDeviceInfo and ORVinitConfig are these.
#pragma once

#include <velmarix/config.h>
#include <velmarix/device.h>

namespace orv {
// Frees a description built by an interface (its malloc'ed texts and
// addresses, then the record). Null: InvalidParameter.
ORV_Status freeDeviceInfo(ORV_DeviceInfo *deviceInfo);
// Sets every field of the configuration to 0. Null: InvalidParameter.
ORV_Status initConfig(ORV_Config *config);
} // namespace orv
