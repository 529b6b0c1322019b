// MainWindowKeys: the main window's keyboard. Enter and Esc do nothing
// anywhere in the window: no button is a default one, and the keys are
// swallowed before a control sees them, except Enter on the rule list,
// which edits its current rule. F1 triggers the Help action; F10, and Alt
// pressed and let go with no other key, mouse press or focus change between,
// open the first menu, once the key's own handling is over.
//
// Made by the window after its controls, as the window's child; it watches
// the window and its controls through event filters. User-interface thread
// only.
#pragma once

#include <QObject>
#include <QPointer>

class QAction;
class QDialog;
class QEvent;
class QPushButton;

namespace kestrun::ui {

class MainWindowLayout;

class MainWindowKeys final : public QObject {
    Q_OBJECT

  public:
    MainWindowKeys(QDialog& window, const MainWindowLayout& layout, QAction& help);

    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void followAltKey(const QEvent* event);
    void openFirstMenu();

    // The window's controls may go before this object while the window is
    // destroyed.
    const QDialog& window_;
    QPointer<QObject> ruleList_;
    QPointer<QPushButton> firstMenu_;
    bool altAlone_ = false;
};

}  // namespace kestrun::ui
