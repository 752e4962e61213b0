"""Resumable uploads and downloads to Alibaba Cloud OSS through liborvmediaupload.

A typed layer over the library's C interface::

    import orvmediaupload as orv

    with orv.Library():
        with orv.UploadTask() as task:
            task.on_progress(lambda p: print(p.transferred, "of", p.total))
            task.start(orv.Config(endpoint="https://oss-cn-hangzhou.aliyuncs.com",
                                  access_key_id="...", access_key_secret="...", security_token="...",
                                  bucket="media", object_key="2026/show.mp4",
                                  file_path="/videos/show.mp4", checkpoint_dir="/var/tmp/orv-checkpoints"))

``start`` blocks until the transfer has ended and raises a ``TransferError``
(``Stopped``, ``CredentialsRejected``, ...) carrying the library's result
code and the service's error code and message; ``stop`` and
``set_traffic_limit`` work from any other thread. A stopped upload or
download resumes from its checkpoint when started again.

The library is ``liborvmediaupload.so.1`` (``OrvMediaUpload.dll`` on
Windows) on the loader's search path, or the file that the environment
variable ``ORV_MEDIAUPLOAD_LIBRARY`` names.
"""

import ctypes
from dataclasses import dataclass
from typing import Callable, Dict, Optional, Type

from . import _native

__version__ = "1.1.0"
__all__ = [
    "Config", "Progress", "Library", "UploadTask", "LogUploadTask", "DownloadTask", "ToolUploadTask",
    "LiveUploadTask",
    "OrvError", "TransferError", "InvalidConfig", "TransferFailed", "CredentialsRejected", "Stopped",
    "library_version",
]


class OrvError(Exception):
    """A call of the C interface refused: ``result`` is its ORV_* code."""

    def __init__(self, result: int, message: str = "") -> None:
        self.result = result
        self.message = message or _result_text(result)
        super().__init__("%s (%d)" % (self.message, result))


class TransferError(OrvError):
    """A transfer that did not succeed: ``code`` and ``message`` are what the
    task kept (the service's error code, or the library's own)."""

    def __init__(self, result: int, code: str, message: str) -> None:
        self.code = code
        super().__init__(result, message)
        self.args = ("%s: [%s] %s" % (_result_text(result), code, message),)


class InvalidConfig(TransferError):
    """A required field is empty (the tool upload: any failure of the tool)."""


class TransferFailed(TransferError):
    """The transfer failed; ``code`` says how."""


class CredentialsRejected(TransferError):
    """The service refused the key, the secret or the token."""


class Stopped(TransferError):
    """``stop`` ended the transfer; starting again resumes it."""


_TRANSFER_ERRORS: Dict[int, Type[TransferError]] = {
    _native.INVALID_CONFIG: InvalidConfig,
    _native.FAILED: TransferFailed,
    _native.CREDENTIALS_REJECTED: CredentialsRejected,
    _native.STOPPED: Stopped,
}


def _result_text(result: int) -> str:
    return _native.library().orv_result_text(result).decode("utf-8", "replace")


def _check(result: int) -> None:
    if result != _native.OK:
        raise OrvError(result)


def library_version() -> str:
    """The loaded library's version, e.g. "1.1.0"."""
    return _native.library().orv_version().decode()


@dataclass
class Config:
    """One transfer job. Strings are sent as UTF-8; empty means unset.

    Required: access_key_id, access_key_secret, endpoint, bucket, object_key,
    and file_path (uploads) or checkpoint_dir and download_file_path
    (downloads); security_token for uploads and tool uploads.
    """

    endpoint: str = ""  # "https://oss-cn-hangzhou.aliyuncs.com"; no scheme means https
    access_key_id: str = ""
    access_key_secret: str = ""
    security_token: str = ""
    bucket: str = ""
    object_key: str = ""
    file_path: str = ""  # the local file an upload reads
    download_file_path: str = ""  # the local file a download creates
    checkpoint_dir: str = ""  # where resumable transfers keep their checkpoints
    thread_num: int = 0  # parallel parts; 0: 3
    part_size: int = 0  # bytes; 0: 8 MiB
    limit_speed_kib: int = 0  # KiB/s per connection; 0: unlimited
    sts_region: str = ""
    # A PEM file of CA certificates trusted beside the system's for this job
    # (a TLS-inspecting proxy, a private service); empty: ORV_CA_FILE, if set.
    ca_file: str = ""

    def _native(self) -> _native.Config:
        record = _native.Config()
        record.struct_size = ctypes.sizeof(_native.Config)
        record.thread_num = self.thread_num
        record.part_size = self.part_size
        record.limit_speed_kib = self.limit_speed_kib
        for name in ("endpoint", "access_key_id", "access_key_secret", "security_token", "bucket", "object_key",
                     "file_path", "download_file_path", "checkpoint_dir", "sts_region", "ca_file"):
            value = getattr(self, name)
            setattr(record, name, value.encode("utf-8") if value else None)
        return record


