"""MCAP export: frames as ROS 2 messages in an MCAP file, written by the
`velmarix` program (`velmarix export --mcap`)."""
import os
import shutil
import subprocess

__all__ = ["McapExportError", "export_mcap"]


class McapExportError(RuntimeError):
    """The export failed; the message is the program's own explanation."""


def _program(program):
    found = program or os.environ.get("VELMARIX_PROGRAM") or shutil.which("velmarix")
    if not found:
        raise McapExportError("export_mcap: the velmarix program was not found (put it on PATH or set VELMARIX_PROGRAM)")
    return found


def export_mcap(out, recording=None, *, control_udp=None, control_tcp=None, data=None, sim=False, frames=None,
                seconds=None, frame_mode=None, compression="zstd", namespace="/velmarix", depth_mm=False,
                force=False, program=None, timeout=None):
    """Writes the frames of a recording (all of them), or of a live camera for
    `seconds` or `frames`, into the MCAP file `out` as ROS 2 messages.

    Source: recording=PATH, or control_udp/control_tcp="A.B.C.D:PORT" with
    data="A.B.C.D:PORT", or sim=True (a simulated camera).
    compression: "none", "zstd" or "lz4". depth_mm: depth as 16UC1 millimetres
    instead of 32FC1 metres. An existing `out` is replaced only with force=True.
    Returns `out`; raises McapExportError with the program's message on failure.
    """
    args = [_program(program), "export", "--mcap", os.fspath(out), "--compression", compression, "--ns", namespace]
    if recording is not None:
        args += ["--recording", os.fspath(recording)]
    for option, value in (("--control-udp", control_udp), ("--control-tcp", control_tcp), ("--data", data),
                          ("--frames", frames), ("--seconds", seconds), ("--frame-mode", frame_mode)):
        if value is not None:
            args += [option, str(value)]
    if sim:
        args.append("--sim")
    if depth_mm:
        args.append("--depth-mm")
    if force:
        args.append("--force")
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
    if done.returncode != 0:
        raise McapExportError(done.stderr.strip() or "velmarix export failed (exit code %d)" % done.returncode)
    return out
