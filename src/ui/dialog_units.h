// Dialog units: the coordinates the window layouts are given in. One
// horizontal unit is a quarter of the dialog font's average character width,
// one vertical unit an eighth of its height, so a layout grows with its font.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

namespace kestrun::ui {

// The font the dialogs are laid out in and drawn with: the desktop's own
// face, at 8 points.
QFont dialogFont();

class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font);

    // The average character width and the height of the font, in pixels.
    int baseWidth() const { return baseWidth_; }
    int baseHeight() const { return baseHeight_; }

    int x(int units) const { return (units * baseWidth_ + 2) / 4; }
    int y(int units) const { return (units * baseHeight_ + 4) / 8; }
    QRect rect(int left, int top, int width, int height) const;
    QSize size(int width, int height) const { return {x(width), y(height)}; }

  private:
    int baseWidth_;
    int baseHeight_;
};

}  // namespace kestrun::ui
