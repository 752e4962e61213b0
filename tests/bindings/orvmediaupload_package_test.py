"""The orvmediaupload Python package as a user gets it: installed with pip
into a fresh virtual environment, imported from outside the source tree, and
used against a private orv-oss-server started without a credentials file
(so with the session key the server hands out).

Run by python_package_test.py, which makes the environment; needs
ORV_BIN_DIR (orv-oss-server) and the library on the loader's path.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import orvmediaupload as orv

PART = 102400
PARTS = 12


class Server:
    """orv-oss-server in the background on a fresh root; its session key."""

    def __init__(self, root):
        binary = os.path.join(os.environ["ORV_BIN_DIR"], "orv-oss-server")
        out = subprocess.run([binary, "--root", root, "--bucket", "media", "--background"], check=True,
                             stdout=subprocess.PIPE, text=True, timeout=30).stdout
        self.pid = int(re.search(r"kill (\d+)", out).group(1))
        values = dict(re.findall(r"^export (\w+)=(\S+)$", open(os.path.join(root, "credentials.env")).read(), re.M))
        self.key_id = values["OSS_ACCESS_KEY_ID"]
        self.secret = values["OSS_ACCESS_KEY_SECRET"]
        self.token = values["OSS_SESSION_TOKEN"]
        self.endpoint = values["OSS_ENDPOINT"]

    def stop(self):
        os.kill(self.pid, 15)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="orv-python-")
        cls.server = Server(os.path.join(cls.work, "server"))
        cls.library = orv.Library().start()
        cls.source = os.path.join(cls.work, "clip.mp4")
        with open(cls.source, "wb") as f:
            f.write(os.urandom(PART * PARTS - 123))

    @classmethod
    def tearDownClass(cls):
        cls.library.stop()
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def config(self, **fields):
        values = dict(endpoint=self.server.endpoint, access_key_id=self.server.key_id,
                      access_key_secret=self.server.secret, security_token=self.server.token, bucket="media",
                      part_size=PART, thread_num=2, checkpoint_dir=os.path.join(self.work, "checkpoints"))
        values.update(fields)
        return orv.Config(**values)

    def download(self, key):
        target = os.path.join(self.work, "copy-" + key.replace("/", "-"))
        with orv.DownloadTask() as task:
            task.start(self.config(object_key=key, download_file_path=target))
        with open(target, "rb") as f:
            return f.read()

    def test_the_installed_package_is_the_one_imported(self):
        self.assertTrue(orv.__file__.startswith(sys.prefix), orv.__file__)
        self.assertEqual(orv.library_version(), orv.__version__)

    def test_upload_reports_progress_stops_and_resumes(self):
        reports = []
        with orv.UploadTask() as task:
            # The limit keeps the first run going until the stop.
            first = self.config(object_key="resumed.mp4", file_path=self.source, limit_speed_kib=100)
            stopper = threading.Timer(1.5, task.stop)
            stopper.start()
            with self.assertRaises(orv.Stopped) as stopped:
                task.start(first)
            stopper.join()
            self.assertEqual(stopped.exception.result, -6)
            task.on_progress(reports.append)
            task.start(self.config(object_key="resumed.mp4", file_path=self.source))
        self.assertTrue(reports, "no progress report")
        self.assertTrue(all(isinstance(p, orv.Progress) for p in reports))
        self.assertEqual((reports[-1].transferred, reports[-1].total), (os.path.getsize(self.source),) * 2)
        self.assertEqual(reports[-1].fraction, 1.0)
        with open(self.source, "rb") as f:
            self.assertEqual(self.download("resumed.mp4"), f.read())

    def test_live_upload_sends_a_growing_file_and_completes_once_finished(self):
        recording = os.path.join(self.work, "live.mkv")
        first = os.urandom(PART * 4)
        with open(recording, "wb") as f:
            f.write(first)
        with orv.LiveUploadTask() as task:
            outcome = []
            runner = threading.Thread(target=lambda: outcome.append(
                task.start(self.config(object_key="live.mkv", file_path=recording))))
            runner.start()
            with open(recording, "ab") as f:
                f.write(os.urandom(PART // 2))
            task.finish()
            runner.join(30)
            self.assertFalse(runner.is_alive(), "the live upload did not end after finish")
            self.assertEqual(outcome, [None])
        with open(recording, "rb") as f:
            self.assertEqual(self.download("live.mkv"), f.read())

    def test_failures_raise_with_the_code_and_message(self):
        cases = [
            ("no bucket", dict(bucket=""), orv.InvalidConfig, ""),
            ("unknown key", dict(access_key_id="STS.nobody"), orv.CredentialsRejected, "InvalidAccessKeyId"),
            ("wrong secret", dict(access_key_secret="wrong"), orv.TransferFailed, "SignatureDoesNotMatch"),
            ("missing bucket", dict(bucket="no-such-bucket"), orv.TransferFailed, "NoSuchBucket"),
            # The job's own CA file reaches the library: one it cannot read
            # fails the start before anything is sent.
            ("unreadable CA file", dict(ca_file=os.path.join(self.work, "missing.pem")), orv.TransferFailed,
             "ClientError:100004"),
        ]
        for name, fields, kind, code in cases:
            with self.subTest(name), orv.UploadTask() as task:
                with self.assertRaises(kind) as raised:
                    task.start(self.config(object_key="refused.mp4", file_path=self.source, **fields))
                self.assertIsInstance(raised.exception, orv.TransferError)
                self.assertEqual(raised.exception.code, code)
                if code:
                    self.assertTrue(raised.exception.message, name)
                self.assertNotIn(self.server.secret, str(raised.exception))

    def test_an_exception_in_the_progress_handler_stops_the_transfer(self):
        class Enough(Exception):
            pass

        def handler(progress):
            raise Enough()

        with orv.UploadTask() as task:
            task.on_progress(handler)
            with self.assertRaises(Enough):
                task.start(self.config(object_key="handler.mp4", file_path=self.source, limit_speed_kib=200))
            # The stop it caused is not left over for the next start.
            task.on_progress(None)
            task.start(self.config(object_key="handler.mp4", file_path=self.source))

    def test_a_closed_task_refuses_calls(self):
        task = orv.UploadTask()
        task.close()
        with self.assertRaises(orv.OrvError) as raised:
            task.stop()
        self.assertEqual(raised.exception.result, -20)

    def test_a_missing_library_says_how_to_name_it(self):
        env = dict(os.environ, ORV_MEDIAUPLOAD_LIBRARY=os.path.join(self.work, "nothing.so"))
        run = subprocess.run([sys.executable, "-c", "import orvmediaupload as o; o.library_version()"], env=env,
                             stderr=subprocess.PIPE, text=True, cwd=self.work)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("set ORV_MEDIAUPLOAD_LIBRARY", run.stderr)


if __name__ == "__main__":
    unittest.main()
