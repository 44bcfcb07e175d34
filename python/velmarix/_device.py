"""Opening a camera or a recording, and everything done with the handle."""
import ctypes
import ipaddress
import os
import socket
import threading
import weakref
from typing import Callable, Iterable, Iterator, List, Optional

from . import _native
from ._errors import (DeviceType, FlashTarget, LibParam, QueueMode, Status, VelmarixError, error_for)
from ._frame import Frame

_ADDRESS_FIELDS = {"udpDataIpAddr", "udpControlOutIpAddr", "udpControlInIpAddr", "tcpDeviceIpAddr"}
_TEXT_FIELDS = {"uartPortName", "pon", "calibFileName", "zFactorsFileName", "wigglingFileName",
                "moxstreamFilename", "infoEventFilename"}
_CALLBACK_FIELDS = {"infoEvent", "infoEventEx", "frameArrived", "frameArrivedEx"}


def _endpoint(value, what):
    """'host:port' or (host, port) -> (4 address bytes, port). The host is an
    IPv4 address or a name (resolved to its first IPv4 address)."""
    if isinstance(value, str):
        host, sep, port = value.rpartition(":")
        if not sep:
            raise ValueError("%s: expected 'host:port', got %r" % (what, value))
        try:
            value = (host, int(port))
        except ValueError:
            raise ValueError("%s: the port of %r is not a number" % (what, value)) from None
    host, port = value
    if not 0 <= int(port) <= 65535:
        raise ValueError("%s: port out of range: %r" % (what, port))
    try:
        return ipaddress.IPv4Address(host).packed, int(port)
    except ValueError:
        pass
    try:
        found = socket.getaddrinfo(host, None, socket.AF_INET, socket.SOCK_DGRAM)
    except (socket.gaierror, UnicodeError) as e:
        raise ValueError("%s: %r is neither an IPv4 address nor a known host name (%s)" % (what, host, e)) from None
    return ipaddress.IPv4Address(found[0][4][0]).packed, int(port)


def _path(value):
    return os.fsencode(value) if value is not None else None


class _Native:
    """What the library's handle needs: the handle itself, the configuration
    memory it points into, the callbacks and their results. It holds no
    reference to the Camera, so that a Camera nobody uses any more is freed
    (and closed) at once, and a weakref.finalize can close what is left at
    exit, before the interpreter stops the threads that call back into it."""

    def __init__(self, on_frame, on_event):
        self.handle = ctypes.c_void_p()
        self.keep = []
        self.on_frame = on_frame
        self.on_event = on_event
        self.last_event = None
        self.callback_errors = []
        self.lock = threading.Lock()  # one close at a time

    def event(self, handle, status, text):
        try:
            message = text.decode("utf-8", "replace") if text else ""
            if status < 0 or status == Status.Warning:
                self.last_event = message
            if self.on_event is not None:
                self.on_event(Status(status) if status in Status._value2member_map_ else status, message)
        except BaseException as e:  # an exception must not unwind into the library
            self.callback_errors.append(e)

    def frame(self, handle, frame):
        try:
            # The library frees its frame when the callback returns: hand out a copy.
            clone = ctypes.POINTER(_native.Frame)()
            if _native.lib.ORVcloneFrame(frame, ctypes.byref(clone)) == 0:
                self.on_frame(Frame(clone))
        except BaseException as e:
            self.callback_errors.append(e)

    def close(self):
        """Closes the handle once; the status of that close (0 when it was closed already)."""
        with self.lock:
            if not self.handle:
                return 0
            status = _native.lib.ORVclose(ctypes.byref(self.handle))
            self.handle = ctypes.c_void_p()
            return status


