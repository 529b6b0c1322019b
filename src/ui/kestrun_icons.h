// The program's own pictures, drawn in code so that every size is sharp: the
// application icon (window, tray and desktop entry) and the 32 x 32 image of
// the desktop alerts.
//
// Images need no display; pixmaps and icons need a QGuiApplication, so build
// those on the user-interface thread once it exists.
#pragma once

#include <QIcon>
#include <QImage>
#include <array>

namespace kestrun::ui {

// The sizes the icon is drawn and installed at.
inline constexpr std::array<int, 6> kAppIconSizes{16, 24, 32, 48, 64, 128};
inline constexpr int kAlertImageSize = 32;

// A rounded blue square with a white arrow that starts at a port and turns
// off towards another, at size x size pixels with a transparent margin.
QImage drawAppIcon(int size);

// The alert image: an amber disc with the same arrow, 32 x 32.
QImage drawAlertImage();

// The application icon at every size of kAppIconSizes.
QIcon appIcon();

}  // namespace kestrun::ui
