"""WebDAV answers: listing formats, ETags, file ids, uploads, downloads, moves, deletes."""

import email.utils
import os
import unittest

from serverfixture import ServerTestCase, parse_multistatus, propfind_body, strip_quotes


class ListingTest(ServerTestCase):
    PREFIX = "/sub"

    def setUp(self):
        super().setUp()
        self.mkcol("Docs")
        self.mkcol("Docs/Inner")
        self.put("Docs/a b.txt", b"hello")
        self.put("Docs/Inner/x%23y.bin", b"12345678")

    def test_depth1_listing_has_what_the_client_needs(self):
        entries = self.listing("Docs")
        hrefs = sorted(entries, key=lambda h: entries[h]["_order"])
        # The listed folder first, as an absolute path with the account prefix; children encoded.
        self.assertEqual(hrefs, ["/sub/remote.php/webdav/Docs/", "/sub/remote.php/webdav/Docs/Inner/",
                                 "/sub/remote.php/webdav/Docs/a%20b.txt"])
        folder = entries["/sub/remote.php/webdav/Docs/Inner/"]
        f = entries["/sub/remote.php/webdav/Docs/a%20b.txt"]
        self.assertEqual(folder["resourcetype"], "collection")
        self.assertEqual(f["resourcetype"], "")
        self.assertEqual(f["getcontentlength"], "5")
        self.assertRegex(f["getetag"], r'^"[0-9a-f]+"$')
        self.assertRegex(f["id"], r"^\d{8}inst1$")
        self.assertEqual(f["permissions"], "WDNV")
        self.assertEqual(folder["permissions"], "RDNVCK")
        self.assertIn("SHA1:aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d", f["checksums"].split())
        self.assertIn("MD5:5d41402abc4b2a76b9719d911017c592", f["checksums"].split())
        self.assertIn("Adler32:062c0215", f["checksums"].split())
        # Asked-for properties an item lacks come back in a 404 propstat.
        self.assertEqual(f["_missing"], {"downloadURL", "dDC"})
        self.assertIn("getcontentlength", folder["_missing"])
        parsed = email.utils.parsedate_to_datetime(f["getlastmodified"])
        self.assertEqual(parsed.utcoffset().total_seconds(), 0)

    def test_depth_variants(self):
        self.assertEqual(len(self.listing("Docs", "0")), 1)
        deep = self.listing("Docs", "infinity")
        self.assertIn("/sub/remote.php/webdav/Docs/Inner/x%2523y.bin", deep)
        r = self.dav("PROPFIND", "Docs", propfind_body("d:getetag"), {"Depth": "2"})
        self.assertEqual(r.status, 400)

    def test_allprop_and_malformed_bodies(self):
        r = self.dav("PROPFIND", "Docs", b"", {"Depth": "1"})
        self.assertEqual(r.status, 207)
        self.assertEqual(len(parse_multistatus(r.body)), 3)
        for body in (b"<d:propfind xmlns:d='DAV:'>", b"<x/>", b"\xff\xfe"):
            self.assertEqual(self.dav("PROPFIND", "Docs", body, {"Depth": "0"}).status, 400, body)

    def test_both_dav_roots_serve_one_tree(self):
        old = self.listing("Docs", "0")["/sub/remote.php/webdav/Docs/"]
        new = self.listing("Docs", "0", root="/remote.php/dav/files/alice/")
        new = new["/sub/remote.php/dav/files/alice/Docs/"]
        self.assertEqual(old["getetag"], new["getetag"])
        self.assertEqual(old["id"], new["id"])
        r = self.dav("PROPFIND", "", propfind_body("d:getetag"), {"Depth": "0"},
                     root="/remote.php/dav/files/bob/")
        self.assertEqual(r.status, 403)

    def test_private_properties_asked_one_by_one(self):
        body = ('<?xml version="1.0" ?>\n<d:propfind xmlns:d="DAV:">\n  <d:prop>\n'
                '    <getetag xmlns="http://velk.org/ns" />\n    <id xmlns="http://velk.org/ns" />\n'
                '    <fileid xmlns="http://velk.org/ns" />\n    <size xmlns="http://velk.org/ns" />\n'
                '    <share-permissions xmlns="http://open-collaboration-services.org/ns" />\n'
                '    <unknown xmlns="urn:x" />\n  </d:prop>\n</d:propfind>').encode()
        r = self.dav("PROPFIND", "Docs", body, {"Depth": "0"})
        entry = parse_multistatus(r.body)["/sub/remote.php/webdav/Docs/"]
        self.assertRegex(entry["getetag"], r'^"[0-9a-f]+"$')
        self.assertEqual(entry["fileid"], str(int(entry["id"][:8])))
        self.assertEqual(entry["size"], "13")
        self.assertEqual(entry["share-permissions"], "31")
        self.assertEqual(entry["_missing"], {"unknown"})

    def test_settable_properties_and_only_asked_switch(self):
        self.control("item", {"user": "alice", "path": "Docs", "permissions": "RDNVCKSM",
                              "share_types": [0, 3], "owner": "admin"})
        self.control("settings", {"fingerprint": {"alice": "fp-1"}})
        entry = self.listing("", "1", ("d:resourcetype", "d:getetag", "velk:share-types",
                                      "velk:data-fingerprint"))["/sub/remote.php/webdav/Docs/"]
        self.assertEqual(entry["permissions"], "RDNVCKSM")  # sent although not asked
        self.assertEqual(entry["getowner"], "admin")
        self.assertEqual(entry["quota-used-bytes"], "13")
        self.assertEqual(entry["share-types"], "03")
        self.assertEqual(entry["data-fingerprint"], "fp-1")
        self.control("settings", {"extras": False})
        entry = self.listing("", "1", ("d:getetag",))["/sub/remote.php/webdav/Docs/"]
        self.assertNotIn("permissions", entry)
        self.assertNotIn("getowner", entry)

    def test_quota_properties(self):
        entry = self.props("", "d:quota-available-bytes", "d:quota-used-bytes")
        self.assertEqual(entry["quota-available-bytes"], "-3")
        self.assertEqual(entry["quota-used-bytes"], "13")
        self.control("settings", {"quota": {"alice": 100}})
        entry = self.props("", "d:quota-available-bytes")
        self.assertEqual(entry["quota-available-bytes"], "87")
        self.put("big.bin", b"x" * 88, expect=(507,))
        self.put("fits.bin", b"x" * 87)


