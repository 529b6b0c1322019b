#include "ui/about_dlg.h"

#include <QKeyEvent>
#include <QVBoxLayout>

#include "ui/dialog_units.h"

namespace kestrun::ui {

QString aboutText() {
    return QStringLiteral(
               "Kestrun %1\nPort forwarding for this computer\n"
               "Copyright \u00A9 Halvorn Communications")
        .arg(QStringLiteral(KESTRUN_VERSION));
}

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::WindowStaysOnTopHint),
      text_(aboutText(), this) {
    setWindowTitle(QStringLiteral("Kestrun"));
    setModal(true);
    setFont(dialogFont());

    // The box is as large as its text, with the style's margins around it,
    // and never narrower than 140 dialog units.
    const DialogUnits units(dialogFont());
    text_.setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    text_.setMinimumWidth(units.x(140));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(&text_);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void CAboutDlg::keyPressEvent(QKeyEvent* event) {
    // Enter ends the box as Esc does; there is no button to press.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace kestrun::ui
