#include "theme.h"
#include "configfile.h"
#include "obriskprotheme.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLoggingCategory>
#include <QPaintDevice>
#include <QRegularExpression>
#include <QScreen>
#include <QSslSocket>
#include <QtMath>

namespace Brelo {

Q_LOGGING_CATEGORY(lcTheme, "pellarin.sync.theme", QtInfoMsg)

namespace {

    Theme *s_instance = nullptr;

    const int kIconSizes[] = { 16, 22, 32, 48, 64, 128, 256, 512, 1024 };

#ifndef OBRISK_GIT_SHA1
// The build passes the revision it was made from; a build without one shows zeros, not a guess.
#define OBRISK_GIT_SHA1 "0000000000000000000000000000000000000000"
#endif

    const char kSourceCommitUrl[] = "https://source.pellarin.example/obriskpro/desktop/commit/";

    // Brand configuration that must not be built into the code: the user's configuration file
    // wins, then the managed preferences, then the documented default. An empty value counts as unset.
    QString brandSetting(const char *key, const char *defaultValue)
    {
        const QString value = ConfigFile().getValue(QLatin1String(key)).toString();
        return value.isEmpty() ? QString::fromLatin1(defaultValue) : value;
    }

    QImage invertedCopy(const QImage &image)
    {
        QImage inverted = image.convertToFormat(QImage::Format_ARGB32);
        inverted.invertPixels(QImage::InvertRgb);
        return inverted;
    }

