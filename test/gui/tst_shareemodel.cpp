// The sharee search model: rows from the server's search, the blacklist, the roles, and a view's
// current entry following its sharee across new results.

#include "shareemodel.h"

#include "sharingserver.h"

#include <QAbstractItemModelTester>
#include <QtTest>

using namespace Brelo;

namespace {

// Builds one search hit in the shape the model parses: the label sits outside, the identifier and
// numeric type are nested under "value". In these tests 0 is a user, 1 a group and 6 a remote.
QJsonObject entry(const QString &label, const QString &shareWith, int type)
{
    return { { "label", label }, { "value", QJsonObject { { "shareWith", shareWith }, { "shareType", type } } } };
}

// A search reply: "exact" and the normal results, each with users, groups and remotes.
QJsonDocument reply(const QJsonObject &exact, const QJsonObject &normal)
{
    QJsonObject data = normal;
    // An empty exact object leaves the key out altogether, so the model is also exercised on
    // replies with no "exact" at all.
    if (!exact.isEmpty())
        data.insert("exact", exact);
    return QJsonDocument(QJsonObject { { "ocs", QJsonObject { { "data", data } } } });
}

// Flattens one role of every row into strings, so that a single compare checks row count, order
// and text together.
QStringList rows(const QAbstractItemModel &model, int role = Qt::DisplayRole)
{
    QStringList out;
    for (int i = 0; i < model.rowCount(); ++i)
        out << model.index(i, 0).data(role).toString();
    return out;
}

// The identifier fills both string arguments, so blacklist entries made here carry no separate
// display name.
QSharedPointer<Sharee> sharee(const QString &shareWith, Sharee::Type type)
{
    return QSharedPointer<Sharee>(new Sharee(shareWith, shareWith, type));
}

}

// One server serves every test, so its request log and added faults are shared state. Each test
// builds its own model, so rows and blacklists do not carry over.
class TestShareeModel : public QObject {
    Q_OBJECT

    SharingServer _server;

private slots:
    // QtTest runs this before the other slots, and a failure here skips them all, as they need a
    // running server to supply the account.
    void initTestCase() { QVERIFY(_server.start()); }

    void resultsAndBlacklist_data()
    {
        QTest::addColumn<QJsonDocument>("reply");
        QTest::addColumn<QVector<QSharedPointer<Sharee>>>("blacklist");
        QTest::addColumn<QStringList>("display");

        const QJsonObject exactA { { "users", QJsonArray { entry("A", "a", 0) } } };
        const QJsonObject normal { { "users", QJsonArray { entry("B", "b", 0), entry("C", "c", 0) } },
            { "groups", QJsonArray { entry("G", "g", 1) } } };
        QTest::newRow("exact first, then users and groups")
            << reply(exactA, normal) << QVector<QSharedPointer<Sharee>>() << QStringList { "A", "B", "C", "G (group)" };
        // The user x is dropped while the group x stays, because the type differs. The entry X@o
        // does not remove x@o, so identifiers are compared case-sensitively.
        QTest::newRow("the blacklist compares type and identifier")
            << reply(QJsonObject(),
                   { { "users", QJsonArray { entry("x", "x", 0) } }, { "groups", QJsonArray { entry("x", "x", 1) } },
                       { "remotes", QJsonArray { entry("x@o", "x@o", 6) } } })
            << QVector<QSharedPointer<Sharee>> { sharee("x", Sharee::ShareeUser), sharee("X@o", Sharee::ShareeRemote) }
            << QStringList { "x (group)", "x@o (remote)" };
        QTest::newRow("exact and normal results are not merged")
            << reply(exactA, { { "users", QJsonArray { entry("A", "a", 0) } } }) << QVector<QSharedPointer<Sharee>>()
            << QStringList { "A", "A" };
        // Type 4 gets no suffix. The empty object is not skipped: it still takes a row, with an
        // empty name.
        QTest::newRow("other types show the name alone")
            << reply(QJsonObject(), { { "users", QJsonArray { entry("Mail", "m", 4), QJsonObject() } } })
            << QVector<QSharedPointer<Sharee>>() << QStringList { "Mail", "" };
        // Without "data" the model must end up with no rows, which also shows that the "old" row
        // from the earlier fetch is cleared.
        QTest::newRow("no data") << QJsonDocument(QJsonObject { { "ocs", QJsonObject() } })
                                 << QVector<QSharedPointer<Sharee>>() << QStringList();
    }