class EtagAndFileIdTest(ServerTestCase):
    def test_etag_changes_propagate_to_every_parent(self):
        for d in ("A", "A/B", "A/B/C", "Other"):
            self.mkcol(d)
        self.put("A/B/C/f.txt", b"1")
        before = {p: self.etag(p) for p in ("", "A", "A/B", "A/B/C", "Other", "A/B/C/f.txt")}
        self.assertEqual(before, {p: self.etag(p) for p in before}, "ETags must be stable")
        self.put("A/B/C/f.txt", b"2")
        after = {p: self.etag(p) for p in before}
        for p in ("", "A", "A/B", "A/B/C", "A/B/C/f.txt"):
            self.assertNotEqual(before[p], after[p], p)
        self.assertEqual(before["Other"], after["Other"])
        self.dav("DELETE", "A/B/C/f.txt")
        self.assertNotEqual(after["A/B"], self.etag("A/B"))

    def test_out_of_band_change_and_touch(self):
        self.put("f.txt", b"one")
        tag, root = self.etag("f.txt"), self.etag("")
        with open(self.files_path("f.txt"), "wb") as f:
            f.write(b"changed behind the server's back")
        self.assertNotEqual(tag, self.etag("f.txt"))
        self.assertNotEqual(root, self.etag(""))
        info = self.control("item", {"user": "alice", "path": "f.txt"}, method="GET")
        root = self.etag("")
        self.control("touch", {"user": "alice", "path": "f.txt"})
        self.assertNotEqual(root, self.etag(""))
        self.assertEqual(info["id"], self.props("f.txt", "velk:id")["id"])

    def test_file_ids_stay_across_moves(self):
        self.mkcol("Dir")
        self.put("Dir/f.txt", b"content")
        self.mkcol("Target")
        ids = {p: self.props(p, "velk:id")["id"] for p in ("Dir", "Dir/f.txt")}
        tag = self.etag("Dir/f.txt")
        r = self.dav("MOVE", "Dir", headers={"Destination": "/remote.php/webdav/Target/Moved"})
        self.assertEqual(r.status, 201)
        self.assertEqual(self.props("Target/Moved", "velk:id")["id"], ids["Dir"])
        self.assertEqual(self.props("Target/Moved/f.txt", "velk:id")["id"], ids["Dir/f.txt"])
        self.assertEqual(self.etag("Target/Moved/f.txt"), tag)
        self.assertEqual(self.dav("PROPFIND", "Dir", headers={"Depth": "0"}).status, 404)
        # A full URL as destination, percent-encoded, replacing an existing file.
        self.put("other.txt", b"x")
        other_id = self.props("other.txt", "velk:id")["id"]
        r = self.dav("MOVE", "other.txt",
                     headers={"Destination": self.url + "/remote.php/dav/files/alice/Target/Moved/f.txt"})
        self.assertEqual(r.status, 204)
        self.assertEqual(self.props("Target/Moved/f.txt", "velk:id")["id"], other_id)

    def test_move_refusals(self):
        self.put("a.txt", b"a")
        self.put("b.txt", b"b")
        self.mkcol("D")
        cases = [({}, 400), ({"Destination": "/remote.php/webdav/b.txt", "Overwrite": "F"}, 412),
                 ({"Destination": "/remote.php/webdav/missing/a.txt"}, 409),
                 ({"Destination": "/remote.php/webdav/../../etc/a.txt"}, 400),
                 ({"Destination": "/remote.php/dav/files/bob/a.txt"}, 403),
                 ({"Destination": "/elsewhere/a.txt"}, 403)]
        for headers, status in cases:
            self.assertEqual(self.dav("MOVE", "a.txt", headers=headers).status, status, headers)
        self.assertEqual(self.dav("MOVE", "D", headers={"Destination": "/remote.php/webdav/D/E"}).status,
                         409)
        self.assertTrue(os.path.exists(self.files_path("a.txt")))


