"""Finding devices with a broadcast search."""
import ctypes
import ipaddress
import threading
import weakref

from . import _native
from ._device import DeviceInfo
from ._errors import DeviceType, error_for


def _stop_quietly(handle):
    if handle:
        _native.lib.ORVstopDiscovery(ctypes.byref(handle))


class Discovery:
    """A running search. Every answer is passed to on_device(DeviceInfo) on the
    discovery thread and collected in `devices`. Stop it with stop() or use it
    as a context manager:

        with velmarix.Discovery(broadcast="127.255.255.255") as d:
            d.wait(1.0)
        print(d.devices)
    """

    def __init__(self, on_device=None, device_type=DeviceType.Any, broadcast=None, port=11003,
                 callback_address=None, callback_port=0):
        self.devices = []
        self._on_device = on_device
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._last_event = None
        self._handle = ctypes.c_void_p()
        cfg = _native.DiscoveryConfig()
        _native.lib.ORVinitDiscoveryConfig(ctypes.byref(cfg))
        cfg.deviceType = int(device_type)
        self._keep = []
        if broadcast is not None:
            buf = (ctypes.c_uint8 * 4)(*ipaddress.IPv4Address(broadcast).packed)
            self._keep.append(buf)
            cfg.broadcastIpAddr = ctypes.cast(buf, ctypes.POINTER(ctypes.c_uint8))
            cfg.broadcastIpAddrLen = 4
        cfg.broadcastPort = port
        if callback_address is not None:
            buf = (ctypes.c_uint8 * 4)(*ipaddress.IPv4Address(callback_address).packed)
            self._keep.append(buf)
            cfg.callbackIpAddr = ctypes.cast(buf, ctypes.POINTER(ctypes.c_uint8))
            cfg.callbackIpAddrLen = 4
        cfg.callbackPort = callback_port
        self._found_cb = _native.DeviceFoundCallback(self._found)
        self._event_cb = _native.InfoEventCallback(self._event)
        status = _native.lib.ORVstartDiscovery(ctypes.byref(cfg), self._found_cb, self._event_cb,
                                               ctypes.byref(self._handle))
        if status < 0:
            raise error_for("ORVstartDiscovery", status, self._last_event)
        # A search still running at exit is stopped before the interpreter
        # stops the threads that call back into it.
        self._finalizer = weakref.finalize(self, _stop_quietly, self._handle)

    def _event(self, status, text):
        if status < 0:
            self._last_event = text.decode("utf-8", "replace") if text else None

    def _found(self, instance, info):
        try:
            device = DeviceInfo(info.contents)  # the record is the library's: copy it
            with self._lock:
                self.devices.append(device)
                self._changed.notify_all()
            if self._on_device is not None:
                self._on_device(device)
        except BaseException:
            pass

    def wait(self, timeout, count=None):
        """Waits `timeout` seconds, or until `count` answers have arrived."""
        with self._lock:
            self._changed.wait_for(lambda: count is not None and len(self.devices) >= count, timeout)
            return list(self.devices)

    def stop(self) -> None:
        """Stops the search (idempotent)."""
        self._finalizer.detach()
        if self._handle:
            status = _native.lib.ORVstopDiscovery(ctypes.byref(self._handle))
            if status < 0:
                raise error_for("ORVstopDiscovery", status, self._last_event)
            self._handle = ctypes.c_void_p()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def __del__(self):
        try:
            self.stop()
        except Exception:
            pass


def discover(timeout=1.0, **kwargs):
    """Searches for `timeout` seconds and returns the answers (one DeviceInfo
    per answer; a device answering twice appears twice)."""
    with Discovery(**kwargs) as d:
        d.wait(timeout)
    return d.devices
