/*
 * Shows whether an account's connection is encrypted and presents the server's certificates in a
 * menu. updateAccountState sets visibility, icon and tooltip and remembers the account state; the
 * menu is refilled from that state each time it is about to open. slotUpdateMenu trims the
 * server's chain against the CA list, may extend it with a matching CA certificate, and has
 * buildCertMenu turn each certificate into a submenu holding one rich-text label.
 */
#include "sslbutton.h"

#include "account.h"
#include "accountstate.h"
#include "utility.h"

#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QSslConfiguration>
#include <QWidgetAction>

namespace Brelo {

Q_LOGGING_CATEGORY(lcSsl, "pellarin.gui.ssl", QtInfoMsg)

namespace {
    // One list for the whole process, shared by every button; returning a reference lets the test
    // setter assign to it.
    QList<QSslCertificate> &testCaCertificates()
    {
        static QList<QSslCertificate> certs;
        return certs;
    }

    QList<QSslCertificate> systemCaCertificates()
    {
        if (!testCaCertificates().isEmpty())
            return testCaCertificates();
        return QSslConfiguration::systemCaCertificates();
    }

    QAction *addDisabledEntry(QMenu *menu, const QString &text)
    {
        QAction *action = menu->addAction(text);
        action->setEnabled(false);
        return action;
    }

