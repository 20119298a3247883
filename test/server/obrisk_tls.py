"""HTTPS mode of the test server: a TLS context from PEM files, optionally demanding a client
certificate, or a test CA and server certificate made on the spot with the openssl tool.

Kept apart from the HTTP code: the server only asks `wrap()` for each accepted connection and
`handshake()` in the connection's own thread, so a client that stalls or refuses the certificate
never holds up the accept loop.
"""

import os
import shutil
import ssl
import subprocess
import tempfile

HANDSHAKE_TIMEOUT = 30


def add_arguments(ap):
    ap.add_argument("--https", action="store_true",
                    help="serve TLS; without --tls-cert a test CA and certificate are made")
    ap.add_argument("--tls-cert", metavar="PEM", help="server certificate, then its chain")
    ap.add_argument("--tls-key", metavar="PEM", help="private key of the server certificate")
    ap.add_argument("--tls-client-ca", metavar="PEM",
                    help="demand a client certificate signed by one of these CAs")


def _openssl(*args, cwd):
    tool = shutil.which("openssl")
    if not tool:
        raise OSError("the openssl tool is needed to make a test certificate")
    done = subprocess.run([tool] + list(args), cwd=cwd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise OSError("openssl %s failed: %s" % (args[0], done.stderr.decode(errors="replace")))


def make_test_chain(folder, common_name="127.0.0.1", usage="serverAuth"):
    """A test CA and a certificate it signed, valid for 127.0.0.1 and localhost, for the
    extended key usage given (serverAuth or clientAuth). Answers (chain, key, ca) file paths;
    the chain holds the certificate, then the CA."""
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
             "-days", "7", "-subj", "/O=Obrisk test/CN=Obrisk test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
             "-subj", "/O=Obrisk test/CN=%s" % common_name, cwd=folder)
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "extendedKeyUsage=%s\n" % usage)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "7", "-extfile", "server.ext",
             cwd=folder)
    chain = os.path.join(folder, "chain.pem")
    with open(chain, "wb") as out:
        for name in ("server.pem", "ca.pem"):
            with open(os.path.join(folder, name), "rb") as f:
                out.write(f.read())
    return chain, os.path.join(folder, "server.key"), os.path.join(folder, "ca.pem")


class Tls:
    """The TLS side of one server; `ca_path` is set when the chain was made here."""

    def __init__(self, args):
        self.ca_path = None
        self._made = None
        cert, key = args.tls_cert, args.tls_key
        if bool(cert) != bool(key):
            raise ValueError("--tls-cert and --tls-key go together")
        if not cert:
            self._made = tempfile.mkdtemp(prefix="obrisk-tls-")
            cert, key, self.ca_path = make_test_chain(self._made)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(cert, key)
        if args.tls_client_ca:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(cafile=args.tls_client_ca)
        self.context = ctx
        self.handshake_failures = 0

    def wrap(self, sock):
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)

    def handshake(self, sock):
        """True when the connection may be served; a failed handshake is counted and closed."""
        try:
            sock.settimeout(HANDSHAKE_TIMEOUT)
            sock.do_handshake()
            sock.settimeout(None)
            return True
        except (ssl.SSLError, OSError):
            self.handshake_failures += 1
            try:
                sock.close()
            except OSError:
                pass
            return False

    def close(self):
        if self._made:
            shutil.rmtree(self._made, ignore_errors=True)
            self._made = None


def configure(args):
    """A Tls for the arguments, or None without --https."""
    if not args.https:
        if args.tls_cert or args.tls_key or args.tls_client_ca:
            raise ValueError("--tls-* options need --https")
        return None
    return Tls(args)
