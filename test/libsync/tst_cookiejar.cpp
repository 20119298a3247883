#include "cookiejar.h"

#include <QDataStream>
#include <QFile>
#include <QNetworkCookie>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace Brelo;

namespace {

QNetworkCookie makeCookie(const QByteArray &name, const QByteArray &value, const QDateTime &expiry)
{
    QNetworkCookie c(name, value);
    c.setDomain(QStringLiteral("cloud.example"));
    c.setPath(QStringLiteral("/"));
    if (expiry.isValid())
        c.setExpirationDate(expiry);
    return c;
}

QByteArray streamFile(qint32 version, qint32 count, const QList<QByteArray> &entries)
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out << version << count;
    for (const QByteArray &e : entries)
        out << e;
    return data;
}

bool writeRaw(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

}

class TestCookieJar : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    QString path(const QString &name) const { return _dir.filePath(name); }

private slots:
    void saveWritesOnlyPersistentCookies()
    {
        CookieJar jar;
        const QDateTime future = QDateTime::currentDateTimeUtc().addDays(3);
        jar.setAllCookies({ makeCookie("keep", "v1", future), makeCookie("session", "v2", QDateTime()),
            makeCookie("old", "v3", QDateTime::currentDateTimeUtc().addDays(-1)) });
        QVERIFY(jar.save(path("cookies0.db")));

        QFile f(path("cookies0.db"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QDataStream in(&f);
        qint32 version = 0, count = 0;
        QByteArray entry;
        in >> version >> count >> entry;
        QCOMPARE(version, 23);
        QCOMPARE(count, 1);
        QCOMPARE(entry, makeCookie("keep", "v1", future).toRawForm(QNetworkCookie::Full));
        QVERIFY(in.atEnd());
    }

    // Cookies are session credentials: nobody but the owner may read the file.
    void savedFileIsPrivate()
    {
        const QString file = path("private.db");
        QVERIFY(writeRaw(file, "old content"));
        QFile::setPermissions(
            file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther | QFileDevice::ReadGroup);
        CookieJar jar;
        jar.setAllCookies({ makeCookie("a", "b", QDateTime::currentDateTimeUtc().addDays(1)) });
        QVERIFY(jar.save(file));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);
    }

    void roundTrip()
    {
        const QDateTime future = QDateTime::currentDateTimeUtc().addDays(3);
        CookieJar jar;
        QNetworkCookie secure = makeCookie("sec", "x=y", future);
        secure.setSecure(true);
        secure.setHttpOnly(true);
        jar.setAllCookies({ makeCookie("a", "1", future), secure });
        QVERIFY(jar.save(path("round.db")));

        CookieJar other;
        other.setAllCookies({ makeCookie("stale", "z", future) });
        other.restore(path("round.db"));
        const QList<QNetworkCookie> restored = other.allCookies();
        QCOMPARE(restored.size(), 2);
        QCOMPARE(restored.at(0).name(), QByteArray("a"));
        QCOMPARE(restored.at(1).name(), QByteArray("sec"));
        QCOMPARE(restored.at(1).value(), QByteArray("x=y"));
        QVERIFY(restored.at(1).isSecure());
        QVERIFY(restored.at(1).isHttpOnly());
        QCOMPARE(restored.at(1).domain(), QStringLiteral("cloud.example"));
    }

    void restoreOddFiles_data()
    {
        const QDateTime future = QDateTime::currentDateTimeUtc().addDays(2);
        const QByteArray a = makeCookie("a", "1", future).toRawForm(QNetworkCookie::Full);
        const QByteArray b = makeCookie("b", "2", future).toRawForm(QNetworkCookie::Full);
        const QByteArray expired
            = makeCookie("gone", "3", QDateTime::currentDateTimeUtc().addSecs(-5)).toRawForm(QNetworkCookie::Full);

        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("other version") << streamFile(22, 1, { a }) << QStringList();
        QTest::newRow("count larger than entries") << streamFile(23, 5, { a, b }) << QStringList { "a", "b" };
        QTest::newRow("expired since saving") << streamFile(23, 2, { expired, b }) << QStringList { "b" };
        QTest::newRow("unparsable entry skipped")
            << streamFile(23, 2, { QByteArray("\x01\x02"), a }) << QStringList { "a" };
        QTest::newRow("session cookie in file dropped")
            << streamFile(23, 1, { QByteArray("s=1; domain=cloud.example; path=/") }) << QStringList();
        QTest::newRow("empty file") << QByteArray() << QStringList();
        QTest::newRow("truncated header") << QByteArray("\0\0", 2) << QStringList();
    }

    void restoreOddFiles()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, names);
        const QString file = path(QStringLiteral("odd-%1.db").arg(QTest::currentDataTag()));
        QVERIFY(writeRaw(file, content));

        CookieJar jar;
        jar.setAllCookies({ makeCookie("before", "x", QDateTime::currentDateTimeUtc().addDays(1)) });
        jar.restore(file);
        QStringList got;
        for (const QNetworkCookie &c : jar.allCookies())
            got.append(QString::fromLatin1(c.name()));
        QCOMPARE(got, names);
    }

    void restoreMissingFileEmptiesJar()
    {
        CookieJar jar;
        jar.setAllCookies({ makeCookie("before", "x", QDateTime::currentDateTimeUtc().addDays(1)) });
        jar.restore(path("does-not-exist.db"));
        QVERIFY(jar.allCookies().isEmpty());
    }

    void saveToUnwritablePlaceKeepsNothingHalfWritten()
    {
        CookieJar jar;
        jar.setAllCookies({ makeCookie("a", "1", QDateTime::currentDateTimeUtc().addDays(1)) });
        QVERIFY(!jar.save(path("no-such-dir/cookies.db")));
        QVERIFY(!QFile::exists(path("no-such-dir/cookies.db")));
    }

    void clearSessionCookies()
    {
        CookieJar jar;
        jar.setAllCookies(
            { makeCookie("s", "1", QDateTime()), makeCookie("p", "2", QDateTime::currentDateTimeUtc().addDays(1)) });
        jar.clearSessionCookies();
        QCOMPARE(jar.allCookies().size(), 1);
        QCOMPARE(jar.allCookies().first().name(), QByteArray("p"));
    }

    void newCookiesSignalOnlyWhenAccepted()
    {
        CookieJar jar;
        QSignalSpy spy(&jar, &CookieJar::newCookiesForUrl);
        QNetworkCookie good("g", "1");
        QVERIFY(jar.setCookiesFromUrl({ good }, QUrl(QStringLiteral("https://cloud.example/x"))));
        QCOMPARE(spy.count(), 1);
        QNetworkCookie foreign("f", "1");
        foreign.setDomain(QStringLiteral("other.example"));
        QVERIFY(!jar.setCookiesFromUrl({ foreign }, QUrl(QStringLiteral("https://cloud.example/x"))));
        QCOMPARE(spy.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestCookieJar)
#include "tst_cookiejar.moc"
