"""Finds libswfflip: at the path written at install time relative to this
folder (_path.py), else by its soname, as the dynamic linker finds it."""

import ctypes
import os

SONAME = "libswfflip.so.1"


def load():
    """Loads libswfflip; raises OSError when it cannot be found."""
    try:
        from swfflip._path import LIBRARY
    except ImportError:
        LIBRARY = None
    if LIBRARY is not None:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY)
        if os.path.exists(path):
            return ctypes.CDLL(path)
    return ctypes.CDLL(SONAME)
