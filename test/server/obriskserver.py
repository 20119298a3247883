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
import hmac
import json
import os
import secrets
import signal
import socket
import ssl
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from obrisk_accounts import AccountHandlers  # noqa: E402
from obrisk_activity import ActivityHandlers  # noqa: E402
from obrisk_control import ControlHandlers, Faults, RequestLog  # noqa: E402
from obrisk_dav import error_body  # noqa: E402
from obrisk_oauth import OAuthAuthorizeHandlers  # noqa: E402
from obrisk_sharing import THUMBNAIL, SharingHandlers  # noqa: E402
import obrisk_tls  # noqa: E402
from obrisk_e2ee import EncryptionHandlers  # noqa: E402
from obrisk_honeyfile import HoneyFileHandlers  # noqa: E402
from obrisk_store import HttpError, Store, User, split_path, under  # noqa: E402
from obrisk_webdav import BLOCK, WebDavHandlers  # noqa: E402
from obrisk_updates import UpdateFeed, UpdateHandlers  # noqa: E402

DRAIN_LIMIT = 64 << 20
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
        # Remote wipe: app password -> {"wipe": ordered?, "confirmed": success reported?}
        self.wipes = {}
        # (login, password) a proxy client must send, or None: no proxy authentication
        self.proxy_auth = None
        # The web apps the OCS navigation list names (each {"id", "name", "href", ...}).
        self.navigation_apps = []
        self.updates = UpdateFeed()
        self.jobs = {}
        self.chunk_locks = {}
        self.upload_totals = {}
        self.upload_sums = {}     # (user id, upload folder) -> RunningSums of its chunks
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


class Handler(WebDavHandlers, AccountHandlers, OAuthAuthorizeHandlers, SharingHandlers, HoneyFileHandlers,
              ControlHandlers, EncryptionHandlers, UpdateHandlers, ActivityHandlers, BaseHTTPRequestHandler):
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
        except (ConnectionError, TimeoutError, DropConnection, socket.timeout, ssl.SSLError):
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
        if f is not None and f.close_after:
            raise DropConnection()
        limit, drop = self.fault_body_limit(hdrs, length or 0)
        corrupt = f is not None and f.corrupt
        sent = 0
        for chunk in chunks:
            if corrupt:
                chunk = chunk.translate(INVERT)
            if limit is not None and sent + len(chunk) >= limit:
                self.wfile.write(pending + chunk[:limit - sent])
                if drop:
                    raise DropConnection()
                return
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
        if drop:
            raise DropConnection()

    def fault_body_limit(self, hdrs, length):
        """How many body bytes a fault lets through, and whether the connection drops after them."""
        f = self.fault
        if f is None:
            return None, False
        limit, drop = None, False
        announced = [v for k, v in hdrs if k.lower() == "content-length"]
        if any(k.lower() == "content-length" for k in f.headers) and announced:
            try:
                n = int(announced[0])
            except ValueError:
                n = length
            if n < length:
                limit = n
            elif n > length:
                drop = True
        if f.drop_after is not None:
            limit = f.drop_after if limit is None else min(limit, f.drop_after)
            drop = True
        return limit, drop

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
            if st.proxy_auth is not None and self.path.startswith(("http://", "https://")):
                self.check_proxy_authorization()
            fault = st.faults.take(self.command, path)
            if fault is not None:
                if fault.delay:
                    time.sleep(fault.delay)
                if fault.hold:
                    fault.released.wait(fault.hold)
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
        rest = under(path, "/updates")
        if rest is not None:
            return self.updates(rest)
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
        if path == "/index.php/login/flow":
            return self.login_flow_page()
        if path == "/index.php/login/v2":
            return self.login_v2_start()
        if path == "/index.php/login/v2/poll":
            return self.login_v2_poll()
        rest = under(path, "/index.php/login/v2/flow")
        if rest is not None:
            return self.login_v2_page(rest.strip("/"))
        if path == "/index.php/apps/oauth2/api/v1/token":
            return self.oauth_token()
        if path == "/index.php/apps/oauth2/authorize":
            return self.oauth_authorize()
        rest = under(path, THUMBNAIL.rstrip("/"))
        if rest is not None:
            return self.thumbnail(rest.lstrip("/"))
        if path == "/index.php/core/wipe/check":
            return self.wipe_check()
        if path == "/index.php/core/wipe/success":
            return self.wipe_success()
        if self.honeyfile_route(path):
            return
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

    def check_proxy_authorization(self):
        """As a proxy (absolute request target): 407 unless Proxy-Authorization matches."""
        expected = self.state.proxy_auth
        given = self.credentials("Proxy-Authorization")
        if given is None or not (hmac.compare_digest(given[0].encode(), expected[0].encode())
                                 and hmac.compare_digest(given[1].encode(), expected[1].encode())):
            self.finish_body()
            raise HttpError(407, "Proxy authentication required", "ProxyAuthenticationRequired",
                            [("Proxy-Authenticate", 'Basic realm="Obrisk proxy"')])

    def credentials(self, header="Authorization"):
        """(login, secret) of a Basic header, or None."""
        h = self.headers.get(header, "")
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

class ObriskServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    def __init__(self, state, port=0, tls=None):
        self.state = state
        self.tls = tls
        # Loopback only: the server has test-grade defaults; TLS only in the HTTPS mode.
        super().__init__(("127.0.0.1", port), Handler)
        h, p = self.server_address[:2]
        state.base_url = "%s://%s:%d%s" % ("https" if tls else "http", h, p, state.prefix)

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls:
            sock = self.tls.wrap(sock)
        return sock, addr

    def finish_request(self, request, client_address):
        # Runs in the connection's thread: a slow or refused handshake stalls only itself.
        if self.tls and not self.tls.handshake(request):
            return
        super().finish_request(request, client_address)

    def server_close(self):
        super().server_close()
        if self.tls:
            self.tls.close()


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
    ap.add_argument("--prefix", default="", help="path prefix of the account URL, e.g. /sub")
    ap.add_argument("--user", action="append", default=[], metavar="LOGIN:PASSWORD")
    ap.add_argument("--config", help="JSON: users, oauth_clients, settings")
    ap.add_argument("--version", dest="server_version", help="version reported by status.php")
    ap.add_argument("--auth", choices=("basic", "bearer"), default=None,
                    help="scheme offered in 401 challenges")
    ap.add_argument("--oauth-client", action="append", default=[], metavar="ID:SECRET")
    ap.add_argument("--control-token", help="token the control interface requires")
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--persist", action="store_true",
                    help="keep file ids and ETags in ROOT/.obrisk/state.json across restarts")
    obrisk_tls.add_arguments(ap)
    args = ap.parse_args(argv)
    tls = obrisk_tls.configure(args)

    state = ServerState(args.root, args.prefix, args.control_token)
    state.verbose = args.verbose
    generated = None
    conf = load_config(args.config) if args.config else {}
    for u in conf.get("users", []):
        state.store.add_user(User(u["login"], u["password"], u.get("id"), u.get("display_name"),
                                  u.get("app_passwords", []), u.get("quota")))
        for token in u.get("tokens", []):
            state.access_tokens[str(token)] = u["login"]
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
    server = ObriskServer(state, args.port, tls)
    server.generated_password = generated
    server.state_file = os.path.join(state.store.work, "state.json") if args.persist else None
    if server.state_file:
        state.store.load_state(server.state_file)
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
    if server.tls and server.tls.ca_path:
        print("tls-ca: %s" % server.tls.ca_path, flush=True)
    if server.generated_password:
        print("user: user password: %s" % server.generated_password, flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        if server.state_file:
            server.state.store.save_state(server.state_file)
    return 0


if __name__ == "__main__":
    sys.exit(main())