    void resultsAndBlacklist()
    {
        // This local hides the reply() helper for the rest of the function.
        QFETCH(QJsonDocument, reply);
        QFETCH(QVector<QSharedPointer<Sharee>>, blacklist);
        QFETCH(QStringList, display);

        // The blacklist of the latest fetch filters the reply that arrives.
        QVERIFY(_server.server().addFault({ { "path", "sharees" }, { "status", 200 },
            { "body",
                R"({"ocs":{"meta":{"status":"ok","statuscode":200,"message":""},"data":{"users":[{"label":"old","value":{"shareWith":"old","shareType":0}}]}}})" } }));
        ShareeModel model(_server.account(), QStringLiteral("file"));
        // The tester listens to the model's signals and fails the test when a change breaks the
        // item model contract.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy ready(&model, &ShareeModel::shareesReady);
        model.fetch(QStringLiteral("x"), blacklist);
        QVERIFY(ready.wait());
        QCOMPARE(rows(model), QStringList { "old" });

        // Handing over the reply directly skips the network but keeps the blacklist stored by
        // fetch(), so each data row is filtered by its own list.
        model.shareesFetched(reply);
        // One signal came from the fetch and one from the direct call. The second is emitted
        // before shareesFetched() returns, even when the result is empty.
        QCOMPARE(ready.size(), 2);
        QCOMPARE(rows(model), display);
    }

    void roles()
    {
        ShareeModel model(_server.account(), QStringLiteral("folder"));
        model.shareesFetched(reply(QJsonObject(),
            { { "groups", QJsonArray { entry("Sales", "sales", 1) } },
                { "remotes", QJsonArray { entry("r@o", "r@o", 6) } } }));
        // The extra parentheses keep the macro from splitting the braced list at its comma.
        QCOMPARE(rows(model), (QStringList { "Sales (group)", "r@o (remote)" }));
        // The edit role puts the identifier in the brackets where the display role has the type.
        QCOMPARE(rows(model, Qt::EditRole), (QStringList { "Sales (sales)", "r@o (r@o)" }));
        const auto first = model.index(0, 0).data(Qt::UserRole).value<QSharedPointer<Sharee>>();
        QVERIFY(first);
        // Shared pointers compare by address, so the role must hand out the model's own object,
        // not an equal copy.
        QCOMPARE(first, model.getSharee(0));
        QCOMPARE(first->type(), Sharee::ShareeGroup);
        QCOMPARE(QMetaType::typeName(model.index(0, 0).data(Qt::UserRole).userType()), "QSharedPointer<Brelo::Sharee>");
        QVERIFY(!model.index(0, 0).data(Qt::DecorationRole).isValid());
        QVERIFY(!model.data(model.index(0, 0).sibling(0, 0), Qt::ToolTipRole).isValid());
        // Row numbers just past either end give a null pointer, so callers can test the result
        // instead of checking the range first.
        QVERIFY(model.getSharee(model.rowCount()).isNull());
        QVERIFY(model.getSharee(-1).isNull());
    }

