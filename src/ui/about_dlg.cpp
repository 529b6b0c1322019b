#include "ui/about_dlg.h"

#include <QDialogButtonBox>
#include <QEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/dialog_placement.h"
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
      text_(aboutText(), this),
      buttons_(QDialogButtonBox::Close, this) {
    setWindowTitle(QStringLiteral("Kestrun"));
    setModal(true);
    setFont(dialogFont());

    // The box is as large as its text and the Close button under it, with
    // the style's margins around them, and never narrower than 140 dialog
    // units.
    text_.setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    buttons_.setCenterButtons(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(&text_);
    layout->addWidget(&buttons_);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    followFont();
    // Close ends the box as Esc does.
    connect(&buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    if (QPushButton* close = buttons_.button(QDialogButtonBox::Close)) close->setFocus();
}

void CAboutDlg::followFont() { text_.setMinimumWidth(DialogUnits(font()).x(140)); }

void CAboutDlg::showEvent(QShowEvent* event) {
    fitDialogToScreen(*this);
    QDialog::showEvent(event);
}

void CAboutDlg::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::FontChange) followFont();
}

void CAboutDlg::keyPressEvent(QKeyEvent* event) {
    // Enter ends the box as Esc and Close do, wherever the focus is.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace kestrun::ui
