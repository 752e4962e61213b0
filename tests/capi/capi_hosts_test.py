"""Hosts of the C interface built against the installed package: the header as
strict C89 (and for 32-bit Windows when mingw is installed); a C host (upload
with progress, stop from a second thread and resume, download, a refused key,
a log upload and a tool upload); a Python host through ctypes (the same upload,
stop and resume, read back with a download). Each runs against a private
orv-oss-server on a loopback port.

Environment: ORV_BUILD_DIR (the build tree to install), ORV_BIN_DIR (where
orv-oss-server and the stand-in tool are), ORV_CC (a C compiler), ORV_WORK_DIR
(scratch space).
"""

import ctypes
import json
import os
import select
import shutil
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "host"))
import ctypes_host  # noqa: E402

KEY_ID = "STS.OrvCHostKeyId"
KEY_SECRET = "OrvCHostStsSecret0123456789abcdef"
TOKEN = "OrvCHostSecurityToken+/=0123456789"
BUCKET = "host-bucket"
PART = 102400
PARTS = 10


def run(args, **kwargs):
    """Runs a command and fails with its output if it fails."""
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (" ".join(args), done.returncode, done.stdout))
    return done.stdout


class Server:
    """A private orv-oss-server: fresh root, free loopback port, one STS key;
    extra_args such as --tls-cert FILE --tls-key FILE --admin."""

    def __init__(self, work, name="server", extra_args=()):
        self.root = os.path.join(work, name)
        os.makedirs(self.root)
        credentials = os.path.join(work, name + "-credentials.json")
        with open(credentials, "w") as f:
            json.dump([{"accessKeyId": KEY_ID, "accessKeySecret": KEY_SECRET, "securityToken": TOKEN,
                        "expiration": "2099-01-01T00:00:00Z"}], f)
        binary = os.path.join(os.environ["ORV_BIN_DIR"], "orv-oss-server")
        self.process = subprocess.Popen([binary, "--root", self.root, "--listen", "127.0.0.1:0", "--credentials",
                                         credentials, "--bucket", BUCKET, *extra_args], stdout=subprocess.PIPE)
        line = b""
        deadline = time.monotonic() + 10
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], max(deadline - time.monotonic(), 0))
            if not ready:
                break
            chunk = os.read(self.process.stdout.fileno(), 256)
            if not chunk:
                break
            line += chunk
        text = line.decode(errors="replace").strip()
        if not text.startswith(("listening on http://", "listening on https://")):
            self.stop()
            raise AssertionError("orv-oss-server did not start within 10 s: %r" % text)
        self.endpoint = text[len("listening on "):]
        self.port = int(self.endpoint.rsplit(":", 1)[1])

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


class InstalledHostsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = os.environ["ORV_WORK_DIR"]
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.prefix = os.path.join(cls.work, "prefix")
        run(["cmake", "--install", os.environ["ORV_BUILD_DIR"], "--prefix", cls.prefix])
        pc_files = [os.path.join(d, f) for d, _, files in os.walk(cls.prefix) for f in files
                    if f == "orvmediaupload.pc"]
        if len(pc_files) != 1:
            raise AssertionError("expected one orvmediaupload.pc under %s, found %s" % (cls.prefix, pc_files))
        cls.libdir = os.path.dirname(os.path.dirname(pc_files[0]))
        cls.env = dict(os.environ, PKG_CONFIG_PATH=os.path.dirname(pc_files[0]), LD_LIBRARY_PATH=cls.libdir)
        cls.cflags = run(["pkg-config", "--cflags", "orvmediaupload"], env=cls.env).split()
        cls.libs = run(["pkg-config", "--libs", "orvmediaupload"], env=cls.env).split()
        cls.server = Server(cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def scratch(self, name):
        path = os.path.join(self.work, name)
        os.makedirs(path)
        return path

    def test_header_compiles_as_strict_c89(self):
        run([os.environ["ORV_CC"], "-std=c89", "-pedantic", "-Wall", "-Wextra", "-Werror", *self.cflags, "-c",
             os.path.join(HERE, "host", "c89_header_check.c"), "-o", os.path.join(self.work, "c89.o")])

    def test_header_and_c_host_compile_for_32_bit_windows(self):
        # Syntax and record layout only: the Windows library itself is built elsewhere.
        mingw = shutil.which("i686-w64-mingw32-gcc")
        if mingw is None:
            self.skipTest("i686-w64-mingw32-gcc is not installed")
        include = "-I" + os.path.join(self.prefix, "include")
        run([mingw, "-std=c89", "-pedantic", "-Wall", "-Wextra", "-Werror", include, "-fsyntax-only",
             os.path.join(HERE, "host", "c89_header_check.c")])
        run([mingw, "-std=c99", "-Wall", "-Werror", include, "-fsyntax-only", os.path.join(HERE, "host", "c_host.c")])

    def test_c_host_uploads_stops_resumes_downloads_reads_a_refused_key_and_runs_each_kind(self):
        exe = os.path.join(self.work, "c_host")
        run([os.environ["ORV_CC"], "-std=c99", "-Wall", "-Werror", *self.cflags,
             os.path.join(HERE, "host", "c_host.c"), *self.libs, "-lpthread", "-o", exe])
        for tool in ("ossutil64", "ossutil32"):
            shutil.copy(os.path.join(os.environ["ORV_BIN_DIR"], tool), self.work)
        out = run([exe, self.server.endpoint, KEY_ID, KEY_SECRET, TOKEN, BUCKET, self.scratch("c-host")],
                  env=self.env)
        self.assertIn("all checks held", out)
        self.assertIn("refused key: the service rejected the credentials: InvalidAccessKeyId: "
                      "The OSS Access Key Id you provided does not exist in our records.", out)
        self.assertNotIn(KEY_SECRET, out)

    def test_cpp_wrapper_host_uploads_stops_resets_resumes_and_downloads(self):
        exe = os.path.join(self.work, "cpp_wrapper_host")
        run([os.environ["ORV_CXX"], "-std=c++11", "-Wall", "-Wextra", "-Werror", *self.cflags,
             os.path.join(HERE, "host", "cpp_wrapper_host.cpp"), *self.libs, "-lpthread", "-o", exe])
        out = run([exe, self.server.endpoint, KEY_ID, KEY_SECRET, TOKEN, BUCKET, self.scratch("cpp-wrapper-host")],
                  env=self.env)
        self.assertIn("all checks held", out)

    def test_python_host_upload_stops_from_a_thread_and_resumes(self):
        lib = ctypes_host.OrvLibrary(os.path.join(self.libdir, "liborvmediaupload.so.1"))
        work = self.scratch("python-host")
        data = bytes((i * 7 + i // 251) & 0xFF for i in range(PART * PARTS))
        path = os.path.join(work, "clip.mp4")
        with open(path, "wb") as f:
            f.write(data)
        config = ctypes_host.Config(
            endpoint=self.server.endpoint, access_key_id=KEY_ID, access_key_secret=KEY_SECRET,
            security_token=TOKEN, bucket=BUCKET, object_key="media/py-clip.mp4", file_path=path,
            checkpoint_dir=os.path.join(work, "checkpoints"), part_size=PART, thread_num=1, limit_speed_kib=100)

        reports = []
        two_reports = threading.Event()

        @ctypes_host.PROGRESS_FN
        def on_progress(progress, _user):
            reports.append((progress.contents.transferred_bytes, progress.contents.progress_ppm))
            if len(reports) >= 2:
                two_reports.set()

        self.assertEqual(lib.orv_library_start(), ctypes_host.OK)
        task = lib.create("upload")
        try:
            self.assertEqual(lib.orv_task_set_progress(task, on_progress, None), ctypes_host.OK)

            def stop_after_two_reports():
                two_reports.wait(10)
                lib.orv_task_stop(task)

            stopper = threading.Thread(target=stop_after_two_reports)
            stopper.start()
            rc = lib.orv_task_start(task, ctypes.byref(config))
            stopper.join()
            self.assertEqual(rc, ctypes_host.STOPPED, lib.result_text(rc))
            stopped_at = reports[-1][0]
            self.assertTrue(0 < stopped_at < PART * PARTS, stopped_at)

            config.limit_speed_kib = 0
            rc = lib.orv_task_start(task, ctypes.byref(config))
            self.assertEqual(rc, ctypes_host.OK, lib.error_text(task, "message"))
            self.assertEqual(reports[-1], (PART * PARTS, 1000000))
            self.assertEqual(lib.error_text(task, "code"), "")
        finally:
            self.assertEqual(lib.orv_task_destroy(task), ctypes_host.OK)

        download = lib.create("download")
        try:
            config.download_file_path = os.path.join(work, "read-back.mp4").encode()
            rc = lib.orv_task_start(download, ctypes.byref(config))
            self.assertEqual(rc, ctypes_host.OK, lib.error_text(download, "message"))
        finally:
            self.assertEqual(lib.orv_task_destroy(download), ctypes_host.OK)
        with open(os.path.join(work, "read-back.mp4"), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(lib.orv_library_stop(), ctypes_host.OK)


if __name__ == "__main__":
    unittest.main(verbosity=2)
