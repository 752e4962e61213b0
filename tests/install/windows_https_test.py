"""The DLL over https under wine, as a Windows host meets it: a C host built
against the installed package talks to orv-oss-server --tls-cert at
https://localhost (wine's own policy check does not match IP addresses in
certificates), and the server's certificate is checked against the Windows
root store, which holds the run's throw-away CA (see private_trust.py).

With the defaults an upload stopped and resumed, and a download stopped and
resumed, bring the file back byte for byte; another CA, another name, an
expired certificate and plain HTTP on an https endpoint are refused with
ORV_FAILED, OpenSSL's reason and nothing sent; the C interface's ca_file,
and the ORV_CA_FILE variable, make an otherwise untrusted CA work.

Environment: as windows_hosts_test.py, plus ORV_NATIVE_BIN_DIR holding
orv-test-certificates.
"""

import json
import os
import shutil
import ssl
import subprocess
import sys
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "capi"))
sys.path.insert(0, HERE)
from capi_hosts_test import BUCKET, KEY_ID, KEY_SECRET, TOKEN, Server, run  # noqa: E402
import private_trust  # noqa: E402

NAMESPACE_PROBLEM = private_trust.enter_private_mount_namespace()


def windows_path(path):
    """The name wine gives a Linux path: its Z: drive is the root folder."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def make_certificates(work):
    folder = os.path.join(work, "certs")
    os.makedirs(folder)
    helper = os.path.join(os.environ["ORV_NATIVE_BIN_DIR"], "orv-test-certificates")
    return json.loads(run([helper, folder, "oss.orv.test"]))


def build_tls_host(include_dir, lib_dir, triple, out_dir):
    """tls_host.exe from the package's header and import library alone."""
    exe = os.path.join(out_dir, "tls_host.exe")
    run([triple + "-gcc-posix", "-std=c99", "-Wall", "-Werror", "-I" + include_dir,
         os.path.join(HERE, "host", "tls_host.c"), os.path.join(lib_dir, "OrvMediaUpload.dll.a"),
         "-static-libgcc", "-o", exe])
    return exe


def server_stats(server, https):
    # The test's own look at its server: no certificate check needed.
    context = ssl._create_unverified_context() if https else None
    url = "%s://127.0.0.1:%d/_orv/stats" % ("https" if https else "http", server.port)
    with urllib.request.urlopen(url, context=context, timeout=10) as answer:
        return json.load(answer)


def tls_server(work, name, pair):
    return Server(work, name, ["--admin", "--tls-cert", pair["cert"], "--tls-key", pair["key"]])


@unittest.skipIf(NAMESPACE_PROBLEM, NAMESPACE_PROBLEM)
class WindowsHttpsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ["ORV_BIN_DIR"] = os.environ["ORV_NATIVE_BIN_DIR"]
        cls.work = os.path.join(os.environ["ORV_WORK_DIR"], "https")
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.certs = make_certificates(cls.work)
        private_trust.trust_ca(cls.certs["ca"], cls.work)
        prefix = os.path.join(cls.work, "prefix")
        run(["cmake", "--install", os.environ["ORV_BUILD_DIR"], "--prefix", prefix])
        cls.bin = os.path.join(cls.work, "bin")
        os.makedirs(cls.bin)
        shutil.copy(os.path.join(prefix, "bin", "OrvMediaUpload.dll"), cls.bin)
        cls.host = build_tls_host(os.path.join(prefix, "include"), os.path.join(prefix, "lib"),
                                  os.environ["ORV_MINGW_TRIPLE"], cls.bin)

    def host_run(self, *args, extra_env=None):
        work = os.path.join(self.work, "run-%d" % len(os.listdir(self.work)))
        os.makedirs(work)
        done = subprocess.run([os.environ["ORV_WINE"], self.host, args[0], args[1], KEY_ID, KEY_SECRET, TOKEN,
                               BUCKET, windows_path(work), *args[2:]], cwd=self.bin,
                              env=dict(os.environ, WINEDEBUG="-all", **(extra_env or {})), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=240)
        return done.returncode, done.stdout.replace("\r\n", "\n")

    def test_upload_and_download_stop_resume_and_match_with_the_default_checks(self):
        server = tls_server(self.work, "trusted", self.certs["server"])
        try:
            rc, out = self.host_run("transfer", "https://localhost:%d" % server.port)
        finally:
            server.stop()
        self.assertEqual(rc, 0, out)
        self.assertIn("all checks held", out)

    def test_bad_certificates_and_plain_http_are_refused_before_any_request(self):
        cases = [
            ("CA nobody trusts", self.certs["otherCaServer"], "unable to get local issuer certificate"),
            ("certificate for another name", self.certs["wrongName"],
             "no alternative certificate subject name matches target host name 'localhost'"),
            ("expired certificate", self.certs["expired"], "certificate has expired"),
            ("plain HTTP server", None, "wrong version number"),
        ]
        for name, pair, reason in cases:
            with self.subTest(name):
                folder = name.replace(" ", "-")
                server = (tls_server(self.work, folder, pair) if pair
                          else Server(self.work, folder, ["--admin"]))
                try:
                    with open(os.path.join(server.root, BUCKET, "present.mp4"), "wb") as f:
                        f.write(b"bytes the download must not fetch")
                    rc, out = self.host_run("refused", "https://localhost:%d" % server.port, "present.mp4")
                    stats = server_stats(server, pair is not None)
                finally:
                    server.stop()
                self.assertEqual(rc, 0, out)
                # What a host shows its user, in the test's log.
                print("%s -> %s" % (name, [line for line in out.splitlines() if line.startswith("upload: ")][:1]),
                      file=sys.stderr)
                for task in ("upload", "download"):
                    self.assertIn("%s: the transfer failed: ClientError:100003: HTTP exchange with the service failed: "
                                  % task, out)
                self.assertEqual(out.count(reason), 2, out)
                self.assertNotIn(KEY_SECRET, out)
                self.assertEqual((stats["totalRequests"], stats["bytesIn"]), (0, 0), stats)

    def test_the_ca_file_field_or_variable_trusts_a_ca_the_store_does_not(self):
        own_ca = windows_path(self.certs["otherCa"])
        # The field for the C interface's job; the variable for every job,
        # the way C++ hosts name it.
        for name, field, variable in [("ca_file field", own_ca, None), ("ORV_CA_FILE", None, own_ca)]:
            with self.subTest(name):
                server = tls_server(self.work, "own-ca-" + name.replace(" ", "-"), self.certs["otherCaServer"])
                try:
                    rc, out = self.host_run("transfer", "https://localhost:%d" % server.port,
                                            *([field] if field else []),
                                            extra_env={"ORV_CA_FILE": variable} if variable else None)
                finally:
                    server.stop()
                self.assertEqual(rc, 0, out)
                self.assertIn("all checks held", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
