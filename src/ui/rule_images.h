// The pictures of the rule list, drawn in code: the three 16 x 16 cell images
// (an empty and a ticked check box for the "Enabled" column, a red cross for
// the delete column) and the pale blue texture behind the rows.
//
// Pixmaps need a QGuiApplication; build them on the user-interface thread
// once it exists. The cell images have a transparent background, so the row's
// own colour shows around them.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <array>

namespace kestrun::ui {

enum class RuleImage {
    EmptyBox = 0,   // the rule is switched off
    TickedBox = 1,  // the rule is switched on
    RedCross = 2,   // deletes the rule
};

inline constexpr int kRuleImageSize = 16;
inline constexpr QSize kListBackgroundSize{600, 300};

QPixmap drawRuleImage(RuleImage image);

// The background picture of the list: drawn at its natural size at the top-left
// of the list, where no row covers it.
QPixmap drawListBackground();

// The three cell images, drawn once.
class RuleImages {
  public:
    RuleImages();

    const QPixmap& pixmap(RuleImage image) const { return pixmaps_[static_cast<int>(image)]; }
    QIcon icon(RuleImage image) const { return QIcon(pixmap(image)); }

  private:
    std::array<QPixmap, 3> pixmaps_;
};

}  // namespace kestrun::ui
