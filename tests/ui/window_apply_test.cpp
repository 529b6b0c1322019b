// Apply against a driver that takes 3 s to answer: the window keeps painting
// and answering while it waits, Apply stays greyed and does nothing a second
// time, and a window that goes or exits meanwhile ends cleanly.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEvent>
#include <QObject>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "driver/control_codes.h"
#include "rules/rule_set.h"
#include "support/fake_channel.h"
#include "support/rule_fields.h"
#include "ui/command_ids.h"
#include "ui/kestrun_dlg.h"
#include "ui/rule_list_model.h"
#include "ui/window_fixture.h"

namespace kestrun::ui {
namespace {

using kestrun::testing::FakeChannel;
using kestrun::testing::rule;
using ::testing::ElementsAre;

constexpr auto kDriverTakes = std::chrono::seconds{3};
// What "the window answers" means: within this, a paint or a posted call.
constexpr qint64 kAnswerWithinMs = 100;

// Counts the paints of a widget.
class PaintCounter final : public QObject {
  public:
    explicit PaintCounter(QWidget* widget) : QObject(widget) { widget->installEventFilter(this); }
    int paints = 0;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return QObject::eventFilter(watched, event);
    }
};

// A window over a driver whose next control call, once armed, takes 3 s to
// answer.
class SlowDriverTest : public kestrun::testing::FileWindowFixture {
  protected:
    void SetUp() override {
        FileWindowFixture::SetUp();
        slowDriver.answerVersion(driver::kNewestDriverVersion);
        slowDriver.setDuringControl([this] {
            {
                std::lock_guard guard(lock_);
                if (!slowArmed_) return;
                slowArmed_ = false;
                slowCallRuns_ = true;
            }
            std::this_thread::sleep_for(kDriverTakes);
            std::lock_guard guard(lock_);
            slowCallRuns_ = false;
        });
        otherChannel = &slowDriver;
        rules::RuleSet set;
        set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}));
        writeFile(pathIn("one.Kestrun"), set);
    }

    // Clicks Apply over an armed driver and waits until the pass waits on
    // its slow call.
    void startSlowApply() {
        {
            std::lock_guard guard(lock_);
            slowArmed_ = true;
        }
        QTest::mouseClick(applyButton(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return slowCallRuns(); }, 5000))
            << "the pass never called the driver";
    }

    bool slowCallRuns() {
        std::lock_guard guard(lock_);
        return slowCallRuns_;
    }

    QPushButton* applyButton() const { return window->button(control::kApplyButton); }

    std::size_t streamsOpened() const {
        std::size_t count = 0;
        for (const FakeChannel::Opened& opened : slowDriver.opened()) {
            if (opened.path != driver::kDevicePath) ++count;
        }
        return count;
    }

    FakeChannel slowDriver{std::chrono::milliseconds{50}};

  private:
    std::mutex lock_;
    bool slowArmed_ = false;
    bool slowCallRuns_ = false;
};

