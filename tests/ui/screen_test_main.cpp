// The main() of the desktop tests on a small screen: one QApplication on the
// offscreen platform with one 1024x600 screen at 96 dpi (screen_1024x600.json),
// at whatever scale QT_SCALE_FACTOR gives.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen:configfile=" KESTRUN_SCREEN_CONFIG, 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
