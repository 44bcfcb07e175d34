"""ctypes declarations of the C interface of libvelmarix.

Loading: the library named by the environment variable VELMARIX_LIBRARY (a
path) when it is set, else libvelmarix.so.2 through the system's search
(LD_LIBRARY_PATH, the ld.so cache, /usr/lib ...), else where an installation
of Velmarix puts it beside the `velmarix` program on PATH (PREFIX/bin and
PREFIX/lib/<multiarch> or PREFIX/lib) and under /usr/local: an installed
library is found without environment variables.
"""
import ctypes
import ctypes.util
import os
import shutil
import sysconfig
from ctypes import (CFUNCTYPE, POINTER, Structure, c_bool, c_char, c_char_p, c_double, c_float, c_int,
                    c_int32, c_uint8, c_uint16, c_uint32, c_uint64, c_void_p)

Status = c_int32
Handle = c_void_p


def _load():
    candidates = []
    explicit = os.environ.get("VELMARIX_LIBRARY")
    if explicit:
        candidates.append(explicit)
    candidates += ["libvelmarix.so.2", "libvelmarix.so"]
    found = ctypes.util.find_library("velmarix")
    if found:
        candidates.append(found)
    # An installation outside the linker's search: beside the program, and /usr/local.
    prefixes = []
    program = shutil.which("velmarix")
    if program:
        prefixes.append(os.path.dirname(os.path.dirname(os.path.realpath(program))))
    prefixes.append("/usr/local")
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    for prefix in prefixes:
        for libdir in (os.path.join("lib", multiarch) if multiarch else None, "lib", "lib64"):
            if libdir:
                path = os.path.join(prefix, libdir, "libvelmarix.so.2")
                if os.path.exists(path):
                    candidates.append(path)
    errors = []
    for name in candidates:
        try:
            return ctypes.CDLL(name)
        except OSError as e:
            errors.append(str(e))
    raise ImportError("velmarix: cannot load libvelmarix (set VELMARIX_LIBRARY to its path): " +
                      "; ".join(errors))


lib = _load()

InfoEventCallback = CFUNCTYPE(None, Status, c_char_p)
InfoEventExCallback = CFUNCTYPE(None, c_void_p, Status, c_char_p)


class Metadata(Structure):
    _fields_ = [("id", c_uint32), ("data", POINTER(c_uint8)), ("dataLen", c_uint32)]


class Channel(Structure):
    _fields_ = [("id", c_int32), ("xRes", c_uint16), ("yRes", c_uint16), ("dataFormat", c_int32),
                ("unit", c_int32), ("integrationTime", c_uint32), ("modulationFrequency", c_uint32),
                ("data", c_void_p), ("dataLen", c_uint32), ("metadata", POINTER(POINTER(Metadata))),
                ("metadataLen", c_uint32)]


class Frame(Structure):
    _fields_ = [("firmwareVersionMajor", c_uint8), ("firmwareVersionMinor", c_uint8),
                ("firmwareVersionPatch", c_uint8), ("temperature1", c_float), ("temperature2", c_float),
                ("temperature3", c_float), ("frameCounter", c_uint32), ("timeStamp", c_uint32),
                ("channels", POINTER(POINTER(Channel))), ("channelsLen", c_uint8), ("sequenceCounter", c_uint8)]


FrameArrivedCallback = CFUNCTYPE(None, POINTER(Frame))
FrameArrivedExCallback = CFUNCTYPE(None, c_void_p, POINTER(Frame))


def _slot(name, ctype):
    """One field in its own 8-byte slot, padded to 8 bytes."""
    size = ctypes.sizeof(ctype)
    fields = [(name, ctype)]
    if size < 8:
        fields.append((name + "_pad_", c_uint8 * (8 - size)))
    return fields


