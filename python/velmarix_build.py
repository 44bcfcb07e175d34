"""A build backend for this pure-Python package (PEP 517): the wheel is a zip
of velmarix/ and its metadata, made with the standard library alone, so that
installing needs no download of setuptools or anything else."""
import base64
import hashlib
import os
import zipfile

NAME, VERSION = "velmarix", "2.5.0"
_HERE = os.path.dirname(os.path.abspath(__file__))
_METADATA = ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n"
             "Summary: Python binding (ctypes) of the Velmarix time-of-flight camera library\n"
             "Requires-Python: >=3.8\nProvides-Extra: numpy\nRequires-Dist: numpy; extra == \"numpy\"\n"
             % (NAME, VERSION))
_WHEEL = "Wheel-Version: 1.0\nGenerator: velmarix_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"


def _files():
    root = os.path.join(_HERE, NAME)
    for folder, _, names in sorted(os.walk(root)):
        for name in sorted(names):
            if name.endswith((".py", ".typed")):
                path = os.path.join(folder, name)
                yield path, os.path.relpath(path, _HERE).replace(os.sep, "/")


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (arcname, digest, len(data))


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    """Writes velmarix-VERSION-py3-none-any.whl into wheel_directory."""
    wheel_name = "%s-%s-py3-none-any.whl" % (NAME, VERSION)
    info = "%s-%s.dist-info" % (NAME, VERSION)
    records = []
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, arcname in _files():
            with open(path, "rb") as f:
                data = f.read()
            wheel.writestr(arcname, data)
            records.append(_record_line(arcname, data))
        for name, text in (("METADATA", _METADATA), ("WHEEL", _WHEEL)):
            arcname = "%s/%s" % (info, name)
            wheel.writestr(arcname, text)
            records.append(_record_line(arcname, text.encode()))
        records.append("%s/RECORD,," % info)
        wheel.writestr("%s/RECORD" % info, "\n".join(records) + "\n")
    return wheel_name


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """An editable install: a .pth file that puts this folder on the path."""
    wheel_name = "%s-%s-py3-none-any.whl" % (NAME, VERSION)
    info = "%s-%s.dist-info" % (NAME, VERSION)
    entries = {"%s.pth" % NAME: _HERE + "\n", "%s/METADATA" % info: _METADATA, "%s/WHEEL" % info: _WHEEL}
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w") as wheel:
        records = []
        for arcname, text in entries.items():
            wheel.writestr(arcname, text)
            records.append(_record_line(arcname, text.encode()))
        records.append("%s/RECORD,," % info)
        wheel.writestr("%s/RECORD" % info, "\n".join(records) + "\n")
    return wheel_name


def get_requires_for_build_wheel(config_settings=None):
    """Nothing to install before building."""
    return []


get_requires_for_build_editable = get_requires_for_build_wheel


def build_sdist(sdist_directory, config_settings=None):
    """A source archive of the package and this backend."""
    import tarfile
    base = "%s-%s" % (NAME, VERSION)
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        for extra in ("pyproject.toml", "velmarix_build.py"):
            tar.add(os.path.join(_HERE, extra), "%s/%s" % (base, extra))
        for path, arcname in _files():
            tar.add(path, "%s/%s" % (base, arcname))
        info = tarfile.TarInfo("%s/PKG-INFO" % base)
        data = _METADATA.encode()
        info.size = len(data)
        import io
        tar.addfile(info, io.BytesIO(data))
    return name