class TransferTest(ServerTestCase):
    def test_put_answers_and_stores_mtime(self):
        r = self.put("f.bin", b"abc", {"X-Velk-Mtime": "1500000000", "Velk-Async": "1"}, expect=(201,))
        self.assertEqual(r.header("X-Velk-MTime"), "accepted")
        self.assertRegex(r.header("Velk-FileID"), r"^\d{8}inst1$")
        self.assertEqual(strip_quotes(r.header("ETag")), strip_quotes(self.etag("f.bin")))
        self.assertEqual(r.header("Velk-Checksum"), "SHA1:a9993e364706816aba3e25717850c26c9cd0d89d")
        self.assertEqual(os.stat(self.files_path("f.bin")).st_mtime, 1500000000)
        self.assertEqual(self.props("f.bin", "d:getlastmodified")["getlastmodified"],
                         "Fri, 14 Jul 2017 02:40:00 GMT")
        r2 = self.put("f.bin", b"abcd", {"If-Match": r.header("ETag")}, expect=(204,))
        self.assertEqual(r2.header("Velk-FileID"), r.header("Velk-FileID"))
        self.assertIsNone(r2.header("X-Velk-MTime"))

    def test_put_refusals(self):
        self.put("f.bin", b"abc")
        self.mkcol("D")
        cases = [("f.bin", {"If-Match": '"stale"'}, 412),
                 ("new.bin", {"If-Match": '"x"'}, 412),
                 ("f.bin", {"If-None-Match": "*"}, 412),
                 ("f.bin", {"Velk-Checksum": "SHA1:0000000000000000000000000000000000000000"}, 400),
                 ("missing/f.bin", {}, 409),
                 ("D", {}, 409)]
        for rel, headers, status in cases:
            self.assertEqual(self.put(rel, b"zzz", headers, expect=None).status, status, (rel, headers))
        self.assertEqual(self.content("f.bin"), b"abc")
        self.put("ok.bin", b"abc", {"Velk-Checksum": "SHA1:a9993e364706816aba3e25717850c26c9cd0d89d",
                                    "If-None-Match": "*"})

    def test_permissions_are_enforced(self):
        self.mkcol("RO")
        self.put("RO/f.txt", b"x")
        self.control("item", {"user": "alice", "path": "RO", "permissions": ""})
        self.control("item", {"user": "alice", "path": "RO/f.txt", "permissions": ""})
        self.assertEqual(self.put("RO/new.txt", b"x", expect=None).status, 403)
        self.assertEqual(self.put("RO/f.txt", b"y", expect=None).status, 403)
        self.assertEqual(self.dav("MKCOL", "RO/sub").status, 403)
        self.assertEqual(self.dav("DELETE", "RO/f.txt").status, 403)
        self.assertEqual(self.dav("MOVE", "RO/f.txt",
                                  headers={"Destination": "/remote.php/webdav/RO/g.txt"}).status, 403)
        self.assertEqual(self.props("RO/f.txt", "velk:permissions")["permissions"], "")

    def test_get_with_ranges(self):
        data = bytes(range(256)) * 4
        self.put("r.bin", data)
        cases = [(None, 200, data, None), ("bytes=1000-", 206, data[1000:], "bytes 1000-1023/1024"),
                 ("bytes=10-19", 206, data[10:20], "bytes 10-19/1024"),
                 ("bytes=-4", 206, data[-4:], "bytes 1020-1023/1024"),
                 ("bytes=5-99999", 206, data[5:], "bytes 5-1023/1024"),
                 ("bytes=1024-", 416, None, "bytes */1024"), ("lines=1-2", 200, data, None)]
        for rng, status, body, content_range in cases:
            r = self.dav("GET", "r.bin", headers={"Range": rng} if rng else {})
            self.assertEqual(r.status, status, rng)
            if body is not None:
                self.assertEqual(r.body, body, rng)
            self.assertEqual(r.header("Content-Range"), content_range, rng)
            if status < 300:
                self.assertEqual(r.header("Velk-Checksum").split(":")[0], "SHA1")
                self.assertTrue(r.header("ETag"))
        self.assertEqual(self.dav("GET", "missing.bin").status, 404)
        head = self.dav("HEAD", "r.bin")
        self.assertEqual((head.status, head.body, head.header("Content-Length")), (200, b"", "1024"))

    def test_mkcol_delete_proppatch(self):
        r = self.mkcol("D")
        self.assertRegex(r.header("Velk-FileId"), r"^\d{8}inst1$")
        self.assertEqual(r.header("Velk-FileId"), self.props("D", "velk:id")["id"])
        self.assertEqual(self.dav("MKCOL", "D").status, 405)
        self.assertEqual(self.dav("MKCOL", "X/Y").status, 409)
        self.put("D/f", b"1")
        self.assertEqual(self.dav("DELETE", "D").status, 204)
        self.assertFalse(os.path.exists(self.files_path("D")))
        self.assertEqual(self.dav("DELETE", "D").status, 404)
        self.assertEqual(self.dav("DELETE", "").status, 403)
        body = (b'<?xml version="1.0" ?>\n<d:propertyupdate xmlns:d="DAV:">\n  <d:set><d:prop>\n'
                b'    <lastmodified xmlns="DAV:" >1</lastmodified>\n  </d:prop></d:set>\n'
                b'</d:propertyupdate>')
        self.put("p", b"1")
        self.assertEqual(self.dav("PROPPATCH", "p", body).status, 207)


