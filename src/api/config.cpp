// The configuration record, its field table, the library version and the
// classification of device-type codes.
#include <velmarix/config.h>

#include "core/device_types.h"
#include "core/records.h"
#include "support/guard.h"
#include "velmarix_version.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Publishes the configuration record's field table, sorts device-type codes into interface classes
// and reports the library's version and supported codes. The table lists the fields in slot order,
// with 1 for fields such as names and addresses and 0 for numbers and for the event and frame
// fields. The class functions search shared code lists, and orvDeviceClass combines them in a
// fixed order. ORVgetVersion flattens the same lists into one array.
const ORV_ConfigStructOrg orvConfigStructOrg[37] = {
    {"udpDataIpAddr", 1},          {"udpDataIpAddrLen", 0},       {"udpDataPort", 0},
    {"udpControlOutIpAddr", 1},    {"udpControlOutIpAddrLen", 0}, {"udpControlOutPort", 0},
    {"udpControlInIpAddr", 1},     {"udpControlInIpAddrLen", 0},  {"udpControlInPort", 0},
    {"tcpDeviceIpAddr", 1},        {"tcpDeviceIpAddrLen", 0},     {"tcpDataPort", 0},
    {"tcpControlPort", 0},         {"uartPortName", 1},           {"uartBaudRate", 0},
    {"uartDataBits", 0},           {"uartStopBits", 0},           {"uartParity", 0},
    {"uartTransmitterAddress", 0}, {"uartReceiverAddress", 0},    {"deviceType", 0},
    {"pon", 1},                    {"serialNumber", 0},           {"calibFileName", 1},
    {"zFactorsFileName", 1},       {"wigglingFileName", 1},       {"frameMode", 0},
    {"infoEvent", 0},              {"infoEventEx", 0},            {"verbosity", 0},
    {"frameArrived", 0},           {"frameArrivedEx", 0},         {"frameQueueLength", 0},
    {"frameQueueMode", 0},         {"averageWindowLength", 0},    {"moxstreamFilename", 1},
    {"infoEventFilename", 1},
};
// Must equal the array bound above and the 37 slots checked in abi_checks.cpp, since callers learn
// from it where the table ends.
const uint32_t orvConfigStructOrgLen = 37;

namespace {

constexpr int32_t kVersionMajor = VELMARIX_VERSION_MAJOR;
constexpr int32_t kVersionMinor = VELMARIX_VERSION_MINOR;
constexpr int32_t kVersionPatch = VELMARIX_VERSION_PATCH;
constexpr uint32_t kBytesPerField = 8;

template <typename Codes>
bool contains(const Codes &codes, int32_t deviceType) {
    return std::find(codes.begin(), codes.end(), deviceType) != codes.end();
}

} // namespace

ORV_Status ORVinitConfig(ORV_Config *config) {
    return orv::guard([&] { return orv::initConfig(config); });
}

// Either output may be null and is then skipped. The returned pointer refers to the static table,
// so the caller must not free it.
const ORV_ConfigStructOrg *ORVgetConfigStructOrg(uint32_t *fieldCount, uint8_t *bytesPerField) {
    return orv::guard([&] {
        if (fieldCount) *fieldCount = orvConfigStructOrgLen;
        if (bytesPerField) *bytesPerField = static_cast<uint8_t>(kBytesPerField);
        return &orvConfigStructOrg[0];
    });
}

bool ORVisEthDevice(int32_t deviceType) {
    return deviceType == ORV_DeviceTypeGenericEth || contains(orvEthDeviceTypes, deviceType);
}

bool ORVisUsbDevice(int32_t deviceType) {
    return deviceType == ORV_DeviceTypeGenericUsb || deviceType == orvUsbDeviceType;
}

// The generic USB code is accepted here and in ORVisUsbDevice, so both can be true for one code.
bool ORVisK40Device(int32_t deviceType) {
    return deviceType == ORV_DeviceTypeGenericUsb || contains(orvK40TableDeviceTypes, deviceType);
}

bool ORVisUartDevice(int32_t deviceType) {
    return deviceType == ORV_DeviceTypeGenericUart || contains(orvUartDeviceTypes, deviceType);
}

int32_t orvDeviceClass(int32_t deviceType) {
    // The Ethernet test runs first: 23161 is both an Ethernet and a USB code.
    if (ORVisEthDevice(deviceType)) return orvClassEth;
    if (ORVisK40Device(deviceType) || ORVisUsbDevice(deviceType)) return orvClassUsb;
    if (ORVisUartDevice(deviceType)) return orvClassUart;
    if (deviceType == orvClassAny || deviceType == orvClassStream) return deviceType;
    return -1;
}

// The three parts are independent, and a null pointer skips its part. They run in order, so a date
// buffer that is too small ends the call with the version numbers written but the device list and
// its length untouched.
ORV_Status ORVgetVersion(int32_t *verMajor, int32_t *verMinor, int32_t *verPatch, char *buildDateTime,
                         uint32_t buildDateTimeLen, uint16_t *supportedDeviceTypes,
                         uint32_t *supportedDeviceTypesLen) {
    return orv::guard([&] {
        if (verMajor && verMinor && verPatch) {
            *verMajor = kVersionMajor;
            *verMinor = kVersionMinor;
            *verPatch = kVersionPatch;
        }

        if (buildDateTime && buildDateTimeLen != 0) {
            char text[64];
            const int length = std::snprintf(text, sizeof text, "%s - %s", __DATE__, __TIME__);
            // The stamp has 11 characters of date, 3 of separator and 8 of time, so 23 bytes are
            // needed with the terminator; a 22-byte buffer is refused and left unwritten.
            if (length < 0 || static_cast<uint32_t>(length) + 1 > buildDateTimeLen) return ORV_StatusOutOfMemory;
            std::memcpy(buildDateTime, text, static_cast<size_t>(length) + 1);
        }

        // supportedDeviceTypesLen goes in as the array's capacity and comes out as the number of
        // codes written.
        if (supportedDeviceTypes && supportedDeviceTypesLen) {
            const uint32_t capacity = *supportedDeviceTypesLen;
            uint32_t written = 0;
            auto add = [&](uint16_t code) {
                if (written >= capacity) return false;
                supportedDeviceTypes[written++] = code;
                return true;
            };
            // Searches what has been written so far, which includes the Ethernet and USB codes, so
            // a K40 code already listed there is skipped too.
            auto listed = [&](uint16_t code) {
                return std::find(supportedDeviceTypes, supportedDeviceTypes + written, code) !=
                       supportedDeviceTypes + written;
            };
            bool complete = true;
            for (uint16_t code : orvEthDeviceTypes) complete = complete && add(code);
            complete = complete && add(orvUsbDeviceType);
            for (uint16_t code : orvK40TableDeviceTypes) {
                // The K40 table repeats codes; each is listed once.
                if (complete && !listed(code)) complete = add(code);
            }
            for (uint16_t code : orvUartDeviceTypes) complete = complete && add(code);
            complete = complete && add(static_cast<uint16_t>(ORV_DeviceTypeGenericStream));
            *supportedDeviceTypesLen = written;
            // With capacity 3 the first three codes stay in the array and the length reads 3, so
            // the status alone tells that the list was cut short.
            if (!complete) return ORV_StatusOutOfMemory;
        }
        return ORV_StatusOk;
    });
}
