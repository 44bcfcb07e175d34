// Device-type codes and the interface classes they belong to.
#pragma once

#include <array>
#include <cstdint>

// The specific Ethernet products, in the order of the Ethernet device table.
inline constexpr std::array<uint16_t, 20> orvEthDeviceTypes = {
    0x9BA6, 0xB320, 0xB321, 0xA9C1, 0x4859, 0x5032, 0x5110, 0x795C, 0xB620, 0xB510,
    0x4762, 0x7502, 0x3DE4, 0x03FC, 0xB509, 0x5A79, 0x1E3C, 0x31EE, 0xBE41, 0x31FF,
};
inline constexpr uint16_t orvUsbDeviceType = 23161; // 0x5A79, also an Ethernet product
// The K40 product table as the USB driver lists it (repeated codes included).
inline constexpr std::array<uint16_t, 5> orvK40TableDeviceTypes = {41924, 41924, 41924, 5035, 5035};
inline constexpr std::array<uint16_t, 2> orvUartDeviceTypes = {31293, 19540};

// Interface classes written back into ORV_Config::deviceType by ORVopen.
inline constexpr int32_t orvClassAny = 0;
inline constexpr int32_t orvClassEth = 1;
inline constexpr int32_t orvClassUsb = 2; // the K40 camera
inline constexpr int32_t orvClassUart = 3;
inline constexpr int32_t orvClassStream = 15;

// The class of a device-type code, or -1 for a code of no class.
int32_t orvDeviceClass(int32_t deviceType);
