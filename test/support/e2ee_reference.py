#!/usr/bin/env python3
"""Independent implementation of the end-to-end encryption formats, for known-answer tests.

Reads a JSON list of operations from standard input and writes a JSON list of results; every byte
value travels as base64. Parts are split by their fixed lengths, not by searching the separator.
"""

import base64
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

SEP = b"fA=="


def b(v):
    return base64.b64decode(v)


def e(v):
    return base64.b64encode(v).decode("ascii")


def pbkdf2(passphrase, salt):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA1(), length=32, salt=salt, iterations=1024)
    return kdf.derive(passphrase.encode("utf-8"))


def gcm_text(key, iv, data):
    return base64.b64encode(AESGCM(key).encrypt(iv, base64.b64encode(data), None)) + SEP + base64.b64encode(iv)


def gcm_untext(key, text, iv_len):
    iv_chars = len(base64.b64encode(b"\0" * iv_len))
    iv = base64.b64decode(text[-iv_chars:])
    cipher = base64.b64decode(text[:-iv_chars - len(SEP)])
    return base64.b64decode(AESGCM(key).decrypt(iv, cipher, None))


def blob(passphrase, salt, iv, pem):
    return gcm_text(pbkdf2(passphrase, salt), iv, pem) + SEP + base64.b64encode(salt)


def unblob(passphrase, text):
    salt_chars = 56
    salt = base64.b64decode(text[-salt_chars:])
    return gcm_untext(pbkdf2(passphrase, salt), text[:-salt_chars - len(SEP)], 12)


OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)


def run(op):
    kind = op["op"]
    if kind == "pbkdf2":
        return e(pbkdf2(op["passphrase"], b(op["salt"])))
    if kind == "enc_string":
        return gcm_text(b(op["key"]), b(op["iv"]), b(op["data"])).decode("ascii")
    if kind == "dec_string":
        return e(gcm_untext(b(op["key"]), op["text"].encode("ascii"), 16))
    if kind == "enc_blob":
        return blob(op["passphrase"], b(op["salt"]), b(op["iv"]), op["pem"].encode("ascii")).decode("ascii")
    if kind == "dec_blob":
        return unblob(op["passphrase"], op["text"].encode("ascii")).decode("ascii")
    if kind == "string_cipher_ending_in_separator":
        # Draws IVs until the cipher part's own text ends in the separator's characters.
        key, data = b(op["key"]), b(op["data"])
        while True:
            iv = os.urandom(16)
            text = gcm_text(key, iv, data)
            head = text[:-24 - len(SEP)]
            if head.endswith(SEP):
                return text.decode("ascii")
    if kind == "blob_cipher_ending_in_separator":
        salt = b(op["salt"])
        key = pbkdf2(op["passphrase"], salt)
        pem = op["pem"].encode("ascii")
        while True:
            iv = os.urandom(12)
            head = gcm_text(key, iv, pem)
            if head[:-16 - len(SEP)].endswith(SEP):
                return (head + SEP + base64.b64encode(salt)).decode("ascii")
    if kind == "rsa_key":
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        return {"private": key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                             serialization.NoEncryption()).decode("ascii"),
                "traditional": key.private_bytes(serialization.Encoding.PEM,
                                                 serialization.PrivateFormat.TraditionalOpenSSL,
                                                 serialization.NoEncryption()).decode("ascii"),
                "public": key.public_key().public_bytes(serialization.Encoding.PEM,
                                                        serialization.PublicFormat.SubjectPublicKeyInfo).decode("ascii")}
    if kind == "rsa_enc":
        pub = serialization.load_pem_public_key(op["public"].encode("ascii"))
        return e(pub.encrypt(b(op["data"]), OAEP))
    if kind == "rsa_dec":
        key = serialization.load_pem_private_key(op["private"].encode("ascii"), password=None)
        return e(key.decrypt(b(op["data"]), OAEP))
    if kind == "enc_file":
        with open(op["input"], "rb") as f:
            data = f.read()
        with open(op["output"], "wb") as f:
            f.write(AESGCM(b(op["key"])).encrypt(b(op["iv"]), data, None))
        return None
    if kind == "dec_file":
        with open(op["input"], "rb") as f:
            data = f.read()
        try:
            plain = AESGCM(b(op["key"])).decrypt(b(op["iv"]), data, None)
        except Exception:
            return False
        with open(op["output"], "wb") as f:
            f.write(plain)
        return True
    if kind == "read_metadata":
        return read_metadata(op["private"], op["document"])
    if kind == "write_metadata":
        return write_metadata(op["public"], op["keys"], op["files"], op.get("sharing"))
    raise ValueError("unknown operation " + kind)


def read_metadata(private_pem, document):
    """Everything a folder metadata document holds, decrypted: keys, sharing and file entries."""
    key = serialization.load_pem_private_key(private_pem.encode("ascii"), password=None)
    doc = json.loads(document)
    keys = {}
    for name, wrapped in doc["metadata"]["metadataKeys"].items():
        keys[name] = base64.b64decode(base64.b64decode(key.decrypt(base64.b64decode(wrapped), OAEP)))
    current = keys[max(keys, key=int)]
    out = {"keys": {n: e(k) for n, k in keys.items()}, "version": doc["metadata"].get("version"), "files": {}}
    if "sharing" in doc["metadata"]:
        out["sharing"] = json.loads(gcm_untext(current, doc["metadata"]["sharing"].encode("ascii"), 16))
    for name, entry in doc["files"].items():
        inner = json.loads(gcm_untext(keys[str(entry["metadataKey"])], entry["encrypted"].encode("ascii"), 16))
        out["files"][name] = {"filename": inner["filename"], "key": inner["key"], "mimetype": inner["mimetype"],
                              "version": inner["version"], "iv": entry["initializationVector"],
                              "tag": entry["authenticationTag"], "metadataKey": entry["metadataKey"]}
    return out


def write_metadata(public_pem, keys, files, sharing):
    """A metadata document written by this implementation; files are encrypted under the key
    each names (metadataKey), so documents with several keys in use can be made."""
    pub = serialization.load_pem_public_key(public_pem.encode("ascii"))
    raw = {n: b(k) for n, k in keys.items()}
    meta = {"metadataKeys": {n: e(pub.encrypt(base64.b64encode(base64.b64encode(k)), OAEP)) for n, k in raw.items()},
            "version": 1}
    if sharing is not None:
        current = raw[max(raw, key=int)]
        meta["sharing"] = gcm_text(current, os.urandom(16), json.dumps(sharing).encode("utf-8")).decode("ascii")
    out = {}
    for f in files:
        inner = json.dumps({"filename": f["filename"], "key": f["key"], "mimetype": f["mimetype"],
                            "version": f["version"]}, separators=(",", ":")).encode("utf-8")
        encrypted = f.get("encrypted") or gcm_text(raw[str(f["metadataKey"])], os.urandom(16), inner).decode("ascii")
        out[f["name"]] = {"encrypted": encrypted, "initializationVector": f["iv"], "authenticationTag": f["tag"],
                          "metadataKey": f["metadataKey"]}
    return json.dumps({"metadata": meta, "files": out})


def main():
    ops = json.load(sys.stdin)
    out = []
    for op in ops:
        try:
            out.append({"ok": True, "value": run(op)})
        except Exception as ex:  # reported to the test, which fails on it
            out.append({"ok": False, "error": "%s: %s" % (type(ex).__name__, ex)})
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
