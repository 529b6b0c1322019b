/*
 * Builds the window's controls, fills their menus from the window's actions, and works out each
 * rectangle by hand, with no QLayout involved. The constructor makes the controls and buildMenus
 * the menus, which must exist before menuAction is called, since it follows the menu pointers
 * without testing them. A changed column width in the list leads to fitToScreen, which picks the
 * screen's free area and hands it to fitToArea; that one recomputes the window's size and all
 * positions together, so they agree.
 */
#include "ui/main_window_layout.h"

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QGuiApplication>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSizePolicy>
#include <QStyle>
#include <algorithm>
#include <utility>

#include "ui/command_ids.h"
#include "ui/dialog_units.h"
#include "ui/rule_list_ctrl.h"
#include "ui/window_actions.h"

namespace kestrun::ui {

MainWindowLayout::MainWindowLayout(QDialog& window, QAbstractItemModel& model) : window_(window) {
    fileButton = new QPushButton(QStringLiteral("&File"), &window);
    actionButton = new QPushButton(QStringLiteral("&Action"), &window);
    notificationButton = new QPushButton(QStringLiteral("&Notification"), &window);
    helpButton = new QPushButton(QStringLiteral("&Help"), &window);
    helpButton->setIcon(window.style()->standardIcon(QStyle::SP_MessageBoxQuestion));
    ruleList = new CRuleListCtrl(&window);
    ruleList->setModel(&model);
    // Connected after setModel: a width change signalled while the model is being set would
    // otherwise run fitToArea with trayCheckBox and applyButton still null.
    QObject::connect(ruleList, &CRuleListCtrl::columnWidthsChanged, &window,
                     [this] { fitToScreen(); });
    trayCheckBox = new QCheckBox(QStringLiteral("Minimize on system tray"), &window);
    applyButton = new QPushButton(QStringLiteral("Apply"), &window);
    applyButton->setIcon(window.style()->standardIcon(QStyle::SP_DialogApplyButton));
}

void MainWindowLayout::buildMenus(const WindowActions& actions) {
    fileMenu = new QMenu(QStringLiteral("File"), &window_);
    fileMenu->addAction(actions.fileOpen);
    recentMenu = fileMenu->addMenu(QStringLiteral("&Recent Files"));
    // The submenu has no entries at this point; code that adds some must enable it as well.
    recentMenu->setEnabled(false);
    fileMenu->addActions({actions.fileSaveAs, actions.fileExit});

    actionMenu = new QMenu(QStringLiteral("Action"), &window_);
    actionMenu->addActions({actions.actionEdit, actions.actionNew, actions.actionDelete});

    notificationMenu = new QMenu(QStringLiteral("Notifications"), &window_);
    notificationMenu->addActions({actions.notifyIncoming, actions.notifyOutgoing,
                                  actions.notifyReflection, actions.connectionLog});

    helpMenu = new QMenu(QStringLiteral("Help"), &window_);
    helpMenu->addActions(
        {actions.helpTopics, actions.onlineHelp, actions.checkForUpdates, actions.about});

    // setMenu does not take ownership, which is why each menu was given the window as its parent.
    fileButton->setMenu(fileMenu);
    actionButton->setMenu(actionMenu);
    notificationButton->setMenu(notificationMenu);
    helpButton->setMenu(helpMenu);

    trayMenu = new QMenu(&window_);
    trayMenu->addAction(actions.trayOpen);
    trayMenu->addSeparator();
    trayMenu->addAction(actions.trayAbout);
    trayMenu->addSeparator();
    trayMenu->addAction(actions.trayExit);
}

void MainWindowLayout::fitToScreen() {
    const QScreen* where =
        window_.screen() != nullptr ? window_.screen() : QGuiApplication::primaryScreen();
    // With no screen at all the rectangle is invalid, which fitToArea takes as no cap.
    fitToArea(where != nullptr ? where->availableGeometry() : QRect());
}

void MainWindowLayout::fitToArea(const QRect& available) {
    const QStyle* style = window_.style();
    // All units are scaled by the window's font, so a changed font needs a new fit.
    const DialogUnits du(window_.font());
    // As wide as the list's columns need, and never narrower than the
    // layout's own 382 units; within the area, the list takes what is left.
    int columns = 0;
    for (int column = 0; column < ruleList->model()->columnCount(); ++column) {
        columns += ruleList->columnWidth(column);
    }
    // Room for a vertical scroll bar is kept even while none shows, so that its appearing does not
    // take width from the columns.
    const int listWanted = columns + 2 * ruleList->frameWidth() +
                           style->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, ruleList);
    // The 14 units are the 7 unit margins left and right of the list. If the columns take 600
    // pixels, the frame 1 a side, the scroll bar 16, and 14 units are 21 pixels, the list wants
    // 618 and the window 639, unless 382 units are more.
    QSize size(std::max(du.x(382), listWanted + du.x(14)), du.y(158));
    if (available.isValid()) size = size.boundedTo(available.size());
    const int width = size.width();
    const int height = size.height();

