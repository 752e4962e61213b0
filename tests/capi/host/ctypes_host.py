"""The C interface of liborvmediaupload through ctypes, with the records and
signatures the Python package declares (bindings/python/orvmediaupload/_native.py):

    lib = OrvLibrary("/usr/local/lib/liborvmediaupload.so.1")
    lib.orv_library_start()
    task = lib.create("upload")
    ...
The functions use the C calling convention, so the library loads with
ctypes.CDLL (not WinDLL) on every system, 32-bit Windows included.
"""

import ctypes
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "bindings", "python"))
from orvmediaupload import _native  # noqa: E402
from orvmediaupload._native import (BUFFER_TOO_SMALL, BUSY, CREDENTIALS_REJECTED, FAILED, INTERNAL_ERROR,  # noqa: E402,F401
                                    INVALID_ARGUMENT, INVALID_CONFIG, OK, OUT_OF_MEMORY, PROGRESS_FN, STOPPED,
                                    Progress)


class Config(_native.Config):
    def __init__(self, **fields):
        """Text fields take str (encoded as UTF-8); unnamed fields stay 0 or NULL."""
        super().__init__()
        self.struct_size = ctypes.sizeof(Config)
        for name, value in fields.items():
            setattr(self, name, value.encode("utf-8") if isinstance(value, str) else value)


class OrvLibrary:
    """The shared library with every function's signature declared."""

    def __init__(self, path):
        self.lib = _native.declare(ctypes.CDLL(path))

    def __getattr__(self, name):
        return getattr(self.lib, name)

    def create(self, kind):
        """kind: "upload", "log_upload", "download" or "tool_upload"."""
        task = ctypes.c_void_p()
        rc = getattr(self.lib, "orv_%s_create" % kind)(ctypes.byref(task))
        if rc != OK:
            raise RuntimeError("orv_%s_create: %s" % (kind, self.result_text(rc)))
        return task

    def result_text(self, rc):
        return self.lib.orv_result_text(rc).decode("utf-8")

    def error_text(self, task, which):
        """The task's error "code" or "message", in a buffer of the size it asks for."""
        read = getattr(self.lib, "orv_task_error_" + which)
        needed = ctypes.c_uint32(0)
        rc = read(task, None, 0, ctypes.byref(needed))
        if rc not in (OK, BUFFER_TOO_SMALL):
            raise RuntimeError("orv_task_error_%s: %s" % (which, self.result_text(rc)))
        buffer = ctypes.create_string_buffer(needed.value)
        rc = read(task, buffer, needed.value, None)
        if rc != OK:
            raise RuntimeError("orv_task_error_%s: %s" % (which, self.result_text(rc)))
        return buffer.value.decode("utf-8", errors="replace")
