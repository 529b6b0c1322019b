/*
 * Paints the rule list's pictures with QPainter into QImages and hands them out as pixmaps. The
 * cell images start transparent and get a box, a box with a tick, or a cross; the list background
 * is built in layers, from a gradient through lights and waves to a grain set pixel by pixel. In
 * both drawing functions the painter lives in an inner block, so it has finished before the image
 * is read or converted.
 */
#include "ui/rule_images.h"

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPointF>
#include <QRadialGradient>
#include <QRect>
#include <cmath>
#include <cstdint>

namespace kestrun::ui {

namespace {

const QColor kBoxBorder(84, 102, 122);
const QColor kBoxFillTop(255, 255, 255);
const QColor kBoxFillBottom(226, 233, 241);
const QColor kTick(22, 112, 44);
const QColor kCross(214, 40, 40);
const QColor kCrossEdge(140, 18, 18, 150);

QImage transparentImage() {
    QImage image(kRuleImageSize, kRuleImageSize, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so without this fill stray colours could show
    // around the drawing.
    image.fill(Qt::transparent);
    return image;
}

// A 12 x 12 box from pixel 2 to pixel 13, drawn on the pixel grid so its edges
// stay sharp.
void drawBox(QPainter& painter) {
    QLinearGradient fill(0, 3, 0, 13);
    fill.setColorAt(0, kBoxFillTop);
    fill.setColorAt(1, kBoxFillBottom);
    painter.fillRect(QRect(3, 3, 10, 10), fill);
    painter.setPen(QPen(kBoxBorder, 0));
    painter.setBrush(Qt::NoBrush);
    // An outlined rectangle reaches one pixel past its size: 11 from pixel 2 ends on pixel 13,
    // just around the fill on pixels 3 to 12.
    painter.drawRect(QRect(2, 2, 11, 11));
}

void drawTick(QPainter& painter) {
    // The hint stays on the painter, so the box must be drawn before the tick to keep its hard
    // edges.
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath tick;
    tick.moveTo(4.8, 8.0);
    tick.lineTo(7.0, 10.4);
    tick.lineTo(11.3, 5.2);
    painter.setPen(QPen(kTick, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(tick);
}

void drawCross(QPainter& painter) {
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF a(4.5, 4.5), b(11.5, 11.5), c(11.5, 4.5), d(4.5, 11.5);
    // A darker rim under the strokes keeps the cross distinct on the pale rows
    // and on the selection colour alike.
    painter.setPen(QPen(kCrossEdge, 3.6, Qt::SolidLine, Qt::RoundCap));
    // Both rim strokes come before either red one, else the second rim would cut across the first
    // red stroke. The rim shows 0.7 pixels on each side, (3.6 - 2.2) / 2.
    painter.drawLine(a, b);
    painter.drawLine(c, d);
    painter.setPen(QPen(kCross, 2.2, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(a, b);
    painter.drawLine(c, d);
}

}  // namespace

QPixmap drawRuleImage(RuleImage which) {
    QImage image = transparentImage();
    {
        QPainter painter(&image);
        switch (which) {
            case RuleImage::EmptyBox:
                drawBox(painter);
                break;
            case RuleImage::TickedBox:
                drawBox(painter);
                drawTick(painter);
                break;
            case RuleImage::RedCross:
                drawCross(painter);
                break;
        }
    }
    return QPixmap::fromImage(image);
}

QPixmap drawListBackground() {
    const int width = kListBackgroundSize.width();
    const int height = kListBackgroundSize.height();
    QImage image(kListBackgroundSize, QImage::Format_RGB32);
    {
        QPainter painter(&image);
        QLinearGradient base(0, 0, width * 0.35, height);
        base.setColorAt(0, QColor(236, 244, 253));
        base.setColorAt(1, QColor(210, 226, 247));
        painter.fillRect(image.rect(), base);

        // Two soft lights give the texture some depth without drawing the eye.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const auto light = [&](QPointF centre, qreal radius, int alpha) {
            QRadialGradient glow(centre, radius);
            glow.setColorAt(0, QColor(255, 255, 255, alpha));
            // The light fades to nothing at the radius, where the ellipse ends, so no edge shows.
            glow.setColorAt(1, QColor(255, 255, 255, 0));
            painter.setBrush(glow);
            painter.drawEllipse(centre, radius, radius);
        };
        light(QPointF(width * 0.78, height * 0.18), 260, 70);
        light(QPointF(width * 0.12, height * 0.95), 200, 40);

        // Gentle waves across the picture.
        for (int wave = 0; wave < 7; ++wave) {
            QPainterPath path;
            const qreal baseline = 40.0 + wave * 38.0;
            path.moveTo(-10, baseline);
            // The line starts and ends outside the picture, its last point at x = 608 for a width
            // of 600, so its ends stay out of sight.
            for (int x = -10; x <= width + 10; x += 6) {
                path.lineTo(x, baseline + 14.0 * std::sin(x / 95.0 + wave * 0.7));
            }
            // The brush of the last light is still set and would fill the path.
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(QColor(255, 255, 255, 60), 1.4));
            painter.drawPath(path);
            painter.setPen(QPen(QColor(120, 160, 210, 22), 1.0));
            painter.translate(0, 3);
            painter.drawPath(path);
            painter.translate(0, -3);
        }
    }

    // A fine, fixed grain, so the picture reads as a texture rather than a
    // flat fill; the same every time.
    std::uint32_t seed = 0x2545F491u;
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = static_cast<int>((seed >> 24) % 7) - 3;  // -3 .. 3
            const QRgb pixel = line[x];
            // One grain goes to all three channels, so a pixel gets lighter or darker with hardly
            // a change of tint; the bounds keep each channel within a byte, 254 + 3 becoming 255.
            line[x] =
                qRgb(qBound(0, qRed(pixel) + grain, 255), qBound(0, qGreen(pixel) + grain, 255),
                     qBound(0, qBlue(pixel) + grain, 255));
        }
    }
    return QPixmap::fromImage(image);
}

// pixmap() uses the enum value as its index, so the order here must follow RuleImage.
RuleImages::RuleImages()
    : pixmaps_{drawRuleImage(RuleImage::EmptyBox), drawRuleImage(RuleImage::TickedBox),
               drawRuleImage(RuleImage::RedCross)} {}

}  // namespace kestrun::ui
