"""A server instance per test, and a small keep-alive client for it."""

import base64
import http.client
import json
import os
import re
import shutil
import socket
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ET
from urllib.parse import quote, urlsplit

import obriskserver

DAV = "{DAV:}"
VELK = "{http://velk.org/ns}"
TOKEN = "test-control-token"


def basic(login, password):
    return "Basic " + base64.b64encode(("%s:%s" % (login, password)).encode()).decode()


class Reply:
    def __init__(self, r, body):
        self.status = r.status
        self.reason = r.reason
        self.headers = r.headers
        self.body = body

    def header(self, name):
        return self.headers.get(name)

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def xml(self):
        return ET.fromstring(self.body)


class Client:
    """One persistent HTTP/1.1 connection."""

    def __init__(self, url, auth=None):
        parts = urlsplit(url)
        self.host, self.port = parts.hostname, parts.port
        self.prefix = parts.path.rstrip("/")
        self.auth = auth
        self.conn = http.client.HTTPConnection(self.host, self.port, timeout=30)

    def request(self, method, path, body=None, headers=None, auth=True, absolute=False):
        h = {}
        if auth and self.auth:
            h["Authorization"] = self.auth
        h.update(headers or {})
        target = path if absolute else self.prefix + path
        self.conn.request(method, target, body=body, headers=h)
        r = self.conn.getresponse()
        data = r.read()
        if r.will_close:
            self.conn.close()
        return Reply(r, data)

    def close(self):
        self.conn.close()


def raw_exchange(client, request, headers_only=False):
    """Sends raw bytes on a new connection; answers what came back until it closed."""
    s = socket.create_connection((client.host, client.port), timeout=10)
    try:
        s.sendall(request)
        data = b""
        while not (headers_only and b"\r\n\r\n" in data):
            block = s.recv(65536)
            if not block:
                break
            data += block
        return data
    finally:
        s.close()


def propfind_body(*props):
    lines = ['<?xml version="1.0" ?>', '<d:propfind xmlns:d="DAV:" xmlns:velk="http://velk.org/ns">',
             "  <d:prop>"]
    lines += ["    <%s />" % p for p in props]
    lines += ["  </d:prop>", "</d:propfind>"]
    return "\n".join(lines).encode()


LISTING_PROPS = ("d:resourcetype", "d:getlastmodified", "d:getcontentlength", "d:getetag", "velk:id",
                 "velk:downloadURL", "velk:dDC", "velk:permissions", "velk:checksums")


def parse_multistatus(body):
    """href -> {local name: text} from the 200 propstats, plus '_missing' for the 404 ones."""
    out = {}
    root = ET.fromstring(body)
    for resp in root.findall(DAV + "response"):
        href = resp.find(DAV + "href").text
        props = {"_missing": set(), "_order": len(out)}
        for ps in resp.findall(DAV + "propstat"):
            ok = ps.find(DAV + "status").text.startswith("HTTP/1.1 200")
            for p in ps.find(DAV + "prop"):
                name = p.tag.rpartition("}")[2]
                if ok:
                    props[name] = "".join(p.itertext()) if p.tag != DAV + "resourcetype" else (
                        "collection" if p.find(DAV + "collection") is not None else "")
                else:
                    props["_missing"].add(name)
        out[href] = props
    return out


class ServerTestCase(unittest.TestCase):
    """Starts a fresh server on a free port for every test."""

    PREFIX = ""
    EXTRA_ARGS = []

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="obrisk-server-")
        self.root = os.path.join(self.tmp, "root")
        args = ["--root", self.root, "--port", "0", "--user", "alice:secret", "--user", "bob:pw2",
                "--control-token", TOKEN] + list(self.EXTRA_ARGS)
        if self.PREFIX:
            args += ["--prefix", self.PREFIX]
        self.server = obriskserver.create_server(args)
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()
        self.url = self.server.state.base_url
        self.client = Client(self.url, basic("alice", "secret"))
        self.control_client = Client(self.url)

    def tearDown(self):
        self.client.close()
        self.control_client.close()
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # Helpers -----------------------------------------------------------------------------------

    def control(self, action, args=None, method="POST", query=""):
        r = self.control_client.request(method, "/_control/" + action + query,
                                        json.dumps(args or {}).encode(),
                                        {"X-Obrisk-Control": TOKEN, "Content-Type": "application/json"},
                                        absolute=True)
        self.assertEqual(r.status, 200, r.body)
        return r.json()

    def files_path(self, rel=""):
        return os.path.join(self.root, "alice", "files", rel)

    def content(self, rel):
        with open(self.files_path(rel), "rb") as f:
            return f.read()

    def dav(self, method, rel, body=None, headers=None, root="/remote.php/webdav/"):
        return self.client.request(method, root + quote(rel, safe="/"), body, headers)

    def put(self, rel, data, headers=None, expect=(201, 204)):
        r = self.dav("PUT", rel, data, headers)
        if expect:
            self.assertIn(r.status, expect, r.body)
        return r

    def mkcol(self, rel):
        r = self.dav("MKCOL", rel)
        self.assertEqual(r.status, 201, r.body)
        return r

    def listing(self, rel="", depth="1", props=LISTING_PROPS, root="/remote.php/webdav/"):
        r = self.dav("PROPFIND", rel, propfind_body(*props), {"Depth": depth,
                                                             "Content-Type": "text/xml; charset=utf-8"},
                     root=root)
        self.assertEqual(r.status, 207, r.body)
        self.assertEqual(r.header("Content-Type"), "application/xml; charset=utf-8")
        return parse_multistatus(r.body)

    def props(self, rel, *names):
        entries = self.listing(rel, "0", names or LISTING_PROPS)
        self.assertEqual(len(entries), 1)
        return next(iter(entries.values()))

    def etag(self, rel):
        return self.props(rel, "d:getetag")["getetag"]


def strip_quotes(etag):
    return re.sub(r'^"|"$', "", etag)