class DeviceInfo:
    """Identity and network settings of a device (a copy: nothing to free)."""

    _ADDR = ("deviceMacAddr", "deviceIpAddr", "subnetMask", "gatewayIpAddr", "udpDataIpAddr")

    def __init__(self, raw):
        self.device_type = raw.deviceType
        self.product_order_number = raw.productOrderNumber.decode("ascii", "replace") \
            if raw.productOrderNumber else None
        self.serial_number = raw.serialNumber
        self.firmware_version = (raw.firmwareVersionMajor, raw.firmwareVersionMinor, raw.firmwareVersionPatch)
        self.info_words = (raw.infoWord1, raw.infoWord2, raw.infoWord3)
        self.tcp_data_port = raw.tcpDataPort
        self.tcp_control_port = raw.tcpControlPort
        self.udp_data_port = raw.udpDataPort
        self.udp_control_port = raw.udpControlPort

        def addr(name):
            p, n = getattr(raw, name), getattr(raw, name + "Len")
            return bytes(p[:min(n, 16)]) if p and n else b""

        mac = addr("deviceMacAddr")
        self.mac_address = ":".join("%02x" % b for b in mac)
        self.ip_address = ".".join(str(b) for b in addr("deviceIpAddr"))
        self.subnet_mask = ".".join(str(b) for b in addr("subnetMask"))
        self.gateway = ".".join(str(b) for b in addr("gatewayIpAddr"))
        self.udp_data_address = ".".join(str(b) for b in addr("udpDataIpAddr"))

    def __repr__(self):
        return "<DeviceInfo type 0x%04X serial %d pon %s ip %s>" % (
            self.device_type & 0xFFFF, self.serial_number, self.product_order_number, self.ip_address)


