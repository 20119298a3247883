"""The end-to-end encryption API of the test server."""

import unittest
from urllib.parse import quote

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

from serverfixture import ServerTestCase, parse_multistatus, propfind_body

E = "/ocs/v2.php/apps/end_to_end_encryption/api/v1/"
FORM = {"Content-Type": "application/x-www-form-urlencoded", "OCS-APIREQUEST": "true"}


def csr_for(cn):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    csr = (x509.CertificateSigningRequestBuilder()
           .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])).sign(key, hashes.SHA256()))
    return key, csr.public_bytes(serialization.Encoding.PEM).decode("ascii")


class EncryptionApiTest(ServerTestCase):
    def ocs(self, method, path, body=None, headers=None):
        h = dict(FORM)
        h.update(headers or {})
        return self.client.request(method, E + path, body=body, headers=h)

    def folder_id(self, name):
        self.assertEqual(self.client.request("MKCOL", "/remote.php/webdav/" + name).status, 201)
        r = self.client.request("PROPFIND", "/remote.php/webdav/" + name, propfind_body("velk:fileid"),
                                {"Depth": "0"})
        return next(iter(parse_multistatus(r.body).values()))["fileid"]

    def test_public_key_is_certified_once_for_the_csr_key(self):
        self.assertEqual(self.ocs("GET", "public-key?format=json").status, 404)
        key, csr = csr_for("alice")
        r = self.ocs("POST", "public-key?format=json", "csr=" + quote(csr, safe=""))
        self.assertEqual(r.status, 200)
        cert = x509.load_pem_x509_certificate(r.json()["ocs"]["data"]["public-key"].encode())
        self.assertEqual(cert.public_key().public_numbers(), key.public_key().public_numbers())
        got = self.ocs("GET", "public-key?format=json").json()["ocs"]["data"]["public-keys"]["alice"]
        self.assertEqual(got, r.json()["ocs"]["data"]["public-key"])
        self.assertEqual(self.ocs("POST", "public-key?format=json", "csr=" + quote(csr, safe="")).status, 409)

    def test_csr_for_another_user_is_refused(self):
        _, csr = csr_for("bob")
        self.assertEqual(self.ocs("POST", "public-key?format=json", "csr=" + quote(csr, safe="")).status, 400)

    def test_private_key_is_stored_verbatim(self):
        self.assertEqual(self.ocs("GET", "private-key?format=json").status, 404)
        blob = "abc+/=fA==def"
        self.assertEqual(self.ocs("POST", "private-key?format=json", "privateKey=" + quote(blob, safe="")).status, 200)
        self.assertEqual(self.ocs("GET", "private-key?format=json").json()["ocs"]["data"]["private-key"], blob)

    def test_lock_metadata_and_flag(self):
        fid = self.folder_id("Secret")
        self.assertEqual(self.ocs("PUT", "encrypted/" + fid).status, 200)
        r = self.client.request("PROPFIND", "/remote.php/webdav/Secret",
                                '<d:propfind xmlns:d="DAV:"> <d:prop xmlns:pel="http://velk.org/ns"> '
                                '<pel:is-encrypted/> </d:prop> </d:propfind>', {"Depth": "0"})
        self.assertEqual(next(iter(parse_multistatus(r.body).values()))["is-encrypted"], "1")
        self.assertEqual(self.ocs("PUT", "encrypted/999999").status, 404)

        lock = self.ocs("POST", "lock/%s?format=json" % fid)
        self.assertEqual(lock.status, 200)
        token = lock.json()["ocs"]["data"]["token"]
        self.assertTrue(token)
        self.assertEqual(self.ocs("POST", "lock/%s?format=json" % fid).status, 423)
        self.assertEqual(self.ocs("GET", "meta-data/%s?format=json" % fid).status, 404)
        self.assertEqual(self.ocs("POST", "meta-data/%s?format=json" % fid, "metaData=%7B%7D").status, 200)
        self.assertEqual(self.ocs("PUT", "meta-data/%s?format=json&token=wrong" % fid,
                                  "metaData=x&token=wrong").status, 423)
        self.assertEqual(self.ocs("PUT", "meta-data/%s?format=json&token=%s" % (fid, token),
                                  "metaData=new&token=" + token).status, 200)
        self.assertEqual(self.ocs("GET", "meta-data/%s?format=json" % fid).json()["ocs"]["data"]["meta-data"], "new")
        self.assertEqual(self.ocs("DELETE", "lock/" + fid, headers={"token": "wrong"}).status, 423)
        self.assertEqual(self.ocs("DELETE", "lock/" + fid, headers={"token": token}).status, 200)
        self.assertEqual(self.ocs("DELETE", "meta-data/" + fid).status, 200)
        self.assertEqual(self.ocs("GET", "meta-data/%s?format=json" % fid).status, 404)

    def test_requires_login(self):
        r = self.client.request("GET", E + "public-key?format=json", auth=False, headers={"OCS-APIREQUEST": "true"})
        self.assertEqual(r.status, 401)


if __name__ == "__main__":
    unittest.main()
