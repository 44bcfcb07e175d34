// The keys of the moxstream header: the recorder writes them, the header
// parser and the file walk read them (exported for clients that read headers).
#include <velmarix/recording.h>

const char *const orvGrabSeparator =
    "----------------------------------------------------------------------------------------------";
const char *const orvGrabTotalFrameCountKey = "Total frame count: ";
const char *const orvGrabFirmwareVersionKey = "Firmware: v";
const char *const orvGrabDeviceTypeKey = "Device type: 0x";
const char *const orvGrabSerialNumberKey = "Serial number: ";
const char *const orvGrabPonKey = "PON: ";
const char *const orvGrabVersionKey = "File format: v";
