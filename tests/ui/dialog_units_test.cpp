/*
 * Checks that dialog units scale with the dialog font's base size and that rectangles placed side
 * by side in units do not overlap in pixels.
 */
#include "ui/dialog_units.h"

#include <gtest/gtest.h>

#include <QFontMetrics>

namespace kestrun::ui {
namespace {

TEST(DialogUnits, ConvertThroughTheFontsAverageWidthAndHeight) {
    const DialogUnits units(dialogFont());
    ASSERT_GT(units.baseWidth(), 0);
    ASSERT_GT(units.baseHeight(), 0);
    EXPECT_EQ(units.x(4), units.baseWidth());
    EXPECT_EQ(units.y(8), units.baseHeight());
    EXPECT_EQ(units.x(0), 0);
}

TEST(DialogUnits, NeighboursGivenInUnitsStayNeighbours) {
    const DialogUnits units(dialogFont());
    // "File" at 7..57 and "Action" at 58..108 in the main window: one unit apart.
    const QRect file = units.rect(7, 7, 50, 14);
    const QRect action = units.rect(58, 7, 50, 14);
    // The width reaches the converted edge, 7 + 50 = 57, so rounding cannot carry it past x(58).
    EXPECT_EQ(file.left() + file.width(), units.x(57));
    EXPECT_EQ(action.left(), units.x(58));
    EXPECT_LE(file.right(), action.left());
}

}  // namespace
}  // namespace kestrun::ui
