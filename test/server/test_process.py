"""The server as a program: start-up output, streaming of large bodies, parallel uploads."""

import hashlib
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from urllib.parse import urlsplit

import obriskserver
from serverfixture import ServerTestCase, basic

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "obriskserver.py")


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class ProgramTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="obrisk-server-proc-")
        self.proc = subprocess.Popen([sys.executable, SERVER, "--root", os.path.join(self.tmp, "r"),
                                      "--port", "0", "--user", "alice:secret"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.url = self.proc.stdout.readline().strip()
        self.token_line = self.proc.stdout.readline().strip()

    def tearDown(self):
        self.proc.terminate()
        self.proc.wait(30)
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_prints_url_and_token_and_stops_on_terminate(self):
        self.assertRegex(self.url, r"^http://127\.0\.0\.1:\d+$")
        self.assertRegex(self.token_line, r"^control-token: [0-9a-f]{32}$")
        parts = urlsplit(self.url)
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
        conn.request("GET", "/status.php")
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()
        self.proc.terminate()
        self.assertEqual(self.proc.wait(30), 0)
        self.assertEqual(self.proc.stderr.read(), "")

    def test_large_bodies_are_streamed(self):
        size = 256 << 20
        block = os.urandom(1 << 20)
        parts = urlsplit(self.url)
        auth = {"Authorization": basic("alice", "secret")}
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=120)
        expected = hashlib.sha1()

        def body():
            for _ in range(size // len(block)):
                expected.update(block)
                yield block

        conn.request("PUT", "/remote.php/webdav/big.bin", body(),
                     dict(auth, **{"Content-Length": str(size)}))
        r = conn.getresponse()
        r.read()
        self.assertEqual(r.status, 201)
        conn.request("GET", "/remote.php/webdav/big.bin", headers=auth)
        r = conn.getresponse()
        got = hashlib.sha1()
        n = 0
        while True:
            data = r.read(1 << 20)
            if not data:
                break
            got.update(data)
            n += len(data)
        conn.close()
        self.assertEqual((n, got.hexdigest()), (size, expected.hexdigest()))
        # Neither direction holds the file in memory.
        self.assertLess(peak_rss_kib(self.proc.pid), 96 * 1024)


class ConfigurationTest(unittest.TestCase):
    def test_users_from_a_configuration_file(self):
        tmp = tempfile.mkdtemp(prefix="obrisk-server-conf-")
        self.addCleanup(shutil.rmtree, tmp, True)
        conf = os.path.join(tmp, "conf.json")
        with open(conf, "w") as f:
            json.dump({"users": [{"login": "carol@example.org", "password": "pw", "id": "carol",
                                  "display_name": "Carol", "app_passwords": ["app-pw"],
                                  "tokens": ["tok-1"]}],
                       "settings": {"version": "9.1.0"}}, f)
        server = obriskserver.create_server(["--root", os.path.join(tmp, "r"), "--config", conf])
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        parts = urlsplit(server.state.base_url)
        for auth in (basic("carol@example.org", "pw"), basic("carol@example.org", "app-pw"),
                     "Bearer tok-1"):
            conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
            conn.request("GET", "/ocs/v1.php/cloud/user?format=json", headers={"Authorization": auth})
            data = json.loads(conn.getresponse().read())["ocs"]["data"]
            conn.close()
            self.assertEqual((data["id"], data["display-name"]), ("carol", "Carol"), auth)
        self.assertTrue(os.path.isdir(os.path.join(tmp, "r", "carol", "files")))
        self.assertEqual(server.state.status()["version"], "9.1.0")
        with self.assertRaises(ValueError):
            obriskserver.create_server(["--root", tmp, "--user", "../evil:pw"])


class ParallelTest(ServerTestCase):
    def test_parallel_keep_alive_uploads(self):
        threads, per_thread = 8, 100
        parts = urlsplit(self.url)
        auth = {"Authorization": basic("alice", "secret"), "X-Velk-Mtime": "1600000000"}
        errors = []

        def worker(t):
            conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
            try:
                for i in range(per_thread):
                    conn.request("PUT", "/remote.php/webdav/f-%d-%d.txt" % (t, i), b"x" * 100, auth)
                    r = conn.getresponse()
                    r.read()
                    if r.status != 201 or r.will_close:
                        errors.append(r.status)
            finally:
                conn.close()

        start = time.monotonic()
        workers = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        elapsed = time.monotonic() - start
        self.assertEqual(errors, [])
        self.assertEqual(len(os.listdir(self.files_path())), threads * per_thread)
        ids = {self.control("item", {"user": "alice", "path": n}, method="GET")["id"]
               for n in os.listdir(self.files_path())[:50]}
        self.assertEqual(len(ids), 50)
        sys.stderr.write("\n%d uploads in %.2f s (%.0f/s) ... " % (threads * per_thread, elapsed,
                                                                   threads * per_thread / elapsed))



class PersistTest(unittest.TestCase):
    """With --persist a restarted server answers with the file ids and ETags it gave before, so
    a client's journal still matches; a change made while it was down still shows."""

    def start(self):
        proc = subprocess.Popen([sys.executable, SERVER, "--root", self.root, "--port", "0",
                                 "--user", "alice:secret", "--persist"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        url = proc.stdout.readline().strip()
        proc.stdout.readline()
        return proc, urlsplit(url)

    def stop(self, proc):
        proc.terminate()
        self.assertEqual(proc.wait(30), 0)
        proc.stdout.close()
        proc.stderr.close()

    def listing(self, parts):
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
        conn.request("PROPFIND", "/remote.php/webdav/", b"",
                     {"Authorization": basic("alice", "secret"), "Depth": "1"})
        r = conn.getresponse()
        body = r.read().decode()
        conn.close()
        self.assertEqual(r.status, 207)
        return body

    def ids(self, body):
        import re
        return sorted(re.findall(r"<(?:\w+:)?(?:getetag|fileid)>([^<]*)<", body))

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="obrisk-server-persist-")
        self.root = os.path.join(self.tmp, "r")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_ids_and_etags_survive_a_restart(self):
        os.makedirs(os.path.join(self.root, "alice", "files", "d"))
        with open(os.path.join(self.root, "alice", "files", "a.txt"), "w") as f:
            f.write("a")
        proc, parts = self.start()
        before = self.ids(self.listing(parts))
        self.assertGreaterEqual(len(before), 6)
        self.stop(proc)
        self.assertTrue(os.path.exists(os.path.join(self.root, ".obrisk", "state.json")))

        proc, parts = self.start()
        self.assertEqual(self.ids(self.listing(parts)), before)
        self.stop(proc)

        # Changed behind its back while stopped: the file and the root get new ETags.
        with open(os.path.join(self.root, "alice", "files", "a.txt"), "w") as f:
            f.write("changed")
        proc, parts = self.start()
        after = self.ids(self.listing(parts))
        self.stop(proc)
        self.assertNotEqual(after, before)

    def test_unreadable_state_is_ignored(self):
        os.makedirs(os.path.join(self.root, ".obrisk"))
        with open(os.path.join(self.root, ".obrisk", "state.json"), "w") as f:
            f.write("{not json")
        proc, parts = self.start()
        self.assertIn("multistatus", self.listing(parts))
        self.stop(proc)

if __name__ == "__main__":
    unittest.main()
