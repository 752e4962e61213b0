"""The release zip as a Windows developer gets it (scripts/windows-package.sh
on this build tree): every file it promises with its checksum and every
linked library's licence; and, unpacked into a fresh wine prefix that holds
nothing else, the zip alone serves a host built only from its contents: an
upload and a download over https, checked against the Windows root store
(see private_trust.py).

Environment: as windows_https_test.py.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "capi"))
sys.path.insert(0, HERE)
from capi_hosts_test import BUCKET, KEY_ID, KEY_SECRET, TOKEN, run  # noqa: E402
import private_trust  # noqa: E402
from windows_https_test import NAMESPACE_PROBLEM, make_certificates, tls_server  # noqa: E402

PROMISED = ["bin/OrvMediaUpload.dll", "lib/OrvMediaUpload.dll.a", "lib/OrvMediaUpload.lib", "lib/OrvMediaUpload.def",
            "include/orvmediaupload/orvmediaupload_c.h", "include/orvmediaupload/OrvMediaUpload.h",
            "include/obs/util/base.h", "lib/cmake/OrvMediaUpload/OrvMediaUploadConfig.cmake",
            "lib/pkgconfig/orvmediaupload.pc", "README-hosts.md", "LICENSE", "LICENSE.GPL-3",
            "THIRD-PARTY-NOTICES", "SHA256SUMS"]


@unittest.skipIf(NAMESPACE_PROBLEM, NAMESPACE_PROBLEM)
class WindowsPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ["ORV_BIN_DIR"] = os.environ["ORV_NATIVE_BIN_DIR"]
        cls.work = os.path.join(os.environ["ORV_WORK_DIR"], "package")
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        made = run(["bash", os.path.join(os.environ["ORV_SOURCE_DIR"], "scripts", "windows-package.sh"), "--out",
                    os.path.join(cls.work, "dist"), os.environ["ORV_BUILD_DIR"]]).split()
        cls.zip = made[-1]
        cls.unpacked = os.path.join(cls.work, "unpacked")
        with zipfile.ZipFile(cls.zip) as archive:
            archive.extractall(cls.unpacked)
        tops = os.listdir(cls.unpacked)
        if len(tops) != 1:
            raise AssertionError("the zip holds more than one top folder: %s" % tops)
        cls.top = os.path.join(cls.unpacked, tops[0])

    def test_the_zip_is_named_for_its_version_and_architecture_and_holds_every_promised_file(self):
        arch = "win64" if os.environ["ORV_MINGW_TRIPLE"].startswith("x86_64") else "win32"
        self.assertRegex(os.path.basename(self.zip), r"^OrvMediaUpload-\d+\.\d+\.\d+-%s\.zip$" % arch)
        self.assertEqual(os.path.basename(self.top), os.path.basename(self.zip)[:-len(".zip")])
        for path in PROMISED:
            self.assertTrue(os.path.isfile(os.path.join(self.top, path)), path)

    def test_checksums_cover_every_other_file_and_hold(self):
        listed = {}
        with open(os.path.join(self.top, "SHA256SUMS")) as f:
            for line in f:
                digest, path = line.rstrip("\n").split("  ", 1)
                listed[path] = digest
        present = sorted(os.path.relpath(os.path.join(folder, file), self.top)
                         for folder, _, files in os.walk(self.top) for file in files if file != "SHA256SUMS")
        self.assertEqual(sorted(listed), present)
        for path, digest in listed.items():
            with open(os.path.join(self.top, path), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, path)

    def test_notices_carry_the_licence_of_each_linked_library(self):
        with open(os.path.join(self.top, "THIRD-PARTY-NOTICES"), encoding="utf-8", errors="replace") as f:
            notices = f.read()
        # A phrase of each licence's own text, not just its name.
        for component, phrase in [("libobs-util", "GNU GENERAL PUBLIC LICENSE"),
                                  ("openssl", "Apache License"), ("libcurl", "COPYRIGHT AND PERMISSION NOTICE"),
                                  ("pugixml", "Permission is hereby granted"),
                                  ("nlohmann-json", "Permission is hereby granted"),
                                  ("gcc-runtime", "GCC RUNTIME LIBRARY EXCEPTION"),
                                  ("mingw-w64-runtime", "Redistribution and use in source and binary forms")]:
            with self.subTest(component):
                header = "\n%s " % component
                self.assertIn(header, notices)
                section = notices[notices.index(header):]
                following = section.find("\n====", section.find("--- "))
                self.assertIn(phrase, section[:following if following > 0 else None])

    def test_a_fresh_prefix_with_the_zip_alone_serves_a_host_built_from_it_over_https(self):
        certs = make_certificates(self.work)
        private_trust.trust_ca(certs["ca"], self.work)
        triple = os.environ["ORV_MINGW_TRIPLE"]
        # The host from the zip's header and pkg-config file only.
        pc_env = dict(os.environ, PKG_CONFIG_LIBDIR=os.path.join(self.top, "lib", "pkgconfig"), PKG_CONFIG_PATH="")
        flags = run(["pkg-config", "--cflags", "--libs", "orvmediaupload"], env=pc_env).split()
        exe = os.path.join(self.work, "tls_host.exe")
        run([triple + "-gcc-posix", "-std=c99", "-Wall", "-Werror", os.path.join(HERE, "host", "tls_host.c"), *flags,
             "-static-libgcc", "-o", exe])

        prefix = os.path.join(self.work, "wine-prefix")
        wine_env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                        WINEARCH="win64" if triple.startswith("x86_64") else "win32")
        server = tls_server(self.work, "server", certs["server"])
        try:
            run(["wineboot", "--init"], env=wine_env)
            app = os.path.join(prefix, "drive_c", "app")
            os.makedirs(os.path.join(prefix, "drive_c", "work"))
            os.makedirs(app)
            shutil.copy(os.path.join(self.top, "bin", "OrvMediaUpload.dll"), app)
            shutil.copy(exe, app)
            done = subprocess.run([os.environ["ORV_WINE"], "C:\\app\\tls_host.exe", "transfer",
                                   "https://localhost:%d" % server.port, KEY_ID, KEY_SECRET, TOKEN, BUCKET,
                                   "C:\\work"], cwd=app, env=wine_env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, timeout=240)
        finally:
            server.stop()
            subprocess.run(["wineserver", "-k"], env=wine_env)
            subprocess.run(["wineserver", "-w"], env=wine_env)
            shutil.rmtree(prefix, ignore_errors=True)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn("all checks held", done.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