    // Some desktops draw a light menu bar behind white glyphs; tone pure white down for them.
    QPixmap adjustForDesktop(const QPixmap &pixmap)
    {
        if (qgetenv("DESKTOP_SESSION") != "ubuntu")
            return pixmap;
        QImage img = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        const QRgb white = qRgb(255, 255, 255);
        const QRgb replacement = QColor(QStringLiteral("#dfdbd2")).rgb();
        for (int y = 0; y < img.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(img.scanLine(y));
            for (int x = 0; x < img.width(); ++x) {
                if (line[x] == white)
                    line[x] = replacement;
            }
        }
        return QPixmap::fromImage(img);
    }

} // namespace

Theme *Theme::instance()
{
    if (!s_instance) {
        s_instance = new ObriskProTheme;
        s_instance->_mono = false;
    }
    return s_instance;
}

Theme::Theme()
    : QObject(nullptr)
{
}

Theme::~Theme() = default;

QString Theme::appNameGUI() const
{
    return QStringLiteral("Obrisk Pro Dazuv Avaz");
}

QString Theme::appName() const
{
    return QStringLiteral("ObriskPro");
}

QString Theme::configFileName() const
{
    return QStringLiteral("ObriskProDazuvAvaz.cfg");
}

QIcon Theme::syncStateIcon(SyncResult::Status status, bool forTray, bool trayMenuOpen) const
{
    QString name;
    switch (status) {
    case SyncResult::Undefined:
    case SyncResult::SuccessWithIgnored:
        name = QStringLiteral("state-warning");
        break;
    case SyncResult::NotYetStarted:
    case SyncResult::SyncRunning:
        name = QStringLiteral("state-sync");
        break;
    case SyncResult::SyncPrepare:
    case SyncResult::Success:
        name = QStringLiteral("state-ok");
        break;
    case SyncResult::AbortRequested:
    case SyncResult::Paused:
        name = QStringLiteral("state-pause");
        break;
    case SyncResult::Error:
    case SyncResult::SetupError:
    default:
        name = QStringLiteral("state-error");
        break;
    }
    return themeIcon(name, forTray, trayMenuOpen);
}

QIcon Theme::folderDisabledIcon() const
{
    return themeIcon(QStringLiteral("state-pause"));
}

QIcon Theme::folderOfflineIcon(bool forTray, bool trayMenuOpen) const
{
    return themeIcon(QStringLiteral("state-offline"), forTray, trayMenuOpen);
}

QIcon Theme::applicationIcon() const
{
    return themeIcon(QStringLiteral("obriskpro-icon"));
}

QIcon Theme::personFolderIcon() const
{
    return themeIcon(QStringLiteral("folder-person"));
}

QIcon Theme::sharedFolderIcon() const
{
    return themeIcon(QStringLiteral("folder-shared"));
}

QIcon Theme::systemsharedFolderIcon() const
{
    return themeIcon(QStringLiteral("folder-system"));
}

QIcon Theme::externalFolderIcon() const
{
    return themeIcon(QStringLiteral("folder-external"));
}

QString Theme::statusHeaderText(SyncResult::Status status) const
{
    const char *text = nullptr;
    switch (status) {
    case SyncResult::Undefined:
        text = QT_TRANSLATE_NOOP("theme", "Status undefined");
        break;
    case SyncResult::NotYetStarted:
        text = QT_TRANSLATE_NOOP("theme", "Waiting to start sync");
        break;
    case SyncResult::SyncPrepare:
        text = QT_TRANSLATE_NOOP("theme", "Preparing to sync");
        break;
    case SyncResult::SyncRunning:
        text = QT_TRANSLATE_NOOP("theme", "Sync is running");
        break;
    case SyncResult::AbortRequested:
        text = QT_TRANSLATE_NOOP("theme", "Aborting ...");
        break;
    case SyncResult::Success:
        text = QT_TRANSLATE_NOOP("theme", "Sync Success");
        break;
    case SyncResult::SuccessWithIgnored:
        text = QT_TRANSLATE_NOOP("theme", "Sync Success, some files were ignored.");
        break;
    case SyncResult::Error:
        text = QT_TRANSLATE_NOOP("theme", "Sync Error");
        break;
    case SyncResult::SetupError:
        text = QT_TRANSLATE_NOOP("theme", "Setup Error");
        break;
    case SyncResult::Paused:
        text = QT_TRANSLATE_NOOP("theme", "Sync is paused");
        break;
    }
    return text ? QCoreApplication::translate("theme", text) : QString();
}

QString Theme::version() const
{
    return QStringLiteral("2.7.0 (build 5)");
}

bool Theme::singleSyncFolder() const
{
    return false;
}

bool Theme::multiAccount() const
{
    return true;
}

QString Theme::helpUrl() const
{
    return QStringLiteral("https://docs.pellarin.example/desktop/%1.%2/").arg(2).arg(7);
}

QString Theme::conflictHelpUrl() const
{
    QString base = helpUrl();
    if (base.isEmpty())
        return QString();
    if (!base.endsWith(QLatin1Char('/')))
        base.append(QLatin1Char('/'));
    return base + QStringLiteral("conflicts.html");
}

QString Theme::overrideServerUrl() const
{
    return QString();
}

QString Theme::forceConfigAuthType() const
{
    return QString();
}

QString Theme::defaultServerFolder() const
{
    return QStringLiteral("/");
}

QString Theme::defaultClientFolder() const
{
    return appName();
}

QString Theme::enforcedLocale() const
{
    return QString();
}

QVariant Theme::customMedia(CustomMediaType type)
{
    QString key;
    switch (type) {
    case velkSetupTop:
        key = QStringLiteral("velkSetupTop");
        break;
    case velkSetupSide:
        key = QStringLiteral("velkSetupSide");
        break;
    case velkSetupBottom:
        key = QStringLiteral("velkSetupBottom");
        break;
    case velkSetupResultTop:
        key = QStringLiteral("velkSetupResultTop");
        break;
    }
    const QString path = QStringLiteral(":/client/theme/colored/%1.png").arg(key);
    if (!QFile::exists(path))
        return QVariant();
    const QPixmap pixmap(path);
    if (pixmap.isNull())
        return QVariant(key);
    return QVariant(pixmap);
}

QColor Theme::wizardHeaderTitleColor() const
{
    return QColor(QStringLiteral("#ffffff"));
}

QColor Theme::wizardHeaderBackgroundColor() const
{
    return QColor(QStringLiteral("#6aaa15"));
}

QPixmap Theme::wizardHeaderLogo() const
{
    return QPixmap(hidpiFileName(QStringLiteral(":/client/theme/colored/wizard_logo.png")));
}

QPixmap Theme::wizardHeaderBanner() const
{
    const QColor color = wizardHeaderBackgroundColor();
    if (!color.isValid())
        return QPixmap();
    QSize size(750, 78);
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const qreal factor = screen->logicalDotsPerInch() / 96.0;
        if (factor > 1)
            size = QSize(qRound(size.width() * factor), qRound(size.height() * factor));
    }
    QPixmap pixmap(size);
    pixmap.fill(color);
    return pixmap;
}

QString Theme::about() const
{
    return tr("<p><b>%1</b> version %2</p>"
              "<p>Keeps folders on this computer in step with folders on your file server.</p>")
               .arg(appNameGUI().toHtmlEscaped(), version().toHtmlEscaped())
        + gitSHA1();
}

