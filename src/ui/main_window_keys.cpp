#include "ui/main_window_keys.h"

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QKeyEvent>
#include <QPushButton>
#include <QShortcut>
#include <utility>

#include "ui/main_window_layout.h"
#include "ui/rule_list_ctrl.h"

namespace kestrun::ui {

namespace {

bool isEnterOrEscape(const QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

bool isEnter(const QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

}  // namespace

MainWindowKeys::MainWindowKeys(QDialog& window, const MainWindowLayout& layout, QAction& help)
    : QObject(&window), window_(window), ruleList_(layout.ruleList), firstMenu_(layout.fileButton) {
    for (QPushButton* b : {layout.fileButton, layout.actionButton, layout.notificationButton,
                           layout.helpButton, layout.applyButton}) {
        b->setAutoDefault(false);
        b->setDefault(false);
        b->installEventFilter(this);
    }
    layout.trayCheckBox->installEventFilter(this);
    layout.ruleList->installEventFilter(this);
    layout.ruleList->viewport()->installEventFilter(this);
    window.installEventFilter(this);

    // F1 is the application's Help command.
    auto* helpKey = new QShortcut(QKeySequence(Qt::Key_F1), &window);
    connect(helpKey, &QShortcut::activated, &help, &QAction::trigger);
    auto* menus = new QShortcut(QKeySequence(Qt::Key_F10), &window);
    connect(menus, &QShortcut::activated, this, &MainWindowKeys::openFirstMenu);
}

bool MainWindowKeys::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &window_) {
        // The window's own keys, after its controls have passed them on.
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) {
            return false;
        }
        followAltKey(event);
        return isEnterOrEscape(event);
    }
    // Enter on the list edits its current rule.
    if (isEnterOrEscape(event) && !(watched == ruleList_ && isEnter(event))) return true;
    followAltKey(event);
    return false;
}

void MainWindowKeys::followAltKey(const QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress: {
            const auto* key = static_cast<const QKeyEvent*>(event);
            // Alt's own press carries the Alt modifier on some desktops only.
            altAlone_ = key->key() == Qt::Key_Alt && (key->modifiers() & ~Qt::AltModifier) == 0;
            break;
        }
        case QEvent::ShortcutOverride:
            // A key pressed with Alt, such as a button's shortcut letter.
            if (static_cast<const QKeyEvent*>(event)->key() != Qt::Key_Alt) altAlone_ = false;
            break;
        case QEvent::KeyRelease: {
            const auto* key = static_cast<const QKeyEvent*>(event);
            if (key->key() == Qt::Key_Alt && std::exchange(altAlone_, false)) {
                QMetaObject::invokeMethod(this, &MainWindowKeys::openFirstMenu,
                                          Qt::QueuedConnection);
            }
            break;
        }
        case QEvent::MouseButtonPress:
        case QEvent::FocusOut:
            altAlone_ = false;
            break;
        default:
            break;
    }
}

void MainWindowKeys::openFirstMenu() {
    if (firstMenu_) firstMenu_->showMenu();
}

}  // namespace kestrun::ui
