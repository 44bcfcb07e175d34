# Pure Python: `pip install ./python` needs no compiler and no network. The
# binding loads libvelmarix.so.2 at import (VELMARIX_LIBRARY overrides).
from setuptools import setup

setup(
    name="velmarix",
    version="2.5.0",
    description="Python binding (ctypes) of the Velmarix time-of-flight camera library",
    packages=["velmarix"],
    python_requires=">=3.8",
    extras_require={"numpy": ["numpy"]},
)