TEST_F(SlowDriverTest, TheWindowPaintsAndAnswersWhileApplyWaitsAndTheResultComesAfter) {
    open(pathIn("one.Kestrun"));
    QElapsedTimer sinceClick;
    sinceClick.start();
    startSlowApply();
    EXPECT_TRUE(window->applying());
    EXPECT_FALSE(applyButton()->isEnabled());
    EXPECT_TRUE(prompter.shown.empty()) << "the result came before the driver answered";

    // A paint asked for now comes within the bound, and so does a posted call.
    PaintCounter counter(window.get());
    QElapsedTimer answer;
    answer.start();
    window->update();
    EXPECT_TRUE(QTest::qWaitFor([&] { return counter.paints > 0; }, kAnswerWithinMs));
    EXPECT_LT(answer.elapsed(), kAnswerWithinMs);
    bool called = false;
    answer.restart();
    QMetaObject::invokeMethod(
        window.get(), [&] { called = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(QTest::qWaitFor([&] { return called; }, kAnswerWithinMs));
    EXPECT_LT(answer.elapsed(), kAnswerWithinMs);
    // The other commands go on meanwhile; the pass works on its own copy.
    window->runCommand(command::kActionNew);
    EXPECT_EQ(window->ruleModel()->rowCount(), 2);
    EXPECT_TRUE(slowCallRuns()) << "the checks ran while the driver had not answered";

    ASSERT_TRUE(waitForApply());
    EXPECT_GE(sinceClick.elapsed(), std::chrono::milliseconds(kDriverTakes).count());
    EXPECT_THAT(prompter.texts(), ElementsAre("Rules have been applied successfully!"));
    EXPECT_TRUE(applyButton()->isEnabled());
    EXPECT_EQ(slowDriver.controlsWithCode(driver::kSendProgramCode).size(), 2u);
    EXPECT_TRUE(QTest::qWaitFor([&] { return streamsOpened() == 1; }, 5000))
        << "the monitor started after the pass";
}

// Neither the greyed button nor apply() itself starts a second pass.
TEST_F(SlowDriverTest, ASecondApplyWhileOneRunsDoesNothing) {
    open(pathIn("one.Kestrun"));
    startSlowApply();
    QTest::mouseClick(applyButton(), Qt::LeftButton);
    window->apply();
    ASSERT_TRUE(waitForApply());
    EXPECT_THAT(prompter.texts(), ElementsAre("Rules have been applied successfully!"));
    EXPECT_EQ(slowDriver.controlsWithCode(driver::kSendProgramCode).size(), 2u);

    // Once it has ended, Apply runs again, with the rules as they are now.
    prompter.shown.clear();
    clickApply();
    EXPECT_THAT(prompter.texts(), ElementsAre("Rules have been applied successfully!"));
    EXPECT_EQ(slowDriver.controlsWithCode(driver::kSendProgramCode).size(), 4u);
}

// A file handed over while Apply runs waits for it, as it waits for any
// command, and is opened once the result has been shown.
TEST_F(SlowDriverTest, AFileHandedOverWhileApplyRunsWaitsForIt) {
    rules::RuleSet three;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        const auto port = static_cast<std::uint16_t>(8000 + id);
        three.append(rule({.first = port, .last = port, .to = 80, .id = id}));
    }
    writeFile(pathIn("three.Kestrun"), three);
    open(pathIn("one.Kestrun"));
    startSlowApply();
    window->openHandedOverFile(pathIn("three.Kestrun"));
    QTest::qWait(200);
    EXPECT_EQ(window->ruleModel()->rowCount(), 1);
    ASSERT_TRUE(waitForApply());
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->ruleModel()->rowCount() == 3; }, 5000));
    EXPECT_THAT(prompter.texts(), ElementsAre("Rules have been applied successfully!"));
}

// The window destroyed, or its exit sequence run, while Apply waits: the
// pass ends (the destructor waits for it), and what it came to is dropped:
// no box, no monitor.
TEST_F(SlowDriverTest, AWindowThatGoesOrExitsWhileApplyRunsEndsCleanly) {
    const struct {
        const char* name;
        std::function<void()> leave;
    } cases[] = {
        {"Destroyed", [&] { close(); }},
        {"ExitSequence",
         [&] {
             bool finished = false;
             QObject::connect(window.get(), &QDialog::finished, [&] { finished = true; });
             window->runCommand(command::kFileExit);
             EXPECT_TRUE(finished);
             EXPECT_TRUE(waitForApply());
             // Anything it would still show or start has had its chance.
             QTest::qWait(200);
             close();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t sendsBefore =
            slowDriver.controlsWithCode(driver::kSendProgramCode).size();
        const std::size_t streamsBefore = streamsOpened();
        prompter.shown.clear();
        open(pathIn("one.Kestrun"));
        startSlowApply();
        c.leave();
        EXPECT_FALSE(window);
        EXPECT_TRUE(prompter.shown.empty());
        EXPECT_EQ(slowDriver.controlsWithCode(driver::kSendProgramCode).size(), sendsBefore + 2)
            << "the pass ran to its end";
        EXPECT_EQ(streamsOpened(), streamsBefore);
    }
}

}  // namespace
}  // namespace kestrun::ui