class ChunkedUploadTest(ServerTestCase):
    CHUNK_ROOT = "/remote.php/dav/uploads/alice/"

    def up(self, method, rel, body=None, headers=None):
        return self.client.request(method, self.CHUNK_ROOT + rel, body, headers)

    def test_server_assembled_chunks(self):
        self.put("big.bin", b"old")
        old = self.put("big.bin", b"old2")
        data = os.urandom(3000)
        self.assertEqual(self.up("MKCOL", "4711", headers={"Velk-Total-Length": "3000"}).status, 201)
        self.assertEqual(self.up("MKCOL", "4711").status, 405)
        for i, off in enumerate((0, 1000, 2000)):
            r = self.up("PUT", "4711/%08d" % i, data[off:off + 1000], {"Velk-Chunk-Offset": str(off)})
            self.assertEqual(r.status, 201)
        listing = parse_multistatus(self.up("PROPFIND", "4711", propfind_body(
            "d:resourcetype", "d:getcontentlength"), {"Depth": "1"}).body)
        self.assertEqual(sorted(h.rpartition("/")[2] for h in listing if not h.endswith("/")),
                         ["00000000", "00000001", "00000002"])
        self.assertEqual({listing[h]["getcontentlength"] for h in listing if not h.endswith("/")},
                         {"1000"})
        import hashlib
        headers = {"Destination": "/remote.php/dav/files/alice/big.bin", "X-Velk-Mtime": "1600000000",
                   "Velk-Total-Length": "3000", "Velk-Checksum": "SHA1:" + hashlib.sha1(data).hexdigest(),
                   "If": '</remote.php/dav/files/alice/big.bin> ([%s])' % old.header("ETag")}
        r = self.up("MOVE", "4711/.file", headers=headers)
        self.assertEqual(r.status, 204, r.body)
        self.assertEqual(r.header("Velk-FileID"), old.header("Velk-FileID"))
        self.assertTrue(r.header("ETag"))
        self.assertEqual(r.header("X-Velk-MTime"), "accepted")
        self.assertEqual(self.content("big.bin"), data)
        self.assertEqual(self.up("PROPFIND", "4711", headers={"Depth": "0"}).status, 404)

    def test_assembled_checksums_whatever_the_chunk_order(self):
        import hashlib
        import zlib
        data = os.urandom(3000)
        pieces = [data[0:1000], data[1000:2000], data[2000:]]
        tampered = data[:1000] + b"y" * 10 + data[1010:]
        # In order, out of order, one chunk sent twice (first with other bytes), one chunk changed
        # on disk after it came in: the file's sums are always those of the assembled bytes.
        cases = [([0, 1, 2], data), ([2, 0, 1], data), ([0, (1, b"x" * 1000), 1, 2], data),
                 ([0, 1, 2, "tamper"], tampered)]
        for n, (order, result) in enumerate(cases):
            name = "c%d.bin" % n
            folder = "77%d" % n
            self.assertEqual(self.up("MKCOL", folder).status, 201)
            for step in order:
                if step == "tamper":
                    with open(os.path.join(self.root, "alice", "uploads", folder, "00000001"), "r+b") as f:
                        f.write(b"y" * 10)
                    continue
                i, body = step if isinstance(step, tuple) else (step, pieces[step])
                self.assertIn(self.up("PUT", "%s/%08d" % (folder, i), body).status, (201, 204))
            sha1 = hashlib.sha1(result).hexdigest()
            r = self.up("MOVE", folder + "/.file", headers={"Destination": "/remote.php/webdav/" + name,
                                                            "Velk-Checksum": "SHA1:" + sha1})
            self.assertIn(r.status, (201, 204), (order, r.body))
            self.assertEqual(self.content(name), result, order)
            f = parse_multistatus(self.dav("PROPFIND", name, propfind_body("velk:checksums"),
                                           {"Depth": "0"}).body)
            want = {"SHA1:" + sha1, "MD5:" + hashlib.md5(result).hexdigest(),
                    "Adler32:%08x" % (zlib.adler32(result) & 0xffffffff)}
            self.assertEqual(set(next(iter(f.values()))["checksums"].split()), want, order)

    def test_assembly_as_chunks_come_keeps_contents_and_leaves_nothing(self):
        import hashlib
        staging = os.path.join(self.root, ".obrisk", "staging")
        pieces = [os.urandom(n) for n in (300000, 1, 700001, 5)]
        data = b"".join(pieces)
        sha1 = "SHA1:" + hashlib.sha1(data).hexdigest()
        # A refused join first, then the real one; the upload folder dropped before any join;
        # a chunk sent again after the others: each ends with the sent bytes or nothing, and no
        # joined copy stays behind.
        cases = [("refused first", [0, 1, 2, 3], [{"Velk-Checksum": "SHA1:" + "0" * 40}, {}], data),
                 ("dropped", [0, 1, 2], None, None),
                 ("sent again", [0, 1, 2, 3, 1], [{}], data)]
        for n, (label, order, moves, result) in enumerate(cases):
            folder = "88%d" % n
            self.assertEqual(self.up("MKCOL", folder).status, 201)
            for i in order:
                self.assertIn(self.up("PUT", "%s/%08d" % (folder, i), pieces[i]).status, (201, 204), label)
            if moves is None:
                self.assertEqual(self.up("DELETE", folder).status, 204, label)
            for k, extra in enumerate(moves or []):
                h = {"Destination": "/remote.php/webdav/j%d.bin" % n, "Velk-Checksum": sha1}
                h.update(extra)
                r = self.up("MOVE", folder + "/.file", headers=h)
                self.assertEqual(r.status, 400 if k < len(moves) - 1 else 201, (label, r.body))
            if result is not None:
                self.assertEqual(self.content("j%d.bin" % n), result, label)
            self.assertEqual(os.listdir(staging), [], label)

    def test_assembly_refusals(self):
        self.put("t.bin", b"x")
        self.up("MKCOL", "1")
        self.up("PUT", "1/00000000", b"abc")
        self.up("PUT", "1/00000001", b"def")
        cases = [({"Velk-Total-Length": "7"}, 400), ({"If": "<x> ([\"wrong\"])"}, 412),
                 ({"Velk-Checksum": "MD5:00000000000000000000000000000000"}, 400),
                 ({"Destination": "/remote.php/webdav/none/t.bin"}, 409)]
        for headers, status in cases:
            h = {"Destination": "/remote.php/webdav/t.bin"}
            h.update(headers)
            self.assertEqual(self.up("MOVE", "1/.file", headers=h).status, status, headers)
        self.assertEqual(self.content("t.bin"), b"x")
        self.assertEqual(self.up("PUT", "2/00000000", b"abc").status, 409)
        self.assertEqual(self.up("DELETE", "1/00000001").status, 204)
        r = self.up("MOVE", "1/.file", headers={"Destination": "/remote.php/webdav/t.bin"})
        self.assertEqual(r.status, 204)
        self.assertEqual(self.content("t.bin"), b"abc")
        self.assertEqual(self.client.request("MKCOL", "/remote.php/dav/uploads/bob/9").status, 403)

    def test_old_style_chunks(self):
        data = os.urandom(2500)
        pieces = [data[0:1000], data[1000:2000], data[2000:]]
        base = "f.bin-chunking-777-3-%d"
        common = {"Velk-Chunked": "1", "X-Velk-Mtime": "1600000000", "Velk-Total-Length": "2500"}
        for i in (1, 0):
            r = self.put(base % i, pieces[i], common, expect=(201,))
            self.assertIsNone(r.header("ETag"))
        self.assertFalse(os.path.exists(self.files_path("f.bin")))
        import hashlib
        final = dict(common, **{"Velk-Checksum": "SHA1:" + hashlib.sha1(data).hexdigest()})
        r = self.put(base % 2, pieces[2], final, expect=(201,))
        self.assertTrue(r.header("ETag"))
        self.assertEqual(r.header("X-Velk-MTime"), "accepted")
        self.assertEqual(self.content("f.bin"), data)
        self.assertFalse(os.path.exists(self.files_path(base % 2)))
        # Without the chunking header such a name is an ordinary file.
        self.put("g-chunking-1-2-0", b"plain", expect=(201,))
        self.assertTrue(os.path.exists(self.files_path("g-chunking-1-2-0")))

    def test_async_upload_with_poll(self):
        self.control("settings", {"async": True, "async_unfinished_polls": 1, "poll_hold": 0})
        r = self.put("a.bin", b"async body", {"Velk-Async": "1", "X-Velk-Mtime": "1600000000"},
                     expect=(202,))
        poll = r.header("Velk-Finish-Poll")
        self.assertTrue(poll.startswith("/remote.php/dav/job-status/alice/"), poll)
        self.assertFalse(os.path.exists(self.files_path("a.bin")))
        first = self.client.request("GET", poll, absolute=True)
        self.assertEqual(first.json(), {"unfinished": True})
        done = self.client.request("GET", poll, absolute=True).json()
        self.assertEqual(done["unfinished"], False)
        self.assertEqual(done["error"], "")
        self.assertEqual(done["fileid"], self.props("a.bin", "velk:id")["id"])
        self.assertEqual(done["etag"], strip_quotes(self.etag("a.bin")))
        self.assertEqual(self.content("a.bin"), b"async body")
        self.assertEqual(self.client.request("GET", "/remote.php/dav/job-status/alice/nope").status, 404)


if __name__ == "__main__":
    unittest.main()
