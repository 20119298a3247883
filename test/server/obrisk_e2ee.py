"""The end-to-end encryption API under ocs/v2.php/apps/end_to_end_encryption/api/v1/.

Public keys are certified by a test CA made at first use; the private-key blob and the folder
metadata are stored verbatim; each lock gets a random token, and a second lock, or a metadata
update or unlock with a wrong token, is answered 423. Storing, changing or removing a folder's
metadata gives the folder (and the folders above it) a new ETag. Folder ids are the numeric WebDAV fileids;
the encrypted flag is the `is-encrypted` property. Needs Python's `cryptography` package (Debian
python3-cryptography) only for signing; without it that endpoint answers 501.
"""

import datetime
import secrets
import threading

from obrisk_accounts import OCS_APPS, SMALL_BODY, parse_form
from obrisk_store import HttpError

BASE = "/apps/end_to_end_encryption/api/v1/"


class E2eeState:
    """Per-server encryption state, keyed by user id."""

    def __init__(self):
        self.lock = threading.Lock()
        self.public_keys = {}   # uid -> certificate PEM
        self.private_keys = {}  # uid -> blob
        self.metadata = {}      # (uid, fileid) -> document
        self.locks = {}         # (uid, fileid) -> token
        self._ca = None

    def ca(self):
        if self._ca is None:
            from cryptography import x509
            from cryptography.hazmat.primitives import hashes
            from cryptography.hazmat.primitives.asymmetric import rsa
            from cryptography.x509.oid import NameOID
            key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
            name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Obrisk test CA")])
            now = datetime.datetime.utcnow()
            cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                    .serial_number(x509.random_serial_number())
                    .not_valid_before(now - datetime.timedelta(days=1))
                    .not_valid_after(now + datetime.timedelta(days=3650))
                    .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                    .sign(key, hashes.SHA256()))
            self._ca = (key, cert)
        return self._ca

    def sign(self, csr_pem, uid):
        """A certificate for the CSR's own public key, or an HttpError."""
        try:
            from cryptography import x509
            from cryptography.hazmat.primitives import hashes, serialization
            from cryptography.x509.oid import NameOID
        except ImportError:
            raise HttpError(501, "python3-cryptography is not installed", "NotImplemented")
        try:
            csr = x509.load_pem_x509_csr(csr_pem.encode("ascii"))
        except ValueError:
            raise HttpError(400, "Not a certificate request", "BadRequest")
        if not csr.is_signature_valid:
            raise HttpError(400, "The request's signature is invalid", "BadRequest")
        cns = csr.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
        if not cns or cns[0].value != uid:
            raise HttpError(400, "The common name is not the user id", "BadRequest")
        ca_key, ca_cert = self.ca()
        now = datetime.datetime.utcnow()
        cert = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, uid)]))
                .issuer_name(ca_cert.subject).public_key(csr.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=365))
                .sign(ca_key, hashes.SHA256()))
        return cert.public_bytes(serialization.Encoding.PEM).decode("ascii")


def e2ee_state(st):
    with st.lock:
        if getattr(st, "e2ee", None) is None:
            st.e2ee = E2eeState()
        return st.e2ee


