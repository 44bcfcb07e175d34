"""Statuses, enumerations and the exception raised for failed calls."""
import ctypes
import enum

from . import _native


class Status(enum.IntEnum):
    Ok = 0
    Information = 1
    Warning = 2
    InvalidParameter = -32768
    IllegalOperation = -32767
    TimeOut = -32766
    DeviceUnreachable = -32765
    NotConnected = -32764
    InvalidVersion = -32763
    RuntimeError = -32762
    OutOfMemory = -32761
    NotSupported = -32760
    CrcError = -32759
    Unknown = -32758


class ChannelId(enum.IntEnum):
    Distance = 1
    Amplitude = 2
    X = 4
    Y = 8
    Z = 16
    Auxiliary8 = 32
    Flags = 64
    Phase0 = 128
    Custom01 = 129
    Custom02 = 130
    Custom03 = 131
    Phase90 = 256
    Phase180 = 512
    Phase270 = 1024
    RawImages = 2048
    Color = 4096
    Phase = 16384
    Intensities = 32768
    Auxiliary16 = 65536


class DataFormat(enum.IntEnum):
    UInt8 = 0x11
    UInt16 = 0x12
    UInt32 = 0x14
    SInt16 = 0x22
    SInt32 = 0x24
    Float32 = 0x34
    Float64 = 0x38
    Rgb565 = 0x42
    Rgb24 = 0x43
    Jpeg = 0x50
    UInt16Variant6 = 0x62
    UInt16Variant7 = 0x72
    UInt16Variant8 = 0x82
    UInt16Variant9 = 0x92


class Unit(enum.IntEnum):
    UnitLess = 0
    Meter = 1
    Millimeter = 3


class DeviceType(enum.IntEnum):
    Any = 0
    GenericEth = 1
    GenericUsb = 2
    GenericUart = 3
    GenericStream = 15


class QueueMode(enum.IntEnum):
    DoNotQueue = 0
    DropOldest = 1
    DropCurrent = 2


class FrameMode(enum.IntEnum):
    CurrentConfig = 0
    DistAmp = 1
    XAmp = 2
    DistAmpFlags = 3
    XYZ = 4
    XYZAmp = 5
    DistAmpColor = 6
    XYZAmpFlags = 7
    RawPhases = 8
    Intensities = 9
    DistColor = 10
    DistAmpAuxiliary = 11
    XYZColor = 12


class LibParam(enum.IntEnum):
    KeepAliveMsgInterval = 0
    CrcControlEnabled = 1
    StreamTotalFrameCount = 2
    StreamAutoPlaybackSpeed = 3
    StreamPos = 4
    StreamPosIncrement = 5
    TestPattern = 6
    PauseCaptureThread = 7
    OutputPhase = 8
    UndistortEnabled = 9
    InfoEventVerbosity = 10
    JpgDecodeEnabled = 11
    DataStreamBytesReceived = 12
    FramesReceived = 13
    MeasuredFrameRate = 14
    DatagramsReceived = 15
    DatagramsDroppedShort = 16
    DatagramsDroppedCrc = 17
    DatagramsDroppedCapacity = 18
    DatagramsDroppedLate = 19
    FramesIncomplete = 20
    FramesDecodeFailed = 21
    FramesDelivered = 22
    FramesDroppedByQueue = 23


class FlashTarget(enum.IntEnum):
    Area11 = 0
    Firmware = 1
    Addressed = 2
    Area21 = 4
    AddressedFlash2 = 5
    Area31 = 6
    Wiggling = 7
    Area41 = 8
    IntrinsicColor = 9
    Area43 = 10
    Area23 = 11
    Fpn = 12
    Fppn = 13
    GeomModel = 14
    Area25 = 15
    Area32 = 16


def status_name(status):
    """The library's name of a status ("ORV_StatusTimeOut"; other values as a number)."""
    buf = ctypes.create_string_buffer(64)
    if _native.lib.ORVstatusToString(int(status), buf, len(buf)) != 0:
        return str(int(status))
    return buf.value.decode("ascii", "replace")


class VelmarixError(Exception):
    """A library call failed.

    status      the returned status (a Status member, or the raw number)
    status_name the library's name of it ("ORV_StatusTimeOut")
    function    the C function that failed ("ORVopen")
    event_text  text of the last failure or warning event the handle reported
                during the call, or None
    """

    def __init__(self, function, status, event_text=None):
        try:
            self.status = Status(status)
        except ValueError:
            self.status = int(status)
        self.status_name = status_name(status)
        self.function = function
        self.event_text = event_text
        text = "%s failed: %s" % (function, self.status_name)
        if event_text:
            text += " (%s)" % event_text
        super().__init__(text)


class VelmarixTimeout(VelmarixError, TimeoutError):
    """No frame (or answer) arrived in time: status TimeOut."""


def error_for(function, status, event_text=None):
    cls = VelmarixTimeout if status == Status.TimeOut else VelmarixError
    return cls(function, status, event_text)
