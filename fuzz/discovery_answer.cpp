// Fuzz target: one datagram that arrives on the discovery receive socket. The
// first input byte picks the device type the search asked for; the rest is
// the datagram.
#include "eth/discovery.h"

#include <array>
#include <cstdlib>

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static constexpr uint16_t kAsked[] = {0, 0x9BA6, 0x5032, 0xBE41};
    std::array<uint8_t, 64> request;
    const uint8_t callback[4] = {127, 0, 0, 1};
    orvDiscoveryBuildRequest(kAsked[data[0] & 3], callback, 40000, request);

    ORV_DeviceInfo *info = nullptr;
    const ORV_Status status = orvDiscoveryCheckAnswer(request, std::span<const uint8_t>(data + 1, size - 1), &info);
    if (status != ORV_StatusOk && info) std::abort();
    if (info) {
        // Only a complete 48-byte answer makes a record, with all its fields.
        if (size - 1 != 64 + kDiscoveryDevicePayload || !info->deviceMacAddr || info->deviceMacAddrLen != 6 ||
            !info->deviceIpAddr || !info->subnetMask || !info->gatewayIpAddr || !info->udpDataIpAddr ||
            info->firmwareVersionMajor > 31 || info->firmwareVersionMinor > 31 || info->firmwareVersionPatch > 63)
            std::abort();
        ORVfreeDeviceInfo(info);
    }
    return 0;
}
