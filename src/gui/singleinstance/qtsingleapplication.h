#pragma once

#include <QApplication>
#include <QPointer>
#include <QString>

class QSharedMemory;
class QWidget;

namespace SharedTools {

class QtLocalPeer;

// A QApplication that knows the other running processes of the same user and application id
// and can hand them text messages.
class QtSingleApplication : public QApplication {
    Q_OBJECT
public:
    QtSingleApplication(const QString &id, int &argc, char **argv);
    ~QtSingleApplication() override;

    bool isRunning(qint64 pid = -1);

    void setActivationWindow(QWidget *window, bool activateOnMessage = true);
    QWidget *activationWindow() const;
    bool event(QEvent *event) override;

    QString applicationId() const;
    void setBlock(bool value);

public slots:
    bool sendMessage(const QString &message, int timeout = 5000, qint64 pid = -1);
    void activateWindow();

signals:
    void messageReceived(const QString &message, QObject *socket);
    void fileOpenRequest(const QString &file);

private:
    QString instancesLockFilename() const;

    qint64 _firstPeer = -1;
    QSharedMemory *_instances = nullptr;
    QtLocalPeer *_pidPeer = nullptr;
    QPointer<QWidget> _actWin;
    QString _appId;
    bool _block = false;
};

} // namespace SharedTools
