// The main window's rule document: each change announced once, the modified
// mark, opens and saves that fail, and the recent files.

#include "ui/rule_document.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QString>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/messages.h"
#include "fake_prompter.h"
#include "rules/rule_file.h"
#include "rules/rule_options.h"
#include "rules/rule_set.h"
#include "settings/recent_files.h"
#include "support/rule_fields.h"
#include "support/temp_dir.h"

namespace kestrun::ui {
namespace {

using testing::rule;

// Every signal of a document, counted.
class Spies {
  public:
    explicit Spies(const RuleDocument& d)
        : spies_{{"aboutToReset", spy(d, &RuleDocument::rulesAboutToBeReset)},
                 {"reset", spy(d, &RuleDocument::rulesReset)},
                 {"aboutToInsert", spy(d, &RuleDocument::rulesAboutToBeInserted)},
                 {"inserted", spy(d, &RuleDocument::rulesInserted)},
                 {"aboutToRemove", spy(d, &RuleDocument::rulesAboutToBeRemoved)},
                 {"removed", spy(d, &RuleDocument::rulesRemoved)},
                 {"rowChanged", spy(d, &RuleDocument::rowChanged)},
                 {"enabledChanged", spy(d, &RuleDocument::enabledChanged)},
                 {"fileChanged", spy(d, &RuleDocument::fileChanged)},
                 {"modifiedChanged", spy(d, &RuleDocument::modifiedChanged)},
                 {"recentFilesChanged", spy(d, &RuleDocument::recentFilesChanged)}} {}

    // The signals sent, by name, with how often.
    std::map<std::string, int> counts() const {
        std::map<std::string, int> sent;
        for (const auto& [name, s] : spies_) {
            if (s->count() > 0) sent[name] = static_cast<int>(s->count());
        }
        return sent;
    }
    const QSignalSpy& operator[](const std::string& name) const { return *spies_.at(name); }

  private:
    template <typename Signal>
    static std::shared_ptr<QSignalSpy> spy(const RuleDocument& d, Signal signal) {
        return std::make_shared<QSignalSpy>(&d, signal);
    }
    std::map<std::string, std::shared_ptr<QSignalSpy>> spies_;
};

class RuleDocumentTest : public ::testing::Test {
  protected:
    QString pathIn(const char* name) const {
        return QString::fromStdString((dir.path() / name).string());
    }
    // A file of three rules, ids 1 to 3, opened: nothing modified.
    void openThree() {
        rules::RuleSet three;
        for (std::uint32_t id = 1; id <= 3; ++id) three.append(rule({.id = id}));
        ASSERT_EQ(rules::writeRuleFile(pathIn("three.Kestrun").toStdString(), three),
                  rules::WriteResult::Ok);
        ASSERT_EQ(document.open(pathIn("three.Kestrun")), rules::LoadResult::Ok);
        ASSERT_FALSE(document.modified());
    }

