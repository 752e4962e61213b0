"""Windows hosts built against the installed DLL package (cmake --install of
the mingw build), run under wine against a native orv-oss-server on a
loopback port: a C++ host through the CMake package (an upload with progress,
stopped from a second thread and resumed, read back; the log handler as hosts
and libobs's util code see it through the DLL), and the C interface's host
through pkg-config (its header also as strict C89), and a C++ host of the
header-only wrapper over the C interface (upload stopped, reset, resumed,
downloaded, a refused key).

Environment: ORV_BUILD_DIR (the mingw build tree), ORV_SOURCE_DIR,
ORV_NATIVE_BIN_DIR (the native build's programs: orv-oss-server; the Windows
lane sets it), ORV_TOOLCHAIN_FILE,
ORV_MINGW_TRIPLE, ORV_WORK_DIR (scratch space), ORV_WINE (the wine program).
"""

import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "capi"))
from capi_hosts_test import BUCKET, KEY_ID, KEY_SECRET, TOKEN, Server, run  # noqa: E402


def windows_path(path):
    """The name wine gives a Linux path: its Z: drive is the root folder."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WindowsHostsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ["ORV_BIN_DIR"] = os.environ["ORV_NATIVE_BIN_DIR"]
        cls.work = os.environ["ORV_WORK_DIR"]
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.prefix = os.path.join(cls.work, "prefix")
        run(["cmake", "--install", os.environ["ORV_BUILD_DIR"], "--prefix", cls.prefix])
        cls.bin = os.path.join(cls.work, "bin")
        os.makedirs(cls.bin)
        # What a host ships: the DLL beside its program, and the tool beside the DLL.
        shutil.copy(os.path.join(cls.prefix, "bin", "OrvMediaUpload.dll"), cls.bin)
        for tool in ("ossutil32.exe", "ossutil64.exe"):
            shutil.copy(os.path.join(os.environ["ORV_BUILD_DIR"], "bin", tool), cls.bin)
        cls.triple = os.environ["ORV_MINGW_TRIPLE"]
        cls.wine_env = dict(os.environ, WINEDEBUG="-all")
        cls.server = Server(cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def scratch(self, name):
        path = os.path.join(self.work, name)
        os.makedirs(path)
        return path

    def wine(self, program, *args, env=None):
        return run([os.environ["ORV_WINE"], os.path.join(self.bin, program), *args], cwd=self.bin,
                   env=env or self.wine_env)

    def cmake_host(self):
        build = os.path.join(self.work, "cmake-host")
        if not os.path.exists(os.path.join(self.bin, "cmake-host.exe")):
            run(["cmake", "-S", os.path.join(os.environ["ORV_SOURCE_DIR"], "tests", "install", "host"), "-B", build,
                 "-DCMAKE_TOOLCHAIN_FILE=" + os.environ["ORV_TOOLCHAIN_FILE"], "-DORV_MINGW_TRIPLE=" + self.triple,
                 "-DORV_MINGW_PREFIX=" + self.prefix,
                 "-DOrvMediaUpload_DIR=" + os.path.join(self.prefix, "lib", "cmake", "OrvMediaUpload"),
                 # The host's own C++ runtime, so that only the DLL needs shipping beside it.
                 "-DCMAKE_EXE_LINKER_FLAGS=-static"])
            run(["cmake", "--build", build])
            shutil.copy(os.path.join(build, "cmake-host.exe"), self.bin)
        return "cmake-host.exe"

    def test_cpp_host_uploads_stops_from_a_thread_resumes_and_reads_back(self):
        out = self.wine(self.cmake_host(), "upload", self.server.endpoint, KEY_ID, KEY_SECRET, TOKEN, BUCKET,
                        windows_path(self.scratch("cpp-host")))
        self.assertIn("all checks held", out)

    def test_log_handler_through_the_dll(self):
        # The host checks the handler pair itself (a null handler selects
        # def_log_handler; libobs's own lines reach it); the lines it printed
        # and the debugger output are checked here.
        host = os.path.join(self.bin, self.cmake_host())
        env = dict(self.wine_env, WINEDEBUG="-all,warn+debugstr")
        done = subprocess.run([os.environ["ORV_WINE"], host, "log"], cwd=self.bin, env=env,
                                            capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stdout.replace("\r\n", "\n"), "info: runExe stop \ninfo: " + "x" * 4095 + "\n")
        lines = [line for line in done.stderr.replace("\r\n", "\n").splitlines()]
        self.assertEqual([line for line in lines if line.startswith("error: ")][:1], ["error: disk 4"])
        self.assertTrue(any(line.startswith("error: bmalloc: ") for line in lines), done.stderr)
        debug = [line.split("OutputDebugStringA ", 1)[1] for line in lines if "OutputDebugStringA" in line]
        self.assertEqual(debug, ['"runExe stop "'])

    def test_cpp_wrapper_host_uploads_stops_resets_resumes_and_downloads(self):
        # The header-only wrapper over the C interface: what a host built
        # with another compiler than the DLL's uses.
        pc_env = dict(os.environ, PKG_CONFIG_LIBDIR=os.path.join(self.prefix, "lib", "pkgconfig"), PKG_CONFIG_PATH="")
        flags = run(["pkg-config", "--cflags", "orvmediaupload"], env=pc_env).split()
        # The import library by name, so that -static (the host's own C++
        # runtime and threads, as the CMake host has them) leaves the DLL a DLL.
        import_library = os.path.join(self.prefix, "lib", "OrvMediaUpload.dll.a")
        run([self.triple + "-g++-posix", "-std=c++11", "-Wall", "-Wextra", "-Werror",
             os.path.join(os.environ["ORV_SOURCE_DIR"], "tests", "capi", "host", "cpp_wrapper_host.cpp"), *flags,
             import_library, "-static", "-o", os.path.join(self.bin, "cpp_wrapper_host.exe")])
        out = self.wine("cpp_wrapper_host.exe", self.server.endpoint, KEY_ID, KEY_SECRET, TOKEN, BUCKET,
                        windows_path(self.scratch("cpp-wrapper-host")))
        self.assertIn("all checks held", out)

    def test_c_host_uploads_stops_resumes_downloads_reads_a_refused_key_and_runs_each_kind(self):
        include = os.path.join(self.prefix, "include")
        gcc = self.triple + "-gcc-posix"
        run([gcc, "-std=c89", "-pedantic", "-Wall", "-Wextra", "-Werror", "-I" + include, "-fsyntax-only",
             os.path.join(os.environ["ORV_SOURCE_DIR"], "tests", "capi", "host", "c89_header_check.c")])
        pc_env = dict(os.environ, PKG_CONFIG_LIBDIR=os.path.join(self.prefix, "lib", "pkgconfig"), PKG_CONFIG_PATH="")
        flags = run(["pkg-config", "--cflags", "--libs", "orvmediaupload"], env=pc_env).split()
        run([gcc, "-std=c99", "-Wall", "-Werror", os.path.join(os.environ["ORV_SOURCE_DIR"], "tests", "capi", "host",
             "c_host.c"), *flags, "-static-libgcc", "-o", os.path.join(self.bin, "c_host.exe")])
        out = self.wine("c_host.exe", self.server.endpoint, KEY_ID, KEY_SECRET, TOKEN, BUCKET,
                        windows_path(self.scratch("c-host")))
        self.assertIn("all checks held", out)
        self.assertIn("refused key: the service rejected the credentials: InvalidAccessKeyId", out)
        self.assertNotIn(KEY_SECRET, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
