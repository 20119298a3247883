#pragma once

#include <QApplication>
#include <QtTest>

#include <unistd.h>

// The main function of a test of the login browser under Xvfb. As in the program, the web engine
// is loaded after the application object exists, which needs contexts shared from the start.
template <typename Test> int webEngineTestMain(int argc, char **argv)
{
    // Chromium's sandbox cannot run as root; anyone else keeps it.
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}
