"""Velmarix: time-of-flight depth cameras from Python.

A pure-Python binding (ctypes) over libvelmarix; it needs no compiler.

    import velmarix
    with velmarix.Camera(control_udp="127.0.0.1:10002", data="127.0.0.1:10003") as cam:
        frame = cam.get_frame(timeout=2.0)
        depth = frame.distances          # NumPy array (height, width), no copy
"""
import ctypes as _ctypes

from . import _native
from ._device import Camera, DeviceInfo
from ._discovery import Discovery, discover
from ._errors import (ChannelId, DataFormat, DeviceType, FlashTarget, FrameMode, LibParam, QueueMode, Status,
                      Unit, VelmarixError, VelmarixTimeout, status_name)
from ._frame import Channel, Frame
from ._image import colorize, write_png
from ._pointcloud import Lens, Transform, distances_to_xyz, point_cloud, write_ply

__version__ = "2.5.0"

__all__ = ["Camera", "Channel", "ChannelId", "DataFormat", "DeviceInfo", "DeviceType", "Discovery", "FlashTarget",
           "Frame", "FrameMode", "Lens", "Transform", "colorize", "distances_to_xyz", "point_cloud",
           "write_ply", "write_png", "LibParam", "QueueMode", "Status", "Unit", "VelmarixError", "VelmarixTimeout",
           "discover", "library_version", "open_recording", "status_name"]


def library_version():
    """(major, minor, patch) of the loaded libvelmarix."""
    v = [_ctypes.c_int32() for _ in range(3)]
    _native.lib.ORVgetVersion(*[_ctypes.byref(x) for x in v], None, 0, None, None)
    return tuple(x.value for x in v)


def open_recording(path, **kwargs):
    """Opens a moxstream recording for playback (a Camera; see Camera)."""
    return Camera(recording=path, **kwargs)
