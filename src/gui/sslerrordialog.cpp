/*
 * Decides whether certificates that failed verification may be accepted, asking the user only when
 * needed. The handler makes a new dialog for each call and first runs checkFailingCertsKnown,
 * which compares the errors with the account's approved certificates and collects the others. If
 * something is left to ask, that same call has already filled the page, so the dialog can be
 * executed at once; trustConnection then reads the answer. The collected certificates go back to
 * the caller through the output list.
 */
#include "sslerrordialog.h"
#include "ui_sslerrordialog.h"

#include "guiprompter.h"
#include "utility.h"

#include <QPushButton>
#include <QTextDocument>

namespace Brelo {

Q_LOGGING_CATEGORY(lcSslErrorDialog, "pellarin.gui.sslerrordialog", QtInfoMsg)

namespace Utility {
    // Joins before escaping; the joined text is a single string, so the call goes to the
    // one-string overload and not back here.
    QString escape(const QStringList &list)
    {
        return escape(list.join(QLatin1Char(';')));
    }
}

namespace {
    // Certificates made before this still commonly carry SHA-1 fingerprints worth showing.
    const QDateTime sha1CutOff(QDate(2016, 1, 1), QTime(0, 0), Qt::UTC);

    QString fingerprint(const QSslCertificate &cert, QCryptographicHash::Algorithm algorithm)
    {
        return Utility::formatFingerprint(cert.digest(algorithm).toHex(), true);
    }
}

SslDialogErrorHandler::~SslDialogErrorHandler() = default;

// Returns true when the connection may go on. When all failing certificates were already approved,
// certs receives an empty list; after the user's consent it receives the newly accepted ones. On
// refusal the caller's list is left untouched, and a null certs is refused before any dialog is
// made.
bool SslDialogErrorHandler::handleErrors(
    QList<QSslError> errors, const QSslConfiguration &conf, QList<QSslCertificate> *certs, AccountPtr account)
{
    Q_UNUSED(conf)
    if (!certs) {
        qCCritical(lcSslErrorDialog) << "Certs parameter required but is NULL!";
        return false;
    }

    SslErrorDialog dlg(account);
    if (dlg.checkFailingCertsKnown(errors)) {
        *certs = dlg.unknownCerts();
        return true;
    }
    if (GuiPrompter::instance()->exec(&dlg) == QDialog::Accepted && dlg.trustConnection()) {
        *certs = dlg.unknownCerts();
        return true;
    }
    return false;
}

SslErrorDialog::SslErrorDialog(AccountPtr account, QWidget *parent)
    : QDialog(parent)
    , _ui(new Ui::SslErrorDialog)
    , _account(account)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    _ui->setupUi(this);
    setWindowTitle(tr("Untrusted Certificate"));
    QPushButton *okButton = _ui->_dialogButtonBox->button(QDialogButtonBox::Ok);
    QPushButton *cancelButton = _ui->_dialogButtonBox->button(QDialogButtonBox::Cancel);
    if (okButton) {
        // OK only while the user has ticked the box.
        okButton->setEnabled(false);
        // clicked carries the new check state, so unticking the box disables OK again.
        connect(_ui->_cbTrustConnect, &QAbstractButton::clicked, okButton, &QWidget::setEnabled);
        okButton->setDefault(true);
        connect(okButton, &QAbstractButton::clicked, this, &QDialog::accept);
        connect(cancelButton, &QAbstractButton::clicked, this, &QDialog::reject);
    }
}

SslErrorDialog::~SslErrorDialog()
{
    delete _ui;
}

QString SslErrorDialog::styleSheet() const
{
    return QStringLiteral("#cert {margin-left: 5px;} "
                          "#ca_error { color:#a00011; margin-left:5px; margin-right:5px; }"
                          "#ca_error p { margin-top: 2px; margin-bottom:2px; }"
                          "#ccert { margin-left: 5px; }"
                          "#issuer { margin-left: 5px; }"
                          "tt { font-size: small; }");
}

