"""Windows hosts built against the installed DLL package (cmake --install of
the mingw build), run under wine against a native orv-oss-server on a
loopback port: a C++ host through the CMake package (an upload with progress,
stopped from a second thread and resumed, read back; the log handler as hosts
and libobs's util code see it through the DLL), the C interface's host
through pkg-config (its header also as strict C89), a C++ host of the
header-only wrapper over the C interface (upload stopped, reset, resumed,
downloaded, a refused key), a C host compiled by clang-cl in MSVC mode and
linked by lld-link against OrvMediaUpload.lib alone, a host that loads and
frees the DLL per upload, and a C++ host of the shared mingw runtime that
catches the DLL's out-of-memory exceptions. The installed DLL names no folder
of the build machine.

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


    def test_dll_names_no_folder_of_the_build_machine(self):
        # Compiled-in folders (OpenSSL's configuration and module folders,
        # debugging paths) would point a host's machine at paths of ours.
        with open(os.path.join(self.prefix, "bin", "OrvMediaUpload.dll"), "rb") as f:
            image = f.read()
        cache = os.environ.get("ORV_MINGW_CACHE", "/var/cache/orvmediaupload")
        folders = [cache, os.environ["ORV_SOURCE_DIR"], os.environ["ORV_BUILD_DIR"], "/usr/", "/etc/", "/var/",
                   "/opt/", "/home/", "/tmp/", "/root/"]
        for folder in folders:
            for encoding in ("utf-8", "utf-16-le"):
                with self.subTest(folder=folder, encoding=encoding):
                    at = image.find(folder.encode(encoding))
                    self.assertEqual(at, -1, image[max(at - 80, 0):at + 80])

    def test_msvc_host_links_the_import_library_alone_and_uploads_and_downloads(self):
        msvc_target = {"i686": "i686-pc-windows-msvc", "x86_64": "x86_64-pc-windows-msvc"}[self.triple.split("-")[0]]
        clang_cl = shutil.which("clang-cl-14") or shutil.which("clang-cl")
        lld_link = shutil.which("lld-link-14") or shutil.which("lld-link")
        self.assertTrue(clang_cl and lld_link, "clang-cl and lld-link are needed (scripts/setup.sh)")
        work = self.scratch("msvc-host")
        obj = os.path.join(work, "msvc_host.obj")
        exe = os.path.join(self.bin, "msvc_host.exe")
        # "--": clang-cl reads a path that starts with / as an option.
        run([clang_cl, "--target=" + msvc_target, "/nologo", "/c", "/O1", "/GS-", "/W4", "/WX",
             "/clang:-ffreestanding", "-I" + os.path.join(self.prefix, "include"), "/Fo" + obj, "--",
             os.path.join(HERE, "host", "msvc_host.c")])
        # mingw's kernel32 import library has no safe exception handler table.
        run([lld_link, "/nologo", "/subsystem:console", "/entry:host_main", "/nodefaultlib", "/safeseh:no",
             "/out:" + exe, obj, os.path.join(self.prefix, "lib", "OrvMediaUpload.lib"),
             os.path.join("/usr", self.triple, "lib", "libkernel32.a")])
        source = os.path.join(work, "clip.mp4")
        with open(source, "wb") as f:
            f.write(os.urandom(300 * 1024))
        os.makedirs(os.path.join(work, "checkpoints"))
        out = self.wine("msvc_host.exe", self.server.endpoint, KEY_ID, KEY_SECRET, TOKEN, BUCKET,
                        windows_path(source), windows_path(os.path.join(work, "back.mp4")),
                        windows_path(os.path.join(work, "checkpoints")))
        self.assertIn("all checks held", out)
        with open(source, "rb") as a, open(os.path.join(work, "back.mp4"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_dll_unloads_after_the_stop_in_100_rounds_and_keeps_no_more_per_round_or_thread(self):
        work = self.scratch("unload-host")
        exe = os.path.join(self.bin, "unload_host.exe")
        run([self.triple + "-gcc-posix", "-std=c99", "-Wall", "-Werror", "-I" + os.path.join(self.prefix, "include"),
             os.path.join(HERE, "host", "unload_host.c"), "-lpsapi", "-static-libgcc", "-o", exe])
        source = os.path.join(work, "clip.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(1024 * 1024))
        out = self.wine("unload_host.exe", "100", self.server.endpoint, KEY_ID, KEY_SECRET, TOKEN, BUCKET,
                        windows_path(source))
        # round N mapped 0|1 kept BLOCKS BYTES private BYTES
        rounds = [line.split() for line in out.splitlines() if line.startswith("round ")]
        self.assertEqual(len(rounds), 100, out)
        self.assertEqual([r for r in rounds if r[3] != "0"], [], "still mapped after FreeLibrary")
        kept = [int(r[6]) for r in rounds]
        private = [int(r[8]) for r in rounds]
        print("heap bytes a round keeps: %s; private bytes after rounds 1, 10, 50, 100: %s"
              % (sorted(set(kept)), [private[i] for i in (0, 9, 49, 99)]), file=sys.stderr)
        # What a round keeps is the same every time: objects the library
        # never destroys (so that none of its code runs at process exit), the
        # mutexes the static thread library makes for them and, on 64-bit,
        # its record of the host thread that called in: under 1 KiB (56 bytes
        # on 32-bit, 840 on 64-bit when this was written).
        self.assertEqual(len(set(kept[1:])), 1, kept)
        self.assertLess(max(kept), 2048, kept)
        # The first rounds warm the process's own heaps; from then on a round
        # that left memory behind would add up.
        self.assertLess(private[99] - private[9], 256 << 10, private)
        # One load, many uploads on threads that come and go: a thread's end
        # must give back what OpenSSL kept for it, or every upload would add
        # to what is held. On a busy machine the figure has been seen to step
        # once (+496 bytes at one round, then flat): a bounded step is no
        # leak, growth in the second half is.
        held = [int(line.split()[4]) for line in out.splitlines() if line.startswith("upload ")]
        self.assertEqual(len(held), 100, out)
        self.assertEqual(held[99], held[49], held)
        self.assertLess(held[99] - held[1], 4096, held)

    def test_cpp_host_of_the_shared_runtime_catches_out_of_memory_from_the_dll(self):
        # A folder of its own: the toolchain's shared runtime lies beside
        # this host, as such a host ships it, and beside no other.
        folder = self.scratch("oom-host")
        shutil.copy(os.path.join(self.bin, "OrvMediaUpload.dll"), folder)
        gxx = self.triple + "-g++-posix"
        run([gxx, "-std=c++17", "-Wall", "-Werror", "-I" + os.path.join(self.prefix, "include"),
             os.path.join(HERE, "host", "oom_host.cpp"), os.path.join(self.prefix, "lib", "OrvMediaUpload.dll.a"),
             "-o", os.path.join(folder, "oom_host.exe")])
        for name in ("libstdc++-6.dll", "libgcc_s_dw2-1.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"):
            found = run([gxx, "-print-file-name=" + name]).strip()
            if os.path.isabs(found):
                shutil.copy(found, folder)
        out = run([os.environ["ORV_WINE"], os.path.join(folder, "oom_host.exe")], cwd=folder, env=self.wine_env)
        self.assertRegex(out, r"caught [1-9][0-9]* out-of-memory exceptions from the DLL")


if __name__ == "__main__":
    unittest.main(verbosity=2)