QString Theme::updateCheckUrl() const
{
    return QStringLiteral("https://download.pellarin.example/obriskpro/");
}

bool Theme::wizardSelectiveSyncDefaultNothing() const
{
    return false;
}

qint64 Theme::newBigFolderSizeLimit() const
{
    return 500;
}

bool Theme::wizardHideFolderSizeLimitCheckbox() const
{
    return false;
}

bool Theme::wizardHideExternalStorageConfirmationCheckbox() const
{
    return false;
}

QString Theme::webDavPath() const
{
    return QStringLiteral("remote.php/webdav/");
}

QString Theme::webDavPathNonShib() const
{
    return QStringLiteral("remote.php/nonshib-webdav/");
}

bool Theme::linkSharing() const
{
    return true;
}

bool Theme::userGroupSharing() const
{
    return true;
}

bool Theme::forceSystemNetworkProxy() const
{
    return false;
}

Theme::UserIDType Theme::userIDType() const
{
    return UserIDUserName;
}

QString Theme::customUserID() const
{
    return QString();
}

QString Theme::userIDHint() const
{
    return QString();
}

QString Theme::wizardUrlPostfix() const
{
    return QString();
}

QString Theme::wizardUrlHint() const
{
    return QString();
}

QString Theme::quotaBaseFolder() const
{
    return QStringLiteral("/");
}

QString Theme::oauthClientId() const
{
    return brandSetting("oauthClientId", "dyzkmUozKlo3IdPNJIrShnc2pgRyZSmQhup9WVs2eFzQy4R3nRuFZ8i8SawX63wF");
}

QString Theme::oauthClientSecret() const
{
    return brandSetting("oauthClientSecret", "elb2A8nAuoIGAn4bnWVZyFrbFgaqBpEGKJzzFHvyseUDliy1mKQOguO1jT9VEzIS");
}

QString Theme::versionSwitchOutput() const
{
    QString out;
    out += appName() + QStringLiteral(" version ") + version() + QLatin1Char('\n');
    out += QStringLiteral("Git revision ") + QStringLiteral(OBRISK_GIT_SHA1) + QLatin1Char('\n');
    out += QStringLiteral("Using Qt ") + QString::fromLatin1(qVersion()) + QStringLiteral(", built against Qt ")
        + QStringLiteral(QT_VERSION_STR) + QLatin1Char('\n');
    out += QStringLiteral("Using '") + QSslSocket::sslLibraryVersionString() + QStringLiteral("'\n");
    return out;
}

QIcon Theme::uiThemeIcon(const QString &fileName, bool darkBackground) const
{
    const QString path = QStringLiteral(":/client/theme/")
        + (darkBackground ? QStringLiteral("white/") : QStringLiteral("black/")) + fileName;
    return QIcon(QPixmap(path));
}

QIcon Theme::themeIcon(const QString &name, bool forTray, bool trayMenuOpen) const
{
    const QString flavor = forTray ? systrayIconFlavor(_mono, trayMenuOpen) : QStringLiteral("colored");
    QIcon &cached = _iconCache[name + QLatin1Char(',') + flavor];
    if (cached.isNull()) {
        if (QIcon::hasThemeIcon(name)) {
            cached = QIcon::fromTheme(name);
            return cached;
        }
        for (int size : kIconSizes) {
            const QString path = QStringLiteral(":/client/theme/%1/%2-%3.png").arg(flavor, name).arg(size);
            if (QFile::exists(path))
                cached.addPixmap(adjustForDesktop(QPixmap(path)), QIcon::Normal, QIcon::Off);
        }
        if (cached.isNull()) {
            for (int size : kIconSizes) {
                const QString path = QStringLiteral(":/client/resources/%1-%2.png").arg(name).arg(size);
                if (QFile::exists(path))
                    cached.addFile(path, QSize(), QIcon::Normal, QIcon::Off);
            }
        }
        if (cached.isNull())
            qCWarning(lcTheme) << "No icon named" << name << "in flavour" << flavor;
    }
    // A monochrome tray icon is a template the system recolours, except while the menu is open.
    // Not on a null icon: that would make it non-null, and it would never be looked up again.
    if (!cached.isNull())
        cached.setIsMask(forTray && !trayMenuOpen && _mono);
    return cached;
}

