// What the rule list costs with a large rule set, in the list's place and size
// in the main window, on the offscreen platform:
//
//   BM_ShowLoadedRules/100000  a rule file opened by the window's document,
//                              its rules handed to the list (one model
//                              reset), then the list laid out and painted
//                              once
//   BM_ScrollPage/100000       one page down the list and its repaint
//   BM_OpenRuleFile/100000     File > Open in the main window: the file read,
//                              the rules replaced, the window painted once
//
//   build/default/bench/rule_list_bench

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QAbstractSlider>
#include <QApplication>
#include <QPixmap>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <cstddef>
#include <utility>

#include "bench_rules.h"
#include "driver/channel_unix.h"
#include "notify/alert_sink.h"
#include "rules/rule_file.h"
#include "rules/rule_set.h"
#include "settings/recent_files.h"
#include "silent_prompter.h"
#include "ui/dialog_units.h"
#include "ui/kestrun_dlg.h"
#include "ui/qt_settings_store.h"
#include "ui/rule_document.h"
#include "ui/rule_list_ctrl.h"
#include "ui/rule_list_model.h"

namespace {

using namespace kestrun;

using Silent = bench::SilentPrompter;

// The list as the main window shows it: control 1000 at 7, 26, 368 x 109
// dialog units.
struct ShownList {
    ShownList() {
        list.setModel(&model);
        list.setGeometry(ui::DialogUnits(ui::dialogFont()).rect(7, 26, 368, 109));
        list.show();
        QApplication::processEvents();
    }

    // The rules, as a file the document opens.
    bool load(const rules::RuleSet& rules) {
        const QString path = scratch.filePath(QStringLiteral("shown.Kestrun"));
        return rules::writeRuleFile(path.toStdString(), rules) == rules::WriteResult::Ok &&
               document.open(path) == rules::LoadResult::Ok;
    }

    QTemporaryDir scratch;
    settings::RecentFiles recent;
    Silent prompter;
    ui::RuleDocument document{recent, prompter};
    ui::RuleListModel model{document};
    ui::CRuleListCtrl list;
};

void BM_ShowLoadedRules(benchmark::State& state) {
    const rules::RuleSet loaded =
        bench::largestRuleSet(static_cast<std::size_t>(state.range(0)), true);
    ShownList shown;
    const QString path = shown.scratch.filePath(QStringLiteral("loaded.Kestrun"));
    if (rules::writeRuleFile(path.toStdString(), loaded) != rules::WriteResult::Ok) {
        state.SkipWithError("the rule file could not be written");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        shown.document.clear();
        QApplication::processEvents();
        state.ResumeTiming();

        if (shown.document.open(path) != rules::LoadResult::Ok) {
            state.SkipWithError("the rule file did not load");
            return;
        }
        QApplication::processEvents();  // the view's posted layout
        QPixmap picture = shown.list.grab();
        benchmark::DoNotOptimize(picture);
    }
    state.counters["rows"] = static_cast<double>(shown.model.rowCount());
}
BENCHMARK(BM_ShowLoadedRules)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ScrollPage(benchmark::State& state) {
    ShownList shown;
    if (!shown.load(bench::largestRuleSet(static_cast<std::size_t>(state.range(0)), true))) {
        state.SkipWithError("the rule file did not load");
        return;
    }
    QApplication::processEvents();
    QScrollBar* bar = shown.list.verticalScrollBar();
    if (bar->maximum() == 0) {
        state.SkipWithError("the list does not scroll");
        return;
    }
    for (auto _ : state) {
        if (bar->value() == bar->maximum()) {
            state.PauseTiming();
            bar->setValue(0);
            shown.list.viewport()->repaint();
            state.ResumeTiming();
        }
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
        shown.list.viewport()->repaint();
    }
    state.counters["page_rows"] = static_cast<double>(bar->pageStep());
}
BENCHMARK(BM_ScrollPage)->Arg(100000)->Unit(benchmark::kMicrosecond);

class NoAlerts final : public notify::AlertSink {
  public:
    void showAlert(const std::string&) override {}
};

void BM_OpenRuleFile(benchmark::State& state) {
    QTemporaryDir scratch;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, scratch.path());
    const QString path = scratch.filePath(QStringLiteral("large.Kestrun"));
    if (rules::writeRuleFile(path.toStdString(),
                             bench::largestRuleSet(static_cast<std::size_t>(state.range(0)),
                                                   true)) != rules::WriteResult::Ok) {
        state.SkipWithError("the rule file could not be written");
        return;
    }
    ui::QtSettingsStore store;
    settings::RecentFiles recent;
    driver::UnixDeviceChannel channel(scratch.path().toStdString());
    NoAlerts alerts;
    Silent prompter;
    ui::CKestrunDlg window({channel, store, recent, &alerts, &prompter, std::nullopt});
    window.show();
    QApplication::processEvents();
    for (auto _ : state) {
        if (!window.loadRuleFile(path)) {
            state.SkipWithError("the rule file did not load");
            return;
        }
        QApplication::processEvents();
        QPixmap picture = window.grab();
        benchmark::DoNotOptimize(picture);
    }
    state.counters["rows"] = static_cast<double>(window.rules().size());
}
BENCHMARK(BM_OpenRuleFile)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Before the application object: the platform is chosen when it is built.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
