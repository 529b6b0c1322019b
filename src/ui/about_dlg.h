// CAboutDlg: the About box. A small modal tool window, "Kestrun", that stays
// on top of every other window (so it shows even while the main window sits
// in the tray) and holds one centred text whose first line is the product
// name and version, the box as large as the text. Close box, Esc and Enter
// end it.
#pragma once

#include <QDialog>
#include <QLabel>

namespace kestrun::ui {

// The text of the box; its first line is "Kestrun 3.72".
QString aboutText();

class CAboutDlg final : public QDialog {
    Q_OBJECT

  public:
    explicit CAboutDlg(QWidget* parent);

    const QLabel& text() const { return text_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QLabel text_;
};

}  // namespace kestrun::ui
