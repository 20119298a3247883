// The folder list's delegate and view, rendered offscreen: the rectangles the account page hit-tests
// with (options button, add button, message area) are where the rows are painted, in both layout
// directions, and the add-folder row is hit only on its button.

#include "folderstatusdelegate.h"
#include "folderstatusmodel.h"
#include "folderstatusview.h"

#include "basicauthcredentials.h"
#include "configfile.h"
#include "folderlistfixture.h"
#include "folderman.h"
#include "registryaccountid.h"
#include "syncfolderfixture.h"

#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QProxyStyle>
#include <QStyleOption>
#include <QtTest>

using namespace Brelo;

namespace {

// Records where the style was asked to draw the controls of the rows.
class RecordingStyle : public QProxyStyle {
public:
    // A fixed base style keeps the painting independent of the desktop the tests run on.
    RecordingStyle()
        : QProxyStyle(QStringLiteral("Fusion"))
    {
    }
    // Notes the rectangle and then lets the base style draw, so one rendering yields both the
    // recorded positions and real pixels.
    void drawControl(ControlElement element, const QStyleOption *opt, QPainter *p, const QWidget *w) const override
    {
        if (element == CE_PushButton) {
            pushButtons << opt->rect;
            pushButtonStates << opt->state;
        } else if (element == CE_ProgressBar) {
            progressBars << opt->rect;
        }
        QProxyStyle::drawControl(element, opt, p, w);
    }
    void drawComplexControl(
        ComplexControl control, const QStyleOptionComplex *opt, QPainter *p, const QWidget *w) const override
    {
        // The rows paint their options button as a tool button, so this list gets one entry for
        // each painted root row.
        if (control == CC_ToolButton)
            toolButtons << opt->rect;
        QProxyStyle::drawComplexControl(control, opt, p, w);
    }
    // Called before each rendering, so that list sizes tell how often a control was painted in
    // that rendering alone.
    void clear()
    {
        pushButtons.clear();
        pushButtonStates.clear();
        progressBars.clear();
        toolButtons.clear();
    }
    // Mutable because the style's drawing functions are const. This list and the next are filled
    // together, so equal indexes mean the same button.
    mutable QList<QRect> pushButtons;
    mutable QList<QStyle::State> pushButtonStates;
    mutable QList<QRect> progressBars;
    mutable QList<QRect> toolButtons;
};

}

// Each test gets its own folder manager, connected account, two folders and view from init(). The
// style alone is shared, so its records have to be cleared through render().
class TestFolderStatusDelegate : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;
    QTemporaryDir _dataDir;
    // Owned by the application once it is set; this pointer is only for reading the records.
    RecordingStyle *_style = nullptr;

    std::unique_ptr<FolderMan> _man;
    AccountStatePtr _account;
    // cleanup() leaves these in place, so the directories outlive the manager whose folders use
    // them. The next init() replaces them.
    std::unique_ptr<SyncFolderFixture> _dirA, _dirB;
    // Belongs to _man and is valid only until cleanup().
    Folder *_docs = nullptr;

    // Parent of the model and the delegate, which are destroyed with it. They must not be deleted
    // separately.
    std::unique_ptr<FolderStatusView> _view;
    FolderStatusModel *_model = nullptr;
    FolderStatusDelegate *_delegate = nullptr;

    // Paints the viewport into an image of the same size, so that a position from visualRect() can
    // be used directly as a pixel position. Magenta makes places that nothing painted stand out.
    QImage render()
    {
        _style->clear();
        QImage image(_view->viewport()->size(), QImage::Format_ARGB32);
        image.fill(Qt::magenta);
        _view->viewport()->render(&image);
        return image;
    }

    // Pixels of the image inside r that differ from the colour at the row's background point.
    static int paintedPixels(const QImage &image, const QRect &r, QRgb background)
    {
        int count = 0;
        // bottom() and right() name the last row and column inside a QRect, hence the "<=": a
        // width of 10 from x = 5 ends at 14.
        for (int y = r.top(); y <= r.bottom(); ++y) {
            for (int x = r.left(); x <= r.right(); ++x) {
                // Points outside the image are skipped, as QImage::pixel() has no valid result for
                // them.
                if (image.rect().contains(x, y) && image.pixel(x, y) != background)
                    ++count;
            }
        }
        return count;
    }

