"""status.php, the OCS endpoints, login flow v2 and the OAuth2 token endpoint."""

import copy
import hashlib
import hmac
import json
import secrets
import time
from urllib.parse import parse_qs, quote_plus, unquote

from obrisk_store import HttpError

SMALL_BODY = 1 << 16

# OCS apps served by other modules: path prefix below ocs/v*.php -> handler method (version, rest).
OCS_APPS = {}


def parse_form(body):
    # Percent-decoding only: the client's form encoder may leave a literal "+".
    out = {}
    for part in body.decode("utf-8", "replace").split("&"):
        if part:
            k, _, v = part.partition("=")
            out[unquote(k)] = unquote(v)
    return out


class AccountHandlers:
    """Request handlers outside WebDAV; mixed into the HTTP handler."""

    # status.php ---------------------------------------------------------------------------------

    def status_php(self):
        if self.command not in ("GET", "HEAD"):
            raise HttpError(405, "Method not allowed", "MethodNotAllowed")
        self.send_json(200, self.state.status())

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
            for prefix, method in OCS_APPS.items():
                if rest.startswith(prefix):
                    return getattr(self, method)(version, rest)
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
            if rest == "/core/navigation/apps":
                return self.navigation_apps(version)
            if self.sharing_api(version, rest):
                return None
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

    def navigation_apps(self, version):
        """The web apps list, with an ETag of its content; a matching If-None-Match gets 304."""
        self.authenticate()
        self.finish_body()
        with self.state.lock:
            apps = copy.deepcopy(self.state.navigation_apps)
        etag = '"%s"' % hashlib.sha1(json.dumps(apps, sort_keys=True).encode()).hexdigest()
        if self.headers.get("If-None-Match") == etag:
            return self.send(304, [("ETag", etag)], b"")
        return self.ocs_reply(version, 100 if version == 1 else 200, "OK", apps, [("ETag", etag)])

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

    def login_flow_page(self):
        """The embedded-browser login: a form that, filled with a user's password, hands a new app
        password to the client with a redirect to pel://login/server:...&user:...&password:...."""
        st = self.state
        if self.command == "GET":
            self.finish_body()
            page = ('<html><head><title>Log in</title></head><body>'
                    '<form id="login" method="post" action="%s/index.php/login/flow">'
                    '<input id="user" name="user"><input id="password" name="password" type="password">'
                    '<input id="login-button" type="submit" value="Log in"></form></body></html>' % st.prefix)
            return self.send(200, [("Content-Type", "text/html; charset=utf-8")], page.encode())
        if self.command != "POST":
            raise HttpError(405, "Method not allowed", "MethodNotAllowed")
        form = {k: v[0] for k, v in parse_qs(self.body.read_all(SMALL_BODY).decode("utf-8", "replace")).items()}
        user = st.store.users.get(form.get("user", ""))
        given = form.get("password", "").encode("utf-8")
        if user is None or user.password is None or not hmac.compare_digest(given, user.password.encode("utf-8")):
            return self.send(403, [("Content-Type", "text/html; charset=utf-8")],
                             b"<html><body>Wrong user or password</body></html>")
        password = secrets.token_urlsafe(36)
        user.app_passwords.append(password)
        target = "pel://login/server:%s&user:%s&password:%s" % (
            st.base_url, quote_plus(user.login), quote_plus(password))
        self.send(303, [("Location", target)])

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


    # Remote wipe ------------------------------------------------------------------------------

    def wipe_form_token(self):
        if self.command != "POST":
            raise HttpError(405, "Method not allowed", "MethodNotAllowed")
        return parse_form(self.body.read_all(SMALL_BODY)).get("token", "")

    def wipe_check(self):
        token = self.wipe_form_token()
        with self.state.lock:
            entry = self.state.wipes.get(token)
        # Unknown tokens get 404 and an empty object, as the real endpoint answers.
        if entry is None:
            return self.send_json(404, {})
        self.send_json(200, {"wipe": entry["wipe"]})

    def wipe_success(self):
        token = self.wipe_form_token()
        with self.state.lock:
            entry = self.state.wipes.get(token)
            if entry is not None and entry["wipe"]:
                entry["confirmed"] = True
        if entry is None or not entry["wipe"]:
            return self.send_json(404, {})
        self.send_json(200, {})


def version_parts(v):
    out = []
    for p in v.split(".")[:3]:
        out.append(int(p) if p.isdigit() else 0)
    return out