    // The menu buttons stand apart as a layout would space them.
    int spacing = style->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, &window_);
    // A style answers with a negative metric when its spacing depends on the kinds of control, so
    // it is asked again for two push buttons; that answer may be negative too, hence the 4 units
    // after it.
    if (spacing < 0) {
        spacing = style->layoutSpacing(QSizePolicy::PushButton, QSizePolicy::PushButton,
                                       Qt::Horizontal, nullptr, &window_);
    }
    if (spacing < 0) spacing = du.x(4);
    QRect menuButton = du.rect(7, 7, 0, 14);
    const std::pair<QPushButton*, int> menuButtons[] = {
        {fileButton, 50}, {actionButton, 50}, {notificationButton, 63}};
    for (const auto& [menuBtn, units] : menuButtons) {
        // The units are a minimum; a text that needs more room in this font or style widens its
        // button and pushes the next ones right.
        menuButton.setWidth(std::max(du.x(units), menuBtn->sizeHint().width()));
        menuBtn->setGeometry(menuButton);
        // QRect::right() is the last pixel inside, hence the 1: a button at 10, 75 wide, has
        // right() 84, and with a spacing of 6 the next starts at 91.
        menuButton.moveLeft(menuButton.right() + 1 + spacing);
    }
    // Help and Apply keep to the right edge, the box and Apply to the bottom.
    const QRect rightButton = du.rect(325, 7, 50, 14);
    const int right = width - du.x(7);
    // Only the size and top come from rightButton; the left edge is counted back from right, so
    // the button follows a window widened by its columns.
    helpButton->setGeometry(right - rightButton.width(), rightButton.top(), rightButton.width(),
                            rightButton.height());
    const int bottom = height - du.y(7);
    applyButton->setGeometry(right - rightButton.width(), bottom - du.y(14), rightButton.width(),
                             du.y(14));
    const int listTop = du.y(26);
    // At the full 158 units, bottom is 151 and the list runs from 26 to 135, 2 units above Apply,
    // which starts at 137. In a very low area the difference turns negative, and the height stays
    // 0.
    ruleList->setGeometry(du.x(7), listTop, right - du.x(7),
                          std::max(0, bottom - du.y(16) - listTop));
    // The box is as wide as its text needs, so the text is never cut off.
    QRect box = du.rect(7, 0, 92, 10);
    box.moveTop(bottom - du.y(13));
    box.setWidth(std::max(box.width(), trayCheckBox->sizeHint().width()));
    trayCheckBox->setGeometry(box);
    // This resizes the window and sets both its minimum and maximum, so the user cannot drag it to
    // a size the positions above were not made for.
    window_.setFixedSize(size);
}

QPushButton* MainWindowLayout::button(int controlId) const {
    switch (controlId) {
        case control::kFileButton:
            return fileButton;
        case control::kActionButton:
            return actionButton;
        case control::kNotificationButton:
            return notificationButton;
        case control::kHelpButton:
            return helpButton;
        case control::kApplyButton:
            return applyButton;
        default:
            return nullptr;
    }
}

QAction* MainWindowLayout::menuAction(int commandId) const {
    // actions() of a menu holds a submenu's own entry but not what is inside it, so recentMenu is
    // listed by itself.
    for (QMenu* menu : {fileMenu, recentMenu, actionMenu, notificationMenu, helpMenu, trayMenu}) {
        for (QAction* action : menu->actions()) {
            // Separators carry no data, and toInt() of an invalid value is 0; without the isValid
            // test they would match a command id of 0.
            if (action->data().isValid() && action->data().toInt() == commandId) return action;
        }
    }
    return nullptr;
}

}  // namespace kestrun::ui
