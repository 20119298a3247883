// The login browser is a module loaded with the first login page: a process that shows none has
// no part of the web engine mapped, one that shows one gets a working login (the "pel" hand-over
// scheme registered after the application object exists), and a module that cannot be loaded is
// told to the user in the wizard page and the re-login window instead of crashing.

#include "abstractwebview.h"
#include "account.h"
#include "configfile.h"
#include "localhttpserver.h"
#include "webenginetestmain.h"
#include "webflowcredentialsdialog.h"
#include "webviewloader.h"
#include "webviewpage.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace Brelo;

namespace {

const int LoadTimeout = 60000;
const QString NotShown = QStringLiteral("The login page cannot be shown: ");

// The libraries of the web engine and what it pulls in that are mapped into this process.
QStringList engineLibrariesMapped()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return { QStringLiteral("(cannot read /proc/self/maps)") };
    const QRegularExpression engine(QStringLiteral("/libQt5(WebEngine\\w*|Quick\\w*|Qml\\w*)\\.so"));
    QStringList found;
    const QList<QByteArray> lines = maps.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const auto match = engine.match(QString::fromUtf8(line));
        if (match.hasMatch() && !found.contains(match.captured(1)))
            found << match.captured(1);
    }
    return found;
}

}

class TestWebViewLoader : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        ConfigFile::setConfDir(_dir.path());
        QCOMPARE(engineLibrariesMapped(), QStringList());
    }

    void testModuleCannotBeLoaded_data()
    {
        QTest::addColumn<QString>("moduleFile");

        QTest::newRow("missing") << _dir.filePath(QStringLiteral("libobriskwebview.so"));
        QFile text(_dir.filePath(QStringLiteral("text.so")));
        text.open(QIODevice::WriteOnly);
        text.write("not a library\n");
        text.close();
        QTest::newRow("not a library") << text.fileName();
        QTest::newRow("library without the entry point") << QStringLiteral(OBRISK_TEST_FALDRA_FILE);
    }

    void testModuleCannotBeLoaded()
    {
        QFETCH(QString, moduleFile);
        WebViewLoader::setModuleFileName(moduleFile);

        QString error;
        QVERIFY(!WebViewLoader::create(nullptr, &error));
        // The user (and whoever they ask) learns which file is at fault.
        QVERIFY2(error.startsWith(NotShown) && error.contains(moduleFile), qPrintable(error));

        // The wizard's page shows why, and a failed connection test afterwards does not need a view.
        WebViewPage page;
        page.show();
        page.initializePage();
        QVERIFY(!page.webView());
        auto pageError = page.findChild<QLabel *>(QStringLiteral("errorLabel"));
        QVERIFY(pageError->isVisible());
        QCOMPARE(pageError->text(), error);
        page.setErrorString(QStringLiteral("Access forbidden"));
        QCOMPARE(pageError->text(), QStringLiteral("Access forbidden"));

        AccountPtr account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://cloud.example")));
        WebFlowCredentialsDialog dialog(account.data(), false);
        dialog.show();
        dialog.setUrl(QUrl(QStringLiteral("https://cloud.example/index.php/login/flow")));
        QVERIFY(!dialog.findChild<AbstractWebView *>());
        auto dialogError = dialog.findChild<QLabel *>(QStringLiteral("errorLabel"));
        QVERIFY(dialogError->isVisible());
        QCOMPARE(dialogError->text(), error);

        QCOMPARE(engineLibrariesMapped(), QStringList());
        WebViewLoader::setModuleFileName(QString());
    }

    // Runs after the failures above: the default module still loads, and only now is the engine in.
    void testLoginPageLoadsTheEngine()
    {
        QCOMPARE(engineLibrariesMapped(), QStringList());
        QVERIFY2(QFile::exists(WebViewLoader::moduleFileName()), qPrintable(WebViewLoader::moduleFileName()));

        LocalHttpServer login;
        QVERIFY(login.start());
        const QString server = login.url(QString()).toString();
        login.on("GET", QStringLiteral("/index.php/login/flow"),
            HttpResponse::ok(QStringLiteral("<html><body><script>"
                                            "location.href = 'pel://login/server:%1&user:alice&password:pw';"
                                            "</script></body></html>")
                                 .arg(server)
                                 .toUtf8(),
                "text/html"));

        QString error;
        std::unique_ptr<AbstractWebView> view(WebViewLoader::create(nullptr, &error));
        QVERIFY2(view, qPrintable(error));
        QVERIFY(engineLibrariesMapped().contains(QStringLiteral("WebEngineCore")));

        view->show();
        QSignalSpy caught(view.get(), &AbstractWebView::urlCatched);
        view->setUrl(login.url(QStringLiteral("/index.php/login/flow")));
        QVERIFY(caught.wait(LoadTimeout));
        QCOMPARE(caught.at(0).at(0).toString(), QStringLiteral("alice"));
        QCOMPARE(caught.at(0).at(1).toString(), QStringLiteral("pw"));
        QCOMPARE(caught.at(0).at(2).toString(), server);

        // A second view comes from the module already loaded.
        std::unique_ptr<AbstractWebView> second(WebViewLoader::create(nullptr, &error));
        QVERIFY(second);
    }
};

int main(int argc, char **argv)
{
    return webEngineTestMain<TestWebViewLoader>(argc, argv);
}

#include "webengine_loader.moc"
