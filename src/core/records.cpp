// Releasing a device description and clearing a configuration.
#include "core/records.h"

#include <cstdlib>
#include <cstring>

ORV_Status orv::freeDeviceInfo(ORV_DeviceInfo *deviceInfo) {
    if (!deviceInfo) return ORV_StatusInvalidParameter;
    // The members go before the record because their pointers are read from it. Members left null
    // are fine, as free ignores them.
    std::free(deviceInfo->productOrderNumber);
    std::free(deviceInfo->deviceMacAddr);
    std::free(deviceInfo->deviceIpAddr);
    std::free(deviceInfo->subnetMask);
    std::free(deviceInfo->gatewayIpAddr);
    std::free(deviceInfo->udpDataIpAddr);
    std::free(deviceInfo);
    return ORV_StatusOk;
}

ORV_Status orv::initConfig(ORV_Config *config) {
    if (!config) return ORV_StatusInvalidParameter;
    // The old contents are overwritten unread, so the record may be uninitialised.
    std::memset(static_cast<void *>(config), 0, sizeof *config);
    return ORV_StatusOk;
}