# The configuration record: 37 fields, each at the start of its own 8-byte slot.
CONFIG_FIELDS = [
    ("udpDataIpAddr", POINTER(c_uint8)), ("udpDataIpAddrLen", c_uint8), ("udpDataPort", c_uint16),
    ("udpControlOutIpAddr", POINTER(c_uint8)), ("udpControlOutIpAddrLen", c_uint8), ("udpControlOutPort", c_uint16),
    ("udpControlInIpAddr", POINTER(c_uint8)), ("udpControlInIpAddrLen", c_uint8), ("udpControlInPort", c_uint16),
    ("tcpDeviceIpAddr", POINTER(c_uint8)), ("tcpDeviceIpAddrLen", c_uint8), ("tcpDataPort", c_uint16),
    ("tcpControlPort", c_uint16), ("uartPortName", c_char_p), ("uartBaudRate", c_uint32), ("uartDataBits", c_uint8),
    ("uartStopBits", c_uint8), ("uartParity", c_uint8), ("uartTransmitterAddress", c_uint8),
    ("uartReceiverAddress", c_uint8), ("deviceType", c_int32), ("pon", c_char_p), ("serialNumber", c_uint32),
    ("calibFileName", c_char_p), ("zFactorsFileName", c_char_p), ("wigglingFileName", c_char_p),
    ("frameMode", c_int32), ("infoEvent", InfoEventCallback), ("infoEventEx", InfoEventExCallback),
    ("verbosity", c_uint8), ("frameArrived", FrameArrivedCallback), ("frameArrivedEx", FrameArrivedExCallback),
    ("frameQueueLength", c_uint16), ("frameQueueMode", c_int32), ("averageWindowLength", c_uint16),
    ("moxstreamFilename", c_char_p), ("infoEventFilename", c_char_p),
]


class Config(Structure):
    _fields_ = [f for name, t in CONFIG_FIELDS for f in _slot(name, t)]


assert ctypes.sizeof(Config) == 37 * 8


class DeviceInfo(Structure):
    _fields_ = [("deviceType", c_int32), ("productOrderNumber", c_char_p), ("serialNumber", c_uint32),
                ("firmwareVersionMajor", c_uint32), ("firmwareVersionMinor", c_uint32),
                ("firmwareVersionPatch", c_uint32), ("infoWord1", c_uint32), ("infoWord2", c_uint32),
                ("infoWord3", c_uint32), ("deviceMacAddr", POINTER(c_uint8)), ("deviceMacAddrLen", c_uint32),
                ("deviceIpAddr", POINTER(c_uint8)), ("deviceIpAddrLen", c_uint32),
                ("subnetMask", POINTER(c_uint8)), ("subnetMaskLen", c_uint32),
                ("gatewayIpAddr", POINTER(c_uint8)), ("gatewayIpAddrLen", c_uint32),
                ("tcpDataPort", c_uint16), ("tcpControlPort", c_uint16),
                ("udpDataIpAddr", POINTER(c_uint8)), ("udpDataIpAddrLen", c_uint32),
                ("udpDataPort", c_uint16), ("udpControlPort", c_uint16)]


class GrabbingConfig(Structure):
    _fields_ = [("filename", c_char_p)]


class FlashUpdateConfig(Structure):
    _fields_ = [("target", c_uint32), ("flashId", c_uint32), ("address", c_uint32),
                ("data", POINTER(c_uint8)), ("dataLen", c_uint32)]


class DiscoveryConfig(Structure):
    _fields_ = [("deviceType", c_int32), ("broadcastIpAddr", POINTER(c_uint8)), ("broadcastIpAddrLen", c_uint8),
                ("broadcastPort", c_uint16), ("callbackIpAddr", POINTER(c_uint8)), ("callbackIpAddrLen", c_uint8),
                ("callbackPort", c_uint16)]


class IntrinsicData(Structure):
    _fields_ = [("xRes", c_uint16), ("yRes", c_uint16)] + \
               [(n, c_float) for n in ("fx", "fy", "cx", "cy", "k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2")] + \
               [("tag", c_uint16)]


class ExtrinsicData(Structure):
    _fields_ = [("rotation", c_float * 9), ("translation", c_float * 3)]


class MoxstreamReport(Structure):
    _fields_ = [("version", c_int32), ("deviceType", c_int32), ("serialNumber", c_uint32),
                ("firmwareMajor", c_uint32), ("firmwareMinor", c_uint32), ("firmwarePatch", c_uint32),
                ("totalFrameCount", c_uint64), ("headerBytes", c_uint64), ("records", c_uint64),
                ("fileSize", c_uint64), ("trailingBytes", c_uint64), ("damagedRegions", c_uint64),
                ("damagedBytes", c_uint64), ("spanMicroseconds", c_uint64), ("hasPon", c_uint8),
                ("hasTotalFrameCount", c_uint8), ("frameCountNotPatched", c_uint8), ("badFraming", c_uint8),
                ("recordsRead", c_uint8), ("reserved", c_uint8 * 3), ("pon", c_char * 256),
                ("recorded", c_char * 128), ("writtenBy", c_char * 128)]


