"""Velmarix: time-of-flight depth cameras from Python.

A pure-Python binding (ctypes) over libvelmarix; it needs no compiler.

    import velmarix
    with velmarix.Camera(control_udp="127.0.0.1:10002", data="127.0.0.1:10003") as cam:
        frame = cam.get_frame(timeout=2.0)
        depth = frame.distances          # NumPy array (height, width), no copy
"""
import ctypes as _ctypes
import os as _os

from . import _errors, _native
from ._device import Camera, DeviceInfo
from ._discovery import Discovery, discover
from ._errors import (ChannelId, DataFormat, DeviceType, FlashTarget, FrameMode, LibParam, QueueMode, Status,
                      Unit, VelmarixError, VelmarixTimeout, status_name)
from ._frame import Channel, Frame
from ._image import colorize, write_png
from ._mcap import McapExportError, export_mcap
from ._pointcloud import Lens, Transform, distances_to_xyz, point_cloud, write_ply

__version__ = "2.5.0"

__all__ = ["Camera", "Channel", "ChannelId", "DataFormat", "DeviceInfo", "DeviceType", "Discovery", "FlashTarget",
           "Frame", "FrameMode", "Lens", "Transform", "colorize", "distances_to_xyz", "point_cloud",
           "write_ply", "write_png", "LibParam", "QueueMode", "Status", "Unit", "VelmarixError", "VelmarixTimeout",
           "discover", "export_mcap", "McapExportError", "inspect_recording", "library_version", "open_recording", "repair_recording", "status_name"]


def library_version():
    """(major, minor, patch) of the loaded libvelmarix."""
    v = [_ctypes.c_int32() for _ in range(3)]
    _native.lib.ORVgetVersion(*[_ctypes.byref(x) for x in v], None, 0, None, None)
    return tuple(x.value for x in v)


def open_recording(path, **kwargs):
    """Opens a moxstream recording for playback (a Camera; see Camera)."""
    return Camera(recording=path, **kwargs)


def _report(report):
    return {
        "version": report.version,
        "device_type": report.deviceType,
        "serial_number": report.serialNumber,
        "firmware": (report.firmwareMajor, report.firmwareMinor, report.firmwarePatch),
        "order_number": report.pon.decode("utf-8", "replace") if report.hasPon else None,
        "recorded": report.recorded.decode("utf-8", "replace"),
        "written_by": report.writtenBy.decode("utf-8", "replace"),
        "frames_in_header": report.totalFrameCount if report.hasTotalFrameCount else None,
        "frame_count_written": bool(report.hasTotalFrameCount and not report.frameCountNotPatched),
        "frames": report.records,
        "header_bytes": report.headerBytes,
        "size_bytes": report.fileSize,
        "damaged_regions": report.damagedRegions,
        "damaged_bytes": report.damagedBytes,
        "trailing_bytes": report.trailingBytes,
        "duration_s": report.spanMicroseconds / 1e6,
    }


def inspect_recording(path):
    """What a moxstream file holds: its header fields and a walk over its records
    (a dict: frames, damaged_regions, trailing_bytes, ...). The file is only read."""
    report = _native.MoxstreamReport()
    status = _native.lib.ORVinspectMoxstreamFile(_os.fsencode(path), _ctypes.byref(report))
    if status != Status.Ok:
        raise _errors.error_for("ORVinspectMoxstreamFile", status)
    return _report(report)


def repair_recording(path):
    """Makes a cut or damaged version 2 recording whole: keeps every intact record,
    drops damaged stretches and a cut tail, writes the frame count. An intact file
    is left untouched. Returns what the file holds afterwards (as inspect_recording)."""
    report = _native.MoxstreamReport()
    status = _native.lib.ORVrepairMoxstreamFile(_os.fsencode(path), _ctypes.byref(report))
    if status != Status.Ok:
        raise _errors.error_for("ORVrepairMoxstreamFile", status)
    return _report(report)
