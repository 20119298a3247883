"""Fault injection, the request log, and answers to bad input (never a 5xx, never outside the root)."""

import http.client
import json
import os
import threading
import time
import unittest

from serverfixture import ServerTestCase, TOKEN, basic, propfind_body, raw_exchange


class FaultInjectionTest(ServerTestCase):
    def setUp(self):
        super().setUp()
        self.put("f.bin", b"0123456789" * 100)

    def test_status_once_then_served(self):
        self.control("fault", {"method": "GET", "path": r"/f\.bin$", "status": 503,
                               "reason": "Storage not available",
                               "headers": {"Velk-ErrorString": "busy"}, "body": "<x/>"})
        r = self.dav("GET", "f.bin")
        self.assertEqual((r.status, r.reason, r.header("Velk-ErrorString"), r.body),
                         (503, "Storage not available", "busy", b"<x/>"))
        self.assertEqual(self.dav("GET", "f.bin").status, 200)
        self.assertEqual(self.control("faults", method="GET"), [])

    def test_count_and_method_filter(self):
        self.control("fault", {"method": "PUT", "path": "g", "status": 507, "count": 2})
        self.assertEqual(self.dav("GET", "f.bin").status, 200)
        self.assertEqual(self.put("g", b"1", expect=None).status, 507)
        self.assertEqual(self.put("g", b"1", expect=None).status, 507)
        self.assertEqual(self.put("g", b"1", expect=None).status, 201)
        self.control("fault", {"path": "f", "status": 423, "count": 0})
        for _ in range(3):
            self.assertEqual(self.dav("GET", "f.bin").status, 423)
        self.control("clear-faults")
        self.assertEqual(self.dav("GET", "f.bin").status, 200)

    def test_injected_status_does_not_store_the_upload(self):
        self.control("fault", {"method": "PUT", "path": "never", "status": 412})
        self.assertEqual(self.put("never.bin", b"x" * 10000, expect=None).status, 412)
        self.assertFalse(os.path.exists(self.files_path("never.bin")))
        # The body was consumed: the same connection carries the next request.
        self.assertEqual(self.dav("GET", "f.bin").status, 200)

    def test_header_changes_on_a_served_request(self):
        self.control("fault", {"method": "PUT", "path": "h", "headers": {"X-Velk-MTime": None,
                                                                        "Velk-Extra": "1"}})
        r = self.put("h.bin", b"1", {"X-Velk-Mtime": "1500000000"})
        self.assertIsNone(r.header("X-Velk-MTime"))
        self.assertEqual(r.header("Velk-Extra"), "1")
        self.assertTrue(os.path.exists(self.files_path("h.bin")))

    def test_corrupt_body_keeps_length(self):
        self.control("fault", {"method": "GET", "path": "f", "corrupt": True})
        r = self.dav("GET", "f.bin")
        self.assertEqual(r.status, 200)
        self.assertEqual(len(r.body), 1000)
        self.assertNotEqual(r.body, self.content("f.bin"))

    def raw(self, request):
        return raw_exchange(self.client, request)

    def test_drop_after_bytes_and_close(self):
        self.control("fault", {"method": "GET", "path": "f", "drop_after": 100})
        auth = basic("alice", "secret").encode()
        data = self.raw(b"GET /remote.php/webdav/f.bin HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth +
                        b"\r\n\r\n")
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertIn(b"Content-Length: 1000", head)
        self.assertEqual(body, b"0123456789" * 10)
        self.control("fault", {"method": "GET", "path": "f", "close": True})
        self.assertEqual(self.raw(b"GET /remote.php/webdav/f.bin HTTP/1.1\r\nHost: x\r\n\r\n"), b"")

    def test_content_length_and_close_after_serving(self):
        auth = basic("alice", "secret").encode()
        get = b"GET /remote.php/webdav/f.bin HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth + b"\r\n\r\n"
        self.control("fault", {"method": "GET", "path": "f", "headers": {"Content-Length": "0"}})
        self.assertEqual(self.dav("GET", "f.bin").body, b"")
        # The connection stays usable after a shortened body.
        self.assertEqual(len(self.dav("GET", "f.bin").body), 1000)
        self.control("fault", {"method": "GET", "path": "f", "headers": {"Content-Length": "2000"}})
        head, _, body = self.raw(get).partition(b"\r\n\r\n")
        self.assertIn(b"Content-Length: 2000", head)
        self.assertEqual(len(body), 1000)
        self.control("fault", {"method": "PUT", "path": "served", "close": "after"})
        put = (b"PUT /remote.php/webdav/served.txt HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth +
               b"\r\nContent-Length: 2\r\n\r\nok")
        self.assertEqual(self.raw(put), b"")
        self.assertEqual(self.content("served.txt"), b"ok")

    def test_delay(self):
        self.control("fault", {"method": "GET", "path": "f", "delay": 0.2})
        self.assertEqual(self.dav("GET", "f.bin").status, 200)

    def test_hold_keeps_the_request_until_faults_are_cleared(self):
        self.control("fault", {"method": "GET", "path": "f", "hold": 60})
        done = threading.Event()

        def fetch():
            self.assertEqual(self.dav("GET", "f.bin").status, 200)
            done.set()

        t = threading.Thread(target=fetch, daemon=True)
        t.start()
        # Held, not refused: the request is in the log and no answer has gone out.
        for _ in range(200):
            if self.control("log", method="GET"):
                break
            time.sleep(0.01)
        self.assertFalse(done.wait(0.3))
        self.control("clear-faults")
        self.assertTrue(done.wait(10))
        t.join()

    def test_bad_fault_specs_are_refused(self):
        for spec in ({"path": "("}, {"status": 42}, {"bogus": 1}):
            r = self.control_client.request("POST", "/_control/fault", json.dumps(spec).encode(),
                                            {"X-Obrisk-Control": TOKEN}, absolute=True)
            self.assertEqual(r.status, 400, spec)
        r = self.control_client.request("GET", "/_control/log", absolute=True)
        self.assertEqual(r.status, 403)

    def test_maintenance_and_insufficient_storage(self):
        self.control("settings", {"maintenance": True})
        self.assertTrue(self.client.request("GET", "/status.php").json()["maintenance"])
        self.assertEqual(self.dav("GET", "f.bin").status, 503)
        self.control("settings", {"maintenance": False, "insufficient_storage": True})
        self.assertEqual(self.put("x", b"1", expect=None).status, 507)
        self.assertEqual(self.client.request("MKCOL", "/remote.php/dav/uploads/alice/5").status, 507)