    testing::TempDir dir;
    settings::RecentFiles recent;
    testing::FakePrompter prompter;
    RuleDocument document{recent, prompter};
};

TEST_F(RuleDocumentTest, EachChangeSendsItsSignalsOnceAndOnlyARealChangeSendsAny) {
    struct Case {
        const char* name;
        std::function<bool(RuleDocument&)> change;
        bool done;
        std::map<std::string, int> sent;
        bool modified;
        std::vector<std::uint32_t> ids;
    };
    const rules::TargetAddress elsewhere{false, {198, 18, 0, 2}};
    rules::RuleOptions named;
    named.name = "web";
    rules::RuleOptions refused;
    refused.interfaceName = "eth0/1";
    const std::vector<Case> cases = {
        {"a new rule",
         [](RuleDocument& d) {
             d.appendRule(rule({.id = 9}));
             return true;
         },
         true,
         {{"aboutToInsert", 1}, {"inserted", 1}, {"modifiedChanged", 1}},
         true,
         {1, 2, 3, 9}},
        {"an edit",
         [](RuleDocument& d) { return d.replaceRuleAt(1, rule({.first = 7, .id = 5})); },
         true,
         {{"rowChanged", 1}, {"modifiedChanged", 1}},
         true,
         {1, 5, 3}},
        {"an edit with an address",
         [&](RuleDocument& d) { return d.replaceRuleAt(2, rule({.id = 3}), elsewhere); },
         true,
         {{"rowChanged", 1}, {"modifiedChanged", 1}},
         true,
         {1, 2, 3}},
        {"an edit with options",
         [&](RuleDocument& d) { return d.replaceRuleAt(2, rule({.id = 3}), elsewhere, named); },
         true,
         {{"rowChanged", 1}, {"modifiedChanged", 1}},
         true,
         {1, 2, 3}},
        {"an edit with options the model refuses",
         [&](RuleDocument& d) { return d.replaceRuleAt(1, rule({.id = 7}), elsewhere, refused); },
         false,
         {},
         false,
         {1, 2, 3}},
        {"a delete",
         [](RuleDocument& d) { return d.removeRuleAt(0); },
         true,
         {{"aboutToRemove", 1}, {"removed", 1}, {"modifiedChanged", 1}},
         true,
         {2, 3}},
        {"switched off",
         [](RuleDocument& d) { return d.toggleEnabledAt(2); },
         true,
         {{"enabledChanged", 1}},
         false,
         {1, 2, 3}},
        {"cleared",
         [](RuleDocument& d) {
             d.clear();
             return true;
         },
         true,
         {{"aboutToReset", 1}, {"reset", 1}, {"fileChanged", 1}},
         false,
         {}},
        {"an edit of no row",
         [](RuleDocument& d) { return d.replaceRuleAt(3, rule({})); },
         false,
         {},
         false,
         {1, 2, 3}},
        {"a delete of no row",
         [](RuleDocument& d) { return d.removeRuleAt(-1); },
         false,
         {},
         false,
         {1, 2, 3}},
        {"a switch of no row",
         [](RuleDocument& d) { return d.toggleEnabledAt(3); },
         false,
         {},
         false,
         {1, 2, 3}},
        {"a recent file that is not there",
         [](RuleDocument& d) { return d.removeRecentFile("/nowhere.Kestrun"); },
         false,
         {},
         false,
         {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openThree();
        const Spies spies(document);
        EXPECT_EQ(c.change(document), c.done);
        EXPECT_EQ(spies.counts(), c.sent);
        EXPECT_EQ(document.modified(), c.modified);
        std::vector<std::uint32_t> ids;
        for (const rules::ForwardingRule& r : document.rules()) ids.push_back(r.ruleId);
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(RuleDocumentTest, AnEditWithOptionsKeepsThemBesideItsRuleOrChangesNothing) {
    openThree();
    const rules::TargetAddress elsewhere{false, {198, 18, 0, 2}};
    rules::RuleOptions options;
    options.sources = {std::get<rules::SourceNetwork>(rules::parseSourceNetwork("10.0.0.0/8"))};
    options.keepClientAddress = true;
    ASSERT_TRUE(document.replaceRuleAt(1, rule({.first = 7, .id = 2}), elsewhere, options));
    EXPECT_EQ(document.rules().optionsAt(1), options);
    EXPECT_EQ(document.rules().addressAt(1), elsewhere);
    EXPECT_TRUE(document.rules().optionsAt(0).empty());

    // Refused options leave the rule, its address and its options whole.
    rules::RuleOptions refused = options;
    refused.name = std::string(rules::kMaxNameCharacters + 1, 'n');
    EXPECT_FALSE(document.replaceRuleAt(1, rule({.first = 9, .id = 6}), std::nullopt, refused));
    EXPECT_EQ(document.rules()[1], rule({.first = 7, .id = 2}));
    EXPECT_EQ(document.rules().addressAt(1), elsewhere);
    EXPECT_EQ(document.rules().optionsAt(1), options);

    // Empty options take them away again.
    ASSERT_TRUE(document.replaceRuleAt(1, rule({.first = 7, .id = 2}), elsewhere, {}));
    EXPECT_FALSE(document.rules().hasOptions());
}

TEST_F(RuleDocumentTest, RowsOfEachSignalAreTheRowsThatChanged) {
    openThree();
    const Spies spies(document);
    document.appendRule(rule({.id = 4}));
    ASSERT_TRUE(document.removeRuleAt(1));
    ASSERT_TRUE(document.replaceRuleAt(0, rule({.id = 8})));
    ASSERT_TRUE(document.toggleEnabledAt(2));
    EXPECT_EQ(spies["aboutToInsert"].front(), (QList<QVariant>{3, 3}));
    EXPECT_EQ(spies["inserted"].front(), (QList<QVariant>{3, 3}));
    EXPECT_EQ(spies["aboutToRemove"].front(), (QList<QVariant>{1, 1}));
    EXPECT_EQ(spies["removed"].front(), (QList<QVariant>{1, 1}));
    EXPECT_EQ(spies["rowChanged"].front(), (QList<QVariant>{0}));
    EXPECT_EQ(spies["enabledChanged"].front(), (QList<QVariant>{2}));
    EXPECT_EQ(document.rules()[2].ruleId, 4u);
    EXPECT_FALSE(document.rules()[2].isEnabled());
    // Only the first edit marked the rules.
    EXPECT_EQ(spies["modifiedChanged"].count(), 1);
}

TEST_F(RuleDocumentTest, EditsSetTheMarkAndASaveOrAnOpenClearsIt) {
    openThree();
    document.appendRule(rule({.id = 4}));
    ASSERT_TRUE(document.modified());

    const Spies saved(document);
    ASSERT_EQ(document.save(pathIn("saved.Kestrun")), SaveEnd::Saved);
    EXPECT_FALSE(document.modified());
    EXPECT_EQ(document.currentFile(), pathIn("saved.Kestrun"));
    EXPECT_EQ(saved.counts(),
              (std::map<std::string, int>{
                  {"fileChanged", 1}, {"modifiedChanged", 1}, {"recentFilesChanged", 1}}));
    EXPECT_EQ(saved["fileChanged"].front().front().toString(), pathIn("saved.Kestrun"));
    EXPECT_EQ(saved["modifiedChanged"].front().front().toBool(), false);

    // Saved again to the same file: only the mark has news.
    ASSERT_TRUE(document.removeRuleAt(0));
    const Spies again(document);
    ASSERT_EQ(document.save(pathIn("saved.Kestrun")), SaveEnd::Saved);
    EXPECT_EQ(again.counts(), (std::map<std::string, int>{{"modifiedChanged", 1}}));

    ASSERT_TRUE(document.replaceRuleAt(0, rule({.id = 6})));
    ASSERT_TRUE(document.modified());
    const Spies opened(document);
    ASSERT_EQ(document.open(pathIn("three.Kestrun")), rules::LoadResult::Ok);
    EXPECT_FALSE(document.modified());
    EXPECT_EQ(document.rules().size(), 3u);
    EXPECT_EQ(opened.counts(), (std::map<std::string, int>{{"aboutToReset", 1},
                                                           {"reset", 1},
                                                           {"fileChanged", 1},
                                                           {"modifiedChanged", 1},
                                                           {"recentFilesChanged", 1}}));
    EXPECT_TRUE(prompter.shown.empty());
}

TEST_F(RuleDocumentTest, AnOpenOrASaveThatFailsChangesNothing) {
    openThree();
    ASSERT_TRUE(document.toggleEnabledAt(0));
    document.appendRule(rule({.id = 4}));
    const rules::RuleSet before = document.rules();
    const std::vector<std::string> recentBefore = recent.entries();
    {
        std::ofstream(pathIn("text.Kestrun").toStdString()) << "not rules";
        std::ofstream cut(pathIn("cut.Kestrun").toStdString(), std::ios::binary);
        const std::vector<std::uint8_t> bytes = rules::encodeRuleFile(before);
        cut.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size() - 5));
    }
    const struct {
        const char* file;
        rules::LoadResult result;
    } opens[] = {
        {"missing.Kestrun", rules::LoadResult::OpenFailed},
        {"text.Kestrun", rules::LoadResult::NotARuleFile},
        {"cut.Kestrun", rules::LoadResult::Truncated},
    };
    for (const auto& open : opens) {
        SCOPED_TRACE(open.file);
        const Spies spies(document);
        EXPECT_EQ(document.open(pathIn(open.file)), open.result);
        EXPECT_TRUE(spies.counts().empty());
        EXPECT_EQ(document.rules(), before);
        EXPECT_EQ(document.currentFile(), pathIn("three.Kestrun"));
        EXPECT_TRUE(document.modified());
        EXPECT_EQ(recent.entries(), recentBefore);
    }
    EXPECT_TRUE(prompter.shown.empty()) << "an open shows nothing itself";

    const Spies spies(document);
    EXPECT_EQ(document.save(pathIn("no-folder/saved.Kestrun")), SaveEnd::NotSaved);
    EXPECT_TRUE(spies.counts().empty());
    EXPECT_EQ(document.currentFile(), pathIn("three.Kestrun"));
    EXPECT_TRUE(document.modified());
    EXPECT_EQ(recent.entries(), recentBefore);
    EXPECT_EQ(prompter.texts(),
              std::vector<std::string>{"Unable to open the file saved.Kestrun for writing!"});
}

TEST_F(RuleDocumentTest, RecentFilesKeepTheLastFourMostRecentFirst) {
    rules::RuleSet one;
    one.append(rule({.id = 1}));
    const char* names[] = {"a.Kestrun", "b.Kestrun", "c.Kestrun", "d.Kestrun", "e.Kestrun"};
    for (const char* name : names) {
        ASSERT_EQ(rules::writeRuleFile(pathIn(name).toStdString(), one), rules::WriteResult::Ok);
    }
    const Spies spies(document);
    for (const char* name : names) ASSERT_EQ(document.open(pathIn(name)), rules::LoadResult::Ok);
    EXPECT_EQ(spies["recentFilesChanged"].count(), 5);
    const auto entries = [&](std::initializer_list<const char*> expected) {
        std::vector<std::string> paths;
        for (const char* name : expected) paths.push_back(pathIn(name).toStdString());
        return paths;
    };
    EXPECT_EQ(recent.entries(), entries({"e.Kestrun", "d.Kestrun", "c.Kestrun", "b.Kestrun"}));

    // One already in the list moves to the front; the front one stays put,
    // and says nothing.
    ASSERT_EQ(document.open(pathIn("c.Kestrun")), rules::LoadResult::Ok);
    EXPECT_EQ(recent.entries(), entries({"c.Kestrun", "e.Kestrun", "d.Kestrun", "b.Kestrun"}));
    EXPECT_EQ(spies["recentFilesChanged"].count(), 6);
    ASSERT_EQ(document.save(pathIn("c.Kestrun")), SaveEnd::Saved);
    EXPECT_EQ(spies["recentFilesChanged"].count(), 6);

    EXPECT_TRUE(document.removeRecentFile(pathIn("d.Kestrun").toStdString()));
    EXPECT_EQ(recent.entries(), entries({"c.Kestrun", "e.Kestrun", "b.Kestrun"}));
    EXPECT_EQ(spies["recentFilesChanged"].count(), 7);
    EXPECT_FALSE(document.removeRecentFile(pathIn("d.Kestrun").toStdString()));
    EXPECT_EQ(spies["recentFilesChanged"].count(), 7);
}

}  // namespace
}  // namespace kestrun::ui
