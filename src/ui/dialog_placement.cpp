#include "ui/dialog_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>
#include <QWindow>
#include <algorithm>

namespace kestrun::ui {

namespace {

QMargins shownFrameOf(const QWidget* window) {
    if (window == nullptr || !window->isVisible() || window->windowHandle() == nullptr) return {};
    return window->windowHandle()->frameMargins();
}

const QWidget* ownerOf(const QWidget& dialog) {
    return dialog.parentWidget() != nullptr ? dialog.parentWidget()->window() : nullptr;
}

}  // namespace

QRect dialogArea(const QWidget& dialog) {
    const QWidget* owner = ownerOf(dialog);
    const QScreen* where = owner != nullptr && owner->isVisible() ? owner->screen() : nullptr;
    if (where == nullptr) where = dialog.screen();
    if (where == nullptr) where = QGuiApplication::primaryScreen();
    return where != nullptr ? where->availableGeometry() : QRect();
}

QMargins dialogFrame(const QWidget& dialog) {
    QMargins frame = shownFrameOf(&dialog);
    if (frame.isNull()) frame = shownFrameOf(ownerOf(dialog));
    if (frame.isNull()) {
        const QStyle* style = dialog.style();
        const int border = style->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, &dialog);
        const int title = style->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &dialog);
        frame = QMargins(border, title + border, border, border);
    }
    return frame;
}

QSize largestDialogSize(const QWidget& dialog, const QRect& area) {
    if (!area.isValid()) return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
    const QMargins frame = dialogFrame(dialog);
    return {std::max(1, area.width() - frame.left() - frame.right()),
            std::max(1, area.height() - frame.top() - frame.bottom())};
}

void placeDialogInArea(QWidget& dialog, const QRect& area) {
    if (!area.isValid()) return;
    const QMargins frame = dialogFrame(dialog);
    QRect framed = dialog.geometry().marginsAdded(frame);
    if (framed.right() > area.right()) framed.moveRight(area.right());
    if (framed.bottom() > area.bottom()) framed.moveBottom(area.bottom());
    if (framed.left() < area.left()) framed.moveLeft(area.left());
    if (framed.top() < area.top()) framed.moveTop(area.top());
    const QRect inside = framed.marginsRemoved(frame);
    if (inside.topLeft() != dialog.geometry().topLeft()) dialog.setGeometry(inside);
}

void fitDialogToScreen(QWidget& dialog) {
    const QRect area = dialogArea(dialog);
    const bool fixed = dialog.minimumSize() == dialog.maximumSize();
    if (!fixed) {
        const QSize capped = dialog.size().boundedTo(largestDialogSize(dialog, area));
        if (capped != dialog.size()) dialog.resize(capped.expandedTo(dialog.minimumSize()));
    }
    placeDialogInArea(dialog, area);
}

}  // namespace kestrun::ui
