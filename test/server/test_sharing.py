"""The OCS sharing API and the sharee search."""

import unittest
from urllib.parse import quote

from serverfixture import Client, ServerTestCase, basic

B = "/ocs/v1.php/apps/files_sharing/api/v1/shares"
FORM = {"Content-Type": "application/x-www-form-urlencoded", "Ocs-APIREQUEST": "true"}


def form(**items):
    return "&".join("%s=%s" % (k, quote(str(v), safe="")) for k, v in items.items()).encode()


class SharingTest(ServerTestCase):
    def setUp(self):
        super().setUp()
        self.mkcol("Docs")
        self.put("Docs/a b.txt", b"x")

    def ocs(self, method, path, body=None, client=None):
        r = (client or self.client).request(method, path, body, FORM)
        self.assertEqual(r.status, 200, r.body)
        # The client reads the code with a pattern that needs a comma right after the digits.
        self.assertRegex(r.body.decode(), r'"meta":\{"status":"[a-z]+","statuscode":\d+,')
        meta = r.json()["ocs"]["meta"]
        return meta["statuscode"], meta["message"], r.json()["ocs"]["data"]

    def test_link_share_life(self):
        code, _, data = self.ocs("POST", B + "?format=json", form(path="/Docs", shareType=3, name="Team"))
        self.assertEqual(code, 100)
        sid = data["id"]
        self.assertEqual((data["share_type"], data["name"], data["share_with"]), (3, "Team", None))
        self.assertEqual(data["url"], self.url + "/index.php/s/" + data["token"])
        code, _, data = self.ocs("PUT", B + "/" + sid + "?format=json", form(password="s3cret"))
        self.assertEqual(code, 100)
        self.assertIsInstance(data["share_with"], str)
        self.assertNotIn("s3cret", str(data))
        code, _, data = self.ocs("PUT", B + "/" + sid + "?format=json", form(expireDate="2999-05-31"))
        self.assertEqual(data["expiration"], "2999-05-31 00:00:00")
        code, message, _ = self.ocs("PUT", B + "/" + sid + "?format=json", form(expireDate="2000-01-01"))
        self.assertEqual((code, message), (400, "Expiration date is in the past"))
        code, _, data = self.ocs("PUT", B + "/" + sid + "?format=json", form(expireDate=""))
        self.assertIsNone(data["expiration"])
        code, _, data = self.ocs("PUT", B + "/" + sid + "?format=json", form(publicUpload="true"))
        self.assertEqual(data["permissions"], 15)
        self.ocs("PUT", B + "/" + sid + "?format=json", form(note="for you"))
        code, _, data = self.ocs("GET", B + "?path=%2FDocs&reshares=true&format=json")
        self.assertEqual([(d["id"], d["note"]) for d in data], [(sid, "for you")])
        # Another user sees none of it.
        bob = Client(self.url, basic("bob", "pw2"))
        code, _, _ = self.ocs("DELETE", B + "/" + sid + "?format=json", client=bob)
        self.assertEqual(code, 404)
        bob.close()
        self.assertEqual(self.ocs("DELETE", B + "/" + sid + "?format=json")[0], 100)
        self.assertEqual(self.ocs("GET", B + "?path=%2FDocs&reshares=true&format=json")[2], [])

    def test_thumbnails_of_files_only(self):
        r = self.client.request("GET", "/index.php/apps/files/api/v1/thumbnail/150/150//Docs/a%20b.txt")
        self.assertEqual((r.status, r.header("Content-Type")), (200, "image/png"))
        self.assertTrue(r.body.startswith(b"\x89PNG\r\n\x1a\n"))
        self.assertEqual(r.body[16:24], (150).to_bytes(4, "big") * 2)
        for path in ("/Docs", "/Docs/missing.txt", ""):
            r = self.client.request("GET", "/index.php/apps/files/api/v1/thumbnail/150/150/" + path)
            self.assertEqual(r.status, 404, path)
        r = self.client.request("GET", "/index.php/apps/files/api/v1/thumbnail/150/150//Docs/a%20b.txt", auth=False)
        self.assertEqual(r.status, 401)

    def test_share_permissions_property_can_be_set(self):
        prop = 'ocs:share-permissions xmlns:ocs="http://open-collaboration-services.org/ns"'
        self.assertEqual(self.props("Docs", prop)["share-permissions"], "31")
        self.assertEqual(self.props("Docs/a b.txt", prop)["share-permissions"], "19")
        self.control("item", {"user": "alice", "path": "Docs", "share_permissions": "1"})
        self.assertEqual(self.props("Docs", prop)["share-permissions"], "1")
        self.control("item", {"user": "alice", "path": "Docs", "share_permissions": None})
        self.assertEqual(self.props("Docs", prop)["share-permissions"], "31")


    def test_password_required_and_bad_requests(self):
        self.control("sharing", {"link_password_required": True})
        code, message, _ = self.ocs("POST", B + "?format=json", form(path="/Docs", shareType=3))
        self.assertEqual((code, message), (403, "Password is required for public link shares"))
        self.assertEqual(self.ocs("POST", B + "?format=json", form(path="/Docs", shareType=3, password="p"))[0], 100)
        self.assertEqual(self.ocs("POST", B + "?format=json", form(path="/Nope", shareType=3))[0], 404)
        self.assertEqual(self.ocs("GET", B + "?path=%2FNope&format=json")[0], 404)
        self.assertEqual(self.ocs("POST", B + "?format=json", form(path="/Docs", shareType=4))[0], 400)
        self.assertEqual(self.ocs("POST", B + "?format=json", form(path="/Docs", shareType=0, shareWith="zed"))[0], 404)

    def test_user_share_and_shared_with_me(self):
        code, _, data = self.ocs("POST", B + "?format=json",
                                 form(path="/Docs/a b.txt", shareType=0, shareWith="bob", permissions=31))
        self.assertEqual(code, 100)
        # A file cannot be given create or delete rights.
        self.assertEqual((data["share_with"], data["permissions"], data["item_type"]), ("bob", 19, "file"))
        bob = Client(self.url, basic("bob", "pw2"))
        code, _, data = self.ocs("GET", B + "?shared_with_me=true&format=json", client=bob)
        self.assertEqual([(d["file_target"], d["permissions"]) for d in data], [("/a b.txt", 19)])
        self.assertEqual(self.ocs("GET", B + "?shared_with_me=true&format=json")[2], [])
        bob.close()

    def test_sharees(self):
        self.control("sharing", {"groups": {"sales": {"display_name": "Sales", "members": ["alice"]}}})
        r = self.client.request("GET", "/ocs/v2.php/apps/files_sharing/api/v1/sharees?search=bo&itemType=file"
                                "&page=1&perPage=50&format=json", headers=FORM)
        self.assertEqual(r.status, 200)
        data = r.json()["ocs"]["data"]
        self.assertEqual(data["users"], [{"label": "bob", "value": {"shareType": 0, "shareWith": "bob"}}])
        self.assertEqual(data["exact"]["users"], [])
        r = self.client.request("GET", "/ocs/v2.php/apps/files_sharing/api/v1/sharees?search=sales&format=json")
        data = r.json()["ocs"]["data"]
        self.assertEqual(data["exact"]["groups"], [{"label": "Sales", "value": {"shareType": 1, "shareWith": "sales"}}])


if __name__ == "__main__":
    unittest.main()