@dataclass(frozen=True)
class Progress:
    """One progress report: bytes done, total bytes, bytes per second, the
    estimated seconds left, and the fraction done (0.0 to 1.0)."""

    transferred: int
    total: int
    speed: int
    remaining_seconds: int
    fraction: float


ProgressHandler = Callable[[Progress], None]


class Library:
    """The library's start and stop: once around all transfers of the
    process, as a context manager or with ``start()`` and ``stop()``."""

    def start(self) -> "Library":
        _check(_native.library().orv_library_start())
        return self

    def stop(self) -> None:
        _check(_native.library().orv_library_stop())

    def __enter__(self) -> "Library":
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()


class _Task:
    _create = ""

    def __init__(self) -> None:
        handle = ctypes.c_void_p()
        _check(getattr(_native.library(), self._create)(ctypes.byref(handle)))
        self._handle: Optional[int] = handle.value
        self._handler: Optional[ProgressHandler] = None
        self._handler_error: Optional[BaseException] = None
        # The C callback must live as long as the task may call it.
        self._callback = _native.PROGRESS_FN(self._on_progress)
        _check(_native.library().orv_task_set_progress(self._handle, self._callback, None))

    def _live(self) -> int:
        if self._handle is None:
            raise OrvError(_native.INVALID_ARGUMENT, "the task was closed")
        return self._handle

    def _on_progress(self, progress: "ctypes._Pointer[_native.Progress]", user: object) -> None:
        handler = self._handler
        if handler is None or self._handler_error is not None:
            return
        p = progress.contents
        try:
            handler(Progress(p.transferred_bytes, p.total_bytes, p.speed_bytes_per_second, p.remaining_seconds,
                             p.progress_ppm / 1e6))
        except BaseException as error:  # raised again by start(); the transfer stops
            self._handler_error = error
            _native.library().orv_task_stop(self._handle)

    def on_progress(self, handler: Optional[ProgressHandler]) -> None:
        """Calls handler with each report, on a transfer thread of the
        library (the tool upload: on the thread that called start), one call
        at a time, at most about once a second. An exception it raises stops
        the transfer and is raised again by start(). None silences reports."""
        self._handler = handler

    def start(self, config: Config) -> None:
        """Runs the transfer and returns when it has ended; raises a
        TransferError subclass when it did not succeed."""
        record = config._native()
        self._handler_error = None
        result = _native.library().orv_task_start(self._live(), ctypes.byref(record))
        if self._handler_error is not None:
            error, self._handler_error = self._handler_error, None
            _native.library().orv_task_reset(self._handle)
            raise error
        if result == _native.OK:
            return
        kind = _TRANSFER_ERRORS.get(result)
        if kind is None:
            raise OrvError(result)
        raise kind(result, _native.error_text(self._live(), "code"), _native.error_text(self._live(), "message"))

    def stop(self) -> None:
        """Ends a running transfer soon (start then raises Stopped). Any thread."""
        _check(_native.library().orv_task_stop(self._live()))

    def reset(self) -> None:
        """Forgets a stop made while no transfer ran, which would end the next start at once."""
        _check(_native.library().orv_task_reset(self._live()))

    def set_traffic_limit(self, limit_kib: int) -> None:
        """KiB/s per connection, 0 for none; a running upload or download slows at once."""
        _check(_native.library().orv_task_set_traffic_limit(self._live(), limit_kib))

    def close(self) -> None:
        """Frees the task; not while start runs on another thread."""
        if self._handle is not None:
            _check(_native.library().orv_task_destroy(self._handle))
            self._handle = None

    def __enter__(self) -> "_Task":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


class UploadTask(_Task):
    """A resumable multipart upload of config.file_path."""

    _create = "orv_upload_create"


class LogUploadTask(_Task):
    """An upload for log files: no speed limit, security token optional."""

    _create = "orv_log_upload_create"


class DownloadTask(_Task):
    """A resumable ranged download into config.download_file_path."""

    _create = "orv_download_create"


class ToolUploadTask(_Task):
    """An upload through the vendor's command-line tool beside the host executable."""

    _create = "orv_tool_upload_create"


class LiveUploadTask(_Task):
    """An upload of a recording while it is being written: start() begins on
    config.file_path, which may still grow, and returns once finish() was
    called and the object is complete. A stopped or failed live upload
    resumes with the next start() on the same file and checkpoint folder."""

    _create = "orv_live_upload_create"

    def finish(self) -> None:
        """The recording is complete; the running (or next) start reads back
        what it sent, sends what changed and the rest. Any thread."""
        _check(_native.library().orv_live_upload_finish(self._live()))

    def abandon(self) -> None:
        """Gives the upload up: start() raises Stopped, the upload is aborted
        and its checkpoint removed. Any thread."""
        _check(_native.library().orv_live_upload_abandon(self._live()))
