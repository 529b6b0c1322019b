// kestrun: the desktop application.

#include <QApplication>

#include "ui/kestrun_app.h"

int main(int argc, char** argv) {
    // Widgets need a QApplication, so it is built first and destroyed last.
    QApplication app(argc, argv);
    kestrun::ui::CKestrunApp program;
    return program.run(app);
}