class RequestLogTest(ServerTestCase):
    def test_log_records_what_the_client_sent(self):
        self.control("clear-log")
        self.put("a.txt", b"body text", {"X-Velk-Mtime": "7", "X-Request-ID": "abc"})
        self.dav("PROPFIND", "", propfind_body("d:getetag"), {"Depth": "0"})
        log = self.control("log", method="GET")
        self.assertEqual([(e["method"], e["path"]) for e in log],
                         [("PUT", "/remote.php/webdav/a.txt"), ("PROPFIND", "/remote.php/webdav/")])
        put = log[0]
        headers = {k.lower(): v for k, v in put["headers"]}
        self.assertEqual(headers["x-velk-mtime"], "7")
        self.assertEqual(headers["x-request-id"], "abc")
        self.assertEqual((put["body"], put["body_size"], put["status"]), ("body text", 9, 201))
        self.assertIn("<d:getetag />", log[1]["body"])
        since = self.control("log", method="GET", query="?since=%d" % put["serial"])
        self.assertEqual([e["method"] for e in since], ["PROPFIND"])


class BadInputTest(ServerTestCase):
    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.tmp, "outside"))
        with open(os.path.join(self.tmp, "outside", "secret.txt"), "w") as f:
            f.write("secret")
        os.symlink(os.path.join(self.tmp, "outside"), self.files_path("link"))

    def status_of(self, request):
        line = raw_exchange(self.client, request, headers_only=True).split(b"\r\n", 1)[0]
        return int(line.split()[1]) if line else 0

    def test_paths_stay_in_the_users_root(self):
        auth = basic("alice", "secret").encode()
        for target in (b"/remote.php/webdav/../../../etc/passwd", b"/remote.php/webdav/%2e%2e/bob/files",
                       b"/remote.php/webdav/a%2f..%2f..%2fbob", b"/remote.php/webdav/link/secret.txt",
                       b"/remote.php/webdav/a%00b", b"/remote.php/webdav/%ff%fe"):
            status = self.status_of(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth +
                                    b"\r\n\r\n")
            self.assertIn(status, (400, 403, 404), target)
        r = self.dav("PUT", "link/new.txt", b"x")
        self.assertEqual(r.status, 403)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "outside", "new.txt")))

    def test_listing_leaves_out_what_it_cannot_serve(self):
        with open(os.path.join(os.fsencode(self.files_path()), b"bad-\xff.txt"), "wb") as f:
            f.write(b"x")
        with open(self.files_path("good.txt"), "wb") as f:
            f.write(b"x")
        names = sorted(h.rpartition("/")[2] for h in self.listing("", "infinity") if not h.endswith("/"))
        self.assertEqual(names, ["good.txt"])

    def test_malformed_requests_get_client_errors(self):
        auth = b"Authorization: " + basic("alice", "secret").encode() + b"\r\n"
        cases = [b"PUT /remote.php/webdav/x HTTP/1.1\r\nHost: x\r\n" + auth + b"Content-Length: abc\r\n\r\n",
                 b"PUT /remote.php/webdav/x HTTP/1.1\r\nHost: x\r\n" + auth + b"\r\n",
                 b"PROPFIND /remote.php/webdav/ HTTP/1.1\r\nHost: x\r\n" + auth + b"Depth: 1\r\n"
                 b"Content-Length: 9\r\n\r\n<a><b></a",
                 b"GET /remote.php/webdav/ HTTP/1.1\r\nHost: x\r\nAuthorization: Basic !!!\r\n\r\n",
                 b"GET /remote.php/webdav/ HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope\r\n\r\n",
                 b"BREW /remote.php/webdav/ HTTP/1.1\r\nHost: x\r\n" + auth + b"\r\n",
                 b"GARBAGE\r\n\r\n",
                 b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n",
                 b"PUT /remote.php/webdav/c HTTP/1.1\r\nHost: x\r\n" + auth +
                 b"Transfer-Encoding: chunked\r\n\r\nzz\r\n",
                 b"POST /_control/settings HTTP/1.1\r\nHost: x\r\nX-Obrisk-Control: " + TOKEN.encode() +
                 b"\r\nContent-Length: 5\r\n\r\n{bad}",
                 b"MOVE /remote.php/webdav/x HTTP/1.1\r\nHost: x\r\n" + auth + b"Destination: %ff\r\n\r\n",
                 b"GET /ocs/v1.php/cloud/user HTTP/1.1\r\nHost: x\r\n\r\n"]
        for request in cases:
            status = self.status_of(request)
            self.assertTrue(400 <= status < 500, (request[:80], status))
        # Still serving afterwards.
        self.assertEqual(self.client.request("GET", "/status.php").status, 200)

    def test_chunked_request_body(self):
        auth = b"Authorization: " + basic("alice", "secret").encode() + b"\r\n"
        status = self.status_of(b"PUT /remote.php/webdav/c.txt HTTP/1.1\r\nHost: x\r\n" + auth +
                                b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;x=y\r\n!!!\r\n0\r\n\r\n")
        self.assertEqual(status, 201)
        self.assertEqual(self.content("c.txt"), b"hello!!!")

    def test_keep_alive_serves_many_requests_on_one_connection(self):
        conn = http.client.HTTPConnection(self.client.host, self.client.port, timeout=10)
        auth = {"Authorization": basic("alice", "secret")}
        conn.request("PUT", "/remote.php/webdav/k.txt", b"k", auth)
        conn.getresponse().read()
        sock = conn.sock
        for _ in range(20):
            conn.request("GET", "/remote.php/webdav/k.txt", headers=auth)
            r = conn.getresponse()
            self.assertEqual(r.read(), b"k")
        self.assertIs(conn.sock, sock)
        conn.close()


if __name__ == "__main__":
    unittest.main()
