// Device-type codes and the interface classes they belong to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The Ethernet device table: every specific Ethernet product with its product
// order number, in table order.
struct OrvEthDeviceRow {
    uint16_t deviceType;
    const char *productOrderNumber;
};
inline constexpr std::array<OrvEthDeviceRow, 20> orvEthDeviceTable = {{
    {0x9BA6, "731-4050 / 731-4051"}, {0xB320, "731-4052 / 731-4053"}, {0xB321, "N.a."},
    {0xA9C1, "731-5570"},            {0x4859, "731-4093 / 731-5584"}, {0x5032, "731-4067"},
    {0x5110, "731-5587"},            {0x795C, "753-4667"},            {0xB620, "731-4668"},
    {0xB510, "731-4090"},            {0x4762, "864-6610"},            {0x7502, "864-6613"},
    {0x3DE4, "864-6617"},            {0x03FC, "N.a."},                {0xB509, "N.a."},
    {0x5A79, "N.a."},                {0x1E3C, "N.a."},                {0x31EE, "N.a."},
    {0xBE41, "731-5592"},            {0x31FF, "864-6673"},
}};

// The codes of the Ethernet device table, in table order.
inline constexpr std::array<uint16_t, orvEthDeviceTable.size()> orvEthDeviceTypes = [] {
    std::array<uint16_t, orvEthDeviceTable.size()> codes{};
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = orvEthDeviceTable[i].deviceType;
    return codes;
}();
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