bool SslErrorDialog::checkFailingCertsKnown(const QList<QSslError> &errors)
{
    _unknownCerts.clear();
    const QList<QSslCertificate> approved = _account->approvedCerts();
    QStringList errorTexts;

    // errorTexts only records whether anything is left to ask. If one unapproved certificate has
    // two errors, the first adds it to _unknownCerts and the second is skipped here; the page
    // still shows both, because it goes through errors again.
    for (const QSslError &error : errors) {
        const QSslCertificate cert = error.certificate();
        if (approved.contains(cert) || _unknownCerts.contains(cert))
            continue;
        errorTexts.append(error.errorString());
        // An error without a certificate still makes the user be asked, but a null certificate
        // must not reach the list handed to the caller.
        if (!cert.isNull())
            _unknownCerts.append(cert);
    }

    if (errorTexts.isEmpty()) {
        _allTrusted = true;
        return true;
    }

    // Server texts and names go into rich text: every piece is escaped, so a crafted
    // certificate field cannot add links or markup to the page the user decides on.
    QString msg = QStringLiteral("<html><head>");
    msg += QStringLiteral("<link rel='stylesheet' type='text/css' href='format.css'>");
    msg += QStringLiteral("</head><body>");
    msg += QStringLiteral("<h3>")
        + tr("Cannot connect securely to <i>%1</i>:").arg(Utility::escape(_account->url().host(QUrl::FullyDecoded)))
        + QStringLiteral("</h3>");
    msg += QStringLiteral("<div id=\"ca_errors\">");
    for (const QSslCertificate &cert : qAsConst(_unknownCerts)) {
        msg += QStringLiteral("<div id=\"ca_error\">");
        for (const QSslError &error : errors) {
            if (error.certificate() == cert)
                msg += QStringLiteral("<p>") + Utility::escape(error.errorString()) + QStringLiteral("</p>");
        }
        msg += QStringLiteral("</div>");
        msg += certDiv(cert);
        // The rule follows each block, the last included: two certificates give two rules, a
        // single one none.
        if (_unknownCerts.count() > 1)
            msg += QStringLiteral("<hr/>");
    }
    msg += QStringLiteral("</div></body></html>");

    auto doc = new QTextDocument(_ui->_tbErrors);
    // The name must match the link in the page's head, and the sheet must be registered before
    // setHtml, which looks it up while parsing. The document is a child of the text browser and is
    // deleted with it.
    doc->addResource(QTextDocument::StyleSheetResource, QUrl(QStringLiteral("format.css")), styleSheet());
    doc->setHtml(msg);
    _ui->_tbErrors->setDocument(doc);
    _ui->_tbErrors->show();
    return false;
}

QString SslErrorDialog::certDiv(QSslCertificate cert) const
{
    // Organization, unit and country of the subject or issuer, escaped, as one paragraph.
    const auto nameLines = [this](const QSslCertificate &c, bool subject) {
        const auto field = [&](QSslCertificate::SubjectInfo info) {
            const QString text = Utility::escape(subject ? c.subjectInfo(info) : c.issuerInfo(info));
            // Only an empty subject field gets the placeholder; an empty issuer field stays blank.
            // The placeholder is already written in escaped form, so it bypasses escape.
            return subject && text.isEmpty() ? tr("&lt;not specified&gt;") : text;
        };
        const QStringList lines { tr("Organization: %1").arg(field(QSslCertificate::Organization)),
            tr("Unit: %1").arg(field(QSslCertificate::OrganizationalUnitName)),
            tr("Country: %1").arg(field(QSslCertificate::CountryName)) };
        return QStringLiteral("<p>") + lines.join(QStringLiteral("<br/>")) + QStringLiteral("</p>");
    };

    QString msg;
    msg += QStringLiteral("<div id=\"cert\">");
    msg += QStringLiteral("<h3>")
        + tr("with Certificate %1").arg(Utility::escape(cert.subjectInfo(QSslCertificate::CommonName)))
        + QStringLiteral("</h3>");

    msg += QStringLiteral("<div id=\"ccert\">");
    msg += nameLines(cert, true);

    msg += QStringLiteral("<p>");
    // The comparison is strict: a certificate that becomes valid exactly at the cut-off shows only
    // the SHA-256 and SHA-512 fingerprints, an earlier one all three.
    if (cert.effectiveDate() < sha1CutOff) {
        msg += tr("Fingerprint (SHA1): <tt>%1</tt>").arg(fingerprint(cert, QCryptographicHash::Sha1))
            + QStringLiteral("<br/>");
    }
    msg += tr("Fingerprint (SHA-256): <tt>%1</tt>").arg(fingerprint(cert, QCryptographicHash::Sha256))
        + QStringLiteral("<br/>");
    msg += tr("Fingerprint (SHA-512): <tt>%1</tt>").arg(fingerprint(cert, QCryptographicHash::Sha512))
        + QStringLiteral("<br/>");
    msg += QStringLiteral("<br/>");
    msg += tr("Effective Date: %1").arg(cert.effectiveDate().toString()) + QStringLiteral("<br/>");
    msg += tr("Expiration Date: %1").arg(cert.expiryDate().toString()) + QStringLiteral("</p>");
    msg += QStringLiteral("</div>");

    msg += QStringLiteral("<h3>") + tr("Issuer: %1").arg(Utility::escape(cert.issuerInfo(QSslCertificate::CommonName)))
        + QStringLiteral("</h3>");
    msg += QStringLiteral("<div id=\"issuer\">");
    msg += nameLines(cert, false);
    msg += QStringLiteral("</div>");
    msg += QStringLiteral("</div>");
    return msg;
}

bool SslErrorDialog::trustConnection()
{
    // With nothing to ask, the page was never built and the check box has no say.
    if (_allTrusted)
        return true;
    const bool stat = _ui->_cbTrustConnect->checkState() == Qt::Checked;
    qCInfo(lcSslErrorDialog) << "SSL-Connection is trusted: " << stat;
    return stat;
}

}
