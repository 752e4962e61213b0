"""orvcp as its users meet it, against a private orv-oss-server: the words
and exit status of each failure users run into, the --json lines a script
reads (every line parsed), the resume point of a rerun, the listing and
abort of unfinished uploads, and the note for a host that does not answer.

Environment: ORV_BIN_DIR (orvcp, orv-oss-server), ORV_WORK_DIR (scratch).
"""

import json
import os
import select
import shutil
import signal
import socket
import subprocess
import time
import unittest
import urllib.request

KEY_ID = "STS.OrvcpCliKeyId"
SECRET = "OrvcpCliSecret0123456789abcdef"
TOKEN = "OrvcpCliSecurityToken0123456789"
EXPIRED_ID = "STS.OrvcpCliExpired"
EXPIRED_SECRET = "OrvcpCliExpiredSecret0123456789"
EXPIRED_TOKEN = "OrvcpCliExpiredToken"
BUCKET = "media"
PART = 102400


def binary(name):
    return os.path.join(os.environ["ORV_BIN_DIR"], name)


class Server:
    """orv-oss-server with the admin hooks, on a fresh root and a free port."""

    def __init__(self, work):
        credentials = os.path.join(work, "credentials.json")
        with open(credentials, "w") as f:
            json.dump([{"accessKeyId": KEY_ID, "accessKeySecret": SECRET, "securityToken": TOKEN},
                       {"accessKeyId": EXPIRED_ID, "accessKeySecret": EXPIRED_SECRET, "securityToken": EXPIRED_TOKEN,
                        "expiration": "2001-01-01T00:00:00Z"}], f)
        self.root = os.path.join(work, "server")
        self.process = subprocess.Popen([binary("orv-oss-server"), "--root", self.root, "--credentials", credentials,
                                         "--bucket", BUCKET, "--admin"], stdout=subprocess.PIPE)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline().decode().strip() if ready else ""
        if not line.startswith("listening on "):
            self.stop()
            raise AssertionError("orv-oss-server did not start: %r" % line)
        self.endpoint = line[len("listening on "):]

    def stats(self):
        with urllib.request.urlopen(self.endpoint + "/_orv/stats", timeout=10) as answer:
            return json.load(answer)

    def reset_stats(self):
        urllib.request.urlopen(urllib.request.Request(self.endpoint + "/_orv/stats/reset", method="POST"), timeout=10)

    def unfinished_uploads(self):
        """What the server itself keeps of unfinished multipart uploads."""
        folder = os.path.join(self.root, ".uploads")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class OrvcpCliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = os.environ["ORV_WORK_DIR"]
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.server = Server(cls.work)
        cls.clip = os.path.join(cls.work, "clip.mp4")
        with open(cls.clip, "wb") as f:
            f.write(os.urandom(PART * 20 - 11))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def env(self, **overrides):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("OSS_", "ORV_ACCESS", "ORV_SECURITY"))}
        env.update(HOME=os.path.join(self.work, "home"), OSS_ACCESS_KEY_ID=KEY_ID, OSS_ACCESS_KEY_SECRET=SECRET,
                   OSS_SESSION_TOKEN=TOKEN, OSS_ENDPOINT=self.server.endpoint)
        for name, value in overrides.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def orvcp(self, *args, env=None, timeout=60):
        return subprocess.run([binary("orvcp"), *args], env=env or self.env(), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)

    def json_lines(self, run):
        """Every stdout line parsed; the last one must be the result."""
        lines = [json.loads(line) for line in run.stdout.splitlines()]
        self.assertTrue(lines, run.stderr)
        self.assertEqual(lines[-1]["event"], "result", lines[-1])
        self.assertEqual([line["event"] for line in lines].count("result"), 1)
        self.assertEqual(lines[-1]["exit"], run.returncode, run.stderr)
        return lines

    def checkpoints(self, name):
        return os.path.join(self.work, "checkpoints-" + name)

    def test_messages_and_exit_codes(self):
        existing = os.path.join(self.work, "existing.mp4")
        open(existing, "w").close()
        host_port = self.server.endpoint[len("http://"):]
        # The table runs with --json: the person's words go to stderr and the
        # result line to stdout, both from the same run.
        cases = [
            ("wrong secret", ["upload", self.clip, "media/a.mp4"], dict(OSS_ACCESS_KEY_SECRET="wrong"), 3,
             "upload: the service refused the credentials: [SignatureDoesNotMatch]"),
            ("unknown key", ["download", "media/a.mp4", os.path.join(self.work, "x")],
             dict(OSS_ACCESS_KEY_ID="STS.nobody"), 3, "refused the credentials: [InvalidAccessKeyId]"),
            ("bad token", ["upload", self.clip, "media/a.mp4"], dict(OSS_SESSION_TOKEN="bad"), 3,
             "[InvalidSecurityToken]"),
            ("expired token", ["upload", self.clip, "media/a.mp4"],
             dict(OSS_ACCESS_KEY_ID=EXPIRED_ID, OSS_ACCESS_KEY_SECRET=EXPIRED_SECRET, OSS_SESSION_TOKEN=EXPIRED_TOKEN),
             3, "[SecurityTokenExpired]"),
            ("wrong secret, listing", ["uploads", "media"], dict(OSS_ACCESS_KEY_SECRET="wrong"), 3,
             "[SignatureDoesNotMatch]"),
            ("no token for an upload", ["upload", self.clip, "media/a.mp4"], dict(OSS_SESSION_TOKEN=None), 2,
             "missing credentials in the environment: OSS_SESSION_TOKEN"),
            ("missing bucket", ["download", "no-such-bucket/a.mp4", os.path.join(self.work, "y")], {}, 1,
             "download: failed: [NoSuchBucket] The bucket no-such-bucket does not exist."),
            ("missing object", ["download", "media/never-uploaded.mp4", os.path.join(self.work, "z")], {}, 1,
             "download: failed: [NoSuchKey] The object never-uploaded.mp4 does not exist in bucket media."),
            ("no scheme on an http port", ["upload", self.clip, "media/a.mp4", "--endpoint", host_port], {}, 1,
             "hint: the endpoint '%s' has no scheme, so https was used; for a plain-http server write http://%s"
             % (host_port, host_port)),
            ("existing target", ["download", "media/a.mp4", existing], {}, 2, "exists; pass --force to replace it"),
            ("missing file", ["upload", os.path.join(self.work, "none.mp4"), "media/a.mp4"], {}, 2, "none.mp4"),
        ]
        for name, args, overrides, status, words in cases:
            with self.subTest(name):
                run = self.orvcp(*args, "--json", "--checkpoint-dir", self.checkpoints("table"),
                                 env=self.env(**overrides))
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn(words, run.stderr)
                result = self.json_lines(run)[-1]
                self.assertNotIn(SECRET, run.stdout + run.stderr)
                if status == 3:
                    self.assertEqual(result["result"], "refused")
        # The refused tool upload ends the same way.
        for tool in ("ossutil64", "ossutil32"):
            shutil.copy(binary(tool), self.work)
        shutil.copy(binary("orvcp"), self.work)
        run = subprocess.run([os.path.join(self.work, "orvcp"), "tool-upload", self.clip, "media/t.mp4"],
                             env=self.env(OSS_ACCESS_KEY_SECRET="wrong"), capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 3, run.stderr)
        self.assertIn("the service refused the credentials", run.stderr)

    def test_version_and_quiet(self):
        run = self.orvcp("--version")
        self.assertEqual(run.returncode, 0)
        self.assertRegex(run.stdout, r"^orvcp \d+\.\d+\.\d+ \(liborvmediaupload \d+\.\d+\.\d+\)\n$")
        quiet = self.orvcp("upload", self.clip, "media/quiet.mp4", "-q", "--checkpoint-dir", self.checkpoints("q"))
        self.assertEqual((quiet.returncode, quiet.stdout, quiet.stderr), (0, "", ""))
        failed = self.orvcp("download", "media/missing.mp4", os.path.join(self.work, "q"), "-q")
        self.assertEqual(failed.returncode, 1)
        self.assertEqual(failed.stderr.count("\n"), 1, failed.stderr)
        only = self.orvcp("upload", self.clip, "media/quiet.mp4", "-q", "--json")
        self.assertEqual(len(only.stdout.splitlines()), 1, only.stdout)
        self.assertEqual(self.json_lines(only)[-1]["result"], "done")

    def stop_after_progress(self, args, transferred=1):
        """Runs orvcp --json and stops it with SIGTERM once a progress line
        reports at least `transferred` bytes."""
        process = subprocess.Popen([binary("orvcp"), *args, "--json"], env=self.env(), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = process.stdout.readline()
            if not line:
                break
            event = json.loads(line)
            if event["event"] == "progress" and event["transferred"] >= transferred:
                break
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 130, err)
        self.assertEqual(json.loads(out.splitlines()[-1])["result"], "stopped")

    def test_json_lines_and_the_resume_point(self):
        checkpoints = self.checkpoints("resume")
        parts = 20
        # One connection at 200 KiB/s: two parts a second, and a stop after
        # three parts' bytes has two of them finished at least.
        self.stop_after_progress(["upload", self.clip, "media/resumed.mp4", "--part-size", str(PART), "--threads", "1",
                                  "--limit", "200", "--checkpoint-dir", checkpoints], transferred=3 * PART)
        self.server.reset_stats()
        run = self.orvcp("upload", self.clip, "media/resumed.mp4", "--part-size", str(PART), "--json",
                         "--checkpoint-dir", checkpoints)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = self.json_lines(run)
        resuming = [line for line in lines if line["event"] == "resuming"]
        self.assertEqual(len(resuming), 1, lines)
        done = resuming[0]["parts_done"]
        self.assertEqual(resuming[0]["parts"], parts)
        self.assertTrue(0 < done < parts, resuming)
        # What it said it would skip, it skipped.
        self.assertEqual(self.server.stats()["requests"].get("UploadPart"), parts - done)
        progress = [line for line in lines if line["event"] == "progress"]
        self.assertTrue(progress)
        self.assertEqual([p["transferred"] for p in progress], sorted(p["transferred"] for p in progress))
        result = lines[-1]
        self.assertEqual((result["result"], result["transferred"], result["total"]),
                         ("done", os.path.getsize(self.clip), os.path.getsize(self.clip)))

        target = os.path.join(self.work, "resumed-copy.mp4")
        self.stop_after_progress(["download", "media/resumed.mp4", target, "--part-size", str(PART), "--threads", "1",
                                  "--limit-per-connection", "200", "--checkpoint-dir", checkpoints],
                                 transferred=3 * PART)
        run = self.orvcp("download", "media/resumed.mp4", target, "--part-size", str(PART), "--json",
                         "--checkpoint-dir", checkpoints)
        self.assertEqual(run.returncode, 0, run.stderr)
        resuming = [line for line in self.json_lines(run) if line["event"] == "resuming"]
        self.assertEqual(len(resuming), 1)
        self.assertTrue(0 < resuming[0]["parts_done"] < parts, resuming)
        with open(self.clip, "rb") as a, open(target, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_limit_counts_for_the_whole_transfer_unless_asked_per_connection(self):
        for args, scope in ((["--limit", "4000"], "total"), (["--limit-per-connection", "1000"], "connection")):
            with self.subTest(scope):
                run = self.orvcp("upload", self.clip, "media/limited.mp4", "--threads", "4", "--part-size", str(PART),
                                 "--json", "--checkpoint-dir", self.checkpoints("limit"), *args)
                self.assertEqual(run.returncode, 0, run.stderr)
                progress = [line for line in self.json_lines(run) if line["event"] == "progress"]
                self.assertEqual({(p["limit_kib"], p["limit_scope"]) for p in progress}, {(int(args[1]), scope)})

    def test_uploads_lists_and_abort_leaves_none_at_the_server(self):
        checkpoints = self.checkpoints("uploads")
        for key in ("left/one.mp4", "left/two.mp4", "kept/three.mp4"):
            self.stop_after_progress(["upload", self.clip, "media/" + key, "--part-size", str(PART), "--limit", "100",
                                      "--checkpoint-dir", checkpoints])
        listed = self.orvcp("uploads", "media/left/", "--json")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        lines = self.json_lines(listed)
        self.assertEqual(sorted(line["key"] for line in lines if line["event"] == "upload"),
                         ["left/one.mp4", "left/two.mp4"])
        self.assertEqual(lines[-1]["count"], 2)
        human = self.orvcp("uploads", "media")
        self.assertEqual(len(human.stdout.splitlines()), 3, human.stdout)
        self.assertIn("3 unfinished uploads in oss://media/", human.stderr)

        aborted = self.orvcp("uploads", "media/left/", "--abort")
        self.assertEqual(aborted.returncode, 0, aborted.stderr)
        self.assertIn("aborted 2 of 2 unfinished uploads", aborted.stderr)
        self.assertEqual(len(self.server.unfinished_uploads()), 1)
        run = self.orvcp("uploads", "media", "--abort", "--json")
        self.assertEqual(self.json_lines(run)[-1]["aborted"], 1)
        self.assertEqual(self.server.unfinished_uploads(), [])
        self.assertEqual(self.json_lines(self.orvcp("uploads", "media", "--json"))[-1]["count"], 0)

    def test_every_command_takes_the_session_key_of_a_server_without_credentials(self):
        root = os.path.join(self.work, "session-server")
        started = subprocess.run([binary("orv-oss-server"), "--root", root, "--bucket", "media", "--background"],
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(started.returncode, 0, started.stderr)
        pid = int(started.stdout.rsplit("kill ", 1)[1])
        try:
            with open(os.path.join(root, "credentials.env")) as f:
                exports = dict(line[len("export "):].strip().split("=", 1) for line in f if line.startswith("export "))
            env = self.env(**exports)
            for tool in ("ossutil64", "ossutil32", "orvcp"):
                shutil.copy(binary(tool), os.path.join(self.work, tool))
            commands = [
                ["upload", self.clip, "media/session.mp4"],
                ["download", "media/session.mp4", os.path.join(self.work, "session-copy.mp4"), "--force"],
                ["tool-upload", self.clip, "media/session-tool.mp4"],
                ["uploads", "media"],
            ]
            for args in commands:
                with self.subTest(args[0]):
                    run = subprocess.run([os.path.join(self.work, "orvcp"), *args, "--checkpoint-dir",
                                          self.checkpoints("session")], env=env, stdin=subprocess.DEVNULL,
                                         capture_output=True, text=True, timeout=60)
                    self.assertEqual(run.returncode, 0, run.stderr)
        finally:
            os.kill(pid, signal.SIGTERM)

    def test_a_host_that_does_not_answer_gets_a_connecting_note(self):
        # A listening socket whose backlog is full: further connection
        # attempts get no answer, as from a host that drops them.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(0)
        port = silent.getsockname()[1]
        fillers = []
        for _ in range(4):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", port))
            fillers.append(filler)
        try:
            process = subprocess.Popen([binary("orvcp"), "download", "media/a.mp4", os.path.join(self.work, "s"),
                                        "--endpoint", "http://127.0.0.1:%d" % port],
                                       env=self.env(), stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            line = ""
            deadline = time.monotonic() + 8
            while "connecting to" not in line and time.monotonic() < deadline:
                ready, _, _ = select.select([process.stderr], [], [], 0.2)
                if ready:
                    line = process.stderr.readline()
            process.send_signal(signal.SIGTERM)
            process.communicate(timeout=30)
            self.assertIn("connecting to 127.0.0.1:%d..." % port, line)
            self.assertEqual(process.returncode, 130)
        finally:
            for s in fillers + [silent]:
                s.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
