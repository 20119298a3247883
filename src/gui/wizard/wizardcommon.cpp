/*
 * Holds the look and the small helpers shared by the setup pages: header colours, error box, theme
 * media, clipboard and window handling. The functions keep no state of their own; theme values are
 * read from Theme::instance() at each call. initErrorLabel prepares a label once, after which
 * setErrorText switches it on and off.
 */
#include "wizardcommon.h"

#include "theme.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPixmap>
#include <QUrl>

namespace Brelo {

Q_LOGGING_CATEGORY(lcWizard, "pellarin.gui.wizard", QtInfoMsg)

namespace WizardCommon {

    // arg() runs on the first literal only, so the "%1" in the second survives for the caller. In
    // a single literal, arg() would put the colour into both places.
    QString titleTemplate()
    {
        return QStringLiteral("<font color=\"%1\" size=\"5\">").arg(Theme::instance()->wizardHeaderTitleColor().name())
            + QStringLiteral("%1</font>");
    }

    QString subTitleTemplate()
    {
        return QStringLiteral("<font color=\"%1\">").arg(Theme::instance()->wizardHeaderTitleColor().name())
            + QStringLiteral("%1</font>");
    }

    void initErrorLabel(QLabel *label)
    {
        const QString style = QStringLiteral("border: 1px solid #eed3d7; border-radius: 5px; padding: 3px;"
                                             "background-color: #f2dede; color: #b94a48;");
        label->setStyleSheet(style);
        label->setWordWrap(true);
        auto policy = label->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        label->setSizePolicy(policy);
        label->setVisible(false);
    }

    void setupCustomMedia(const QVariant &variant, QLabel *label)
    {
        if (!label)
            return;

        // A variant holding text gives a null pixmap, which leads on to the text branch. With
        // neither, the label's visibility is left as it was, so callers hide it first.
        const QPixmap pix = variant.value<QPixmap>();
        if (!pix.isNull()) {
            label->setPixmap(pix);
            label->setAlignment(Qt::AlignTop | Qt::AlignRight);
            label->setVisible(true);
            return;
        }
        const QString str = variant.toString();
        if (!str.isEmpty()) {
            label->setText(str);
            label->setTextFormat(Qt::RichText);
            label->setVisible(true);
            // Without this, a clicked link only emits linkActivated and nothing opens.
            label->setOpenExternalLinks(true);
        }
    }

    void setErrorText(QLabel *label, const QString &text)
    {
        if (text.isEmpty()) {
            label->hide();
            return;
        }
        label->setText(text);
        label->show();
    }

    void copyLinkToClipboard(const QUrl &link)
    {
        QApplication::clipboard()->setText(link.toString(QUrl::FullyEncoded));
    }

    void setupTopAndBottomMedia(QLabel *topLabel, QLabel *bottomLabel)
    {
        topLabel->hide();
        bottomLabel->hide();
        Theme *theme = Theme::instance();
        setupCustomMedia(theme->customMedia(Theme::velkSetupTop), topLabel);
        setupCustomMedia(theme->customMedia(Theme::velkSetupBottom), bottomLabel);
    }

    void raiseWizard(QWidget *wizard)
    {
        if (!wizard)
            return;
        // Shown first, since raising and activating do nothing useful for a hidden window.
        wizard->show();
        wizard->raise();
        wizard->activateWindow();
    }

} // namespace WizardCommon

} // namespace Brelo
