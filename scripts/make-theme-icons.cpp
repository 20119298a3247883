// Draws the theme's icons (sync states, folder kinds, application icon, wizard logo) as PNG files
// below the given output folder. Run through scripts/make-theme-icons.sh; the results are committed.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include <functional>

namespace {

using Draw = std::function<void(QPainter &, const QColor &fill, const QColor &glyph, bool cutOut)>;

// Every icon is drawn on a 100 x 100 canvas and scaled.
QImage render(int width, int height, qreal scale, const std::function<void(QPainter &)> &draw)
{
    // A new QImage holds uninitialised memory, so it must be filled before painting; the
    // transparent fill also gives the icons their clear background.
    QImage img(width, height, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Lets the draw functions work in canvas units at any size: for 16 pixels the scale is 0.16,
    // and a disc from 4 to 96 covers pixels 0.64 to 15.36.
    p.scale(scale, scale);
    draw(p);
    p.end();
    return img;
}

// The round caps matter beyond looks: they turn the single point of the warning glyph into a round
// dot as wide as the pen.
QPen glyphPen(const QColor &c, qreal width)
{
    QPen pen(c, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Glyphs are drawn in the glyph colour or, for monochrome template icons, punched out of the disc.
void glyphMode(QPainter &p, bool cutOut)
{
    // Clear makes the covered pixels transparent whatever the pen colour, so it has to be set
    // after the disc is painted; set earlier, it would erase instead of drawing the disc.
    p.setCompositionMode(cutOut ? QPainter::CompositionMode_Clear : QPainter::CompositionMode_SourceOver);
}

// Leaves the painter without a pen and with the fill as brush, so a caller must set both again
// before it draws a glyph.
void disc(QPainter &p, const QColor &fill)
{
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(QRectF(4, 4, 92, 92));
}

// Draws in the painter's current pen and leaves the brush in that pen's colour. Angles are Qt's:
// degrees counterclockwise from three o'clock. The span must be negative, since the head is always
// turned clockwise.
void arrowArc(QPainter &p, qreal startDeg, qreal spanDeg)
{
    const QRectF r(26, 26, 48, 48);
    QPainterPath arc;
    // Without this move, arcTo() would first draw a line from the path's origin to the start of
    // the arc.
    arc.arcMoveTo(r, startDeg);
    arc.arcTo(r, startDeg, spanDeg);
    p.setBrush(Qt::NoBrush);
    p.drawPath(arc);
    // Arrow head at the end of the arc, pointing along it.
    const qreal end = qDegreesToRadians(startDeg + spanDeg);
    // Centre 50 and radius 24 repeat the rectangle above and must change with it. Sine is
    // subtracted because y grows downwards. For start 100 and span -150 the end is at -50 degrees,
    // which puts the tip near (65.4, 68.4).
    const QPointF tip(50 + 24 * qCos(end), 50 - 24 * qSin(end));
    const qreal dir = end - M_PI / 2; // clockwise tangent in screen coordinates
    const QPointF along(qCos(dir), -qSin(dir));
    const QPointF across(-along.y(), along.x());
    QPolygonF head;
    // A triangle reaching 10 units ahead of the arc's end and 10 to each side; the pen outlines it
    // too, which rounds and widens it.
    head << tip + along * 10 << tip + across * 10 << tip - across * 10;
    p.setBrush(p.pen().color());
    p.drawPolygon(head);
}

// Maps a file name stem to the disc colour and the glyph. The glyph functions rely on main()
// having set pen, brush and composition mode. The list is built once and returned by reference.
const QList<QPair<QString, std::pair<QColor, std::function<void(QPainter &)>>>> &stateGlyphs()
{
    static const QList<QPair<QString, std::pair<QColor, std::function<void(QPainter &)>>>> list {
        { "state-ok",
            { QColor("#3d9a2b"),
                [](QPainter &p) {
                    p.drawPolyline(QPolygonF({ QPointF(28, 52), QPointF(43, 67), QPointF(72, 35) }));
                } } },
        { "state-sync",
            { QColor("#2f7fd0"),
                [](QPainter &p) {
                    // Two arcs half a turn apart, 100 to -50 and 280 to 130 degrees, leave a gap
                    // of 30 degrees in front of each arrow.
                    arrowArc(p, 100, -150);
                    arrowArc(p, 280, -150);
                } } },
        { "state-error",
            { QColor("#d33c2f"),
                [](QPainter &p) {
                    p.drawLine(QPointF(33, 33), QPointF(67, 67));
                    p.drawLine(QPointF(67, 33), QPointF(33, 67));
                } } },
        { "state-warning",
            { QColor("#e8a317"),
                [](QPainter &p) {
                    p.drawLine(QPointF(50, 26), QPointF(50, 56));
                    p.drawPoint(QPointF(50, 73));
                } } },
        { "state-pause",
            { QColor("#7a7f86"),
                [](QPainter &p) {
                    p.drawLine(QPointF(39, 32), QPointF(39, 68));
                    p.drawLine(QPointF(61, 32), QPointF(61, 68));
                } } },
        { "state-offline",
            { QColor("#5d636b"),
                [](QPainter &p) {
                    // main() sets a white brush, which would fill the ring. The stroke below runs
                    // about 8 units past the ring at both ends.
                    p.setBrush(Qt::NoBrush);
                    p.drawEllipse(QRectF(30, 30, 40, 40));
                    p.drawLine(QPointF(30, 70), QPointF(70, 30));
                } } },
    };
    return list;
}

void folderShape(QPainter &p)
{
    QPainterPath back;
    back.addRoundedRect(QRectF(6, 18, 88, 68), 6, 6);
    back.addRoundedRect(QRectF(6, 12, 36, 16), 5, 5);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#4a8fd8"));
    p.drawPath(back.simplified());
    p.setBrush(QColor("#6aa8ea"));
    // The front panel starts at y 28, ten units below the top edge of the back, so the darker back
    // shows above it.
    p.drawRoundedRect(QRectF(6, 28, 88, 58), 6, 6);
}

// The white circle has its centre at (72, 68) and radius 22; glyphs are placed around that point
// in folder coordinates. Pen and brush start out the same blue, so a glyph that needs an outline
// clears the brush itself.
void badge(QPainter &p, const std::function<void(QPainter &)> &glyph)
{
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#ffffff"));
    p.drawEllipse(QRectF(50, 46, 44, 44));
    p.setPen(glyphPen(QColor("#2b5f99"), 5));
    p.setBrush(QColor("#2b5f99"));
    glyph(p);
}

const QList<QPair<QString, std::function<void(QPainter &)>>> &folderBadges()
{
    static const QList<QPair<QString, std::function<void(QPainter &)>>> list {
        { "folder-person",
            [](QPainter &p) {
                p.drawEllipse(QRectF(66, 53, 12, 12));
                // drawChord() takes sixteenths of a degree: 180 * 16 is half a turn, the upper
                // half of the ellipse, which forms the shoulders.
                p.drawChord(QRectF(60, 68, 24, 22), 0, 180 * 16);
            } },
        { "folder-shared",
            [](QPainter &p) {
                const QPointF a(62, 68), b(81, 57), c(81, 79);
                p.drawLine(a, b);
                p.drawLine(a, c);
                // The lines above need the pen; without it the dots keep their exact radius of
                // 5.5.
                p.setPen(Qt::NoPen);
                for (const QPointF &pt : { a, b, c })
                    p.drawEllipse(pt, 5.5, 5.5);
            } },
        { "folder-system",
            [](QPainter &p) {
                p.setBrush(Qt::NoBrush);
                p.drawEllipse(QRectF(64, 60, 16, 16));
                // Eight spokes, 45 degrees apart, from radius 10 to 15 around the ring; i = 0 runs
                // from (82, 68) to (87, 68).
                for (int i = 0; i < 8; ++i) {
                    const qreal a = i * M_PI / 4;
                    p.drawLine(
                        QPointF(72 + 10 * qCos(a), 68 + 10 * qSin(a)), QPointF(72 + 15 * qCos(a), 68 + 15 * qSin(a)));
                }
            } },
        { "folder-external",
            [](QPainter &p) {
                p.setBrush(Qt::NoBrush);
                p.drawPolyline(
                    QPolygonF({ QPointF(70, 58), QPointF(60, 58), QPointF(60, 80), QPointF(82, 80), QPointF(82, 70) }));
                p.drawLine(QPointF(70, 70), QPointF(84, 56));
                p.drawPolyline(QPolygonF({ QPointF(74, 56), QPointF(84, 56), QPointF(84, 66) }));
            } },
    };
    return list;
}

void appIcon(QPainter &p)
{
    // The gradient is given in canvas units and scales with the painter, so all sizes shade alike.
    QLinearGradient g(0, 0, 0, 100);
    g.setColorAt(0, QColor("#86c43a"));
    g.setColorAt(1, QColor("#4f8a0b"));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(4, 4, 92, 92), 20, 20);
    p.setPen(glyphPen(Qt::white, 9));
    arrowArc(p, 100, -150);
    arrowArc(p, 280, -150);
}

// Header logo of the setup wizard, drawn white for the coloured header band.
void wizardLogo(QPainter &p)
{
    // Uses a canvas 290 wide: the arrows take the left part, and two bars from x 100 stand in for
    // lines of text, the lower one at 170 of 255 opacity.
    p.setPen(glyphPen(Qt::white, 9));
    arrowArc(p, 100, -150);
    arrowArc(p, 280, -150);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(100, 30, 180, 14), 7, 7);
    p.setBrush(QColor(255, 255, 255, 170));
    p.drawRoundedRect(QRectF(100, 56, 120, 12), 6, 6);
}

bool save(const QImage &img, const QString &path)
{
    // Everything before the last slash: "out/white/state-ok-16.png" needs "out/white". If the
    // folder cannot be made, the save below fails and reports it.
    QDir().mkpath(path.section('/', 0, -2));
    if (!img.save(path, "PNG")) {
        qWarning("could not write %s", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        qWarning("usage: make-theme-icons OUTPUT_FOLDER");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    bool ok = true;

    const QList<int> stateSizes { 16, 32, 64, 128, 256 };
    const QList<QPair<QString, QColor>> flavours { { "colored", QColor() }, { "white", Qt::white },
        { "black", Qt::black } };
    for (const auto &state : stateGlyphs()) {
        for (const auto &flavour : flavours) {
            // The invalid QColor() of "colored" selects the state's own disc colour and a white
            // glyph; a valid flavour colour paints the disc and cuts the glyph out of it.
            const bool mono = flavour.second.isValid();
            for (int size : stateSizes) {
                // The lambda may capture loop variables by reference because render() calls it
                // before returning.
                const QImage img = render(size, size, size / 100.0, [&](QPainter &p) {
                    disc(p, mono ? flavour.second : state.second.first);
                    glyphMode(p, mono);
                    p.setPen(glyphPen(Qt::white, 11));
                    p.setBrush(Qt::white);
                    state.second.second(p);
                });
                // With &= a failed file lowers the result but the remaining icons are still
                // written.
                ok &= save(img, QStringLiteral("%1/%2/%3-%4.png").arg(out, flavour.first, state.first).arg(size));
            }
        }
    }

    for (const auto &folder : folderBadges()) {
        for (int size : { 16, 22, 32, 48, 64, 128, 256 }) {
            const QImage img = render(size, size, size / 100.0, [&](QPainter &p) {
                folderShape(p);
                badge(p, folder.second);
            });
            ok &= save(img, QStringLiteral("%1/colored/%2-%3.png").arg(out, folder.first).arg(size));
        }
    }

    for (int size : { 16, 22, 32, 48, 64, 128, 256, 512, 1024 }) {
        const QImage img = render(size, size, size / 100.0, appIcon);
        ok &= save(img, QStringLiteral("%1/colored/obriskpro-icon-%2.png").arg(out).arg(size));
    }

    // The normal logo is the double-size drawing smoothly halved, so both show the same picture;
    // Qt picks the @2x file by its name on high-density screens.
    ok &= save(render(290, 100, 1.0, wizardLogo).scaled(145, 50, Qt::IgnoreAspectRatio, Qt::SmoothTransformation),
        out + QStringLiteral("/colored/wizard_logo.png"));
    ok &= save(render(290, 100, 1.0, wizardLogo), out + QStringLiteral("/colored/wizard_logo@2x.png"));
    return ok ? 0 : 1;
}
