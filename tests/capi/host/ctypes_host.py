"""The C interface of liborvmediaupload through ctypes (standard library only).

    lib = OrvLibrary("/usr/local/lib/liborvmediaupload.so.1")
    lib.orv_library_start()
    task = lib.create("upload")
    ...
The functions use the C calling convention, so the library loads with
ctypes.CDLL (not WinDLL) on every system, 32-bit Windows included.
"""

import ctypes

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
    # The record of version 1.0, without the appended ca_file: a host of the
    # older header, which the library must go on serving.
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
    ]

    def __init__(self, **fields):
        """Text fields take str (encoded as UTF-8); unnamed fields stay 0 or NULL."""
        super().__init__()
        self.struct_size = ctypes.sizeof(Config)
        for name, value in fields.items():
            setattr(self, name, value.encode("utf-8") if isinstance(value, str) else value)


PROGRESS_FN = ctypes.CFUNCTYPE(None, ctypes.POINTER(Progress), ctypes.c_void_p)

_TASK = ctypes.c_void_p
_SIGNATURES = {
    "orv_version": (ctypes.c_char_p, []),
    "orv_version_number": (ctypes.c_uint32, []),
    "orv_result_text": (ctypes.c_char_p, [ctypes.c_int32]),
    "orv_library_start": (ctypes.c_int32, []),
    "orv_library_stop": (ctypes.c_int32, []),
    "orv_upload_create": (ctypes.c_int32, [ctypes.POINTER(_TASK)]),
    "orv_log_upload_create": (ctypes.c_int32, [ctypes.POINTER(_TASK)]),
    "orv_download_create": (ctypes.c_int32, [ctypes.POINTER(_TASK)]),
    "orv_tool_upload_create": (ctypes.c_int32, [ctypes.POINTER(_TASK)]),
    "orv_task_destroy": (ctypes.c_int32, [_TASK]),
    "orv_task_set_progress": (ctypes.c_int32, [_TASK, PROGRESS_FN, ctypes.c_void_p]),
    "orv_task_start": (ctypes.c_int32, [_TASK, ctypes.POINTER(Config)]),
    "orv_task_stop": (ctypes.c_int32, [_TASK]),
    "orv_task_reset": (ctypes.c_int32, [_TASK]),
    "orv_task_set_traffic_limit": (ctypes.c_int32, [_TASK, ctypes.c_uint64]),
    "orv_task_error_code": (ctypes.c_int32, [_TASK, ctypes.c_char_p, ctypes.c_uint32,
                                             ctypes.POINTER(ctypes.c_uint32)]),
    "orv_task_error_message": (ctypes.c_int32, [_TASK, ctypes.c_char_p, ctypes.c_uint32,
                                                ctypes.POINTER(ctypes.c_uint32)]),
}


class OrvLibrary:
    """The shared library with every function's signature declared."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        for name, (restype, argtypes) in _SIGNATURES.items():
            function = getattr(self.lib, name)
            function.restype = restype
            function.argtypes = argtypes

    def __getattr__(self, name):
        return getattr(self.lib, name)

    def create(self, kind):
        """kind: "upload", "log_upload", "download" or "tool_upload"."""
        task = _TASK()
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
