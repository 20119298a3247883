#include "testcertificate.h"

#include <QRandomGenerator>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

QByteArray bioToByteArray(BIO *bio)
{
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(len));
}

bool addExtension(X509 *cert, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

}

TestCertificate TestCertificate::generate(const QString &commonName)
{
    return issue(commonName, nullptr, true);
}

namespace {

// Reads one PEM object with the OpenSSL reader given.
template <typename T, typename Reader>
T *fromPem(const QByteArray &pem, Reader reader)
{
    BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
    T *object = reader(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return object;
}

EVP_PKEY *toOpenSslKey(const QSslKey &key)
{
    return fromPem<EVP_PKEY>(key.toPem(), PEM_read_bio_PrivateKey);
}

X509 *toOpenSslCert(const QSslCertificate &cert)
{
    return fromPem<X509>(cert.toPem(), PEM_read_bio_X509);
}

}

TestCertificate TestCertificate::issue(const QString &commonName, const TestCertificate *issuer, bool ca,
    const QString &organizationalUnit)
{
    TestCertificate result;
    EVP_PKEY *pkey = EVP_RSA_gen(2048);
    X509 *cert = X509_new();
    if (!pkey || !cert) {
        EVP_PKEY_free(pkey);
        X509_free(cert);
        return result;
    }

    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), long(QRandomGenerator::global()->bounded(1, 0x7fffffff)));
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, pkey);

    X509_NAME *name = X509_get_subject_name(cert);
    const QByteArray cn = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Obrisk test"), -1, -1, 0);
    const QByteArray ou = organizationalUnit.toUtf8();
    if (!ou.isEmpty())
        X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(ou.constData()), -1, -1, 0);
    if (!cn.isEmpty())
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.constData()), -1, -1, 0);

    EVP_PKEY *signingKey = pkey;
    X509 *issuerCert = nullptr;
    if (issuer && !issuer->isNull()) {
        signingKey = toOpenSslKey(issuer->key);
        issuerCert = toOpenSslCert(issuer->certificate);
    }
    X509_set_issuer_name(cert, issuerCert ? X509_get_subject_name(issuerCert) : name);

    bool ok = (!issuer || (signingKey && issuerCert))
        && addExtension(cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE")
        && addExtension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")
        && X509_sign(cert, signingKey, EVP_sha256()) > 0;
    if (signingKey != pkey)
        EVP_PKEY_free(signingKey);
    X509_free(issuerCert);

    if (ok) {
        BIO *certBio = BIO_new(BIO_s_mem());
        BIO *keyBio = BIO_new(BIO_s_mem());
        if (PEM_write_bio_X509(certBio, cert) == 1
            && PEM_write_bio_PrivateKey(keyBio, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
            result.certificate = QSslCertificate(bioToByteArray(certBio), QSsl::Pem);
            result.key = QSslKey(bioToByteArray(keyBio), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
        }
        BIO_free(certBio);
        BIO_free(keyBio);
    }
    X509_free(cert);
    EVP_PKEY_free(pkey);
    return result;
}

const TestCertificate &TestCertificate::shared()
{
    static const TestCertificate cert = generate();
    return cert;
}
