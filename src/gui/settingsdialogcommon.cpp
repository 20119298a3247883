/*
 * Builds an account button's two-line label, taking the login user when the DAV display name is
 * empty.
 */
#include "settingsdialogcommon.h"

#include "account.h"
#include "creds/abstractcredentials.h"

#include <QApplication>
#include <QFontMetrics>

namespace Brelo {

namespace SettingsDialogCommon {

    QString shortDisplayNameForSettings(Account *account, int width)
    {
        QString user = account->davDisplayName();
        if (user.isEmpty() && account->credentials())
            user = account->credentials()->user();
        QString host = account->url().host(QUrl::FullyDecoded);
        const int port = account->url().port();
        // A URL without a port reports -1 and shows the bare host, as do 80 and 443; port 8443 is
        // appended as ":8443".
        if (port > 0 && port != 80 && port != 443)
            host.append(QLatin1Char(':') + QString::number(port));
        if (width > 0) {
            const QFontMetrics metrics(QApplication::font());
            host = metrics.elidedText(host, Qt::ElideMiddle, width);
            // A name loses its end, a host its middle.
            user = metrics.elidedText(user, Qt::ElideRight, width);
        }
        return user + QLatin1Char('\n') + host;
    }

}

} // namespace Brelo
