"""The HTTPS mode: a generated test CA, verification by the client, a client stalling before its
handshake, plain HTTP on the TLS port, and a demanded client certificate."""

import http.client
import os
import shutil
import socket
import ssl
import tempfile
import threading
import unittest
from urllib.parse import urlsplit

import obrisk_tls
import obriskserver
from serverfixture import basic

HAVE_OPENSSL = shutil.which("openssl") is not None


def client_context(cafile, cert=None, key=None):
    ctx = ssl.create_default_context(cafile=cafile)
    if cert:
        ctx.load_cert_chain(cert, key)
    return ctx


@unittest.skipUnless(HAVE_OPENSSL, "needs the openssl tool")
class TlsTest(unittest.TestCase):
    def start(self, *extra):
        self.tmp = tempfile.mkdtemp(prefix="obrisk-server-tls-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        args = ["--root", os.path.join(self.tmp, "root"), "--port", "0", "--user", "alice:secret",
                "--https"] + list(extra)
        self.server = obriskserver.create_server(args)
        thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                  daemon=True)
        thread.start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        parts = urlsplit(self.server.state.base_url)
        self.host, self.port = parts.hostname, parts.port

    def get(self, ctx, path="/status.php", method="GET", headers=None):
        conn = http.client.HTTPSConnection(self.host, self.port, context=ctx, timeout=10)
        try:
            conn.request(method, path, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def test_generated_chain_verifies_against_its_ca(self):
        self.start()
        self.assertTrue(self.server.state.base_url.startswith("https://127.0.0.1:"))
        ca = self.server.tls.ca_path
        status, body = self.get(client_context(ca))
        self.assertEqual(status, 200)
        self.assertIn(b'"installed":true', body)
        status, _ = self.get(client_context(ca), "/remote.php/webdav/", "PROPFIND",
                             {"Authorization": basic("alice", "secret"), "Depth": "0"})
        self.assertEqual(status, 207)

    def test_untrusting_client_is_refused_and_server_goes_on(self):
        self.start()
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.get(ssl.create_default_context())
        self.assertEqual(self.get(client_context(self.server.tls.ca_path))[0], 200)
        self.assertGreaterEqual(self.server.tls.handshake_failures, 1)

    def test_stalled_and_plain_clients_hold_nobody_up(self):
        self.start()
        stalled = socket.create_connection((self.host, self.port), timeout=10)
        self.addCleanup(stalled.close)
        plain = socket.create_connection((self.host, self.port), timeout=10)
        plain.sendall(b"GET /status.php HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        try:
            while True:
                block = plain.recv(4096)
                if not block:
                    break
                data += block
        except (ConnectionResetError, socket.timeout):
            pass
        plain.close()
        self.assertNotIn(b"HTTP/1.1 200", data)
        self.assertEqual(self.get(client_context(self.server.tls.ca_path))[0], 200)

    def test_demanded_client_certificate(self):
        made = tempfile.mkdtemp(prefix="obrisk-client-ca-")
        self.addCleanup(shutil.rmtree, made, True)
        # A second chain serves as the client side: its CA signs the client's certificate.
        client_chain, client_key, client_ca = obrisk_tls.make_test_chain(made, "alice", "clientAuth")
        self.start("--tls-client-ca", client_ca)
        ca = self.server.tls.ca_path
        with self.assertRaises((ssl.SSLError, ConnectionError)):
            self.get(client_context(ca))
        self.assertEqual(self.get(client_context(ca, client_chain, client_key))[0], 200)

    def test_option_mistakes(self):
        root = tempfile.mkdtemp(prefix="obrisk-server-tls-")
        self.addCleanup(shutil.rmtree, root, True)
        base = ["--root", root, "--port", "0"]
        with self.assertRaises(ValueError):
            obriskserver.create_server(base + ["--tls-cert", "x.pem", "--tls-key", "y.pem"])
        with self.assertRaises(ValueError):
            obriskserver.create_server(base + ["--https", "--tls-cert", "x.pem"])
        with self.assertRaises(OSError):
            obriskserver.create_server(base + ["--https", "--tls-cert", os.path.join(root, "none.pem"),
                                               "--tls-key", os.path.join(root, "none.key")])


if __name__ == "__main__":
    unittest.main()
