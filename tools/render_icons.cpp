// Renders the application icon at each of its sizes into the freedesktop
// icon theme layout, for installing:
//
//   render_icons OUTPUT_DIR     writes OUTPUT_DIR/NxN/apps/kestrun.png

#include <stdlib.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <cstdio>

#include "ui/kestrun_icons.h"

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: render_icons OUTPUT_DIR\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    bool ok = true;
    for (const int size : kestrun::ui::kAppIconSizes) {
        const QString folder = QStringLiteral("%1x%1/apps").arg(size);
        const QString path = out.filePath(folder + QStringLiteral("/kestrun.png"));
        const bool saved = out.mkpath(folder) && kestrun::ui::drawAppIcon(size).save(path, "PNG");
        std::printf("%s %s\n", saved ? "wrote" : "could not write", qPrintable(path));
        ok = ok && saved;
    }
    return ok ? 0 : 1;
}