class EncryptionHandlers:
    """Request handlers of the encryption API; mixed into the HTTP handler."""

    def e2ee(self, version, rest):
        user = self.authenticate()
        if version != 2:
            raise HttpError(404, "Not found", "NotFound")
        es = e2ee_state(self.state)
        segs = [s for s in rest[len(BASE):].split("/") if s]
        form = parse_form(self.body.read_all(SMALL_BODY))
        cmd = self.command
        uid = user.id
        if segs == ["public-key"]:
            if cmd == "GET":
                with es.lock:
                    pem = es.public_keys.get(uid)
                if pem is None:
                    return self.ocs_reply(2, 404, "Could not find the public key", [])
                return self.ocs_reply(2, 200, "OK", {"public-keys": {uid: pem}})
            if cmd == "POST":
                csr = form.get("csr", "")
                with es.lock:
                    if uid in es.public_keys:
                        return self.ocs_reply(2, 409, "A public key exists already", [])
                pem = es.sign(csr, uid)
                with es.lock:
                    es.public_keys[uid] = pem
                return self.ocs_reply(2, 200, "OK", {"public-key": pem})
        if segs == ["private-key"]:
            if cmd == "GET":
                with es.lock:
                    blob = es.private_keys.get(uid)
                if blob is None:
                    return self.ocs_reply(2, 404, "Could not find the private key", [])
                return self.ocs_reply(2, 200, "OK", {"private-key": blob})
            if cmd == "POST":
                blob = form.get("privateKey", "")
                if not blob:
                    return self.ocs_reply(2, 400, "No private key given", [])
                with es.lock:
                    if uid in es.private_keys:
                        return self.ocs_reply(2, 409, "A private key exists already", [])
                    es.private_keys[uid] = blob
                return self.ocs_reply(2, 200, "OK", {"private-key": blob})
        if len(segs) == 2 and segs[0] in ("encrypted", "lock", "meta-data"):
            kind, fid = segs
            rel = self.folder_of(user, fid)
            key = (uid, int(fid))
            if kind == "encrypted" and cmd in ("PUT", "DELETE"):
                self.state.store.set_override(uid, rel, {"is-encrypted": True if cmd == "PUT" else None})
                return self.ocs_reply(2, 200, "OK", [])
            if kind == "lock" and cmd == "POST":
                with es.lock:
                    if key in es.locks:
                        return self.ocs_reply(2, 423, "The folder is locked", [])
                    token = secrets.token_hex(16)
                    es.locks[key] = token
                return self.ocs_reply(2, 200, "OK", {"token": token})
            if kind == "lock" and cmd == "DELETE":
                with es.lock:
                    if key not in es.locks:
                        return self.ocs_reply(2, 404, "The folder is not locked", [])
                    if not secrets.compare_digest(es.locks[key], self.headers.get("token", "")):
                        return self.ocs_reply(2, 423, "Wrong lock token", [])
                    del es.locks[key]
                return self.ocs_reply(2, 200, "OK", [])
            if kind == "meta-data":
                if cmd != "GET":
                    # The metadata names the folder's files: clients see its change as the
                    # folder's (before the answer, so no listing after it misses the change).
                    with self.state.store.lock:
                        self.state.store.files[uid].bump(rel)
                return self.e2ee_metadata(es, key, cmd, form)
        raise HttpError(404, "Not found", "NotFound")

    def e2ee_metadata(self, es, key, cmd, form):
        with es.lock:
            current = es.metadata.get(key)
            if cmd == "GET":
                if current is None:
                    return self.ocs_reply(2, 404, "No metadata", [])
                return self.ocs_reply(2, 200, "OK", {"meta-data": current})
            if cmd == "POST":
                if current is not None:
                    return self.ocs_reply(2, 409, "Metadata exists already", [])
                es.metadata[key] = form.get("metaData", "")
                return self.ocs_reply(2, 200, "OK", {"meta-data": es.metadata[key]})
            if cmd == "PUT":
                if current is None:
                    return self.ocs_reply(2, 404, "No metadata", [])
                token = es.locks.get(key)
                query = parse_form(self.query.encode("utf-8"))
                if token is None or not secrets.compare_digest(token, query.get("token", form.get("token", ""))):
                    return self.ocs_reply(2, 423, "Wrong lock token", [])
                es.metadata[key] = form.get("metaData", "")
                return self.ocs_reply(2, 200, "OK", {"meta-data": es.metadata[key]})
            if cmd == "DELETE":
                if current is None:
                    return self.ocs_reply(2, 404, "No metadata", [])
                del es.metadata[key]
                return self.ocs_reply(2, 200, "OK", [])
        raise HttpError(405, "Method not allowed", "MethodNotAllowed")

    def folder_of(self, user, fid):
        """The path of the user's folder with this numeric fileid."""
        if not fid.isdigit():
            raise HttpError(404, "No such folder", "NotFound")
        space = self.state.store.files[user.id]
        with self.state.store.lock:
            for rel, meta in list(space.meta.items()):
                if meta.fileid == int(fid):
                    st = space.stat(rel)
                    if st is not None and st.st_mode & 0o040000:
                        return rel
        raise HttpError(404, "No such folder", "NotFound")


OCS_APPS[BASE] = "e2ee"
