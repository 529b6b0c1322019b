// Dialog placement: keeps a dialog window, frame and all, on the screen it
// opens on. A dialog is given its size from its font (dialog_units.h); these
// cap that size to the available area of its screen (the screen less its
// task bars) and move the window inside that area, so that its title bar and
// every button it has are on the screen.
//
// The frame the window system puts around a window is known once the window
// is shown with it; before that, the frame of the dialog's shown parent
// window stands in for it, or else the style's title bar height and frame
// width. User-interface thread only.
#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

namespace kestrun::ui {

// The available area of the screen the dialog opens on: its parent window's,
// else its own, else the primary screen's; invalid without any screen.
QRect dialogArea(const QWidget& dialog);

// The margins of the frame around the dialog (see above).
QMargins dialogFrame(const QWidget& dialog);

// The largest size of the dialog, without its frame, that fits the area
// framed; any size when the area is invalid.
QSize largestDialogSize(const QWidget& dialog, const QRect& area);

// Moves the dialog so that, framed, it lies inside the area: pushed left and
// up where it reaches past the right or bottom edge, then right and down
// where it starts before the left or top edge, so that a dialog larger than
// the area keeps its title bar on it. Nothing moves with an invalid area.
void placeDialogInArea(QWidget& dialog, const QRect& area);

// For a dialog that is about to show: its size capped to its screen's area
// (a fixed size stays as it is: such a dialog caps its own), then placed in
// the area.
void fitDialogToScreen(QWidget& dialog);

}  // namespace kestrun::ui
