#pragma once

#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QToolButton>

class QMenu;

namespace Brelo {

class AccountState;

// The lock button of an account page: whether the connection is encrypted, and a menu with the
// server version, connection details and the server's certificate chain.
class SslButton : public QToolButton {
    Q_OBJECT

public:
    explicit SslButton(QWidget *parent = nullptr);
    void updateAccountState(AccountState *accountState);

    // The CA certificates the chain is compared with; the system's unless a test sets its own
    // (an empty list puts the system's back).
    static void setSystemCaCertificatesForTest(const QList<QSslCertificate> &certs);

public slots:
    void slotUpdateMenu();

private:
    QMenu *buildCertMenu(QMenu *parent, const QSslCertificate &cert, const QList<QSslCertificate> &userApproved,
        int pos, const QList<QSslCertificate> &systemCaCertificates);

    QPointer<AccountState> _accountState;
    QMenu *_menu;
};

QString addCertDetailsField(const QString &key, const QString &value);

} // namespace Brelo
