"""status.php, authentication, OCS endpoints, login flow v2 and the OAuth2 token endpoint."""

import re
import unittest
from urllib.parse import urlsplit

from serverfixture import Client, ServerTestCase, basic, propfind_body


class StatusAndAuthTest(ServerTestCase):
    def test_status_document(self):
        for path in ("/status.php", "/pellarin/status.php"):
            r = self.client.request("GET", path, auth=False)
            self.assertEqual(r.status, 200)
            doc = r.json()
            self.assertIs(doc["installed"], True)
            self.assertIs(doc["maintenance"], False)
            self.assertEqual((doc["version"], doc["versionstring"]), ("10.0.3.3", "10.0.3"))
            self.assertLess(len(r.body), 4096)
        self.control("settings", {"version": "16.0.1.2"})
        self.assertEqual(self.client.request("GET", "/status.php").json()["versionstring"], "16.0.1")

    def test_challenges(self):
        anonymous = Client(self.url)
        r = anonymous.request("PROPFIND", "/remote.php/webdav/")
        self.assertEqual(r.status, 401)
        self.assertTrue(r.header("WWW-Authenticate").startswith("Basic realm="))
        wrong = Client(self.url, basic("alice", "wrong"))
        self.assertEqual(wrong.request("GET", "/remote.php/webdav/").status, 401)
        self.control("settings", {"auth_scheme": "bearer"})
        r = anonymous.request("PROPFIND", "/remote.php/webdav/")
        self.assertIn("bearer ", r.header("WWW-Authenticate").lower())
        anonymous.close()
        wrong.close()

    def test_users_are_kept_apart(self):
        self.put("mine.txt", b"alice's")
        bob = Client(self.url, basic("bob", "pw2"))
        self.assertEqual(bob.request("GET", "/remote.php/webdav/mine.txt").status, 404)
        self.assertEqual(bob.request("GET", "/remote.php/dav/files/alice/mine.txt").status, 403)
        bob.close()


class OcsTest(ServerTestCase):
    def test_capabilities_v1_and_v2(self):
        for version, code in ((1, 100), (2, 200)):
            r = self.client.request("GET", "/ocs/v%d.php/cloud/capabilities?format=json" % version,
                                    headers={"OCS-APIREQUEST": "true"}, auth=False)
            self.assertEqual(r.status, 200)
            # The client reads the code with a pattern that needs a comma right after the digits.
            self.assertRegex(r.body.decode(), r'"statuscode":%d,' % code)
            caps = r.json()["ocs"]["data"]["capabilities"]
            self.assertEqual(caps["dav"]["chunking"], "1.0")
            self.assertEqual(caps["core"]["status"]["version"], "10.0.3.3")
        self.control("settings", {"capabilities": {"dav": {"chunking": None},
                                                   "globalscale": {"desktoplogin": 1}}})
        caps = self.client.request("GET", "/ocs/v2.php/cloud/capabilities?format=json").json()
        caps = caps["ocs"]["data"]["capabilities"]
        self.assertNotIn("chunking", caps["dav"])
        self.assertEqual(caps["globalscale"]["desktoplogin"], 1)

    def test_user_config_and_unknown(self):
        data = self.client.request("GET", "/ocs/v1.php/cloud/user?format=json").json()["ocs"]["data"]
        self.assertEqual((data["id"], data["display-name"]), ("alice", "alice"))
        data = self.client.request("GET", "/ocs/v1.php/config?format=json").json()["ocs"]["data"]
        self.assertEqual(data["host"], "127.0.0.1")
        r = self.client.request("GET", "/ocs/v1.php/cloud/user?format=json", auth=False)
        self.assertEqual(r.status, 401)
        self.assertEqual(r.json()["ocs"]["meta"]["statuscode"], 997)
        self.assertEqual(self.client.request("GET", "/ocs/v2.php/nothing?format=json").status, 404)
        r = self.client.request("GET", "/ocs/v1.php/nothing?format=json")
        self.assertEqual((r.status, r.json()["ocs"]["meta"]["statuscode"]), (200, 998))

    def test_navigation_apps_with_etag(self):
        path = "/ocs/v2.php/core/navigation/apps?absolute=true&format=json"
        apps = [{"id": "files", "name": "Files", "href": "https://x.test/files"}]
        self.control("navigation-apps", {"apps": apps})
        r = self.client.request("GET", path)
        self.assertEqual(r.status, 200)
        self.assertRegex(r.body.decode(), r'"statuscode":200,')
        self.assertEqual(r.json()["ocs"]["data"], apps)
        etag = r.headers["ETag"]
        r = self.client.request("GET", path, headers={"If-None-Match": etag})
        self.assertEqual((r.status, r.body, r.headers["ETag"]), (304, b"", etag))
        self.control("navigation-apps", {"apps": []})
        r = self.client.request("GET", path, headers={"If-None-Match": etag})
        self.assertEqual((r.status, r.json()["ocs"]["data"]), (200, []))
        self.assertNotEqual(r.headers["ETag"], etag)
        self.assertEqual(self.client.request("GET", path, auth=False).status, 401)


