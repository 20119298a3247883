#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// A self-signed certificate and its key, made at test time (nothing secret is checked in).
struct TestCertificate
{
    QSslCertificate certificate;
    QSslKey key;

    bool isNull() const { return certificate.isNull() || key.isNull(); }

    // A fresh RSA key and certificate for the common name, valid for 127.0.0.1 and localhost.
    static TestCertificate generate(const QString &commonName = QStringLiteral("127.0.0.1"));
    // A certificate for the common name signed by the issuer (self-signed without one), a CA
    // when asked; an empty common name leaves it out, so the organizational unit names it.
    static TestCertificate issue(const QString &commonName, const TestCertificate *issuer, bool ca,
        const QString &organizationalUnit = QString());
    // One certificate made on first use and shared by the whole test process.
    static const TestCertificate &shared();
};
