/*
 * Makes RSA key and certificate pairs at run time with OpenSSL and hands them out as Qt objects.
 * PEM text is the bridge in both directions: new pairs are written to memory and parsed by Qt,
 * while an issuer or a pair to export is turned back into OpenSSL objects. The convenience
 * overloads fill in Options and end in generate(options). OpenSSL objects are freed by hand, so
 * each way out must release them.
 */
#include "testcertificate.h"

#include <QRandomGenerator>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

// The bytes belong to the BIO, so they are copied; the result stays valid after BIO_free().
QByteArray bioToByteArray(BIO *bio)
{
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(len));
}

// An OpenSSL object read back from the PEM form Qt gives.
template <typename T> T *fromPem(const QByteArray &pem, T *(*read)(BIO *, T **, pem_password_cb *, void *))
{
    // The BIO reads the caller's bytes in place, so pem must outlive it. The caller owns the
    // returned object, which is null if the text could not be parsed.
    BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
    T *result = read(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return result;
}

X509 *toX509(const QSslCertificate &certificate)
{
    return fromPem(certificate.toPem(), PEM_read_bio_X509);
}

EVP_PKEY *toEvpKey(const QSslKey &key)
{
    return fromPem(key.toPem(), PEM_read_bio_PrivateKey);
}

// The context tells OpenSSL which subject and issuer an extension value may refer to.
// X509_add_ext() stores a copy, at the end because of -1, so the extension is freed here whether
// or not it was added.
bool addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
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
    Options options;
    options.commonName = commonName;
    return generate(options);
}

TestCertificate TestCertificate::issue(
    const QString &commonName, const TestCertificate *issuer, bool ca, const QString &organizationalUnit)
{
    Options options;
    options.commonName = commonName;
    options.issuer = issuer;
    options.isCa = ca;
    options.unit = organizationalUnit;
    return generate(options);
}

// Signs with the issuer's key if one is given, else with the new key itself. On failure the result
// keeps a null certificate and key, so callers can test isNull().
TestCertificate TestCertificate::generate(const Options &options)
{
    TestCertificate result;
    EVP_PKEY *pkey = EVP_RSA_gen(2048);
    X509 *cert = X509_new();
    EVP_PKEY *issuerKey = nullptr;
    X509 *issuerCert = nullptr;
    if (options.issuer && !options.issuer->isNull()) {
        issuerKey = toEvpKey(options.issuer->key);
        issuerCert = toX509(options.issuer->certificate);
    }
    // An issuer that was requested but is null or unreadable is an error; it must not silently
    // lead to a self-signed certificate. The free functions accept null, so one cleanup fits each
    // case.
    if (!pkey || !cert || (options.issuer && (!issuerKey || !issuerCert))) {
        EVP_PKEY_free(pkey);
        X509_free(cert);
        EVP_PKEY_free(issuerKey);
        X509_free(issuerCert);
        return result;
    }

    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    // A random serial makes it unlikely that two certificates of one issuer share a number. The
    // range starts at 1 and fits a 32-bit long.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), long(QRandomGenerator::global()->bounded(1, 0x7fffffff)));
    if (options.notBefore.isValid())
        ASN1_TIME_set(X509_getm_notBefore(cert), time_t(options.notBefore.toSecsSinceEpoch()));
    else
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    // Without given dates the certificate is valid from one hour ago, which tolerates small clock
    // differences, until 604800 seconds (7 days) from now.
    if (options.notAfter.isValid())
        ASN1_TIME_set(X509_getm_notAfter(cert), time_t(options.notAfter.toSecsSinceEpoch()));
    else
        X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, pkey);

    X509_NAME *name = X509_get_subject_name(cert);
    // Empty values add no entry, so the subject holds only the fields that were set. The first -1
    // lets OpenSSL measure the zero-terminated text; the second appends the entry at the end.
    const auto addEntry = [name](const char *field, const QString &value) {
        if (value.isEmpty())
            return;
        const QByteArray utf8 = value.toUtf8();
        X509_NAME_add_entry_by_txt(
            name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(utf8.constData()), -1, -1, 0);
    };
    addEntry("C", options.country);
    addEntry("O", options.organization);
    addEntry("OU", options.unit);
    addEntry("CN", options.commonName);
    // Copies the name, so the subject must be complete by now. Without an issuer, subject and
    // issuer are the same, as a self-signed certificate needs.
    X509_set_issuer_name(cert, issuerCert ? X509_get_subject_name(issuerCert) : name);

    // Only an alias for one of the two certificates, so it is not freed separately.
    X509 *signer = issuerCert ? issuerCert : cert;
    bool ok = addExtension(cert, signer, NID_basic_constraints, options.isCa ? "critical,CA:TRUE" : "CA:FALSE")
        && (options.altNames.isEmpty()
            || addExtension(cert, signer, NID_subject_alt_name, options.altNames.toLatin1().constData()))
        && (!options.clientAuth || addExtension(cert, signer, NID_ext_key_usage, "clientAuth"))
        && X509_sign(cert, issuerKey ? issuerKey : pkey, EVP_sha256()) > 0;

    if (ok) {
        BIO *certBio = BIO_new(BIO_s_mem());
        BIO *keyBio = BIO_new(BIO_s_mem());
        // Both parts must be written before either is stored, so the result does not end up with
        // only one of them.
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
    X509_free(issuerCert);
    EVP_PKEY_free(issuerKey);
    return result;
}

// Packs key and certificate, without further chain certificates, under the friendly name "test".
// The zeros select OpenSSL's default algorithms and iteration counts. The result is empty if the
// pair is null or packing fails.
QByteArray TestCertificate::toPkcs12(const QString &password) const
{
    QByteArray result;
    EVP_PKEY *pkey = toEvpKey(key);
    X509 *cert = toX509(certificate);
    const QByteArray pass = password.toUtf8();
    PKCS12 *p12
        = (pkey && cert) ? PKCS12_create(pass.constData(), "test", pkey, cert, nullptr, 0, 0, 0, 0, 0) : nullptr;
    if (p12) {
        BIO *bio = BIO_new(BIO_s_mem());
        if (i2d_PKCS12_bio(bio, p12) == 1)
            result = bioToByteArray(bio);
        BIO_free(bio);
        PKCS12_free(p12);
    }
    X509_free(cert);
    EVP_PKEY_free(pkey);
    return result;
}

const TestCertificate &TestCertificate::shared()
{
    // Made on first use and then kept for the whole process, so the slow RSA key generation is
    // paid for once. Initialisation of a local static is thread-safe.
    static const TestCertificate cert = generate();
    return cert;
}