class LoginTest(ServerTestCase):
    PREFIX = "/sub"
    EXTRA_ARGS = ["--oauth-client", "desktop:s3cret"]

    def form(self, path, body, auth=None, absolute=False):
        c = Client(self.url, auth)
        r = c.request("POST", path, body.encode(), {"Content-Type": "application/x-www-form-urlencoded"},
                      absolute=absolute)
        c.close()
        return r

    def test_login_flow_v2(self):
        r = self.client.request("POST", "/index.php/login/v2", b"", auth=False)
        start = r.json()
        token, endpoint = start["poll"]["token"], start["poll"]["endpoint"]
        self.assertTrue(endpoint.startswith(self.url + "/"))
        poll_path = urlsplit(endpoint).path
        self.assertEqual(self.form(poll_path, "token=" + token, absolute=True).status, 404)
        self.assertEqual(self.client.request("GET", urlsplit(start["login"]).path, auth=False,
                                             absolute=True).status, 401)
        self.assertEqual(self.client.request("GET", urlsplit(start["login"]).path,
                                             absolute=True).status, 200)
        done = self.form(poll_path, "token=" + token, absolute=True).json()
        self.assertEqual((done["server"], done["loginName"]), (self.url, "alice"))
        app = Client(self.url, basic("alice", done["appPassword"]))
        self.assertEqual(app.request("PROPFIND", "/remote.php/webdav/", headers={"Depth": "0"}).status,
                         207)
        app.close()
        # Granted through the control interface, as a headless test does.
        start = self.client.request("POST", "/index.php/login/v2", auth=False).json()
        self.control("login-v2-grant", {"user": "bob"})
        done = self.form(poll_path, "token=" + start["poll"]["token"], absolute=True).json()
        self.assertEqual(done["loginName"], "bob")

    def test_embedded_browser_login_page(self):
        page = self.client.request("GET", "/index.php/login/flow", auth=False)
        self.assertEqual(page.status, 200)
        self.assertIn(b'name="password"', page.body)
        wrong = self.form("/index.php/login/flow", "user=alice&password=nope")
        self.assertEqual(wrong.status, 403)
        r = self.form("/index.php/login/flow", "user=alice&password=secret")
        self.assertEqual(r.status, 303)
        m = re.match(r"^pel://login/server:(.*)&user:(.*)&password:(.*)$", r.header("Location"))
        self.assertIsNotNone(m)
        self.assertEqual((m.group(1), m.group(2)), (self.url, "alice"))
        app = Client(self.url, basic("alice", m.group(3)))
        self.assertEqual(app.request("PROPFIND", "/remote.php/webdav/", headers={"Depth": "0"}).status, 207)
        app.close()

    def test_oauth_token_exchange_and_refresh(self):
        code = self.control("oauth-code", {"user": "alice", "client_id": "desktop",
                                           "redirect_uri": "http://localhost:4567"})["code"]
        self.assertRegex(code, r"^[a-zA-Z0-9]+$")
        client_auth = basic("desktop", "s3cret")
        body = "grant_type=authorization_code&code=%s&redirect_uri=http://localhost:4567" % code
        self.assertEqual(self.form("/index.php/apps/oauth2/api/v1/token", body,
                                   basic("desktop", "wrong")).status, 401)
        r = self.form("/index.php/apps/oauth2/api/v1/token", body, client_auth)
        tokens = r.json()
        self.assertEqual((tokens["token_type"], tokens["user_id"]), ("Bearer", "alice"))
        self.assertEqual(self.form("/index.php/apps/oauth2/api/v1/token", body, client_auth).json(),
                         {"error": "invalid_grant"})
        bearer = Client(self.url, "Bearer " + tokens["access_token"])
        self.assertEqual(bearer.request("PROPFIND", "/remote.php/webdav/", propfind_body("d:getetag"),
                                        {"Depth": "0"}).status, 207)
        self.control("expire-tokens")
        self.assertEqual(bearer.request("GET", "/remote.php/webdav/").status, 401)
        r = self.form("/index.php/apps/oauth2/api/v1/token",
                      "grant_type=refresh_token&refresh_token=" + tokens["refresh_token"], client_auth)
        fresh = r.json()
        bearer.close()
        self.assertNotEqual(fresh["access_token"], tokens["access_token"])
        bearer = Client(self.url, "Bearer " + fresh["access_token"])
        self.assertEqual(bearer.request("GET", "/remote.php/webdav/").status, 200)
        bearer.close()
        r = self.form("/index.php/apps/oauth2/api/v1/token",
                      "grant_type=refresh_token&refresh_token=" + tokens["refresh_token"], client_auth)
        self.assertNotIn("access_token", r.json())

    def test_oauth_authorize_page(self):
        query = "response_type=code&client_id=desktop&redirect_uri=http://localhost:4567&state=a%2Bb"
        path = "/index.php/apps/oauth2/authorize?"
        self.assertEqual(self.client.request("GET", path + query, auth=False).status, 401)
        self.assertEqual(self.client.request("GET", path + query.replace("desktop", "other")).status, 400)
        self.assertEqual(self.client.request(
            "GET", path + query.replace("localhost:4567", "evil.example")).status, 400)
        r = self.client.request("GET", path + query)
        self.assertEqual(r.status, 303)
        location = urlsplit(r.headers["Location"])
        self.assertEqual((location.netloc, location.query.split("&")[0]), ("localhost:4567", "state=a%2Bb"))
        code = location.query.split("&code=")[1]
        body = "grant_type=authorization_code&code=%s&redirect_uri=http://localhost:4567" % code
        tokens = self.form("/index.php/apps/oauth2/api/v1/token", body, basic("desktop", "s3cret")).json()
        self.assertEqual(tokens["user_id"], "alice")

    def test_prefix_is_required(self):
        r = self.client.request("GET", "/status.php", absolute=True)
        self.assertEqual(r.status, 404)
        self.assertTrue(re.match(r"http://127\.0\.0\.1:\d+/sub$", self.url))


