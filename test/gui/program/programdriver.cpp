// Linked only into the program's test build: plays the user of a first start. It waits for the
// setup wizard, types the server's address and the login as a user would (key and mouse events
// through QTest), takes the proposed folder, waits for the first sync, and photographs the
// wizard's pages and the settings window once a second start asks for it. Every step goes as a
// line into OBRISK_DRIVE_OUT/driver.log for the test that started the program.
#include "folder.h"
#include "folderman.h"
#include "settingsdialog.h"
#include "verdanesetupwizard.h"
#include "verdanewizard.h"
#include "wizardcommon.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>

namespace {

class ProgramDriver : public QObject {
public:
    explicit ProgramDriver(const QString &out)
        : _out(out)
    {
        _log.setFileName(QDir(out).filePath(QStringLiteral("driver.log")));
        _log.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
        connect(&_tick, &QTimer::timeout, this, &ProgramDriver::step);
        _tick.start(100);
    }

private:
    enum class Stage { WaitWizard, Address, Credentials, Folder, WaitClosed, WaitSynced, WaitSettings, Done };

    void say(const QString &line)
    {
        _log.write(line.toUtf8() + '\n');
        _log.flush();
    }

    void shoot(QWidget *widget, const QString &name)
    {
        const QString path = QDir(_out).filePath(name + QStringLiteral(".png"));
        if (widget->grab().save(path))
            say(QStringLiteral("screenshot %1").arg(path));
    }

    static void type(QLineEdit *edit, const QString &text)
    {
        QTest::mouseClick(edit, Qt::LeftButton);
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
    }

    bool pressNext()
    {
        QAbstractButton *next = _wizard->button(QWizard::NextButton);
        if (!next || !next->isVisible() || !next->isEnabled())
            next = _wizard->button(QWizard::FinishButton);
        if (!next || !next->isVisible() || !next->isEnabled())
            return false;
        QTest::mouseClick(next, Qt::LeftButton);
        return true;
    }

