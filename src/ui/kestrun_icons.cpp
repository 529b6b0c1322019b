#include "ui/kestrun_icons.h"

#include <QColor>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>
#include <QRectF>

namespace kestrun::ui {

namespace {

QImage blankImage(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// The arrow on a 100 x 100 grid: in from the left at mid-height, a turn down
// through a port, out to the right lower down, ending in a head.
QPainterPath forwardingArrow() {
    QPainterPath path;
    path.moveTo(18, 38);
    path.lineTo(46, 38);
    path.cubicTo(58, 38, 58, 62, 70, 62);
    path.lineTo(74, 62);
    return path;
}

QPainterPath arrowHead() {
    QPainterPath head;
    head.moveTo(72, 48);
    head.lineTo(88, 62);
    head.lineTo(72, 76);
    head.closeSubpath();
    return head;
}

void drawArrow(QPainter& painter, const QColor& colour, qreal width) {
    painter.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(forwardingArrow());
    painter.setPen(QPen(colour, width / 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(colour);
    painter.drawPath(arrowHead());
}

// The port the traffic was addressed to, where the arrow starts.
void drawPort(QPainter& painter, const QColor& colour) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(QRectF(10, 30, 16, 16));
}

}  // namespace

QImage drawAppIcon(int size) {
    QImage image = blankImage(size);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 100.0, size / 100.0);

    QLinearGradient fill(0, 4, 0, 96);
    fill.setColorAt(0, QColor(58, 132, 214));
    fill.setColorAt(1, QColor(20, 70, 140));
    painter.setPen(QPen(QColor(14, 48, 98), size <= 24 ? 5 : 2.5));
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(5, 5, 90, 90), 18, 18);

    // Small sizes get a heavier arrow so it still reads at 16 pixels.
    drawArrow(painter, Qt::white, size <= 24 ? 14 : 10);
    drawPort(painter, QColor(255, 214, 102));
    return image;
}

QImage drawAlertImage() {
    QImage image = blankImage(kAlertImageSize);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(kAlertImageSize / 100.0, kAlertImageSize / 100.0);

    QLinearGradient fill(0, 4, 0, 96);
    fill.setColorAt(0, QColor(255, 196, 64));
    fill.setColorAt(1, QColor(226, 128, 16));
    painter.setPen(QPen(QColor(150, 80, 0), 4));
    painter.setBrush(fill);
    painter.drawEllipse(QRectF(4, 4, 92, 92));
    drawArrow(painter, Qt::white, 12);
    return image;
}

QIcon appIcon() {
    QIcon icon;
    for (const int size : kAppIconSizes) icon.addPixmap(QPixmap::fromImage(drawAppIcon(size)));
    return icon;
}

}  // namespace kestrun::ui