    // A name field can occur several times in a certificate: units "A" and "B" become "A;B", a
    // missing field an empty string.
    QString joined(const QStringList &parts)
    {
        return parts.join(QLatin1Char(';'));
    }
}

void SslButton::setSystemCaCertificatesForTest(const QList<QSslCertificate> &certs)
{
    testCaCertificates() = certs;
}

SslButton::SslButton(QWidget *parent)
    : QToolButton(parent)
    , _menu(new QMenu(this))
{
    setPopupMode(QToolButton::InstantPopup);
    setAutoRaise(true);
    connect(_menu, &QMenu::aboutToShow, this, &SslButton::slotUpdateMenu);
    setMenu(_menu);
}

// Builds one table row, or nothing for an empty value, so absent fields leave no blank row. Both
// arguments are inserted as HTML, so callers must escape certificate text first.
QString addCertDetailsField(const QString &key, const QString &value)
{
    if (value.isEmpty())
        return QString();
    return QLatin1String("<tr><td style=\"vertical-align: top;\"><b>") + key
        + QLatin1String("</b></td><td style=\"vertical-align: bottom;\">") + value + QLatin1String("</td></tr>");
}

// pos affects only the title's indent; the two lists decide the approval note and whether the
// self-signed check is made.
QMenu *SslButton::buildCertMenu(QMenu *parent, const QSslCertificate &cert, const QList<QSslCertificate> &userApproved,
    int pos, const QList<QSslCertificate> &systemCaCertificates)
{
    const QString cn = joined(cert.subjectInfo(QSslCertificate::CommonName));
    const QString ou = joined(cert.subjectInfo(QSslCertificate::OrganizationalUnitName));
    const QString org = joined(cert.subjectInfo(QSslCertificate::Organization));
    const QString country = joined(cert.subjectInfo(QSslCertificate::CountryName));
    const QString state = joined(cert.subjectInfo(QSslCertificate::StateOrProvinceName));
    QString issuer = joined(cert.issuerInfo(QSslCertificate::CommonName));
    if (issuer.isEmpty())
        issuer = joined(cert.issuerInfo(QSslCertificate::OrganizationalUnitName));

    const QString sha1 = Utility::formatFingerprint(cert.digest(QCryptographicHash::Sha1).toHex(), false);
    const QByteArray sha256hex = cert.digest(QCryptographicHash::Sha256).toHex();
    // SHA-256 gives 32 bytes, or 64 hex digits, so half is 32 and each of the two rows shows 16
    // bytes. The result already contains a line break as markup and must not be escaped again
    // below.
    const int half = sha256hex.length() / 2;
    const QString sha256escaped = Utility::escape(Utility::formatFingerprint(sha256hex.left(half), false))
        + QLatin1String("<br/>") + Utility::escape(Utility::formatFingerprint(sha256hex.mid(half), false));

    QByteArray serialBytes = cert.serialNumber();
    const int nul = serialBytes.indexOf('\0');
    if (nul >= 0)
        serialBytes.truncate(nul);
    const QString serial = QString::fromUtf8(serialBytes);
    const QString effectiveDate = cert.effectiveDate().date().toString();
    const QString expiryDate = cert.expiryDate().date().toString();
    const QString sna = QStringList(cert.subjectAlternativeNames().values()).join(QLatin1Char(' '));

    QString details;
    QTextStream stream(&details);
    stream << QLatin1String("<html><body>");
    stream << tr("<h3>Certificate Details</h3>");
    stream << QLatin1String("<table>");
    stream << addCertDetailsField(tr("Common Name (CN):"), Utility::escape(cn));
    // Escape first, then replace: the other way round, the inserted line breaks would be escaped
    // too and appear as text.
    stream << addCertDetailsField(
        tr("Subject Alternative Names:"), Utility::escape(sna).replace(QLatin1String(" "), QLatin1String("<br/>")));
    stream << addCertDetailsField(tr("Organization (O):"), Utility::escape(org));
    stream << addCertDetailsField(tr("Organizational Unit (OU):"), Utility::escape(ou));
    stream << addCertDetailsField(tr("State/Province:"), Utility::escape(state));
    stream << addCertDetailsField(tr("Country:"), Utility::escape(country));
    stream << addCertDetailsField(tr("Serial:"), Utility::escape(serial));
    stream << QLatin1String("</table>");

    stream << tr("<h3>Issuer</h3>");
    stream << QLatin1String("<table>");
    stream << addCertDetailsField(tr("Issuer:"), Utility::escape(issuer));
    stream << addCertDetailsField(tr("Issued on:"), Utility::escape(effectiveDate));
    stream << addCertDetailsField(tr("Expires on:"), Utility::escape(expiryDate));
    stream << QLatin1String("</table>");

    stream << tr("<h3>Fingerprints</h3>");
    stream << QLatin1String("<table>");
    stream << addCertDetailsField(tr("SHA-256:"), sha256escaped);
    stream << addCertDetailsField(tr("SHA-1:"), Utility::escape(sha1));
    stream << QLatin1String("</table>");

    if (userApproved.contains(cert))
        stream << tr("<p><b>Note:</b> This certificate was manually approved</p>");
    stream << QLatin1String("</body></html>");
    stream.flush();

    QString txt;
    // At pos 0 the title has neither indent nor arrow; at pos 2 it starts with four spaces, the
    // arrow and one space.
    if (pos > 0) {
        txt += QString(2 * pos, QLatin1Char(' '));
        txt += QChar(0x21AA);
        txt += QLatin1Char(' ');
    }
    const QString certId = cn.isEmpty() ? ou : cn;
    if (systemCaCertificates.contains(cert)) {
        txt += certId;
    } else {
        // Decided by names alone: issuer and subject must agree in both common name and unit.
        // Certificates in the CA list skip this and carry no marker.
        const bool selfSigned
            = cert.issuerInfo(QSslCertificate::CommonName) == cert.subjectInfo(QSslCertificate::CommonName)
            && cert.issuerInfo(QSslCertificate::OrganizationalUnitName)
                == cert.subjectInfo(QSslCertificate::OrganizationalUnitName);
        txt += selfSigned ? tr("%1 (self-signed)").arg(certId) : tr("%1").arg(certId);
    }

    auto *label = new QLabel(parent);
    label->setStyleSheet(QStringLiteral("QLabel { padding: 8px; }"));
    label->setTextFormat(Qt::RichText);
    label->setText(details);

    // The action takes ownership of the label. The submenu made next belongs to parent but is not
    // yet an entry of it; the caller inserts it.
    auto *action = new QWidgetAction(parent);
    action->setDefaultWidget(label);

    auto *menu = new QMenu(parent);
    menu->menuAction()->setText(txt);
    menu->addAction(action);
    return menu;
}

void SslButton::updateAccountState(AccountState *accountState)
{
    if (!accountState || !accountState->isConnected()) {
        setVisible(false);
        return;
    }
    setVisible(true);
    _accountState = accountState;

    const AccountPtr account = _accountState->account();
    if (account->url().scheme() == QLatin1String("https")) {
        setIcon(QIcon(QStringLiteral(":/client/resources/lock-https.png")));
        const QSslCipher cipher = account->_sessionCipher;
        setToolTip(tr("This connection is encrypted using %1 bit %2.\n").arg(cipher.usedBits()).arg(cipher.name()));
    } else {
        setIcon(QIcon(QStringLiteral(":/client/resources/lock-http.png")));
        setToolTip(tr("This connection is NOT secure as it is not encrypted.\n"));
    }
}

void SslButton::slotUpdateMenu()
{
    _menu->clear();
    // The QPointer is null until a connected state has been passed in, and again once that object
    // is destroyed; the menu then stays empty.
    if (!_accountState)
        return;

    const AccountPtr account = _accountState->account();
    addDisabledEntry(_menu, tr("Server version: %1").arg(account->serverVersion()));
    if (account->_http2Supported)
        addDisabledEntry(_menu, QStringLiteral("HTTP/2"));

    if (account->url().scheme() != QLatin1String("https")) {
        addDisabledEntry(_menu, tr("The connection is not secure"));
        return;
    }

    const QSslCipher cipher = account->_sessionCipher;
    addDisabledEntry(_menu,
        QStringList { cipher.protocolString(), cipher.authenticationMethod(), cipher.keyExchangeMethod(),
            cipher.encryptionMethod() }
            .join(QLatin1String(", ")));

    if (account->_sessionTicket.isEmpty())
        addDisabledEntry(_menu, tr("No support for SSL session tickets/identifiers"));

    QList<QSslCertificate> chain = account->_peerCertificateChain;
    // Returning here also guarantees that chain.last() below has an element.
    if (chain.isEmpty()) {
        qCWarning(lcSsl) << "Empty certificate chain";
        return;
    }

    addDisabledEntry(_menu, tr("Certificate information:"));

    const QList<QSslCertificate> systemCerts = systemCaCertificates();
    // Keeps the chain up to and including its first certificate from the CA list. If the server
    // sends leaf, intermediate and root and the intermediate is in the list, leaf and intermediate
    // remain and the root is dropped.
    QList<QSslCertificate> tmpChain;
    for (const QSslCertificate &cert : qAsConst(chain)) {
        tmpChain << cert;
        if (systemCerts.contains(cert))
            break;
    }
    chain = tmpChain;

    // The anchor is shown for completeness; it is not used for any trust decision here.
    for (const QSslCertificate &cert : systemCerts) {
        // A self-signed root names itself as issuer, so equal issuers in common name and
        // organization point to the root above the last certificate. The first match ends the
        // search.
        if (cert.issuerInfo(QSslCertificate::CommonName) == chain.last().issuerInfo(QSslCertificate::CommonName)
            && cert.issuerInfo(QSslCertificate::Organization)
                == chain.last().issuerInfo(QSslCertificate::Organization)) {
            chain.append(cert);
            break;
        }
    }

    const QList<QSslCertificate> approved = account->approvedCerts();
    int depth = 0;
    // The chain runs from the server's certificate upwards, so it is walked backwards: of three
    // certificates, the topmost gets depth 0 and the server's own comes last with depth 2.
    for (auto it = chain.crbegin(); it != chain.crend(); ++it, ++depth)
        _menu->addMenu(buildCertMenu(_menu, *it, approved, depth, systemCerts));
}

} // namespace Brelo
