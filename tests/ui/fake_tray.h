// A notification area for the desktop tests: present or absent as the test
// says, recording whether the icon is shown; clicks are sent by the test.
#pragma once

#include <QString>

#include "ui/tray_icon.h"

namespace kestrun::testing {

class FakeTray final : public ui::TrayIcon {
  public:
    bool present = true;
    int adds = 0;
    int removes = 0;

    bool available() const override { return present; }
    void add() override {
        ++adds;
        shown_ = true;
    }
    void remove() override {
        ++removes;
        shown_ = false;
    }
    bool shown() const override { return shown_; }
    QString toolTip() const override { return QStringLiteral("Kestrun"); }

    void click(ui::TrayClick how) { emit activated(how); }
    // The notification area comes or goes, as a panel's restart makes it.
    void setPresent(bool there) {
        present = there;
        emit availabilityChanged(there);
    }

  private:
    bool shown_ = false;
};

}  // namespace kestrun::testing
