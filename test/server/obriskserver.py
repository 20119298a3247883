#!/usr/bin/env python3
"""Loopback test server speaking the file server's protocol (WebDAV, chunked uploads, OCS, logins).

    python3 obriskserver.py --root DIR --port 0 --user alice:secret

prints the URL it listens on (first line) and the control token (second line), then serves until
stopped. Tests steer it through POST/GET /_control/<action> with the header X-Obrisk-Control.
"""

import argparse
import base64
import binascii
import copy
import email.utils
import hashlib
import hmac
import json
import os
import re
import secrets
import shutil
import signal
import socket
import stat as statmod
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote, unquote, urlsplit, parse_qsl

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from obrisk_control import Faults, RequestLog  # noqa: E402
from obrisk_dav import (MAX_XML_BODY, MULTISTATUS_TYPE, PropertyReader, error_body,  # noqa: E402
                        href_child, http_date, multistatus, parse_propfind, parse_proppatch,
                        response, element)
from obrisk_store import (Hasher, HttpError, Store, User, join, name_of, normalise_etag,  # noqa: E402
                          parent_of, split_path, check_precondition, format_checksums)

BLOCK = 1 << 18
DRAIN_LIMIT = 64 << 20
SMALL_BODY = 1 << 16
OLD_CHUNK = re.compile(r"^(.*)-chunking-(\d+)-(\d+)-(\d+)$")
IF_ETAG = re.compile(r'\(\s*\[([^\]]*)\]\s*\)')
INVERT = bytes(range(255, -1, -1))


class DropConnection(Exception):
    pass


def json_bytes(obj):
    return json.dumps(obj, separators=(",", ":")).encode("utf-8")


def deep_merge(base, changes):
    for k, v in changes.items():
        if v is None:
            base.pop(k, None)
        elif isinstance(v, dict) and isinstance(base.get(k), dict):
            deep_merge(base[k], v)
        else:
            base[k] = copy.deepcopy(v)
    return base


def parse_form(body):
    # Percent-decoding only: the client's form encoder may leave a literal "+".
    out = {}
    for part in body.decode("utf-8", "replace").split("&"):
        if part:
            k, _, v = part.partition("=")
            out[unquote(k)] = unquote(v)
    return out


class UploadJob:
    def __init__(self, space, rel, staging, sums, mtime, user, unfinished):
        self.space, self.rel, self.staging, self.sums = space, rel, staging, sums
        self.mtime, self.user, self.unfinished = mtime, user, unfinished
        self.result = None
        self.lock = threading.Lock()


class ServerState:
    """Everything a test can change while the server runs."""

    SETTINGS = ("maintenance", "version", "versionstring", "extras", "async", "async_unfinished_polls",
                "poll_hold", "insufficient_storage", "auth_scheme", "fingerprint", "quota",
                "capabilities")

    def __init__(self, root, prefix="", control_token=None):
        self.store = Store(root)
        self.faults = Faults()
        self.log = RequestLog()
        self.prefix = "/" + prefix.strip("/") if prefix.strip("/") else ""
        self.control_token = control_token or secrets.token_hex(16)
        self.base_url = ""
        self.verbose = False
        self.maintenance = False
        self.version = "10.0.3.3"
        self.versionstring = None
        self.extras = True
        self.async_uploads = False
        self.async_unfinished_polls = 1
        self.poll_hold = 1.0
        self.insufficient_storage = False
        self.auth_scheme = "basic"
        self.capability_changes = {}
        self.oauth_clients = {}
        self.oauth_codes = {}
        self.access_tokens = {}
        self.refresh_tokens = {}
        self.login_flows = {}
        self.jobs = {}
        self.chunk_locks = {}
        self.upload_totals = {}
        self.lock = threading.Lock()

    # Documents ---------------------------------------------------------------------------------

    def status(self):
        vs = self.versionstring
        if vs is None:
            vs = ".".join(self.version.split(".")[:3])
        return {"installed": True, "maintenance": self.maintenance, "needsDbUpgrade": False,
                "version": self.version, "versionstring": vs, "edition": "",
                "productname": "Obrisk Test Server"}

    def capabilities(self):
        caps = {
            "core": {"pollinterval": 60, "webdav-root": "remote.php/webdav", "status": self.status()},
            "dav": {"chunking": "1.0"},
            "checksums": {"supportedTypes": ["SHA1"], "preferredUploadType": "SHA1"},
            "files": {"bigfilechunking": True, "privateLinks": True},
            "files_sharing": {"api_enabled": False},
        }
        return deep_merge(caps, self.capability_changes)

    def apply_settings(self, values):
        unknown = set(values) - set(self.SETTINGS)
        if unknown:
            raise ValueError("unknown settings: %s" % ", ".join(sorted(unknown)))
        for k, v in values.items():
            if k == "maintenance":
                self.maintenance = bool(v)
            elif k == "version":
                self.version = str(v)
            elif k == "versionstring":
                self.versionstring = None if v is None else str(v)
            elif k == "extras":
                self.extras = bool(v)
            elif k == "async":
                self.async_uploads = bool(v)
            elif k == "async_unfinished_polls":
                self.async_unfinished_polls = int(v)
            elif k == "poll_hold":
                self.poll_hold = float(v)
            elif k == "insufficient_storage":
                self.insufficient_storage = bool(v)
            elif k == "auth_scheme":
                if v not in ("basic", "bearer"):
                    raise ValueError("auth_scheme is basic or bearer")
                self.auth_scheme = v
            elif k == "fingerprint":
                for uid, text in dict(v).items():
                    self.store.fingerprints[uid] = str(text)
            elif k == "quota":
                for login, q in dict(v).items():
                    user = self.user(login)
                    user.quota = None if q is None else int(q)
            elif k == "capabilities":
                deep_merge(self.capability_changes, dict(v))

    def user(self, login):
        u = self.store.users.get(login) or self.store.user_by_id(login)
        if u is None:
            raise ValueError("no such user: %s" % login)
        return u

    def new_tokens(self, user, client):
        access, refresh = secrets.token_hex(32), secrets.token_hex(32)
        with self.lock:
            self.access_tokens[access] = user.login
            self.refresh_tokens[refresh] = (user.login, client)
        return {"access_token": access, "token_type": "Bearer", "expires_in": 3600,
                "refresh_token": refresh, "user_id": user.id,
                "message_url": self.base_url + "/index.php/apps/oauth2/authorization-successful"}


