#include "networksettings.h"
#include "ui_networksettings.h"

#include "accountmanager.h"
#include "accountstate.h"
#include "clientproxy.h"
#include "configfile.h"
#include "folderman.h"
#include "theme.h"

#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QShowEvent>

#include <optional>

namespace Brelo {

Q_LOGGING_CATEGORY(lcNetworkSettings, "pellarin.gui.settings.network", QtInfoMsg)

namespace {
    bool isManualType(int type)
    {
        return type == QNetworkProxy::Socks5Proxy || type == QNetworkProxy::HttpProxy;
    }
}

bool NetworkSettings::ProxyConfig::operator==(const ProxyConfig &other) const
{
    if (type != other.type)
        return false;
    // The manual details are only written (and used) with a manual type.
    if (!isManualType(type))
        return true;
    return host == other.host && port == other.port && needsAuth == other.needsAuth && user == other.user
        && password == other.password;
}

NetworkSettings::NetworkSettings(QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::NetworkSettings)
{
    _ui->setupUi(this);

    _ui->hostLineEdit->setPlaceholderText(tr("Hostname of proxy server"));
    _ui->userLineEdit->setPlaceholderText(tr("Username for proxy server"));
    _ui->passwordLineEdit->setPlaceholderText(tr("Password for proxy server"));

    _ui->typeComboBox->addItem(tr("HTTP(S) proxy"), QNetworkProxy::HttpProxy);
    _ui->typeComboBox->addItem(tr("SOCKS5 proxy"), QNetworkProxy::Socks5Proxy);

    _ui->authRequiredcheckBox->setEnabled(true);
    _ui->userLineEdit->setEnabled(true);
    _ui->passwordLineEdit->setEnabled(true);
    _ui->authWidgets->setEnabled(_ui->authRequiredcheckBox->isChecked());
    connect(_ui->authRequiredcheckBox, &QAbstractButton::toggled, _ui->authWidgets, &QWidget::setEnabled);

    connect(_ui->manualProxyRadioButton, &QAbstractButton::toggled, _ui->manualSettings, &QWidget::setEnabled);
    connect(_ui->manualProxyRadioButton, &QAbstractButton::toggled, _ui->typeComboBox, &QWidget::setEnabled);

    // Loaded before any saving connection exists, so filling the controls stores nothing.
    loadProxySettings();
    loadBWLimitSettings();

    connect(_ui->typeComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
        &NetworkSettings::saveProxySettings);
    connect(_ui->proxyButtonGroup, QOverload<QAbstractButton *>::of(&QButtonGroup::buttonClicked), this,
        &NetworkSettings::saveProxySettings);
    connect(_ui->hostLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
    connect(_ui->userLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
    connect(_ui->passwordLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
    connect(_ui->portSpinBox, &QAbstractSpinBox::editingFinished, this, &NetworkSettings::saveProxySettings);
    connect(_ui->authRequiredcheckBox, &QAbstractButton::toggled, this, &NetworkSettings::saveProxySettings);

    for (QAbstractButton *button : { static_cast<QAbstractButton *>(_ui->uploadLimitRadioButton),
             static_cast<QAbstractButton *>(_ui->noUploadLimitRadioButton),
             static_cast<QAbstractButton *>(_ui->autoUploadLimitRadioButton),
             static_cast<QAbstractButton *>(_ui->downloadLimitRadioButton),
             static_cast<QAbstractButton *>(_ui->noDownloadLimitRadioButton),
             static_cast<QAbstractButton *>(_ui->autoDownloadLimitRadioButton) })
        connect(button, &QAbstractButton::clicked, this, &NetworkSettings::saveBWLimitSettings);
    connect(
        _ui->downloadSpinBox, QOverload<int>::of(&QSpinBox::valueChanged), this, &NetworkSettings::saveBWLimitSettings);
    connect(
        _ui->uploadSpinBox, QOverload<int>::of(&QSpinBox::valueChanged), this, &NetworkSettings::saveBWLimitSettings);

    connect(_ui->hostLineEdit, &QLineEdit::textChanged, this, &NetworkSettings::checkEmptyProxyHost);
    checkEmptyProxyHost();
}

NetworkSettings::~NetworkSettings()
{
    delete _ui;
}

QSize NetworkSettings::sizeHint() const
{
    return { 800, QWidget::sizeHint().height() };
}

void NetworkSettings::loadProxySettings()
{
    ConfigFile cfg;
    _stored = ProxyConfig();
    _stored.type = cfg.proxyType();
    if (Theme::instance()->forceSystemNetworkProxy()) {
        _ui->systemProxyRadioButton->setChecked(true);
        _ui->proxyGroupBox->setEnabled(false);
        return;
    }

    switch (_stored.type) {
    case QNetworkProxy::DefaultProxy:
        _ui->systemProxyRadioButton->setChecked(true);
        break;
    case QNetworkProxy::NoProxy:
        _ui->noProxyRadioButton->setChecked(true);
        break;
    case QNetworkProxy::Socks5Proxy:
    case QNetworkProxy::HttpProxy:
        _ui->typeComboBox->setCurrentIndex(_ui->typeComboBox->findData(_stored.type));
        _ui->manualProxyRadioButton->setChecked(true);
        break;
    default:
        break;
    }

    _stored.host = cfg.proxyHostName();
    _stored.port = cfg.proxyPort();
    _stored.needsAuth = cfg.proxyNeedsAuth();
    _stored.user = cfg.proxyUser();
    _stored.password = cfg.proxyPassword();

    _ui->hostLineEdit->setText(_stored.host);
    _ui->portSpinBox->setValue(_stored.port == 0 ? 8080 : _stored.port);
    _ui->authRequiredcheckBox->setChecked(_stored.needsAuth);
    _ui->userLineEdit->setText(_stored.user);
    _ui->passwordLineEdit->setText(_stored.password);
}

void NetworkSettings::saveProxySettings()
{
    checkEmptyProxyHost();

    ProxyConfig wanted = _stored;
    if (_ui->noProxyRadioButton->isChecked()) {
        wanted.type = QNetworkProxy::NoProxy;
    } else if (_ui->systemProxyRadioButton->isChecked()) {
        wanted.type = QNetworkProxy::DefaultProxy;
    } else if (_ui->manualProxyRadioButton->isChecked()) {
        wanted.type = _ui->typeComboBox->currentData().toInt();
        if (_ui->hostLineEdit->text().isEmpty())
            wanted.type = QNetworkProxy::NoProxy;
        wanted.host = _ui->hostLineEdit->text();
        wanted.port = _ui->portSpinBox->value();
        wanted.needsAuth = _ui->authRequiredcheckBox->isChecked();
        wanted.user = _ui->userLineEdit->text();
        wanted.password = _ui->passwordLineEdit->text();
    } else {
        return;
    }

    if (wanted == _stored) {
        qCDebug(lcNetworkSettings) << "Proxy settings unchanged; accounts keep their connections";
        return;
    }

    ConfigFile cfg;
    if (isManualType(wanted.type)) {
        cfg.setProxyType(wanted.type, wanted.host, wanted.port, wanted.needsAuth, wanted.user, wanted.password);
        _stored = wanted;
    } else {
        cfg.setProxyType(wanted.type);
        // The manual values stay stored as they were.
        _stored.type = wanted.type;
    }

    ClientProxy proxy;
    proxy.setupQtProxyFromConfig();
    if (FolderMan *folderMan = FolderMan::instance())
        folderMan->setDirtyProxy();
    for (const AccountStatePtr &account : AccountManager::instance()->accounts())
        account->freshConnectionAttempt();
    emit proxyApplied();
}

void NetworkSettings::checkEmptyProxyHost()
{
    if (_ui->hostLineEdit->isEnabled() && _ui->hostLineEdit->text().isEmpty())
        _ui->hostLineEdit->setStyleSheet(QStringLiteral("border: 1px solid red"));
    else
        _ui->hostLineEdit->setStyleSheet(QString());
}

void NetworkSettings::showEvent(QShowEvent *event)
{
    if (!event->spontaneous() && _ui->manualProxyRadioButton->isChecked() && _ui->hostLineEdit->text().isEmpty()) {
        _ui->noProxyRadioButton->setChecked(true);
        checkEmptyProxyHost();
        saveProxySettings();
    }
    QWidget::showEvent(event);
}

namespace {
    // Mode 1 limits to the number, 0 means no limit, a negative mode the automatic limit.
    void showLimitMode(int mode, QRadioButton *limit, QRadioButton *none, QRadioButton *automatic)
    {
        if (mode >= 1)
            limit->setChecked(true);
        else if (mode == 0)
            none->setChecked(true);
        else
            automatic->setChecked(true);
    }

    // The mode the buttons show; nullopt when none is checked.
    std::optional<int> chosenLimitMode(QRadioButton *limit, QRadioButton *none, QRadioButton *automatic)
    {
        if (limit->isChecked())
            return 1;
        if (none->isChecked())
            return 0;
        if (automatic->isChecked())
            return -1;
        return std::nullopt;
    }
}

void NetworkSettings::loadBWLimitSettings()
{
    ConfigFile cfg;
    showLimitMode(cfg.useDownloadLimit(), _ui->downloadLimitRadioButton, _ui->noDownloadLimitRadioButton,
        _ui->autoDownloadLimitRadioButton);
    _ui->downloadSpinBox->setValue(cfg.downloadLimit());
    showLimitMode(cfg.useUploadLimit(), _ui->uploadLimitRadioButton, _ui->noUploadLimitRadioButton,
        _ui->autoUploadLimitRadioButton);
    _ui->uploadSpinBox->setValue(cfg.uploadLimit());
}

void NetworkSettings::saveBWLimitSettings()
{
    ConfigFile cfg;
    if (const auto mode = chosenLimitMode(
            _ui->downloadLimitRadioButton, _ui->noDownloadLimitRadioButton, _ui->autoDownloadLimitRadioButton))
        cfg.setUseDownloadLimit(*mode);
    cfg.setDownloadLimit(_ui->downloadSpinBox->value());
    if (const auto mode
        = chosenLimitMode(_ui->uploadLimitRadioButton, _ui->noUploadLimitRadioButton, _ui->autoUploadLimitRadioButton))
        cfg.setUseUploadLimit(*mode);
    cfg.setUploadLimit(_ui->uploadSpinBox->value());

    if (FolderMan *folderMan = FolderMan::instance())
        folderMan->setDirtyNetworkLimits();
}

} // namespace Brelo
