// The layout of the public records is part of the C interface: these checks
// stop the build when a field moves.
#include <velmarix/velmarix.h>

#include <cstddef>

// Pins the byte layout of the C interface's records at compile time, so nothing here runs. The
// configuration record is treated as 37 slots of eight bytes, and ORV_SLOT turns a field name and
// a slot number into one offset check. The other records are checked by literal offsets and total
// size, the enumerations by width. The numbers fit a target with eight-byte pointers.
#define ORV_SLOT(field, index) static_assert(offsetof(ORV_Config, field) == 8 * (index), #field " must start slot " #index)

// Slot numbers must follow the order of orvConfigStructOrg in config.cpp, which describes the same
// fields by position. For example udpDataPort is slot 2: it starts at byte 16, and entry 2 of the
// table names it.
ORV_SLOT(udpDataIpAddr, 0);
ORV_SLOT(udpDataIpAddrLen, 1);
ORV_SLOT(udpDataPort, 2);
ORV_SLOT(udpControlOutIpAddr, 3);
ORV_SLOT(udpControlOutIpAddrLen, 4);
ORV_SLOT(udpControlOutPort, 5);
ORV_SLOT(udpControlInIpAddr, 6);
ORV_SLOT(udpControlInIpAddrLen, 7);
ORV_SLOT(udpControlInPort, 8);
ORV_SLOT(tcpDeviceIpAddr, 9);
ORV_SLOT(tcpDeviceIpAddrLen, 10);
ORV_SLOT(tcpDataPort, 11);
ORV_SLOT(tcpControlPort, 12);
ORV_SLOT(uartPortName, 13);
ORV_SLOT(uartBaudRate, 14);
ORV_SLOT(uartDataBits, 15);
ORV_SLOT(uartStopBits, 16);
ORV_SLOT(uartParity, 17);
ORV_SLOT(uartTransmitterAddress, 18);
ORV_SLOT(uartReceiverAddress, 19);
ORV_SLOT(deviceType, 20);
ORV_SLOT(pon, 21);
ORV_SLOT(serialNumber, 22);
ORV_SLOT(calibFileName, 23);
ORV_SLOT(zFactorsFileName, 24);
ORV_SLOT(wigglingFileName, 25);
ORV_SLOT(frameMode, 26);
ORV_SLOT(infoEvent, 27);
ORV_SLOT(infoEventEx, 28);
ORV_SLOT(verbosity, 29);
ORV_SLOT(frameArrived, 30);
ORV_SLOT(frameArrivedEx, 31);
ORV_SLOT(frameQueueLength, 32);
ORV_SLOT(frameQueueMode, 33);
ORV_SLOT(averageWindowLength, 34);
ORV_SLOT(moxstreamFilename, 35);
ORV_SLOT(infoEventFilename, 36);
// The last slot starts at 36 * 8 = 288, so the record ends at 296. The offset checks alone would
// not notice a field added after infoEventFilename; this one does.
static_assert(sizeof(ORV_Config) == 37 * 8);
#undef ORV_SLOT

// Sixteen bytes is also the array stride, so a reader walking orvConfigStructOrg finds entry 20 at
// byte 320 and its pointer flag at 328.
static_assert(sizeof(ORV_ConfigStructOrg) == 16 && offsetof(ORV_ConfigStructOrg, isPointer) == 8);

static_assert(offsetof(ORV_Metadata, id) == 0);
static_assert(offsetof(ORV_Metadata, data) == 8);
static_assert(offsetof(ORV_Metadata, dataLen) == 16);
static_assert(sizeof(ORV_Metadata) == 24);

static_assert(offsetof(ORV_Channel, id) == 0);
// xRes and yRes share the four bytes between id and dataFormat, so widening either one moves what
// follows.
static_assert(offsetof(ORV_Channel, xRes) == 4);
static_assert(offsetof(ORV_Channel, yRes) == 6);
static_assert(offsetof(ORV_Channel, dataFormat) == 8);
static_assert(offsetof(ORV_Channel, unit) == 12);
static_assert(offsetof(ORV_Channel, integrationTime) == 16);
static_assert(offsetof(ORV_Channel, modulationFrequency) == 20);
static_assert(offsetof(ORV_Channel, data) == 24);
static_assert(offsetof(ORV_Channel, dataLen) == 32);
static_assert(offsetof(ORV_Channel, metadata) == 40);
static_assert(offsetof(ORV_Channel, metadataLen) == 48);
static_assert(sizeof(ORV_Channel) == 56);

