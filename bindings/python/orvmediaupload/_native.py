"""The C interface (orvmediaupload_c.h) as ctypes declarations, and where
the shared library is found. Internal: use the names of the package."""

import ctypes
import ctypes.util
import os
import sys
from typing import Optional

OK = 0
INVALID_CONFIG = -1
FAILED = -4
CREDENTIALS_REJECTED = -5
STOPPED = -6
INVALID_ARGUMENT = -20
OUT_OF_MEMORY = -21
BUSY = -22
BUFFER_TOO_SMALL = -23
INTERNAL_ERROR = -24


class Progress(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("progress_ppm", ctypes.c_uint32),
        ("transferred_bytes", ctypes.c_int64),
        ("total_bytes", ctypes.c_int64),
        ("remaining_seconds", ctypes.c_int64),
        ("speed_bytes_per_second", ctypes.c_int64),
    ]


class Config(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("thread_num", ctypes.c_int32),
        ("limit_speed_kib", ctypes.c_int64),
        ("part_size", ctypes.c_int64),
        ("access_key_id", ctypes.c_char_p),
        ("access_key_secret", ctypes.c_char_p),
        ("security_token", ctypes.c_char_p),
        ("endpoint", ctypes.c_char_p),
        ("bucket", ctypes.c_char_p),
        ("object_key", ctypes.c_char_p),
        ("file_path", ctypes.c_char_p),
        ("checkpoint_dir", ctypes.c_char_p),
        ("download_file_path", ctypes.c_char_p),
        ("sts_region", ctypes.c_char_p),
        ("ca_file", ctypes.c_char_p),
    ]


# __cdecl on Windows too: CFUNCTYPE, and the library loaded with CDLL.
PROGRESS_FN = ctypes.CFUNCTYPE(None, ctypes.POINTER(Progress), ctypes.c_void_p)

_TASK = ctypes.c_void_p
_SIGNATURES = {
    "orv_version": ([], ctypes.c_char_p),
    "orv_version_number": ([], ctypes.c_uint32),
    "orv_result_text": ([ctypes.c_int32], ctypes.c_char_p),
    "orv_library_start": ([], ctypes.c_int32),
    "orv_library_stop": ([], ctypes.c_int32),
    "orv_upload_create": ([ctypes.POINTER(_TASK)], ctypes.c_int32),
    "orv_log_upload_create": ([ctypes.POINTER(_TASK)], ctypes.c_int32),
    "orv_download_create": ([ctypes.POINTER(_TASK)], ctypes.c_int32),
    "orv_tool_upload_create": ([ctypes.POINTER(_TASK)], ctypes.c_int32),
    "orv_live_upload_create": ([ctypes.POINTER(_TASK)], ctypes.c_int32),
    "orv_live_upload_finish": ([_TASK], ctypes.c_int32),
    "orv_live_upload_abandon": ([_TASK], ctypes.c_int32),
    "orv_task_destroy": ([_TASK], ctypes.c_int32),
    "orv_task_set_progress": ([_TASK, PROGRESS_FN, ctypes.c_void_p], ctypes.c_int32),
    "orv_task_start": ([_TASK, ctypes.POINTER(Config)], ctypes.c_int32),
    "orv_task_stop": ([_TASK], ctypes.c_int32),
    "orv_task_reset": ([_TASK], ctypes.c_int32),
    "orv_task_set_traffic_limit": ([_TASK, ctypes.c_uint64], ctypes.c_int32),
    "orv_task_error_code": ([_TASK, ctypes.c_char_p, ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint32)],
                            ctypes.c_int32),
    "orv_task_error_message": ([_TASK, ctypes.c_char_p, ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint32)],
                               ctypes.c_int32),
}

_library: Optional[ctypes.CDLL] = None


def _candidates():
    chosen = os.environ.get("ORV_MEDIAUPLOAD_LIBRARY")
    if chosen:
        return [chosen]
    names = ["OrvMediaUpload.dll"] if sys.platform == "win32" else ["liborvmediaupload.so.1"]
    found = ctypes.util.find_library("orvmediaupload") or ctypes.util.find_library("OrvMediaUpload")
    return names + ([found] if found else [])


def declare(loaded: ctypes.CDLL) -> ctypes.CDLL:
    """Declares every function's signature on a loaded library."""
    for name, (arguments, result) in _SIGNATURES.items():
        function = getattr(loaded, name)
        function.argtypes = arguments
        function.restype = result
    return loaded


def library() -> ctypes.CDLL:
    """The loaded library with every signature declared; loaded on first use."""
    global _library
    if _library is not None:
        return _library
    errors = []
    for name in _candidates():
        try:
            loaded = ctypes.CDLL(name)
            break
        except OSError as error:
            errors.append("%s: %s" % (name, error))
    else:
        raise OSError("liborvmediaupload was not found (set ORV_MEDIAUPLOAD_LIBRARY to its path): "
                      + "; ".join(errors))
    _library = declare(loaded)
    return _library


def error_text(task: int, which: str) -> str:
    """The task's last error code or message, however long."""
    function = getattr(library(), "orv_task_error_" + which)
    needed = ctypes.c_uint32(0)
    function(task, None, 0, ctypes.byref(needed))
    buffer = ctypes.create_string_buffer(max(needed.value, 1))
    function(task, buffer, len(buffer), ctypes.byref(needed))
    return buffer.value.decode("utf-8", "replace")
