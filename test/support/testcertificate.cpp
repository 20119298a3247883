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
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.constData()), -1, -1, 0);
    X509_set_issuer_name(cert, name);

    bool ok = addExtension(cert, NID_basic_constraints, "critical,CA:TRUE")
        && addExtension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")
        && X509_sign(cert, pkey, EVP_sha256()) > 0;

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