static_assert(offsetof(ORV_Frame, firmwareVersionMajor) == 0);
static_assert(offsetof(ORV_Frame, firmwareVersionMinor) == 1);
static_assert(offsetof(ORV_Frame, firmwareVersionPatch) == 2);
static_assert(offsetof(ORV_Frame, temperature1) == 4);
static_assert(offsetof(ORV_Frame, temperature2) == 8);
static_assert(offsetof(ORV_Frame, temperature3) == 12);
static_assert(offsetof(ORV_Frame, frameCounter) == 16);
static_assert(offsetof(ORV_Frame, timeStamp) == 20);
static_assert(offsetof(ORV_Frame, channels) == 24);
static_assert(offsetof(ORV_Frame, channelsLen) == 32);
// channelsLen has a single byte, at 32, before this field, so a wider count would break the
// layout.
static_assert(offsetof(ORV_Frame, sequenceCounter) == 33);
static_assert(sizeof(ORV_Frame) == 40);

static_assert(offsetof(ORV_DeviceInfo, deviceType) == 0);
static_assert(offsetof(ORV_DeviceInfo, productOrderNumber) == 8);
static_assert(offsetof(ORV_DeviceInfo, serialNumber) == 16);
// Here the version parts sit four bytes apart, while ORV_Frame packs them into bytes 0, 1 and 2;
// copy them field by field, not as a block.
static_assert(offsetof(ORV_DeviceInfo, firmwareVersionMajor) == 20);
static_assert(offsetof(ORV_DeviceInfo, firmwareVersionMinor) == 24);
static_assert(offsetof(ORV_DeviceInfo, firmwareVersionPatch) == 28);
static_assert(offsetof(ORV_DeviceInfo, infoWord1) == 32);
static_assert(offsetof(ORV_DeviceInfo, infoWord2) == 36);
static_assert(offsetof(ORV_DeviceInfo, infoWord3) == 40);
static_assert(offsetof(ORV_DeviceInfo, deviceMacAddr) == 48);
static_assert(offsetof(ORV_DeviceInfo, deviceMacAddrLen) == 56);
static_assert(offsetof(ORV_DeviceInfo, deviceIpAddr) == 64);
static_assert(offsetof(ORV_DeviceInfo, deviceIpAddrLen) == 72);
static_assert(offsetof(ORV_DeviceInfo, subnetMask) == 80);
static_assert(offsetof(ORV_DeviceInfo, subnetMaskLen) == 88);
static_assert(offsetof(ORV_DeviceInfo, gatewayIpAddr) == 96);
static_assert(offsetof(ORV_DeviceInfo, gatewayIpAddrLen) == 104);
// The gateway length before it has just four bytes, 104 to 107, because the two ports follow at
// 108 and 110.
static_assert(offsetof(ORV_DeviceInfo, tcpDataPort) == 108);
static_assert(offsetof(ORV_DeviceInfo, tcpControlPort) == 110);
static_assert(offsetof(ORV_DeviceInfo, udpDataIpAddr) == 112);
static_assert(offsetof(ORV_DeviceInfo, udpDataIpAddrLen) == 120);
static_assert(offsetof(ORV_DeviceInfo, udpDataPort) == 124);
static_assert(offsetof(ORV_DeviceInfo, udpControlPort) == 126);
static_assert(sizeof(ORV_DeviceInfo) == 128);

static_assert(sizeof(ORV_GrabbingConfig) == 8);

static_assert(offsetof(ORV_MoxstreamReport, firmwarePatch) == 20);
static_assert(offsetof(ORV_MoxstreamReport, totalFrameCount) == 24);
static_assert(offsetof(ORV_MoxstreamReport, spanMicroseconds) == 80);
static_assert(offsetof(ORV_MoxstreamReport, hasPon) == 88);
static_assert(offsetof(ORV_MoxstreamReport, recordsRead) == 92);
static_assert(offsetof(ORV_MoxstreamReport, systemError) == 93);
// Three blocks close the record: 256 bytes from 96, 128 from 352 and 128 from 480, which ends at
// 608.
static_assert(offsetof(ORV_MoxstreamReport, pon) == 96);
static_assert(offsetof(ORV_MoxstreamReport, recorded) == 352);
static_assert(offsetof(ORV_MoxstreamReport, writtenBy) == 480);
static_assert(sizeof(ORV_MoxstreamReport) == 608);

// Statuses and enumerations travel as 32-bit values.
static_assert(sizeof(ORV_Status) == 4 && sizeof(ORV_StatusOk) == 4);
// Without a fixed underlying type an enum's width is left to the compiler, and callers that pass
// 32 bits would disagree with another width.
static_assert(sizeof(ORV_Unit) == 4 && sizeof(ORV_DeviceType) == 4 && sizeof(ORV_QueueMode) == 4);
static_assert(sizeof(ORV_LibParam) == 4 && sizeof(ORV_FrameMode) == 4);
static_assert(sizeof(ORV_ChannelId) == 4 && sizeof(ORV_DataFormat) == 4);
static_assert(sizeof(ORV_ChannelIdAuxiliary16) == 4 && sizeof(ORV_DataFormatUInt16Variant9) == 4);