assert ctypes.sizeof(MoxstreamReport) == 608

DeviceFoundCallback = CFUNCTYPE(None, c_void_p, POINTER(DeviceInfo))
ProgressReport = CFUNCTYPE(c_int, Status, c_uint8)


def _proto(name, restype, *argtypes):
    fn = getattr(lib, name)
    fn.restype = restype
    fn.argtypes = list(argtypes)
    return fn


H = Handle
P = POINTER
_proto("ORVstatusToString", Status, Status, c_char_p, c_uint16)
_proto("ORVunitToString", Status, c_int32, c_char_p, c_uint16)
_proto("ORVinitConfig", Status, P(Config))
_proto("ORVgetVersion", Status, P(c_int32), P(c_int32), P(c_int32), c_char_p, c_uint32, P(c_uint16), P(c_uint32))
_proto("ORVopen", Status, P(Config), P(H))
_proto("ORVclose", Status, P(H))
_proto("ORVisRunning", c_bool, H)
_proto("ORVisConnected", c_bool, H)
_proto("ORVgetDeviceInfo", Status, H, P(P(DeviceInfo)))
_proto("ORVfreeDeviceInfo", Status, P(DeviceInfo))
_proto("ORVsetFrameMode", Status, H, c_int32)
_proto("ORVgetFrame", Status, H, P(P(Frame)), c_uint32)
_proto("ORVflushFrameQueue", Status, H)
_proto("ORVsetIntegrationTime", Status, H, c_uint32)
_proto("ORVgetIntegrationTime", Status, H, P(c_uint32))
_proto("ORVsetFrameRate", Status, H, c_float)
_proto("ORVgetFrameRate", Status, H, P(c_float))
_proto("ORVsetModulationFrequency", Status, H, c_uint32)
_proto("ORVgetModulationFrequency", Status, H, P(c_uint32))
_proto("ORVsetGlobalOffset", Status, H, c_float)
_proto("ORVgetGlobalOffset", Status, H, P(c_float))
_proto("ORVreadRegister", Status, H, c_uint32, P(c_uint32), P(c_uint32))
_proto("ORVwriteRegister", Status, H, c_uint32, P(c_uint32), P(c_uint32))
_proto("ORVsetLibParam", Status, H, c_int32, c_float)
_proto("ORVgetLibParam", Status, H, c_int32, P(c_float))
_proto("ORVsendReset", Status, H)
_proto("ORVwriteCurrentConfigToNvm", Status, H)
_proto("ORVrestoreDefaultConfig", Status, H)
_proto("ORVstartGrabbing", Status, H, P(GrabbingConfig))
_proto("ORVcloneFrame", Status, P(Frame), P(P(Frame)))
_proto("ORVfreeFrame", Status, P(P(Frame)))
_proto("ORVflashUpdate", Status, H, P(FlashUpdateConfig), ProgressReport)
_proto("ORVflashRead", Status, H, P(FlashUpdateConfig), ProgressReport)
_proto("ORVfirmwareUpdate", Status, H, c_char_p, ProgressReport)
_proto("ORVinitDiscoveryConfig", Status, P(DiscoveryConfig))
_proto("ORVstartDiscovery", Status, P(DiscoveryConfig), DeviceFoundCallback, InfoEventCallback, P(c_void_p))
_proto("ORVstopDiscovery", Status, P(c_void_p))
_proto("ORVgetLensParameters", Status, H, P(IntrinsicData), P(c_uint32), P(ExtrinsicData), P(c_uint32))
_proto("ORVdistancesToXYZ", Status, P(Channel), P(IntrinsicData), P(P(Channel)), P(P(Channel)), P(P(Channel)))
_proto("ORVfreeChannel", Status, P(P(Channel)))
_proto("ORVinspectMoxstreamFile", Status, c_char_p, P(MoxstreamReport))
_proto("ORVrepairMoxstreamFile", Status, c_char_p, P(MoxstreamReport))
