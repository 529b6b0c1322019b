// CAboutDlg: the About box. A small modal tool window, "Kestrun", that stays
// on top of every other window (so it shows even while the main window sits
// in the tray) and holds one centred text whose first line is the product
// name and version, and under it a "Close" button (a QDialogButtonBox's,
// whose text Qt gives); the box is as large as these and opens inside its
// screen (dialog_placement.h). The Close button, the close box, Esc and Enter
// end it.
#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>

namespace kestrun::ui {

// The text of the box; its first line is "Kestrun 3.72".
QString aboutText();

class CAboutDlg final : public QDialog {
    Q_OBJECT

  public:
    explicit CAboutDlg(QWidget* parent);

    const QLabel& text() const { return text_; }
    const QDialogButtonBox& buttons() const { return buttons_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void followFont();

    QLabel text_;
    QDialogButtonBox buttons_;
};

}  // namespace kestrun::ui