class Camera:
    """An opened device or recording. Open it with keywords:

        Camera(control_udp="192.168.0.10:10002", data="192.168.0.2:10003")
        Camera(control_tcp=("192.168.0.10", 10001), data=..., queue_length=4)
        Camera(recording="file.moxstream")             # play a recording back

    Keywords:
      control_udp, control_tcp   the device's control address ("a.b.c.d:port")
      control_in                 local address for UDP control answers (optional)
      data                       local address on which frames arrive
      recording                  a moxstream file to play back
      device_type                DeviceType or a product code (default: from
                                 the other keywords: Ethernet or stream)
      on_frame                   callable(frame): every frame, on the library's
                                 thread; the frame is a copy that may be kept
      queue_length, queue_mode   frame queue for get_frame (default: 4 frames,
                                 dropping the oldest, when there is no on_frame)
      on_event                   callable(status, text): information events
      verbosity                  highest event level passed on (default 5: failures,
                                 warnings, connection changes and the device's
                                 refusals, whose texts the exceptions carry)
      frame_mode, pon, serial_number, event_log
    Any configuration field may also be given by its C name (udpDataPort=...).
    Failures raise VelmarixError with the status and the last event text.
    """

    def __init__(self, control_udp=None, control_tcp=None, control_in=None, data=None, recording=None,
                 device_type=None, on_frame=None, queue_length=None, queue_mode=QueueMode.DropOldest,
                 on_event=None, verbosity=5, frame_mode=None, pon=None, serial_number=None, event_log=None,
                 **fields):
        if device_type is None and control_udp is None and control_tcp is None and recording is None and \
                not fields.get("uartPortName"):
            raise TypeError("Camera: say which camera: control_udp= or control_tcp= (with data= for frames), "
                            "recording=, or device_type= (DeviceType.GenericUsb for a K40 camera, "
                            "DeviceType.GenericUart with uartPortName= for a serial one)")
        self._native = _Native(on_frame, on_event)
        self._keep = self._native.keep
        cfg = _native.Config()
        _native.lib.ORVinitConfig(ctypes.byref(cfg))

        def set_addr(field, endpoint, what, port_field):
            raw, port = _endpoint(endpoint, what)
            buf = (ctypes.c_uint8 * 4)(*raw)
            self._keep.append(buf)
            setattr(cfg, field, ctypes.cast(buf, ctypes.POINTER(ctypes.c_uint8)))
            setattr(cfg, field + "Len", 4)
            setattr(cfg, port_field, port)

        if control_udp is not None:
            set_addr("udpControlOutIpAddr", control_udp, "control_udp", "udpControlOutPort")
        if control_tcp is not None:
            set_addr("tcpDeviceIpAddr", control_tcp, "control_tcp", "tcpControlPort")
        if control_in is not None:
            set_addr("udpControlInIpAddr", control_in, "control_in", "udpControlInPort")
        if data is not None:
            set_addr("udpDataIpAddr", data, "data", "udpDataPort")
        # The file of a playback (its lens data is read from it for colour registration).
        self._recording = _path(recording) if recording is not None else None
        if recording is not None:
            # The system's reason for a file that cannot be read, before the library tries it.
            try:
                with open(recording, "rb"):
                    pass
            except OSError as e:
                raise VelmarixError("open", Status.InvalidParameter,
                                    "cannot read %s: %s" % (os.fsdecode(recording), e.strerror)) from e
            cfg.moxstreamFilename = self._text(_path(recording))
        if device_type is None:
            device_type = DeviceType.GenericStream if recording is not None and not (control_udp or control_tcp) \
                else DeviceType.GenericEth if (control_udp or control_tcp) else DeviceType.Any
        cfg.deviceType = int(device_type)
        if pon is not None:
            cfg.pon = self._text(pon.encode())
        if serial_number is not None:
            cfg.serialNumber = serial_number
        if frame_mode is not None:
            cfg.frameMode = int(frame_mode)
        if event_log is not None:
            cfg.infoEventFilename = self._text(_path(event_log))
        cfg.verbosity = verbosity

        for name, value in fields.items():
            if name not in dict(_native.CONFIG_FIELDS) or name in _CALLBACK_FIELDS:
                raise TypeError("Camera: unknown keyword %r" % name)
            if name in _ADDRESS_FIELDS:
                buf = (ctypes.c_uint8 * len(value))(*bytes(value))
                self._keep.append(buf)
                setattr(cfg, name, ctypes.cast(buf, ctypes.POINTER(ctypes.c_uint8)))
                setattr(cfg, name + "Len", len(value))
            elif name in _TEXT_FIELDS:
                setattr(cfg, name, self._text(_path(value)))
            else:
                setattr(cfg, name, int(value))

        # Events: remember the last failure text for exceptions, pass all on.
        # The callbacks belong to the native state, not to the Camera.
        native = self._native
        event_cb = _native.InfoEventExCallback(native.event)
        native.keep.append(event_cb)
        cfg.infoEventEx = event_cb
        if on_frame is not None:
            frame_cb = _native.FrameArrivedExCallback(native.frame)
            native.keep.append(frame_cb)
            cfg.frameArrivedEx = frame_cb
        if queue_length is None:
            queue_length = 0 if on_frame is not None and "frameQueueLength" not in fields else 4
        if "frameQueueLength" not in fields:
            cfg.frameQueueLength = queue_length
            cfg.frameQueueMode = int(queue_mode) if queue_length else 0
        native.keep.append(cfg)
        self._call("ORVopen", _native.lib.ORVopen(ctypes.byref(cfg), ctypes.byref(native.handle)))
        # Closes the handle when the Camera is freed, or at exit when it is still open.
        self._finalizer = weakref.finalize(self, native.close)

    def _text(self, raw):
        self._keep.append(raw)
        return raw

    @property
    def _handle(self):
        return self._native.handle

    @property
    def callback_errors(self) -> List[BaseException]:
        """Exceptions raised by on_frame / on_event (they cannot propagate)."""
        return list(self._native.callback_errors)

    # -- plumbing ------------------------------------------------------------------
    def _call(self, function, status):
        if status < 0:
            text, self._native.last_event = self._native.last_event, None
            raise error_for(function, status, text)
        return status

    def _h(self):
        if not self._handle:
            raise VelmarixError("Camera", Status.IllegalOperation, "the camera is closed")
        return self._handle

    def close(self) -> None:
        """Stops the device's threads and releases the handle. Idempotent and
        safe from several threads at once: one of them closes, the others
        return when it is closed."""
        self._finalizer.detach()
        status = self._native.close()
        if status < 0:
            self._call("ORVclose", status)

    def __enter__(self) -> "Camera":
        """The camera itself; the with block closes it."""
        return self

    def __exit__(self, *exc) -> bool:
        """Closes the camera."""
        self.close()
        return False

    @property
    def is_open(self) -> bool:
        """Whether the handle is open (close() not yet called)."""
        return bool(self._handle)

    @property
    def is_connected(self) -> bool:
        """Whether the device answers (a recording: whether it is open)."""
        return bool(self._handle) and _native.lib.ORVisConnected(self._handle)

    @property
    def is_running(self) -> bool:
        """Whether the handle's threads are running."""
        return bool(self._handle) and _native.lib.ORVisRunning(self._handle)

    # -- frames ----------------------------------------------------------------------
    def get_frame(self, timeout: Optional[float] = 1.0) -> Frame:
        """The oldest queued frame, waiting up to `timeout` seconds (None: no
        limit). Raises VelmarixTimeout when none arrives."""
        ms = 0 if timeout is None else max(1, int(timeout * 1000))
        p = ctypes.POINTER(_native.Frame)()
        self._call("ORVgetFrame", _native.lib.ORVgetFrame(self._h(), ctypes.byref(p), ms))
        return Frame(p)

    def frames(self, count: Optional[int] = None, timeout: Optional[float] = 1.0) -> Iterator[Frame]:
        """Iterates over queued frames (stops after `count` when given)."""
        n = 0
        while count is None or n < count:
            yield self.get_frame(timeout)
            n += 1

    def flush(self) -> None:
        """Drops the frames waiting in the queue."""
        self._call("ORVflushFrameQueue", _native.lib.ORVflushFrameQueue(self._h()))

    # -- device --------------------------------------------------------------------------
    def device_info(self) -> DeviceInfo:
        """The device's identity and network settings (a DeviceInfo)."""
        p = ctypes.POINTER(_native.DeviceInfo)()
        self._call("ORVgetDeviceInfo", _native.lib.ORVgetDeviceInfo(self._h(), ctypes.byref(p)))
        try:
            return DeviceInfo(p.contents)
        finally:
            _native.lib.ORVfreeDeviceInfo(p)

    def set_frame_mode(self, mode: int) -> None:
        """Sets the channels the device delivers (a FrameMode)."""
        self._call("ORVsetFrameMode", _native.lib.ORVsetFrameMode(self._h(), int(mode)))

    def _get(self, name, ctype):
        v = ctype()
        self._call(name, getattr(_native.lib, name)(self._h(), ctypes.byref(v)))
        return v.value

    @property
    def integration_time(self) -> int:
        """Integration time in microseconds."""
        return self._get("ORVgetIntegrationTime", ctypes.c_uint32)

    @integration_time.setter
    def integration_time(self, value: int) -> None:
        self._call("ORVsetIntegrationTime", _native.lib.ORVsetIntegrationTime(self._h(), int(value)))

    @property
    def frame_rate(self) -> float:
        """Frame rate of the device in frames per second."""
        return self._get("ORVgetFrameRate", ctypes.c_float)

    @frame_rate.setter
    def frame_rate(self, value: float) -> None:
        self._call("ORVsetFrameRate", _native.lib.ORVsetFrameRate(self._h(), float(value)))

    @property
    def modulation_frequency(self) -> int:
        """Modulation frequency in hertz."""
        return self._get("ORVgetModulationFrequency", ctypes.c_uint32)

    @modulation_frequency.setter
    def modulation_frequency(self, value: int) -> None:
        self._call("ORVsetModulationFrequency", _native.lib.ORVsetModulationFrequency(self._h(), int(value)))

    @property
    def global_offset(self) -> float:
        """Global offset in the device's distance unit."""
        return self._get("ORVgetGlobalOffset", ctypes.c_float)

    @global_offset.setter
    def global_offset(self, value: float) -> None:
        self._call("ORVsetGlobalOffset", _native.lib.ORVsetGlobalOffset(self._h(), float(value)))

    def read_registers(self, address: int, count: int = 1) -> List[int]:
        """`count` consecutive registers from `address`, as a list of ints."""
        data = (ctypes.c_uint32 * max(1, count))()
        n = ctypes.c_uint32(count)
        self._call("ORVreadRegister", _native.lib.ORVreadRegister(self._h(), address, data, ctypes.byref(n)))
        return list(data[:min(n.value, count)])

    def read_register(self, address: int) -> int:
        """One 16-bit register at `address`."""
        return self.read_registers(address, 1)[0]

    def write_registers(self, address: int, values: Iterable[int]) -> int:
        """Writes consecutive registers from `address`; returns how many were written."""
        values = list(values)
        data = (ctypes.c_uint32 * max(1, len(values)))(*values)
        n = ctypes.c_uint32(len(values))
        self._call("ORVwriteRegister", _native.lib.ORVwriteRegister(self._h(), address, data, ctypes.byref(n)))
        return n.value

    def write_register(self, address: int, value: int) -> None:
        """Writes one register."""
        self.write_registers(address, [value])

    def get_param(self, param: int) -> float:
        """A library parameter (LibParam) as a float."""
        v = ctypes.c_float()
        self._call("ORVgetLibParam", _native.lib.ORVgetLibParam(self._h(), int(param), ctypes.byref(v)))
        return v.value

    def set_param(self, param: int, value: float) -> None:
        """Sets a library parameter (LibParam)."""
        self._call("ORVsetLibParam", _native.lib.ORVsetLibParam(self._h(), int(param), float(value)))

    def reset(self) -> None:
        """Resets the device."""
        self._call("ORVsendReset", _native.lib.ORVsendReset(self._h()))

    def store_config(self) -> None:
        """Stores the current configuration in the device's non-volatile memory."""
        self._call("ORVwriteCurrentConfigToNvm", _native.lib.ORVwriteCurrentConfigToNvm(self._h()))

    def restore_defaults(self) -> None:
        """Restores the device's default configuration."""
        self._call("ORVrestoreDefaultConfig", _native.lib.ORVrestoreDefaultConfig(self._h()))

    def lens_parameters(self):
        """([Lens or None] * 2, [Transform or None] * 2) from the camera's flash."""
        from ._pointcloud import lens_parameters
        return lens_parameters(self)

    # -- recording and playback ---------------------------------------------------------
    def start_recording(self, filename: "os.PathLike[str] | str") -> None:
        """Records every frame into a moxstream file until stop_recording."""
        cfg = _native.GrabbingConfig(_path(filename))
        self._call("ORVstartGrabbing", _native.lib.ORVstartGrabbing(self._h(), ctypes.byref(cfg)))

    def stop_recording(self) -> None:
        """Ends the recording started with start_recording and completes its file."""
        self._call("ORVstartGrabbing", _native.lib.ORVstartGrabbing(self._h(), None))

    @property
    def total_frames(self) -> int:
        """Frames in the recording being played back."""
        return int(self.get_param(LibParam.StreamTotalFrameCount))

    def seek(self, index: int) -> None:
        """Jumps to frame `index` of the recording (returns when done)."""
        self.set_param(LibParam.StreamPos, index)

    @property
    def position(self) -> int:
        """The index of the frame the playback is at."""
        return int(self.get_param(LibParam.StreamPos))

    @property
    def playback_speed(self) -> float:
        """The playback speed: 0 paused, > 0 forward, < 0 backward, scaled by the magnitude."""
        return self.get_param(LibParam.StreamAutoPlaybackSpeed)

    @playback_speed.setter
    def playback_speed(self, speed: float) -> None:
        """0 pauses, > 0 plays forward, < 0 backward, scaled by the magnitude."""
        self.set_param(LibParam.StreamAutoPlaybackSpeed, speed)

    # -- flash ---------------------------------------------------------------------------------
    def _progress(self, progress):
        if progress is None:
            return _native.ProgressReport()

        def report(status, percentage):
            try:
                progress(Status(status) if status in Status._value2member_map_ else status, percentage)
            except BaseException as e:
                self._native.callback_errors.append(e)
            return 0
        cb = _native.ProgressReport(report)
        return cb

    def flash_write(self, target: int, data: bytes, flash_id: int = 0, address: int = 0,
                    progress: Optional[Callable[[int, int], None]] = None) -> None:
        """Writes `data` (bytes) to a flash target. progress(status, percent)
        is called on this thread; it must not use this camera."""
        data = bytes(data)
        buf = (ctypes.c_uint8 * max(1, len(data))).from_buffer_copy(data or b"\0")
        cfg = _native.FlashUpdateConfig(int(target), flash_id, address,
                                        ctypes.cast(buf, ctypes.POINTER(ctypes.c_uint8)), len(data))
        cb = self._progress(progress)
        self._call("ORVflashUpdate", _native.lib.ORVflashUpdate(self._h(), ctypes.byref(cfg), cb))

    def flash_read(self, target: int, max_size: int = 1 << 20, flash_id: int = 0, address: int = 0,
                   progress: Optional[Callable[[int, int], None]] = None) -> bytes:
        """Reads a flash target; returns its bytes (at most `max_size`)."""
        buf = (ctypes.c_uint8 * max_size)()
        cfg = _native.FlashUpdateConfig(int(target), flash_id, address,
                                        ctypes.cast(buf, ctypes.POINTER(ctypes.c_uint8)), max_size)
        cb = self._progress(progress)
        self._call("ORVflashRead", _native.lib.ORVflashRead(self._h(), ctypes.byref(cfg), cb))
        return bytes(buf[:min(cfg.dataLen, max_size)])

    def firmware_update(self, filename: "os.PathLike[str] | str", progress: Optional[Callable[[int, int], None]] = None) -> None:
        """Writes a firmware file to the device; progress(status, percent) as for flash_write."""
        cb = self._progress(progress)
        self._call("ORVfirmwareUpdate", _native.lib.ORVfirmwareUpdate(self._h(), _path(filename), cb))


FlashTarget = FlashTarget
