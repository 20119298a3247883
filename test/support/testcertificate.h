#pragma once

#include <QDateTime>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// A self-signed certificate and its key, made at test time (nothing secret is checked in).
struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;

    bool isNull() const { return certificate.isNull() || key.isNull(); }

    struct Options {
        QString commonName = QStringLiteral("127.0.0.1");
        QString organization = QStringLiteral("Obrisk test"); // empty: no such field
        QString unit;
        QString country;
        QString altNames = QStringLiteral("IP:127.0.0.1,DNS:localhost"); // empty: none
        bool isCa = true;
        bool clientAuth = false; // extended key usage for a client certificate
        QDateTime notBefore; // invalid: an hour ago
        QDateTime notAfter; // invalid: in a week
        const TestCertificate *issuer = nullptr; // null: self-signed
    };

    // A fresh RSA key and certificate for the common name, valid for 127.0.0.1 and localhost.
    static TestCertificate generate(const QString &commonName = QStringLiteral("127.0.0.1"));
    static TestCertificate generate(const Options &options);
    // The certificate and key as one PKCS#12 bundle protected by the password.
    QByteArray toPkcs12(const QString &password) const;
    // A certificate for the common name signed by the issuer (self-signed without one), a CA
    // when asked; an empty common name leaves it out, so the organizational unit names it.
    static TestCertificate issue(const QString &commonName, const TestCertificate *issuer, bool ca,
        const QString &organizationalUnit = QString());
    // One certificate made on first use and shared by the whole test process.
    static const TestCertificate &shared();
};
