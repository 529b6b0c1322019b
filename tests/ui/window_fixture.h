// The fixture of every desktop test that builds the main window: a window
// over a settings store of its own, a device folder where no driver answers
// (unless the test starts one), a scripted prompter and a fake tray. The
// monitor's alerts go to `alerts` when a test sets it, else to the window's
// own pop-ups.
//
// The fixture owns the window and what it is built on; open() and close()
// run on the test's thread, which is the GUI thread. Apply's calls on the
// driver run on a thread of their own: clickApply() and waitForApply() wait
// until its messages have been shown.
#pragma once

#include <gtest/gtest.h>

#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <memory>
#include <optional>

#include "driver/channel_unix.h"
#include "notify/alert_sink.h"
#include "rules/rule_file.h"
#include "rules/rule_set.h"
#include "settings/recent_files.h"
#include "support/temp_dir.h"
#include "ui/command_ids.h"
#include "ui/fake_prompter.h"
#include "ui/fake_tray.h"
#include "ui/kestrun_dlg.h"
#include "ui/qt_settings_store.h"

namespace kestrun::testing {

class WindowFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString(settingsDir.path().string()));
        rules::setNextRuleId(1);
    }

    void TearDown() override { close(); }

    // Opens a new window, with its settings read afresh; a window open before
    // is closed first.
    ui::CKestrunDlg& open(std::optional<QString> file = std::nullopt,
                          QString webAddress = QStringLiteral("https://www.halvorn.example")) {
        close();
        store = std::make_unique<ui::QtSettingsStore>();
        recent = std::make_unique<settings::RecentFiles>(store->readRecentFiles());
        window = std::make_unique<ui::CKestrunDlg>(
            ui::KestrunDlgContext{otherChannel != nullptr ? *otherChannel : channel, *store,
                                  *recent, alerts, &prompter, std::move(file), &tray, webAddress});
        window->show();
        return *window;
    }

    // Waits until the window's Apply has ended, its messages shown; false
    // when it still runs after `limitMs`.
    bool waitForApply(int limitMs = 30000) {
        return QTest::qWaitFor([&] { return !window->applying(); }, limitMs);
    }

    // The Apply button clicked, and the Apply waited for.
    void clickApply() {
        QTest::mouseClick(window->button(ui::control::kApplyButton), Qt::LeftButton);
        ASSERT_TRUE(waitForApply()) << "Apply still runs";
    }

    // Ends the window as a restart would: torn down, settings written.
    void close() {
        window.reset();
        recent.reset();
        store.reset();
    }

    TempDir settingsDir;
    TempDir deviceDir;
    driver::UnixDeviceChannel channel{deviceDir.path()};
    // Set before open() for a window on another channel than `channel`; it
    // must outlive the window.
    driver::DeviceChannel* otherChannel = nullptr;
    FakePrompter prompter;
    FakeTray tray;
    // Set before open(); it must outlive the window.
    notify::AlertSink* alerts = nullptr;
    std::unique_ptr<ui::QtSettingsStore> store;
    std::unique_ptr<settings::RecentFiles> recent;
    std::unique_ptr<ui::CKestrunDlg> window;
};

// The window with alerts that go nowhere, and a folder for the test's rule
// files.
class FileWindowFixture : public WindowFixture {
  protected:
    void SetUp() override {
        WindowFixture::SetUp();
        alerts = &noAlerts_;
    }

    QString pathIn(const char* name) const {
        return QString::fromStdString((files.path() / name).string());
    }

    void writeFile(const QString& path, const rules::RuleSet& set) {
        ASSERT_EQ(rules::writeRuleFile(path.toStdString(), set), rules::WriteResult::Ok);
    }

    TempDir files;

  private:
    class NoAlerts final : public notify::AlertSink {
      public:
        void showAlert(const std::string&) override {}
    };
    NoAlerts noAlerts_;
};

}  // namespace kestrun::testing
