"""Frames and channels: views of the library's buffers without copying."""
import ctypes

from . import _native
from ._errors import ChannelId, DataFormat, Unit

try:
    import numpy as _np
except ImportError:  # the buffer protocol serves without NumPy
    _np = None

# Element layout of each format: NumPy dtype, struct format for memoryview,
# trailing dimension (3 for RGB24). Pixel data is little-endian.
_LAYOUT = {
    DataFormat.UInt8: ("u1", "B", None),
    DataFormat.UInt16: ("<u2", "H", None),
    DataFormat.UInt32: ("<u4", "I", None),
    DataFormat.SInt16: ("<i2", "h", None),
    DataFormat.SInt32: ("<i4", "i", None),
    DataFormat.Float32: ("<f4", "f", None),
    DataFormat.Float64: ("<f8", "d", None),
    DataFormat.Rgb565: ("<u2", "H", None),
    DataFormat.Rgb24: ("u1", "B", 3),
    DataFormat.UInt16Variant6: ("<u2", "H", None),
    DataFormat.UInt16Variant7: ("<u2", "H", None),
    DataFormat.UInt16Variant8: ("<u2", "H", None),
    DataFormat.UInt16Variant9: ("<u2", "H", None),
}


class _FrameOwner:
    """Owns one library frame and frees it when the last view is gone."""

    def __init__(self, pointer):
        self.pointer = pointer

    def __del__(self):
        if self.pointer:
            p = self.pointer
            self.pointer = None
            _native.lib.ORVfreeFrame(ctypes.byref(p))


def _enum(cls, value):
    try:
        return cls(value)
    except ValueError:
        return value


class Channel:
    """One image of a frame. `array` is a NumPy array over the library's buffer
    (no copy), shaped (height, width), (height, width, 3) for RGB24, or 1-D for
    JPEG and unknown formats; without NumPy it is a memoryview of the same
    shape. The buffer lives as long as any view of it, the Channel or its Frame."""

    def __init__(self, owner, raw):
        self._owner = owner
        self._raw = raw
        self.id = _enum(ChannelId, raw.id)
        self.width = raw.xRes
        self.height = raw.yRes
        self.data_format = _enum(DataFormat, raw.dataFormat)
        self.unit = _enum(Unit, raw.unit)
        self.integration_time = raw.integrationTime
        self.modulation_frequency = raw.modulationFrequency
        self.nbytes = raw.dataLen if raw.data else 0
        self._array = None

    def __repr__(self):
        name = self.id.name if isinstance(self.id, ChannelId) else self.id
        fmt = self.data_format.name if isinstance(self.data_format, DataFormat) else self.data_format
        return "<Channel %s %dx%d %s>" % (name, self.width, self.height, fmt)

    def _bytes(self):
        buf = (ctypes.c_uint8 * self.nbytes).from_address(self._raw.data)
        buf._owner = self._owner  # keeps the frame alive while the buffer is used
        return buf

    @property
    def array(self):
        """The channel's values as a NumPy array (a memoryview without NumPy), no copy."""
        if self._array is None:
            self._array = self._make_view()
        return self._array

    def _make_view(self):
        if self.nbytes == 0:
            return _np.zeros(0, "u1") if _np is not None else memoryview(b"")
        buf = self._bytes()
        layout = _LAYOUT.get(self.data_format)
        shape = None
        if layout is not None:
            dtype, code, depth = layout
            shape = (self.height, self.width) + ((depth,) if depth else ())
            itemsize = ctypes.sizeof(ctypes.c_uint8) * {"B": 1, "H": 2, "h": 2, "I": 4, "i": 4, "f": 4, "d": 8}[code]
            count = 1
            for n in shape:
                count *= n
            if count * itemsize > self.nbytes:
                shape = None  # a short buffer: raw bytes only, never past the end
        if shape is None:
            dtype, code = "u1", "B"
            shape = (self.nbytes,)
        if _np is not None:
            count = 1
            for n in shape:
                count *= n
            return _np.frombuffer(buf, dtype=dtype, count=count).reshape(shape)
        view = memoryview(buf).cast("B")
        size = {"B": 1, "H": 2, "h": 2, "I": 4, "i": 4, "f": 4, "d": 8}[code]
        count = 1
        for n in shape:
            count *= n
        return view[:count * size].cast(code, list(shape))

    def tobytes(self):
        """A copy of the channel's bytes."""
        return bytes(self._bytes()) if self.nbytes else b""


class Frame:
    """A frame: header values and its channels. Frames from Camera.get_frame
    and from frame callbacks belong to Python and are freed when unused."""

    def __init__(self, pointer):
        self._owner = _FrameOwner(pointer)
        f = pointer.contents
        self.frame_counter = f.frameCounter
        self.time_stamp = f.timeStamp
        self.sequence_counter = f.sequenceCounter
        self.firmware_version = (f.firmwareVersionMajor, f.firmwareVersionMinor, f.firmwareVersionPatch)
        self.temperatures = (f.temperature1, f.temperature2, f.temperature3)
        self.channels = []
        if f.channels:
            for i in range(f.channelsLen):
                if f.channels[i]:
                    self.channels.append(Channel(self._owner, f.channels[i].contents))

    def __repr__(self):
        return "<Frame %d: %s>" % (self.frame_counter, ", ".join(repr(c) for c in self.channels))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()
        return False

    def release(self):
        """Drops this frame's hold on the library buffer; arrays taken from it
        stay valid (they hold the buffer themselves)."""
        self.channels = []
        self._owner = None

    def channel(self, channel_id, last=False):
        """The first (or last) channel of that kind, or None."""
        found = [c for c in self.channels if c.id == channel_id]
        if not found:
            return None
        return found[-1] if last else found[0]

    def _array_of(self, channel_id):
        c = self.channel(channel_id)
        return c.array if c is not None else None

    @property
    def distances(self):
        """The distance channel as an array (rows x columns), or None."""
        return self._array_of(ChannelId.Distance)

    @property
    def amplitudes(self):
        """The amplitude channel as an array, or None."""
        return self._array_of(ChannelId.Amplitude)

    @property
    def flags(self):
        """The flags channel as an array, or None."""
        return self._array_of(ChannelId.Flags)

    @property
    def color(self):
        """The color image as an array (rows x columns x 3 for RGB), or None."""
        return self._array_of(ChannelId.Color)

    @property
    def xyz(self):
        """(x, y, z) arrays of the last X, Y and Z channels, or None."""
        chans = [self.channel(i, last=True) for i in (ChannelId.X, ChannelId.Y, ChannelId.Z)]
        if any(c is None for c in chans):
            return None
        return tuple(c.array for c in chans)