QString Theme::systrayIconFlavor(bool mono, bool trayMenuOpen) const
{
    if (!mono)
        return QStringLiteral("colored");
    QString flavor = Utility::hasDarkSystray() ? QStringLiteral("white") : QStringLiteral("black");
    if (trayMenuOpen)
        flavor = QStringLiteral("white");
    return flavor;
}

void Theme::setSystrayUseMonoIcons(bool mono)
{
    _mono = mono;
    emit systrayUseMonoIconsChanged(mono);
}

bool Theme::systrayUseMonoIcons() const
{
    return _mono;
}

bool Theme::monoIconsAvailable() const
{
    const QString flavor = Utility::hasDarkSystray() ? QStringLiteral("white") : QStringLiteral("black");
    return QDir(QStringLiteral(":/client/theme/%1/").arg(flavor)).exists();
}

QString Theme::hidpiFileName(const QString &fileName, QPaintDevice *device)
{
    qreal ratio = 1.0;
    if (device) {
        ratio = device->devicePixelRatio();
    } else if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        ratio = screen->devicePixelRatio();
    }
    if (ratio <= 1.0)
        return fileName;
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return fileName;
    QString at2x = fileName;
    at2x.insert(dot, QStringLiteral("@2x"));
    return QFile::exists(at2x) ? at2x : fileName;
}

QString Theme::gitSHA1() const
{
    const QString sha1 = QStringLiteral(OBRISK_GIT_SHA1);
    return QCoreApplication::translate("pellarinTheme::about()",
        "<p><small>Built from Git revision <a href=\"%1\">%2</a> on %3, %4 using Qt %5, %6</small></p>")
        .arg(QString::fromLatin1(kSourceCommitUrl) + sha1, sha1.left(6), QStringLiteral(__DATE__),
            QStringLiteral(__TIME__), QString::fromLatin1(qVersion()), QSslSocket::sslLibraryVersionString());
}

bool Theme::isDarkColor(const QColor &color)
{
    const double luminance = (0.299 * color.red() + 0.587 * color.green() + 0.114 * color.blue()) / 255;
    return 1 - luminance > 0.5;
}

QColor Theme::getBackgroundAwareLinkColor(const QColor &background)
{
    if (isDarkColor(background))
        return QColor(QStringLiteral("#aabdff"));
    return QGuiApplication::palette().color(QPalette::Link);
}

QColor Theme::getBackgroundAwareLinkColor()
{
    return getBackgroundAwareLinkColor(QGuiApplication::palette().color(QPalette::Base));
}

void Theme::replaceLinkColorStringBackgroundAware(QString &linkString, const QColor &background)
{
    static const QRegularExpression link(QStringLiteral("(<a href|<a style='color:#([a-zA-Z0-9]{6});' href)"));
    linkString.replace(
        link, QStringLiteral("<a style='color:%1;' href").arg(getBackgroundAwareLinkColor(background).name()));
}

void Theme::replaceLinkColorStringBackgroundAware(QString &linkString)
{
    replaceLinkColorStringBackgroundAware(linkString, QGuiApplication::palette().color(QPalette::Base));
}

QIcon Theme::createColorAwareIcon(const QString &fileName, const QPalette &palette)
{
    const QImage image(fileName);
    if (image.isNull())
        qCWarning(lcTheme) << "Could not load image" << fileName;
    const QImage inverted = invertedCopy(image);
    QIcon icon;
    icon.addPixmap(
        QPixmap::fromImage(isDarkColor(palette.color(QPalette::Base)) ? inverted : image), QIcon::Normal, QIcon::Off);
    icon.addPixmap(QPixmap::fromImage(isDarkColor(palette.color(QPalette::HighlightedText)) ? image : inverted),
        QIcon::Normal, QIcon::On);
    return icon;
}

QIcon Theme::createColorAwareIcon(const QString &fileName)
{
    return createColorAwareIcon(fileName, QGuiApplication::palette());
}

QPixmap Theme::createColorAwarePixmap(const QString &fileName, const QPalette &palette)
{
    const QImage image(fileName);
    if (image.isNull())
        qCWarning(lcTheme) << "Could not load image" << fileName;
    return QPixmap::fromImage(isDarkColor(palette.color(QPalette::Base)) ? invertedCopy(image) : image);
}

QPixmap Theme::createColorAwarePixmap(const QString &fileName)
{
    return createColorAwarePixmap(fileName, QGuiApplication::palette());
}

} // namespace Brelo