class BodyReader:
    """The request body, read as a stream (Content-Length or chunked)."""

    def __init__(self, handler):
        self.rfile = handler.rfile
        self.handler = handler
        te = handler.headers.get("Transfer-Encoding", "").lower()
        cl = handler.headers.get("Content-Length")
        self.chunked = "chunked" in te
        self.chunk_left = 0
        self.done = False
        self.present = self.chunked or cl is not None
        if self.chunked:
            self.remaining = None
        elif cl is not None:
            cl = cl.strip()
            if not cl.isdigit():
                raise HttpError(400, "Invalid Content-Length", "BadRequest")
            self.remaining = int(cl)
            self.done = self.remaining == 0
        else:
            self.remaining = 0
            self.done = True

    def _chunk_header(self):
        line = self.rfile.readline(1024)
        if not line:
            raise ConnectionError("connection closed in a chunked body")
        size = line.split(b";")[0].strip()
        try:
            n = int(size, 16)
        except ValueError:
            raise HttpError(400, "Invalid chunked body", "BadRequest")
        if n == 0:
            while True:
                t = self.rfile.readline(8192)
                if t in (b"\r\n", b"\n", b""):
                    break
            self.done = True
        return n

    def read(self, n=BLOCK):
        if self.done:
            return b""
        if self.chunked:
            if self.chunk_left == 0:
                self.chunk_left = self._chunk_header()
                if self.done:
                    return b""
            data = self.rfile.read(min(n, self.chunk_left))
            if not data:
                raise ConnectionError("connection closed in a chunked body")
            self.chunk_left -= len(data)
            if self.chunk_left == 0:
                self.rfile.readline(16)
        else:
            data = self.rfile.read(min(n, self.remaining))
            if not data:
                raise ConnectionError("connection closed before the whole body arrived")
            self.remaining -= len(data)
            if self.remaining == 0:
                self.done = True
        self.handler.logged_body(data)
        return data

    def read_all(self, limit):
        parts, size = [], 0
        while True:
            data = self.read()
            if not data:
                return b"".join(parts)
            size += len(data)
            if size > limit:
                raise HttpError(413, "Request body too large", "BadRequest")
            parts.append(data)

    def drain(self):
        while self.read():
            pass


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ObriskTestServer/1.0"
    sys_version = ""
    # Answers to unparsable request lines still carry a status line.
    default_request_version = "HTTP/1.0"

    def setup(self):
        super().setup()
        try:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass

    @property
    def state(self):
        return self.server.state

    def log_message(self, fmt, *args):
        if self.server.state.verbose:
            super().log_message(fmt, *args)

    def handle_one_request(self):
        self.started = False
        self.entry = None
        self.fault = None
        self.body = None
        try:
            self.raw_requestline = self.rfile.readline(65537)
            if len(self.raw_requestline) > 65536:
                self.requestline = self.request_version = self.command = ""
                self.send_error(414)
                return
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            self.serve()
            self.wfile.flush()
        except (ConnectionError, TimeoutError, DropConnection, socket.timeout):
            self.close_connection = True
        except Exception:
            self.close_connection = True
            sys.stderr.write("obriskserver: internal error on %s %s\n%s" % (
                getattr(self, "command", "?"), getattr(self, "path", "?"), traceback.format_exc()))
            if not self.started:
                try:
                    self.send(500, [("Content-Type", "application/xml; charset=utf-8")],
                              error_body("Internal server error", "InternalServerError"))
                except Exception:
                    pass

    # Answers -----------------------------------------------------------------------------------

    def logged_body(self, data):
        if self.entry is not None:
            self.state.log.add_body(self.entry, data)

    def finish_body(self):
        """Consumes an unread request body so the connection can carry the next request."""
        b = self.body
        if b is None or b.done:
            return
        if b.chunked or b.remaining > DRAIN_LIMIT:
            self.close_connection = True
            return
        try:
            b.drain()
        except (HttpError, ConnectionError):
            self.close_connection = True

    def send(self, status, headers=(), body=b"", reason=None, length=None):
        f = self.fault
        hdrs = [("Date", email.utils.formatdate(usegmt=True))] + list(headers)
        if f is not None and f.headers:
            for name, value in f.headers.items():
                hdrs = [h for h in hdrs if h[0].lower() != name.lower()]
                if value is not None:
                    hdrs.append((name, str(value)))
        if isinstance(body, (bytes, bytearray)):
            length = len(body)
            chunks = [bytes(body)] if body else []
        else:
            chunks = body
        if self.command == "HEAD":
            chunks = []
        names = {h[0].lower() for h in hdrs}
        if "content-length" not in names and status not in (204, 304) and status >= 200:
            hdrs.append(("Content-Length", str(length or 0)))
        if self.close_connection:
            hdrs.append(("Connection", "close"))
        if reason is None:
            reason = self.responses.get(status, ("Unknown",))[0]
        head = ["HTTP/1.1 %d %s\r\n" % (status, reason)]
        head += ["%s: %s\r\n" % (k, v) for k, v in hdrs]
        head.append("\r\n")
        pending = "".join(head).encode("utf-8")
        self.started = True
        if self.entry is not None:
            self.entry["status"] = status
        drop = f.drop_after if f is not None else None
        corrupt = f is not None and f.corrupt
        sent = 0
        for chunk in chunks:
            if corrupt:
                chunk = chunk.translate(INVERT)
            if drop is not None and sent + len(chunk) >= drop:
                self.wfile.write(pending + chunk[:drop - sent])
                raise DropConnection()
            sent += len(chunk)
            if pending:
                if len(chunk) < BLOCK:
                    self.wfile.write(pending + chunk)
                    pending = b""
                    continue
                self.wfile.write(pending)
                pending = b""
            self.wfile.write(chunk)
        if pending:
            self.wfile.write(pending)
        if drop is not None:
            raise DropConnection()

    def send_json(self, status, obj, headers=()):
        self.send(status, [("Content-Type", "application/json; charset=utf-8")] + list(headers),
                  json_bytes(obj))

    def send_http_error(self, e):
        if self.started:
            self.close_connection = True
            return
        self.finish_body()
        self.send(e.status, [("Content-Type", "application/xml; charset=utf-8")] + e.headers,
                  error_body(e.message, e.exception))

    # Dispatch ----------------------------------------------------------------------------------

    def serve(self):
        st = self.state
        target = self.path
        if target.startswith(("http://", "https://")):
            target = "/" + target.split("/", 3)[3] if target.count("/") >= 3 else "/"
        raw_path, _, self.query = target.partition("?")
        self.raw_path = raw_path
        try:
            try:
                self.body = BodyReader(self)
            except HttpError:
                self.close_connection = True
                raise
            try:
                path = unquote(raw_path, errors="strict")
            except UnicodeDecodeError:
                raise HttpError(400, "The path is not valid UTF-8", "BadRequest")
            if not path.startswith("/"):
                raise HttpError(400, "Bad request target", "BadRequest")
            if path.startswith("/_control/"):
                return self.control(path[len("/_control/"):])
            self.entry = st.log.add(self.command, path, self.query, self.headers)
            fault = st.faults.take(self.command, path)
            if fault is not None:
                if fault.delay:
                    time.sleep(fault.delay)
                if fault.close:
                    self.close_connection = True
                    return
                if fault.status is not None:
                    self.finish_body()
                    self.fault = fault
                    body = fault.body if fault.body is not None else b""
                    self.send(fault.status, [], body, reason=fault.reason)
                    return
                self.fault = fault
            self.route(path)
        except HttpError as e:
            self.send_http_error(e)

    def route(self, path):
        st = self.state
        if st.prefix:
            if path != st.prefix and not path.startswith(st.prefix + "/"):
                raise HttpError(404, "Not found", "NotFound")
            path = path[len(st.prefix):]
        if path in ("/status.php", "/pellarin/status.php"):
            return self.status_php()
        if st.maintenance:
            self.finish_body()
            raise HttpError(503, "System in maintenance mode.", "ServiceUnavailable")
        if path in ("", "/", "/index.php", "/index.php/"):
            return self.send(200, [("Content-Type", "text/html; charset=utf-8")],
                             b"<html><body>Obrisk test server</body></html>")
        for root in ("/remote.php/webdav", "/remote.php/nonshib-webdav"):
            rest = under(path, root)
            if rest is not None:
                user = self.authenticate()
                return self.dav(st.store.files[user.id], split_path(rest), user)
        rest = under(path, "/remote.php/dav")
        if rest is not None:
            return self.new_dav(split_path(rest))
        for v in ("1", "2"):
            rest = under(path, "/ocs/v%s.php" % v)
            if rest is not None:
                return self.ocs(int(v), rest)
        if path == "/index.php/login/v2":
            return self.login_v2_start()
        if path == "/index.php/login/v2/poll":
            return self.login_v2_poll()
        rest = under(path, "/index.php/login/v2/flow")
        if rest is not None:
            return self.login_v2_page(rest.strip("/"))
        if path == "/index.php/apps/oauth2/api/v1/token":
            return self.oauth_token()
        raise HttpError(404, "Not found", "NotFound")

    def new_dav(self, segs):
        if len(segs) < 2:
            user = self.authenticate()
            raise HttpError(404, "Not found", "NotFound")
        kind, uid, rest = segs[0], segs[1], segs[2:]
        user = self.authenticate()
        if kind not in ("files", "uploads", "job-status"):
            raise HttpError(404, "Not found", "NotFound")
        if uid != user.id:
            raise HttpError(403, "Not the authenticated user's tree", "Forbidden")
        if kind == "files":
            return self.dav(self.state.store.files[user.id], rest, user)
        if kind == "uploads":
            return self.uploads_dav(rest, user)
        return self.poll_job(rest, user)

    # Authentication ----------------------------------------------------------------------------

    def challenge(self):
        if self.state.auth_scheme == "bearer":
            value = 'Bearer realm="Obrisk"'
        else:
            value = 'Basic realm="Obrisk", charset="UTF-8"'
        return HttpError(401, "No valid credentials were given", "NotAuthenticated",
                         [("WWW-Authenticate", value)])

    def credentials(self):
        """(login, secret) of a Basic header, or None."""
        h = self.headers.get("Authorization", "")
        scheme, _, cred = h.strip().partition(" ")
        if scheme.lower() != "basic":
            return None
        try:
            text = base64.b64decode(cred.strip(), validate=True).decode("utf-8")
        except (binascii.Error, UnicodeDecodeError, ValueError):
            return None
        login, sep, secret = text.partition(":")
        return (login, secret) if sep else None

    def authenticate(self, required=True):
        h = self.headers.get("Authorization")
        if not h:
            if required:
                raise self.challenge()
            return None
        st = self.state
        scheme, _, cred = h.strip().partition(" ")
        user = None
        if scheme.lower() == "basic":
            c = self.credentials()
            if c is not None:
                u = st.store.users.get(c[0])
                if u is not None:
                    secret = c[1].encode("utf-8")
                    candidates = [u.password] + u.app_passwords
                    if any(p is not None and hmac.compare_digest(secret, p.encode("utf-8"))
                           for p in candidates):
                        user = u
        elif scheme.lower() == "bearer":
            with st.lock:
                login = st.access_tokens.get(cred.strip())
            if login is not None:
                user = st.store.users.get(login)
        if user is None:
            raise self.challenge()
        return user

    # status.php ---------------------------------------------------------------------------------

    def status_php(self):
        if self.command not in ("GET", "HEAD"):
            raise HttpError(405, "Method not allowed", "MethodNotAllowed")
        self.send_json(200, self.state.status())

    # WebDAV ------------------------------------------------------------------------------------

    def dav(self, space, segs, user):
        rel = "/".join(segs)
        m = self.command
        if m == "PROPFIND":
            return self.propfind(space, rel, user, True)
        if m in ("GET", "HEAD"):
            return self.get(space, rel)
        if m == "PUT":
            return self.put(space, rel, user)
        if m == "MKCOL":
            return self.mkcol(space, rel)
        if m == "MOVE":
            return self.move(space, rel, user)
        if m == "DELETE":
            self.state.store.delete(space, rel)
            return self.send(204)
        if m == "PROPPATCH":
            return self.proppatch(space, rel)
        if m == "OPTIONS":
            return self.send(200, [("DAV", "1, 3"), ("Allow", ALLOWED)])
        raise HttpError(405, "Method not allowed", "MethodNotAllowed", [("Allow", ALLOWED)])

    def propfind(self, space, rel, user, files_space):
        depth = self.headers.get("Depth", "infinity").strip().lower()
        if depth not in ("0", "1", "infinity"):
            raise HttpError(400, "Invalid Depth header", "BadRequest")
        props = parse_propfind(self.body.read_all(MAX_XML_BODY))
        st = self.state
        reader = PropertyReader(st.store, user, space, st.base_url, files_space)
        extras = st.extras
        with st.store.lock:
            s = space.stat(rel)
            if s is None:
                raise HttpError(404, "File not found", "NotFound")
            is_dir = statmod.S_ISDIR(s.st_mode)
            href = self.raw_path
            if is_dir and not href.endswith("/"):
                href += "/"
            out = [reader.entry(href, rel, s, props, extras)]
            if is_dir and depth != "0":
                self.list_children(space, reader, href, rel, props, extras, depth == "infinity", out)
        self.send(207, [("Content-Type", MULTISTATUS_TYPE)], multistatus(out))

    def list_children(self, space, reader, href, rel, props, extras, deep, out):
        try:
            names = sorted(os.listdir(space.fs(rel)))
        except OSError:
            return
        for name in names:
            child = join(rel, name)
            s = space.stat(child)
            if s is None:
                continue
            is_dir = statmod.S_ISDIR(s.st_mode)
            if not is_dir and not statmod.S_ISREG(s.st_mode):
                continue
            child_href = href_child(href, name, is_dir)
            out.append(reader.entry(child_href, child, s, props, extras))
            if deep and is_dir:
                self.list_children(space, reader, child_href, child, props, extras, deep, out)

    def proppatch(self, space, rel):
        props = parse_proppatch(self.body.read_all(MAX_XML_BODY))
        if space.stat(rel) is None:
            raise HttpError(404, "File not found", "NotFound")
        found = [element(ns, name, "") for ns, name in props]
        self.send(207, [("Content-Type", MULTISTATUS_TYPE)],
                  multistatus([response(self.raw_path, found, [])]))

    def get(self, space, rel):
        with self.state.store.lock:
            s = space.stat(rel)
            if s is None:
                raise HttpError(404, "File not found", "NotFound")
            meta = space.info(rel, s)
            etag, fileid = meta.etag, meta.id_text()
            sums = space.checksums(rel, s) if statmod.S_ISREG(s.st_mode) else None
        if statmod.S_ISDIR(s.st_mode):
            return self.send(200, [("Content-Type", "text/plain; charset=utf-8"),
                                   ("ETag", '"%s"' % etag)],
                             b"This is the WebDAV interface. It can only be accessed by WebDAV clients.\n")
        size = s.st_size
        start, end = 0, size - 1
        status = 200
        headers = [("Content-Type", "application/octet-stream"), ("ETag", '"%s"' % etag),
                   ("Velk-ETag", '"%s"' % etag), ("Velk-FileID", fileid),
                   ("Last-Modified", http_date(s.st_mtime)), ("Accept-Ranges", "bytes")]
        if sums:
            headers.append(("Velk-Checksum", "SHA1:%s" % sums["SHA1"]))
        rng = parse_range(self.headers.get("Range"), size)
        if rng == "unsatisfiable":
            raise HttpError(416, "Requested range not satisfiable", "RequestedRangeNotSatisfiable",
                            [("Content-Range", "bytes */%d" % size)])
        if rng is not None:
            start, end = rng
            status = 206
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end, size)))
        try:
            f = open(space.fs(rel), "rb")
        except OSError:
            raise HttpError(404, "File not found", "NotFound")
        with f:
            f.seek(start)
            self.send(status, headers, read_blocks(f, end - start + 1), length=end - start + 1)

    def put(self, space, rel, user):
        st = self.state
        store = st.store
        if not self.body.present:
            raise HttpError(411, "Length Required", "LengthRequired")
        if rel == "":
            raise HttpError(405, "Cannot upload to the root folder", "MethodNotAllowed")
        if self.headers.get("Velk-Chunked", "").strip() == "1":
            m = OLD_CHUNK.match(name_of(rel))
            if m:
                return self.put_old_chunk(space, join(parent_of(rel), m.group(1)), m, user)
        if_match = self.headers.get("If-Match")
        self.preflight_upload(space, rel, user, if_match, self.body.remaining)
        staging, sums = self.receive_body()
        try:
            return self.complete_upload(space, rel, user, staging, sums, if_match)
        finally:
            remove_quietly(staging)

    def preflight_upload(self, space, rel, user, if_match, size):
        """Refuses an upload before its body is read, when it cannot succeed anyway."""
        store = self.state.store
        if self.state.insufficient_storage:
            raise HttpError(507, "Insufficient Storage", "InsufficientStorage")
        with store.lock:
            s = space.stat(rel)
            if s is not None and statmod.S_ISDIR(s.st_mode):
                raise HttpError(409, "A folder of that name exists", "Conflict")
            p = space.stat(parent_of(rel))
            if p is None or not statmod.S_ISDIR(p.st_mode):
                raise HttpError(409, "Parent folder does not exist", "Conflict")
            if s is None:
                store.require(user.id, parent_of(rel), True, "C", "add files here")
            else:
                store.require(user.id, rel, False, "W", "change this file")
            if self.headers.get("If-None-Match", "").strip() == "*" and s is not None:
                raise HttpError(412, "The file exists", "PreconditionFailed")
            check_precondition(space, rel, s, if_match)
        total = self.headers.get("Velk-Total-Length", "").strip()
        if total.isdigit():
            size = int(total)
        if size:
            available = store.quota_available(user)
            if available is not None and size > available:
                raise HttpError(507, "Insufficient Storage", "InsufficientStorage")

    def receive_body(self, verify=True):
        """Streams the request body into a staging file; answers its path and checksums."""
        path, f = self.state.store.staging_file()
        h = Hasher()
        try:
            with f:
                while True:
                    data = self.body.read()
                    if not data:
                        break
                    h.update(data)
                    f.write(data)
        except BaseException:
            remove_quietly(path)
            raise
        sums = h.checksums()
        if verify:
            self.verify_checksum(sums, path)
        return path, sums

    def verify_checksum(self, sums, path):
        header = self.headers.get("Velk-Checksum", "").strip()
        for item in header.split():
            kind, _, value = item.partition(":")
            for known in sums:
                if known.lower() == kind.lower() and sums[known] != value.strip().lower():
                    remove_quietly(path)
                    raise HttpError(400, "The computed checksum does not match the one received "
                                    "from the client.", "BadRequest")

    def mtime_header(self):
        v = self.headers.get("X-Velk-Mtime")
        if v is None:
            return None
        try:
            t = float(v.strip())
        except ValueError:
            return None
        return t if t == t and abs(t) < 1e12 else None

    def upload_answer(self, created, meta, sums, mtime):
        headers = [("ETag", '"%s"' % meta.etag), ("Velk-ETag", '"%s"' % meta.etag),
                   ("Velk-FileID", meta.id_text()), ("Content-Type", "text/plain; charset=utf-8")]
        if sums:
            headers.append(("Velk-Checksum", "SHA1:%s" % sums["SHA1"]))
        if mtime is not None:
            headers.append(("X-Velk-MTime", "accepted"))
        self.send(201 if created else 204, headers)

    def complete_upload(self, space, rel, user, staging, sums, if_match):
        st = self.state
        mtime = self.mtime_header()
        if st.async_uploads and self.headers.get("Velk-Async", "").strip() == "1":
            kept = st.store.staging_name()
            os.replace(staging, kept)
            job_id = secrets.token_hex(12)
            with st.lock:
                st.jobs[job_id] = UploadJob(space, rel, kept, sums, mtime, user,
                                            st.async_unfinished_polls)
            poll = "%s/remote.php/dav/job-status/%s/%s" % (st.prefix, quote(user.id), job_id)
            return self.send(202, [("Velk-Finish-Poll", poll)])
        created, meta = st.store.commit_file(space, rel, staging, sums, mtime, if_match, user)
        self.upload_answer(created, meta, sums, mtime)

    def put_old_chunk(self, space, rel, m, user):
        st = self.state
        transfer, count, index = int(m.group(2)), int(m.group(3)), int(m.group(4))
        if not 1 <= count <= 100000 or index >= count:
            raise HttpError(400, "Invalid chunk name", "BadRequest")
        if_match = self.headers.get("If-Match")
        self.preflight_upload(space, rel, user, if_match, 0)
        key = hashlib.sha1(("%s\0%s\0%d\0%d" % (user.id, rel, transfer, count)).encode(
            "utf-8", "surrogateescape")).hexdigest()
        folder = os.path.join(st.store.chunks, key)
        os.makedirs(folder, exist_ok=True)
        # The checksum header of the final chunk covers the whole file, checked after assembly.
        staging, _ = self.receive_body(verify=False)
        os.replace(staging, os.path.join(folder, str(index)))
        with st.lock:
            lock = st.chunk_locks.setdefault(key, threading.Lock())
        with lock:
            names = set(os.listdir(folder)) if os.path.isdir(folder) else set()
            if not all(str(i) in names for i in range(count)):
                return self.send(201, [("Content-Type", "text/plain; charset=utf-8")])
            staging, sums = self.assemble([os.path.join(folder, str(i)) for i in range(count)])
            try:
                self.complete_upload(space, rel, user, staging, sums, if_match)
            finally:
                remove_quietly(staging)
            shutil.rmtree(folder, ignore_errors=True)
        with st.lock:
            st.chunk_locks.pop(key, None)

    def assemble(self, parts):
        path, f = self.state.store.staging_file()
        h = Hasher()
        try:
            with f:
                for p in parts:
                    with open(p, "rb") as src:
                        while True:
                            data = src.read(1 << 20)
                            if not data:
                                break
                            h.update(data)
                            f.write(data)
        except OSError:
            remove_quietly(path)
            raise HttpError(409, "Chunks missing", "Conflict")
        sums = h.checksums()
        self.verify_checksum(sums, path)
        return path, sums

    def mkcol(self, space, rel):
        if self.body.present and not self.body.done:
            self.finish_body()
            raise HttpError(415, "MKCOL with a body is not supported", "UnsupportedMediaType")
        if rel == "":
            raise HttpError(405, "The resource already exists", "MethodNotAllowed")
        meta = self.state.store.make_folder(space, rel)
        self.send(201, [("Velk-FileId", meta.id_text()), ("ETag", '"%s"' % meta.etag)])

    def destination(self, user):
        """The files-tree path the Destination header names (a path or a URL on this server)."""
        dest = self.headers.get("Destination")
        if not dest:
            raise HttpError(400, "The Destination header is missing", "BadRequest")
        dest = dest.strip()
        if dest.startswith(("http://", "https://")):
            dest = urlsplit(dest).path
        else:
            dest = dest.partition("?")[0]
        try:
            path = unquote(dest, errors="strict")
        except UnicodeDecodeError:
            raise HttpError(400, "The destination is not valid UTF-8", "BadRequest")
        prefix = self.state.prefix
        if prefix:
            if not path.startswith(prefix + "/"):
                raise HttpError(400, "The destination is not on this server", "BadRequest")
            path = path[len(prefix):]
        for root in ("/remote.php/webdav", "/remote.php/nonshib-webdav",
                     "/remote.php/dav/files/" + user.id):
            rest = under(path, root)
            if rest is not None:
                return "/".join(split_path(rest))
        raise HttpError(403, "The destination is outside the user's files", "Forbidden")

    def move(self, space, rel, user):
        dst = self.destination(user)
        overwrite = self.headers.get("Overwrite", "T").strip().upper() != "F"
        created, meta = self.state.store.move(space, rel, dst, overwrite)
        self.send(201 if created else 204, [("ETag", '"%s"' % meta.etag),
                                            ("Velk-FileID", meta.id_text())])

    def uploads_dav(self, segs, user):
        st = self.state
        space = st.store.uploads[user.id]
        rel = "/".join(segs)
        m = self.command
        if m == "PROPFIND":
            return self.propfind(space, rel, user, False)
        if m == "MKCOL":
            if len(segs) != 1:
                raise HttpError(409, "Upload folders sit right below the uploads root", "Conflict")
            if st.insufficient_storage:
                raise HttpError(507, "Insufficient Storage", "InsufficientStorage")
            total = self.headers.get("Velk-Total-Length", "").strip()
            if total.isdigit():
                available = st.store.quota_available(user)
                if available is not None and int(total) > available:
                    raise HttpError(507, "Insufficient Storage", "InsufficientStorage")
            self.mkcol(space, rel)
            with st.lock:
                st.upload_totals[(user.id, rel)] = int(total) if total.isdigit() else None
            return
        if m == "PUT":
            if len(segs) != 2 or segs[1] == ".file":
                raise HttpError(409, "Chunks go into an upload folder", "Conflict")
            if not self.body.present:
                raise HttpError(411, "Length Required", "LengthRequired")
            p = space.stat(segs[0])
            if p is None or not statmod.S_ISDIR(p.st_mode):
                raise HttpError(409, "The upload folder does not exist", "Conflict")
            staging, _ = self.receive_body()
            with st.store.lock:
                existed = space.stat(rel) is not None
                try:
                    os.replace(staging, space.fs(rel))
                except OSError:
                    remove_quietly(staging)
                    raise HttpError(409, "The upload folder does not exist", "Conflict")
                space.forget(rel)
                space.bump(rel)
            return self.send(204 if existed else 201)
        if m == "MOVE":
            if len(segs) != 2 or segs[1] != ".file":
                raise HttpError(403, "Only the assembled file can be moved", "Forbidden")
            return self.assemble_move(space, segs[0], user)
        if m == "DELETE":
            st.store.delete(space, rel, check_permissions=False)
            with st.lock:
                st.upload_totals.pop((user.id, rel), None)
            return self.send(204)
        if m in ("GET", "HEAD"):
            return self.get(space, rel)
        raise HttpError(405, "Method not allowed", "MethodNotAllowed")

    def assemble_move(self, uploads, upload_id, user):
        st = self.state
        files = st.store.files[user.id]
        dst = self.destination(user)
        if st.insufficient_storage:
            raise HttpError(507, "Insufficient Storage", "InsufficientStorage")
        folder = uploads.fs(upload_id)
        if not os.path.isdir(folder):
            raise HttpError(404, "Upload folder not found", "NotFound")
        names = [n for n in os.listdir(folder) if n.isdigit()]
        parts = [os.path.join(folder, n) for n in sorted(names, key=int)]
        staging, sums = self.assemble(parts)
        try:
            total = self.headers.get("Velk-Total-Length", "").strip()
            expected = int(total) if total.isdigit() else st.upload_totals.get((user.id, upload_id))
            if expected is not None and expected != os.stat(staging).st_size:
                raise HttpError(400, "The chunks do not add up to the announced total length",
                                "BadRequest")
            if_match = None
            m = IF_ETAG.search(self.headers.get("If", ""))
            if m:
                if_match = m.group(1)
            mtime = self.mtime_header()
            created, meta = st.store.commit_file(files, dst, staging, sums, mtime, if_match, user)
        finally:
            remove_quietly(staging)
        try:
            st.store.delete(uploads, upload_id, check_permissions=False)
        except HttpError:
            pass
        with st.lock:
            st.upload_totals.pop((user.id, upload_id), None)
        self.upload_answer(created, meta, sums, mtime)

    def poll_job(self, segs, user):
        st = self.state
        if self.command != "GET" or len(segs) != 1:
            raise HttpError(404, "Not found", "NotFound")
        with st.lock:
            job = st.jobs.get(segs[0])
        if job is None or job.user is not user:
            raise HttpError(404, "No such upload job", "NotFound")
        with job.lock:
            waiting = job.unfinished > 0
            if waiting:
                job.unfinished -= 1
        if waiting:
            time.sleep(st.poll_hold)
            return self.send_json(200, {"unfinished": True})
        with job.lock:
            if job.result is None:
                try:
                    _, meta = st.store.commit_file(job.space, job.rel, job.staging, job.sums,
                                                   job.mtime, None, user)
                    job.result = {"unfinished": False, "error": "", "fileid": meta.id_text(),
                                  "etag": meta.etag}
                except HttpError as e:
                    job.result = {"unfinished": False, "error": e.message}
                finally:
                    remove_quietly(job.staging)
        self.send_json(200, job.result)

    # OCS ---------------------------------------------------------------------------------------

    def ocs_reply(self, version, code, message, data, headers=()):
        ok = code in (100, 200)
        http = 200
        if version == 2 and 400 <= code < 600:
            http = code
        body = {"ocs": {"meta": {"status": "ok" if ok else "failure", "statuscode": code,
                                 "message": message, "totalitems": "", "itemsperpage": ""},
                        "data": data}}
        self.send_json(http, body, headers)

    def ocs(self, version, rest):
        st = self.state
        success = 100 if version == 1 else 200
        rest = rest.rstrip("/")
        try:
            if rest == "/cloud/capabilities":
                self.authenticate(required=False)
                major, minor, micro = (version_parts(st.version) + [0, 0, 0])[:3]
                data = {"version": {"major": major, "minor": minor, "micro": micro,
                                    "string": st.status()["versionstring"], "edition": ""},
                        "capabilities": st.capabilities()}
                return self.ocs_reply(version, success, "OK", data)
            if rest == "/cloud/user":
                user = self.authenticate()
                return self.ocs_reply(version, success, "OK", {
                    "id": user.id, "display-name": user.display_name, "email": None})
            if rest == "/config":
                self.authenticate(required=False)
                return self.ocs_reply(version, success, "OK", {
                    "version": "1.7", "website": "Obrisk", "host": "127.0.0.1", "contact": "",
                    "ssl": "false"})
            self.authenticate(required=False)
        except HttpError as e:
            if e.status != 401:
                raise
            self.finish_body()
            body = {"ocs": {"meta": {"status": "failure", "statuscode": 997,
                                     "message": "Current user is not logged in"}, "data": []}}
            return self.send_json(401, body, e.headers)
        self.finish_body()
        return self.ocs_reply(version, 404 if version == 2 else 998,
                              "Invalid query, please check the syntax.", [])

    # Login flow v2 and OAuth2 ------------------------------------------------------------------

    def login_v2_start(self):
        if self.command != "POST":
            raise HttpError(405, "Method not allowed", "MethodNotAllowed")
        self.finish_body()
        st = self.state
        token, flow = secrets.token_urlsafe(48), secrets.token_hex(16)
        with st.lock:
            st.login_flows[flow] = {"token": token, "granted": None, "created": time.time()}
        self.send_json(200, {"poll": {"token": token, "endpoint": st.base_url + "/index.php/login/v2/poll"},
                             "login": st.base_url + "/index.php/login/v2/flow/" + flow})

    def login_v2_page(self, flow):
        user = self.authenticate()
        if self.grant_flow(user, flow) is None:
            raise HttpError(404, "No such login flow", "NotFound")
        self.send(200, [("Content-Type", "text/html; charset=utf-8")],
                  b"<html><body>Access granted. You may close this window.</body></html>")

    def grant_flow(self, user, flow=None):
        st = self.state
        with st.lock:
            pending = [(f["created"], k) for k, f in st.login_flows.items() if f["granted"] is None]
            if flow is None:
                if not pending:
                    return None
                flow = max(pending)[1]
            f = st.login_flows.get(flow)
            if f is None or f["granted"] is not None:
                return None
            password = secrets.token_urlsafe(36)
            user.app_passwords.append(password)
            f["granted"] = {"server": st.base_url, "loginName": user.login, "appPassword": password}
            return f["granted"]

    def login_v2_poll(self):
        if self.command != "POST":
            raise HttpError(405, "Method not allowed", "MethodNotAllowed")
        form = parse_form(self.body.read_all(SMALL_BODY))
        st = self.state
        with st.lock:
            for k, f in list(st.login_flows.items()):
                if f["token"] == form.get("token") and f["granted"] is not None:
                    del st.login_flows[k]
                    break
            else:
                f = None
        if f is None:
            return self.send_json(404, [])
        self.send_json(200, f["granted"])

    def oauth_token(self):
        if self.command != "POST":
            raise HttpError(405, "Method not allowed", "MethodNotAllowed")
        st = self.state
        form = parse_form(self.body.read_all(SMALL_BODY))
        c = self.credentials()
        secret = st.oauth_clients.get(c[0]) if c else None
        if c is None or secret is None or not hmac.compare_digest(secret.encode(), c[1].encode()):
            return self.send_json(401, {"error": "invalid_client"})
        grant = form.get("grant_type")
        with st.lock:
            if grant == "authorization_code":
                code = st.oauth_codes.pop(form.get("code", ""), None)
                good = (code is not None and code["client"] == c[0]
                        and (code["redirect_uri"] is None or code["redirect_uri"] == form.get("redirect_uri")))
                login = code["login"] if good else None
            elif grant == "refresh_token":
                entry = st.refresh_tokens.pop(form.get("refresh_token", ""), None)
                good = entry is not None and entry[1] == c[0]
                login = entry[0] if good else None
            else:
                return self.send_json(400, {"error": "unsupported_grant_type"})
        if login is None:
            return self.send_json(400, {"error": "invalid_grant"})
        self.send_json(200, st.new_tokens(st.store.users[login], c[0]))

    # Control interface -------------------------------------------------------------------------

    def control(self, action):
        st = self.state
        given = self.headers.get("X-Obrisk-Control", "")
        if not hmac.compare_digest(given.encode("utf-8", "replace"), st.control_token.encode()):
            self.finish_body()
            return self.send_json(403, {"error": "wrong control token"})
        try:
            raw = self.body.read_all(1 << 22)
            args = json.loads(raw.decode("utf-8")) if raw.strip() else {}
            query = dict(parse_qsl(self.query))
            if not isinstance(args, dict):
                raise ValueError("expected a JSON object")
            result = self.control_action(action, args, query)
        except (ValueError, TypeError, KeyError, re.error) as e:
            return self.send_json(400, {"error": str(e)})
        self.send_json(200, result if result is not None else {"ok": True})

    def control_action(self, action, args, query):
        st = self.state
        store = st.store
        if action == "log":
            return st.log.list(int(query.get("since", "0")))
        if action == "clear-log":
            return st.log.clear()
        if action == "fault":
            return st.faults.add(args).describe()
        if action == "faults":
            return st.faults.describe()
        if action == "clear-faults":
            return st.faults.clear()
        if action == "settings":
            return st.apply_settings(args)
        if action == "user":
            u = User(args["login"], args["password"], args.get("id"), args.get("display_name"),
                     args.get("app_passwords", []), args.get("quota"))
            return store.add_user(u)
        if action in ("item", "touch"):
            user = st.user(args.get("user") or query.get("user"))
            rel = "/".join(split_path(args.get("path") or query.get("path") or ""))
            if action == "touch":
                with store.lock:
                    if store.files[user.id].stat(rel) is None:
                        raise ValueError("no such item")
                    store.files[user.id].bump(rel)
                return None
            if self.command == "POST" and args:
                names = {"permissions": "permissions", "share_types": "share-types",
                         "owner": "getowner", "downloadURL": "downloadURL", "dDC": "dDC",
                         "is_encrypted": "is-encrypted"}
                values = {names[k]: v for k, v in args.items() if k not in ("user", "path")}
                if "permissions" in values and values["permissions"] is not None:
                    if any(ch not in "WDNVCKRSM" for ch in values["permissions"]):
                        raise ValueError("unknown permission letter")
                if values:
                    store.set_override(user.id, rel, values)
            with store.lock:
                space = store.files[user.id]
                s = space.stat(rel)
                if s is None:
                    return {"exists": False}
                m = space.info(rel, s)
                return {"exists": True, "fileid": m.fileid, "id": m.id_text(), "etag": m.etag,
                        "permissions": store.permissions(user.id, rel, statmod.S_ISDIR(s.st_mode)),
                        "checksums": format_checksums(space.checksums(rel, s) or {})}
        if action == "login-v2-grant":
            granted = self.grant_flow(st.user(args["user"]), args.get("flow"))
            if granted is None:
                raise ValueError("no pending login flow")
            return granted
        if action == "oauth-client":
            st.oauth_clients[str(args["client_id"])] = str(args["client_secret"])
            return None
        if action == "oauth-code":
            user = st.user(args["user"])
            code = secrets.token_hex(16)
            with st.lock:
                st.oauth_codes[code] = {"login": user.login, "client": str(args["client_id"]),
                                        "redirect_uri": args.get("redirect_uri")}
            return {"code": code}
        if action == "expire-tokens":
            with st.lock:
                st.access_tokens.clear()
            return None
        raise KeyError("unknown control action: %s" % action)


