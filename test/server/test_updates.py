"""The update feed peer: the document a test sets, the installer files, and the request log."""

import unittest

from serverfixture import Client, ServerTestCase

FEED = "<verdaneclient><version>2.8.0.1</version><web>https://x.example/</web></verdaneclient>"


class UpdatesTest(ServerTestCase):
    def test_feed_and_files(self):
        anon = Client(self.url)
        self.assertEqual(anon.request("GET", "/updates/feed?version=2.7.0.5").status, 404)
        self.control("updates", {"feed": FEED, "files": {"setup v2.exe": "MZ-installer"}})
        r = anon.request("GET", "/updates/feed?version=2.7.0.5&platform=stranger")
        self.assertEqual((r.status, r.body.decode()), (200, FEED))
        self.assertEqual(r.header("Content-Type"), "application/xml; charset=utf-8")
        r = anon.request("GET", "/updates/files/setup%20v2.exe")
        self.assertEqual((r.status, r.body), (200, b"MZ-installer"))
        self.assertEqual(anon.request("GET", "/updates/files/other.exe").status, 404)
        self.assertEqual(anon.request("PUT", "/updates/feed", b"x").status, 405)
        # The query reaches the log, so a test can check what the client sent.
        entries = [e for e in self.control("log", method="GET") if e["path"] == "/updates/feed"]
        self.assertIn("platform=stranger", entries[1]["query"])
        # No feed any more; a removed file is gone.
        self.control("updates", {"feed": None, "files": {"setup v2.exe": None}})
        self.assertEqual(anon.request("GET", "/updates/feed").status, 404)
        self.assertEqual(anon.request("GET", "/updates/files/setup%20v2.exe").status, 404)
        anon.close()

    def test_feed_is_served_in_maintenance(self):
        # The feed is a different peer from the file server; its maintenance does not touch it.
        self.control("updates", {"feed": FEED})
        self.control("settings", {"maintenance": True})
        self.assertEqual(self.client.request("GET", "/updates/feed").status, 200)


if __name__ == "__main__":
    unittest.main()
