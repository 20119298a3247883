"""What tests steer: injected faults and the log of the requests received."""

import collections
import hmac
import json
import re
import secrets
import stat as statmod
import threading
import time
from urllib.parse import parse_qsl

from obrisk_store import User, format_checksums, split_path


class Fault:
    """A rule for requests matching a method and a path pattern, applied `count` times (0: always).

    status: answer with it instead of serving the request (with reason, headers, body).
    delay: seconds to wait before answering.
    hold: keep the request until the faults are cleared, at most that many seconds; a test that
        needs a run to stay busy holds it as long as it needs, rather than guessing a delay.
    close: drop the connection without answering; "after": serve the request, then drop the
        connection instead of answering.
    drop_after: serve the request, but drop the connection after that many bytes of the body.
    A Content-Length among the headers cuts the body short, or (larger than the body) drops the
    connection after the body.
    corrupt: serve the request with every body byte inverted (same length, wrong content).
    headers: set (or with null, remove) headers of the answer.
    """

    FIELDS = ("method", "path", "count", "status", "reason", "headers", "body", "delay", "hold",
              "close", "drop_after", "corrupt")

    def __init__(self, spec, released=None):
        unknown = set(spec) - set(self.FIELDS)
        if unknown:
            raise ValueError("unknown fault fields: %s" % ", ".join(sorted(unknown)))
        self.method = (spec.get("method") or "*").upper()
        self.pattern = spec.get("path") or ""
        self.regex = re.compile(self.pattern)
        self.count = int(spec.get("count", 1))
        self.status = spec.get("status")
        if self.status is not None:
            self.status = int(self.status)
            if not 100 <= self.status <= 999:
                raise ValueError("bad status")
        self.reason = spec.get("reason")
        self.headers = dict(spec.get("headers") or {})
        body = spec.get("body")
        self.body = body.encode("utf-8") if isinstance(body, str) else body
        self.delay = float(spec.get("delay") or 0)
        self.hold = float(spec.get("hold") or 0)
        self.released = released
        close = spec.get("close")
        self.close_after = close == "after"
        self.close = bool(close) and not self.close_after
        self.drop_after = spec.get("drop_after")
        if self.drop_after is not None:
            self.drop_after = int(self.drop_after)
        self.corrupt = bool(spec.get("corrupt"))
        self.hits = 0

    def matches(self, method, path):
        return (self.method in ("*", method)) and self.regex.search(path) is not None

    def describe(self):
        return {"method": self.method, "path": self.pattern, "count": self.count,
                "status": self.status, "hits": self.hits}


class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.rules = []
        # Set when the rules are cleared: lets held requests go.
        self.released = threading.Event()

    def add(self, spec):
        with self.lock:
            # Under one lock with the rules: a clear in between would release it before it held.
            f = Fault(spec, self.released)
            self.rules.append(f)
        return f

    def clear(self):
        with self.lock:
            self.rules = []
            self.released.set()
            self.released = threading.Event()

    def take(self, method, path):
        """The first rule for this request, used up once."""
        with self.lock:
            for f in self.rules:
                if f.matches(method, path):
                    f.hits += 1
                    if f.count > 0 and f.hits >= f.count:
                        self.rules.remove(f)
                    return f
        return None

    def describe(self):
        with self.lock:
            return [f.describe() for f in self.rules]


class RequestLog:
    """The requests received, in order; each is entered before its answer goes out."""

    def __init__(self, limit=20000, body_limit=16384):
        self.lock = threading.Lock()
        self.entries = collections.deque(maxlen=limit)
        self.body_limit = body_limit
        self.serial = 0

    def add(self, method, path, query, headers):
        entry = {"method": method, "path": path, "query": query,
                 "headers": [[k, v] for k, v in headers.items()], "body": "", "body_size": 0,
                 "status": None, "time": time.time()}
        with self.lock:
            self.serial += 1
            entry["serial"] = self.serial
            self.entries.append(entry)
        entry["_body"] = bytearray()
        return entry

    def add_body(self, entry, data):
        entry["body_size"] += len(data)
        room = self.body_limit - len(entry["_body"])
        if room > 0:
            entry["_body"] += data[:room]

    def list(self, since=0):
        with self.lock:
            items = [e for e in self.entries if e["serial"] > since]
        out = []
        for e in items:
            d = {k: v for k, v in e.items() if k != "_body"}
            d["body"] = bytes(e["_body"]).decode("utf-8", "replace")
            out.append(d)
        return out

    def clear(self):
        with self.lock:
            self.entries.clear()


class ControlHandlers:
    """The control interface tests use (token-protected); mixed into the HTTP handler."""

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
                         "is_encrypted": "is-encrypted", "share_permissions": "share-permissions"}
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
        if action == "wipe":
            # token (an app password), wipe (default true); answers every token's state
            with st.lock:
                st.wipes[str(args["token"])] = {"wipe": bool(args.get("wipe", True)), "confirmed": False}
                return dict(st.wipes)
        if action == "wipes":
            with st.lock:
                return dict(st.wipes)
        if action == "proxy":
            # login and password a proxy client must give; a null login ends proxy authentication
            login = args.get("login")
            st.proxy_auth = None if login is None else (str(login), str(args.get("password", "")))
            return None
        if action == "navigation-apps":
            # apps: the list the navigation endpoint answers from now on
            with st.lock:
                st.navigation_apps = list(args.get("apps", []))
            return None
        if action == "expire-tokens":
            with st.lock:
                st.access_tokens.clear()
            return None
        if action == "sharing":
            return self.sharing_control(args)
        if action == "updates":
            # feed (text, null: none), content_type, files {name: text, null removes}
            return st.updates.configure(args)
        if action == "activity":
            return self.activity_control(args)
        raise KeyError("unknown control action: %s" % action)