ALLOWED = "OPTIONS, GET, HEAD, DELETE, PROPFIND, PUT, PROPPATCH, MKCOL, MOVE"


def under(path, root):
    """The rest of path below root ("" for root itself), or None when it is elsewhere."""
    if path == root:
        return ""
    if path.startswith(root + "/"):
        return path[len(root):]
    return None


def version_parts(v):
    out = []
    for p in v.split(".")[:3]:
        out.append(int(p) if p.isdigit() else 0)
    return out


def parse_range(header, size):
    """(first, last) of a single byte range, None to send everything, or "unsatisfiable"."""
    if not header:
        return None
    unit, _, spec = header.strip().partition("=")
    if unit.strip().lower() != "bytes" or "," in spec:
        return None
    first, sep, last = spec.strip().partition("-")
    if not sep:
        return None
    first, last = first.strip(), last.strip()
    if first == "":
        if not last.isdigit():
            return None
        n = int(last)
        if n == 0:
            return "unsatisfiable"
        return (max(0, size - n), size - 1) if size else "unsatisfiable"
    if not first.isdigit() or (last and not last.isdigit()):
        return None
    a = int(first)
    b = int(last) if last else size - 1
    if a >= size:
        return "unsatisfiable"
    if b < a:
        return None
    return (a, min(b, size - 1))