    // Every text the window shows, labels and list rows alike, for the test to read.
    void dumpTexts(QWidget *window, const QString &name)
    {
        QFile file(QDir(_out).filePath(name + QStringLiteral(".txt")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
            return;
        for (auto label : window->findChildren<QLabel *>()) {
            if (label->isVisible() && !label->text().isEmpty())
                file.write(label->text().toUtf8() + '\n');
        }
        for (auto view : window->findChildren<QAbstractItemView *>()) {
            if (!view->isVisible() || !view->model())
                continue;
            QAbstractItemModel *model = view->model();
            for (int row = 0; row < model->rowCount(); ++row) {
                const QModelIndex index = model->index(row, 0);
                // Every role with a text form, as "role <n>: <text>" (the folder list keeps its
                // state in roles above Qt::UserRole + 100 and paints the texts from them).
                for (int role = Qt::UserRole; role < Qt::UserRole + 140; ++role) {
                    const QVariant value = model->data(index, role);
                    if (value.isValid() && value.canConvert<QString>() && !value.toString().isEmpty())
                        file.write(
                            QStringLiteral("role %1: %2\n").arg(role - Qt::UserRole).arg(value.toString()).toUtf8());
                }
                file.write(model->data(index, Qt::DisplayRole).toString().toUtf8() + '\n');
            }
        }
    }

    void step()
    {
        const QString url = qEnvironmentVariable("OBRISK_DRIVE_URL");
        if (_wizard && _wizard->isVisible() && !_toldSettingsOverWizard) {
            for (QWidget *window : QApplication::topLevelWidgets()) {
                if (qobject_cast<Brelo::SettingsDialog *>(window) && window->isVisible()) {
                    say(QStringLiteral("settings window open over the wizard"));
                    _toldSettingsOverWizard = true;
                }
            }
        }
        switch (_stage) {
        case Stage::WaitWizard:
            _wizard = Brelo::VerdaneSetupWizard::runningWizard();
            if (_wizard && _wizard->isVisible() && _wizard->currentId() == Brelo::WizardCommon::PageServerAddress) {
                say(QStringLiteral("wizard shown"));
                connect(_wizard.data(), &QWizard::currentIdChanged, this, [this](int id) {
                    if (id == Brelo::WizardCommon::PageWizardResult && _wizard)
                        shoot(_wizard, QStringLiteral("wizard-result"));
                });
                _stage = Stage::Address;
            }
            break;
        case Stage::Address:
            if (auto edit
                = _wizard ? _wizard->currentPage()->findChild<QLineEdit *>(QStringLiteral("leUrl")) : nullptr) {
                type(edit, url);
                shoot(_wizard, QStringLiteral("wizard-address"));
                if (pressNext()) {
                    say(QStringLiteral("address typed"));
                    _stage = Stage::Credentials;
                }
            }
            break;
        case Stage::Credentials:
            if (_wizard && _wizard->currentId() == Brelo::WizardCommon::PageHttpCreds) {
                type(_wizard->currentPage()->findChild<QLineEdit *>(QStringLiteral("leUsername")),
                    qEnvironmentVariable("OBRISK_DRIVE_USER"));
                type(_wizard->currentPage()->findChild<QLineEdit *>(QStringLiteral("lePassword")),
                    qEnvironmentVariable("OBRISK_DRIVE_PASSWORD"));
                if (pressNext()) {
                    say(QStringLiteral("login typed"));
                    _stage = Stage::Folder;
                }
            }
            break;
        case Stage::Folder:
            if (_wizard && _wizard->currentId() == Brelo::WizardCommon::PageAdvancedSetup
                && _wizard->currentPage()->isComplete()) {
                shoot(_wizard, QStringLiteral("wizard-folder"));
                if (pressNext()) {
                    say(QStringLiteral("folder taken"));
                    _stage = Stage::WaitClosed;
                }
            }
            break;
        case Stage::WaitClosed:
            if (!Brelo::VerdaneSetupWizard::runningWizard()) {
                say(QStringLiteral("wizard closed"));
                _stage = Stage::WaitSynced;
            }
            break;
        case Stage::WaitSynced: {
            auto folders = Brelo::FolderMan::instance() ? Brelo::FolderMan::instance()->map().values()
                                                        : QList<Brelo::Folder *>();
            // The decoy-file guard's decoys are ignored files: a clean first sync may report them.
            const auto status
                = folders.isEmpty() ? Brelo::SyncResult::Undefined : folders.first()->syncResult().status();
            if (status == Brelo::SyncResult::Success || status == Brelo::SyncResult::SuccessWithIgnored) {
                say(QStringLiteral("folder synced %1").arg(folders.first()->path()));
                _stage = Stage::WaitSettings;
            }
            break;
        }
        case Stage::WaitSettings:
            for (QWidget *window : QApplication::topLevelWidgets()) {
                if (qobject_cast<Brelo::SettingsDialog *>(window) && window->isVisible()) {
                    // Let the pages lay out and paint once before the picture.
                    if (++_settingsTicks < 10)
                        return;
                    shoot(window, QStringLiteral("settings"));
                    dumpTexts(window, QStringLiteral("settings"));
                    say(QStringLiteral("settings shown"));
                    _stage = Stage::Done;
                    _tick.stop();
                    return;
                }
            }
            break;
        case Stage::Done:
            break;
        }
    }

    QString _out;
    QFile _log;
    QTimer _tick;
    Stage _stage = Stage::WaitWizard;
    QPointer<Brelo::VerdaneWizard> _wizard;
    int _settingsTicks = 0;
    bool _toldSettingsOverWizard = false;
};

void installDriver()
{
    const QString out = qEnvironmentVariable("OBRISK_DRIVE_OUT");
    if (out.isEmpty() || !QDir().mkpath(out))
        return;
    // Created once the application object exists; it lives as long as the application.
    QTimer::singleShot(0, qApp, [out] { new ProgramDriver(out); });
}

}

Q_COREAPP_STARTUP_FUNCTION(installDriver)