if __name__ == "__main__":
    unittest.main()


class RemoteWipeTest(ServerTestCase):
    FORM = {"Content-Type": "application/x-www-form-urlencoded"}

    def post(self, endpoint, token):
        return self.client.request("POST", "/index.php/core/wipe/" + endpoint, body="token=" + token,
                                   headers=self.FORM, auth=False)

    def test_check_answers_the_ordered_state_per_token(self):
        self.assertEqual(self.post("check", "nobody").status, 404)
        self.control("wipe", {"token": "app+pw/1"})
        self.control("wipe", {"token": "other", "wipe": False})
        r = self.post("check", "app%2Bpw%2F1")
        self.assertEqual((r.status, r.json()), (200, {"wipe": True}))
        r = self.post("check", "other")
        self.assertEqual((r.status, r.json()), (200, {"wipe": False}))
        self.assertEqual(self.client.request("GET", "/index.php/core/wipe/check", auth=False).status, 405)

    def test_success_is_recorded_only_for_an_ordered_wipe(self):
        self.control("wipe", {"token": "kept", "wipe": False})
        self.control("wipe", {"token": "gone"})
        self.assertEqual(self.post("success", "kept").status, 404)
        self.assertEqual(self.post("success", "unknown").status, 404)
        self.assertEqual(self.post("success", "gone").status, 200)
        wipes = self.control("wipes")
        self.assertEqual(wipes["gone"], {"wipe": True, "confirmed": True})
        self.assertEqual(wipes["kept"], {"wipe": False, "confirmed": False})


class ProxyAuthenticationTest(ServerTestCase):
    def test_absolute_targets_need_proxy_credentials_once_switched_on(self):
        target = "http://obrisk.test/status.php"
        self.assertEqual(self.client.request("GET", target, absolute=True).status, 200)
        self.control("proxy", {"login": "proxyuser", "password": "pp"})
        r = self.client.request("GET", target, absolute=True)
        self.assertEqual(r.status, 407)
        self.assertTrue(r.header("Proxy-Authenticate").startswith("Basic realm="))
        wrong = {"Proxy-Authorization": basic("proxyuser", "nope")}
        self.assertEqual(self.client.request("GET", target, headers=wrong, absolute=True).status, 407)
        right = {"Proxy-Authorization": basic("proxyuser", "pp")}
        self.assertEqual(self.client.request("GET", target, headers=right, absolute=True).status, 200)
        # Direct requests are no proxy requests.
        self.assertEqual(self.client.request("GET", "/status.php").status, 200)
        self.control("proxy", {"login": None})
        self.assertEqual(self.client.request("GET", target, absolute=True).status, 200)
        statuses = [e["status"] for e in self.control("log")]
        self.assertEqual(statuses.count(407), 2)