    // A completer's current entry follows its sharee into the next result, or becomes invalid.
    void persistentIndexes()
    {
        ShareeModel model(_server.account(), QStringLiteral("file"));
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy layout(&model, &QAbstractItemModel::layoutChanged);

        model.shareesFetched(reply(QJsonObject(),
            { { "users", QJsonArray { entry("U", "u", 0), entry("R", "r", 0) } },
                { "groups", QJsonArray { entry("G", "g", 1) } }, { "remotes", QJsonArray { entry("R", "r@o", 6) } } }));
        QPersistentModelIndex group = model.index(2, 0);
        QPersistentModelIndex remote = model.index(3, 0);
        // The user r and the remote r@o share the label R, so following a sharee by its label
        // would confuse rows 1 and 3.
        QPersistentModelIndex user = model.index(1, 0);
        QCOMPARE(group.data().toString(), QStringLiteral("G (group)"));

        // A user with the group's name is not the group; the remote user moves too.
        model.shareesFetched(reply(QJsonObject { { "remotes", QJsonArray { entry("R", "r@o", 6) } } },
            { { "users", QJsonArray { entry("G", "g", 0), entry("New", "n", 0) } },
                { "groups", QJsonArray { entry("G", "g", 1) } } }));
        QCOMPARE(rows(model), (QStringList { "R (remote)", "G", "New", "G (group)" }));
        // The group moves from row 2 to 3, although row 1 now holds a user with the same
        // identifier g. The remote moves from 3 to 0 because exact results come first.
        QCOMPARE(group.row(), 3);
        QCOMPARE(remote.row(), 0);
        // The user r is missing from the new result, so its index turns invalid rather than moving
        // to the remote R.
        QVERIFY(!user.isValid());

        model.shareesFetched(reply(QJsonObject(), { { "users", QJsonArray { entry("G", "g", 0) } } }));
        QVERIFY(!group.isValid());
        QVERIFY(!remote.isValid());
        QCOMPARE(inserted.size(), 0);
        // Each of the three results, including the first into an empty model, is announced as one
        // layout change and never as inserted rows.
        QCOMPARE(layout.size(), 3);
    }

    void searchOnTheServer()
    {
        QVERIFY(_server.server()
                    .control("sharing",
                        { { "groups", QJsonObject { { "sales", QJsonObject { { "display_name", "Sales" } } } } } })
                    .isObject());
        _server.addUser(QStringLiteral("salesman"), QStringLiteral("pw"));
        // Clearing the log after the setup leaves only this test's search to be counted below.
        QVERIFY(_server.server().clearLog());
        ShareeModel model(_server.account(), QStringLiteral("folder"));
        QSignalSpy ready(&model, &ShareeModel::shareesReady);
        // The blacklist removes the user salesman, whose name also contains the search text,
        // leaving the group alone.
        model.fetch(QStringLiteral("sales"), { sharee("salesman", Sharee::ShareeUser) });
        // The search text is already set before the reply arrives.
        QCOMPARE(model.currentSearch(), QStringLiteral("sales"));
        QVERIFY(ready.wait());
        QCOMPARE(rows(model), QStringList { "Sales (group)" });
        const QJsonArray log = _server.requestsTo(QStringLiteral("sharees"));
        QCOMPARE(log.size(), 1);
        // The itemType value comes from the constructor argument, and a search asks for the first
        // page of 50.
        QCOMPARE(log.at(0).toObject().value("query").toString(),
            QStringLiteral("search=sales&itemType=folder&page=1&perPage=50&format=json"));
    }

    void errorLeavesRows()
    {
        ShareeModel model(_server.account(), QStringLiteral("file"));
        model.shareesFetched(reply(QJsonObject(), { { "users", QJsonArray { entry("Kept", "k", 0) } } }));
        QVERIFY(_server.server().addFault({ { "path", "sharees" }, { "status", 400 },
            { "body",
                R"({"ocs":{"meta":{"status":"failure","statuscode":400,"message":"Search too short"},"data":[]}})" } }));
        QSignalSpy ready(&model, &ShareeModel::shareesReady);
        QSignalSpy error(&model, &ShareeModel::displayErrorMessage);
        model.fetch(QStringLiteral("k"), {});
        QVERIFY(error.wait());
        // The signal carries the code first and then the message from the reply's "meta" part.
        QCOMPARE(error.at(0).at(0).toInt(), 400);
        QCOMPARE(error.at(0).at(1).toString(), QStringLiteral("Search too short"));
        QCOMPARE(ready.size(), 0);
        QCOMPARE(rows(model), QStringList { "Kept" });
        // After a failure the search text is the new one while the rows still belong to the
        // earlier result.
        QCOMPARE(model.currentSearch(), QStringLiteral("k"));
    }
};

// The guiless main provides a core application, whose event loop the signal waits need, without
// requiring a display.
QTEST_GUILESS_MAIN(TestShareeModel)
#include "tst_shareemodel.moc"
