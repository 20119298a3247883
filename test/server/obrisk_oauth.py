"""The OAuth2 authorisation page: the browser's half of the authorisation-code grant."""

import hmac
import secrets
from urllib.parse import parse_qs, quote

from obrisk_store import HttpError


class OAuthAuthorizeHandlers:
    """GET /index.php/apps/oauth2/authorize; mixed into the HTTP handler.

    The "browser" logs in with Basic user and password (whatever the server's auth scheme) and is
    sent on to the loopback redirect URI with a fresh code and the state it brought.
    """

    def oauth_authorize(self):
        if self.command != "GET":
            raise HttpError(405, "Method not allowed", "MethodNotAllowed")
        self.finish_body()
        st = self.state
        q = {k: v[0] for k, v in parse_qs(self.query, keep_blank_values=True).items()}
        if q.get("response_type") != "code":
            raise HttpError(400, "Unsupported response_type", "BadRequest")
        client = q.get("client_id", "")
        if client not in st.oauth_clients:
            raise HttpError(400, "Unknown client", "BadRequest")
        redirect = q.get("redirect_uri", "")
        if not redirect.startswith("http://localhost:"):
            raise HttpError(400, "Redirect URI must be a loopback address", "BadRequest")
        user = self.browser_login()
        code = secrets.token_hex(16)
        with st.lock:
            st.oauth_codes[code] = {"login": user.login, "client": client, "redirect_uri": redirect}
        location = "%s?state=%s&code=%s" % (redirect, quote(q.get("state", ""), safe=""), code)
        self.send(303, [("Location", location)], b"")

    def browser_login(self):
        c = self.credentials()
        user = self.state.store.users.get(c[0]) if c else None
        if user is None or user.password is None or not hmac.compare_digest(
                user.password.encode("utf-8"), c[1].encode("utf-8")):
            raise HttpError(401, "Please log in", "NotAuthenticated",
                            [("WWW-Authenticate", 'Basic realm="Obrisk login", charset="UTF-8"')])
        return user