def read_blocks(f, length):
    while length > 0:
        data = f.read(min(BLOCK, length))
        if not data:
            break
        length -= len(data)
        yield data


def remove_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass


class ObriskServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    def __init__(self, state, host="127.0.0.1", port=0):
        self.state = state
        super().__init__((host, port), Handler)
        h, p = self.server_address[:2]
        state.base_url = "http://%s:%d%s" % (h, p, state.prefix)


def load_config(path):
    with open(path, "rb") as f:
        conf = json.load(f)
    if not isinstance(conf, dict):
        raise ValueError("the configuration must be a JSON object")
    return conf


def create_server(argv):
    """Builds a server from command-line arguments (also used by the tests, in-process)."""
    ap = argparse.ArgumentParser(description="Loopback test server for the sync client.")
    ap.add_argument("--root", required=True, help="folder holding every user's files")
    ap.add_argument("--port", type=int, default=0, help="0 picks a free port")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--prefix", default="", help="path prefix of the account URL, e.g. /sub")
    ap.add_argument("--user", action="append", default=[], metavar="LOGIN:PASSWORD")
    ap.add_argument("--config", help="JSON: users, oauth_clients, settings")
    ap.add_argument("--version", dest="server_version", help="version reported by status.php")
    ap.add_argument("--auth", choices=("basic", "bearer"), default=None,
                    help="scheme offered in 401 challenges")
    ap.add_argument("--oauth-client", action="append", default=[], metavar="ID:SECRET")
    ap.add_argument("--control-token", help="token the control interface requires")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args(argv)

    state = ServerState(args.root, args.prefix, args.control_token)
    state.verbose = args.verbose
    generated = None
    conf = load_config(args.config) if args.config else {}
    for u in conf.get("users", []):
        state.store.add_user(User(u["login"], u["password"], u.get("id"), u.get("display_name"),
                                  u.get("app_passwords", []), u.get("quota")))
    for spec in args.user:
        login, sep, password = spec.partition(":")
        if not sep:
            ap.error("--user takes LOGIN:PASSWORD")
        state.store.add_user(User(login, password))
    for spec in args.oauth_client:
        cid, sep, secret = spec.partition(":")
        if not sep:
            ap.error("--oauth-client takes ID:SECRET")
        state.oauth_clients[cid] = secret
    state.oauth_clients.update({str(k): str(v) for k, v in conf.get("oauth_clients", {}).items()})
    if not state.store.users:
        generated = secrets.token_urlsafe(12)
        state.store.add_user(User("user", generated))
    state.apply_settings(conf.get("settings", {}))
    if args.server_version:
        state.version = args.server_version
    if args.auth:
        state.auth_scheme = args.auth
    server = ObriskServer(state, args.host, args.port)
    server.generated_password = generated
    return server


def main(argv=None):
    try:
        server = create_server(sys.argv[1:] if argv is None else argv)
    except (OSError, ValueError, KeyError) as e:
        sys.stderr.write("obriskserver: %s\n" % e)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(server.state.base_url, flush=True)
    print("control-token: %s" % server.state.control_token, flush=True)
    if server.generated_password:
        print("user: user password: %s" % server.generated_password, flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