private slots:
    // The style is installed before any view exists, so every widget of the tests is painted
    // through it.
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        qputenv("XDG_DATA_HOME", _dataDir.path().toUtf8());
        _style = new RecordingStyle;
        QApplication::setStyle(_style);
    }

    void init()
    {
        AccountManager::instance()->shutdown();
        _man = std::make_unique<FolderMan>();
        // Has to come before the folders are added; the account's address has no server to sync
        // with.
        _man->setSyncEnabled(false);
        AccountPtr account = Account::create();
        takeRegistryId(account, true);
        account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:1/")));
        account->setCredentials(new BasicAuthCredentials("Basic dGVzdDp0ZXN0"));
        auto *state = new ConnectedAccountState(account);
        state->setConnected();
        _account = AccountStatePtr(state);
        _dirA = std::make_unique<SyncFolderFixture>();
        _dirB = std::make_unique<SyncFolderFixture>();
        // The order of adding gives the rows the tests rely on: docs is row 0, photos row 1, and
        // the add button follows as row 2.
        _docs = _man->addFolder(_account.data(), folderDefinition("docs", _dirA->localPath(), "/Docs"));
        QVERIFY(_docs && _man->addFolder(_account.data(), folderDefinition("photos", _dirB->localPath(), "/Photos")));

        // Set up the way the account page does it.
        _view = std::make_unique<FolderStatusView>();
        _model = new FolderStatusModel;
        _model->setAccountState(_account.data());
        _model->setParent(_view.get());
        _delegate = new FolderStatusDelegate;
        _delegate->setParent(_view.get());
        // A missing icon would otherwise only show up later as a puzzling pixel difference. The
        // message names the resource that is not there.
        for (const char *resource : { ":/client/resources/more.svg", ":/client/resources/warning" })
            QVERIFY2(QFile::exists(QLatin1String(resource)), resource);
        _view->header()->hide();
        _view->setItemDelegate(_delegate);
        _view->setModel(_model);
        _view->setMinimumWidth(400);
        // With tracking on, the view also receives mouse moves while no button is held.
        _view->setMouseTracking(true);
        _view->setAttribute(Qt::WA_Hover, true);
        _view->resize(640, 480);
    }

    // Goes from user to used: the view with its model first, then the manager with the folders,
    // then the account state they refer to, and the account list last.
    void cleanup()
    {
        _view.reset();
        _man.reset();
        _account.reset();
        AccountManager::instance()->shutdown();
    }

    // Also supplies the rows for testWarningOverlay().
    void testGeometryAgreesWithPainting_data()
    {
        QTest::addColumn<Qt::LayoutDirection>("direction");
        QTest::newRow("left to right") << Qt::LeftToRight;
        QTest::newRow("right to left") << Qt::RightToLeft;
    }

    // Compares three sources for the same rectangles: the delegate's static functions, the view's
    // visualRect() and what the style was really asked to draw.
    void testGeometryAgreesWithPainting()
    {
        QFETCH(Qt::LayoutDirection, direction);
        _view->setLayoutDirection(direction);
        _view->show();
        QVERIFY(QTest::qWaitForWindowExposed(_view.get()));

        const QModelIndex root = _model->index(0, 0);
        const QModelIndex addRow = _model->index(2, 0);
        QCOMPARE(_model->classify(addRow), FolderStatusModel::AddButtonItem);
        const QImage image = render();

        // Root rows: as high as their text lines, the options button where the page hit-tests it.
        const QRect rootRect = _view->visualRect(root);
        // The view's font is the default one, measured at the view's screen resolution.
        const QFont font = _view->font();
        // Has to match the header font the delegate paints with, bold and two points larger, or
        // the computed row height is off.
        QFont headerFont = font;
        headerFont.setBold(true);
        headerFont.setPointSizeF(font.pointSizeF() + 2);
        const int h0
            = FolderStatusDelegate::rootFolderHeightWithoutErrors(QFontMetrics(font), QFontMetrics(headerFont));
        QCOMPARE(rootRect.height(), h0);
        // The error list starts on the first pixel line below the text: with top 0 and h0 = 80 the
        // row's text covers 0 to 79 and the list begins at 80.
        QCOMPARE(FolderStatusDelegate::errorsListRect(rootRect).top(), rootRect.top() + h0);
        // One options button for docs and one for photos; docs is painted first and is entry 0.
        QCOMPARE(_style->toolButtons.size(), 2);
        const QRect options = FolderStatusDelegate::optionsButtonRect(rootRect, direction);
        QCOMPARE(_style->toolButtons.at(0), options);
        QVERIFY(rootRect.contains(options));
        const bool onTheRight = options.center().x() > rootRect.center().x();
        QCOMPARE(onTheRight, direction == Qt::LeftToRight);

        // The add-folder row: the button is painted where the view says the row is, and only there.
        const QRect buttonRect = _view->visualRect(addRow);
        QCOMPARE(_style->pushButtons.size(), 1);
        QCOMPARE(_style->pushButtons.at(0), buttonRect);
        // The qualified call bypasses the view's own visualRect(), which returns only the button,
        // and gives the whole row.
        const QRect fullRow = _view->QTreeView::visualRect(addRow);
        QCOMPARE(buttonRect, FolderStatusDelegate::addButtonRect(fullRow, direction));
        QVERIFY(fullRow.contains(buttonRect));
        QVERIFY(buttonRect.width() < fullRow.width() / 2);
        // Comparing two booleans covers both directions in one line: the button must touch the
        // left edge in left to right and must not touch it in right to left.
        QCOMPARE(buttonRect.left() == fullRow.left(), direction == Qt::LeftToRight);
        QCOMPARE(buttonRect.right() == fullRow.right(), direction == Qt::RightToLeft);

        // Sampled two pixels inside the end of the row opposite the button, where only background
        // can be.
        const QRgb background = image.pixel(
            direction == Qt::LeftToRight ? fullRow.right() - 2 : fullRow.left() + 2, fullRow.center().y());
        // More than half of the button's area must differ from the background, which shows that a
        // button was painted and not just reported to the style.
        QVERIFY(paintedPixels(image, buttonRect, background) > buttonRect.width() * buttonRect.height() / 2);
        // The rest of the row, starting one pixel column away from the button.
        QRect beside = fullRow;
        if (direction == Qt::LeftToRight)
            beside.setLeft(buttonRect.right() + 2);
        else
            beside.setRight(buttonRect.left() - 2);
        QCOMPARE(paintedPixels(image, beside, background), 0);

        QCOMPARE(_view->indexAt(buttonRect.center()), addRow);
        // A click beside the button must find no row, although the tree's full row extends that
        // far.
        QVERIFY(!_view->indexAt(beside.center()).isValid());
        QCOMPARE(_view->indexAt(options.center()), root);
    }

    void testProgressReplacesTheSyncLine()
    {
        _view->show();
        QVERIFY(QTest::qWaitForWindowExposed(_view.get()));
        const QModelIndex root = _model->indexForPath(_docs, QString());
        // Without a progress report no bar may be painted; this is the baseline for the second
        // rendering.
        render();
        QVERIFY(_style->progressBars.isEmpty());

        ProgressInfo progress;
        progress._status = ProgressInfo::Propagating;
        SyncFileItem item;
        item._file = QStringLiteral("big.bin");
        item._size = 4000;
        item._instruction = INST_NEW;
        // The totals come first, so that the 1000 bytes reported next count against 4000, a
        // quarter of the work.
        progress.adjustTotalsForFile(item);
        progress.setProgressItem(item, 1000);
        // Signals are public in Qt, so the test can emit the folder's report itself and needs no
        // running sync.
        emit _docs->progressInfo(progress);
        QVERIFY(!root.data(OverallTextRole).toString().isEmpty());

        render();
        QCOMPARE(_style->progressBars.size(), 1);
        const QRect bar = _style->progressBars.at(0);
        const QRect rootRect = _view->visualRect(root);
        const QRect options = FolderStatusDelegate::optionsButtonRect(rootRect, Qt::LeftToRight);
        QCOMPARE(bar.height(), 7);
        QVERIFY(rootRect.contains(bar));
        // The bar has to end before the options button, otherwise it would be painted under it.
        QVERIFY(bar.right() < options.left());
    }

    // Two renderings of the running folder, one after a report of an item that ended with a warning;
    // they differ only in the 16 x 16 overlay at the status icon's lower left corner.
    void testWarningOverlay_data() { testGeometryAgreesWithPainting_data(); }

    void testWarningOverlay()
    {
        QFETCH(Qt::LayoutDirection, direction);
        _view->setLayoutDirection(direction);
        _view->show();
        QVERIFY(QTest::qWaitForWindowExposed(_view.get()));
        // Set before both renderings, so that the status icon itself is the same in both.
        _docs->setSyncState(SyncResult::SyncRunning);

        // Uses a new model for each report, so that warnings are counted from zero and the two
        // images differ only by the item's status. Earlier models stay alive as children of the
        // view and still receive reports, but are no longer shown.
        const auto renderAfterReport = [&](SyncFileItem::Status status) {
            auto *model = new FolderStatusModel;
            model->setAccountState(_account.data());
            model->setParent(_view.get());
            _view->setModel(model);
            ProgressInfo progress;
            progress._status = ProgressInfo::Propagating;
            progress._lastCompletedItem._file = QStringLiteral("a.txt");
            progress._lastCompletedItem._instruction = INST_NEW;
            progress._lastCompletedItem._status = status;
            emit _docs->progressInfo(progress);
            return render();
        };
        const QImage plain = renderAfterReport(SyncFileItem::Succeeded);
        const QImage warned = renderAfterReport(SyncFileItem::SoftFailure);
        // Asks the view for its model, because _model is no longer the one being shown.
        const QModelIndex root = _view->model()->index(0, 0);
        QCOMPARE(root.data(WarningCountRole).toInt(), 1);

        // Grows into the bounding box of all pixels that differ.
        QRect changed;
        for (int y = 0; y < plain.height(); ++y) {
            for (int x = 0; x < plain.width(); ++x) {
                if (plain.pixel(x, y) != warned.pixel(x, y))
                    changed |= QRect(x, y, 1, 1);
            }
        }
        QVERIFY(!changed.isEmpty());
        // The icon's square ends with the local path line, 16 px above its bottom the overlay starts.
        const QRect rootRect = _view->visualRect(root);
        const QFontMetrics fm(_view->font());
        QFont headerFont = _view->font();
        headerFont.setBold(true);
        headerFont.setPointSizeF(headerFont.pointSizeF() + 2);
        const int H = QFontMetrics(headerFont).height();
        const int S = fm.height();
        const int iconLeft = rootRect.left() + H / 2;
        const int iconBottom = rootRect.top() + H / 2 + H + S / 4 + S + S / 4 + S;
        // The rectangle is worked out for left to right; visualRect() mirrors it within the row
        // for the other direction.
        const QRect overlay = QStyle::visualRect(direction, rootRect, QRect(iconLeft, iconBottom - 17, 16, 16));
        // Containment and not equality, because transparent parts of the overlay leave pixels
        // unchanged.
        QVERIFY2(overlay.contains(changed),
            qPrintable(QStringLiteral("changed %1,%2 %3x%4")
                           .arg(changed.x())
                           .arg(changed.y())
                           .arg(changed.width())
                           .arg(changed.height())));
    }

    void testPressedLookOfTheAddButton()
    {
        _view->show();
        QVERIFY(QTest::qWaitForWindowExposed(_view.get()));
        const QRect buttonRect = _view->visualRect(_model->index(2, 0));
        // The viewport, not the view, receives the mouse events of a scroll area.
        QWidget *viewport = _view->viewport();

        // The pointer is moved onto the button before the press, as it would be in real use.
        QTest::mouseMove(viewport, buttonRect.center());
        QTest::mousePress(viewport, Qt::LeftButton, {}, buttonRect.center());
        render();
        QCOMPARE(_style->pushButtonStates.size(), 1);
        QVERIFY(_style->pushButtonStates.at(0) & QStyle::State_Sunken);

        QTest::mouseRelease(viewport, Qt::LeftButton, {}, buttonRect.center());
        // Rendered again because the recorded states belong to the previous painting; entry 0 is
        // now the released button.
        render();
        QVERIFY(!(_style->pushButtonStates.at(0) & QStyle::State_Sunken));
    }
};

// Creates the QApplication before initTestCase() runs, which the style and the widgets need.
QTEST_MAIN(TestFolderStatusDelegate)
#include "tst_folderstatusdelegate.moc"
