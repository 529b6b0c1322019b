// The window's save over a rule file that another program changed after the
// window read it (or last saved it): the question, and what each answer does;
// a file unchanged on disk, or gone, is saved without one, and so is a save
// to another file; a lock that another program keeps ends the save with a
// message instead of holding the window.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "rules/rule_file.h"
#include "support/lock_holder.h"
#include "support/rule_fields.h"
#include "support/temp_dir.h"
#include "ui/command_ids.h"
#include "ui/rule_list_model.h"
#include "ui/window_fixture.h"

namespace kestrun::ui {
namespace {

namespace fs = std::filesystem;
using kestrun::testing::rule;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Ids = std::vector<std::uint32_t>;

constexpr const char* kChangedQuestion =
    "rules.Kestrun was changed by another program since it was opened. Save over it (the other "
    "changes are lost), or keep the file on disk and reopen it?";

rules::RuleSet setOf(const Ids& ids) {
    rules::RuleSet set;
    for (std::uint32_t id : ids) {
        const auto port = static_cast<std::uint16_t>(8000 + id);
        set.append(rule({.first = port, .last = port, .to = 80, .id = id}));
    }
    return set;
}

Ids idsOf(const rules::RuleSet& set) {
    Ids ids;
    for (const rules::ForwardingRule& r : set) ids.push_back(r.ruleId);
    return ids;
}

class WindowSave : public kestrun::testing::FileWindowFixture {
  protected:
    // The window opens rules.Kestrun (rules 1 and 2) and adds rule 3, not
    // saved yet.
    void openAndEdit() {
        writeFile(target, setOf({1, 2}));
        open();
        ASSERT_TRUE(window->loadRuleFile(target));
        window->newRule();
        ASSERT_EQ(idsOf(window->rules()), (Ids{1, 2, 3}));
    }

    // Another program writes the file as kestrunctl's edits do, under its
    // lock: rule 9 added.
    void anotherProgramAddsRule9() {
        ASSERT_EQ(rules::saveRuleFile(target.toStdString(), setOf({1, 2, 9})),
                  rules::WriteResult::Ok);
    }

    void saveAs(const QString& path) {
        prompter.savePaths.push_back(path);
        window->runCommand(command::kFileSaveAs);
    }

    Ids idsOnDisk(const QString& path) const {
        rules::RuleSet set;
        EXPECT_EQ(rules::loadRuleFile(path.toStdString(), set), rules::LoadResult::Ok);
        return idsOf(set);
    }

    const QString target = pathIn("rules.Kestrun");
};

struct AnswerCase {
    const char* name;
    Answer answer;
    Ids onDisk;     // the file's rules afterwards
    Ids inWindow;   // the window's
    bool modified;  // whether the window still has unsaved changes
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class ChangedOnDisk : public WindowSave, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ChangedOnDisk, TheSaveAsksAndTheAnswerDoesWhatItSays) {
    const AnswerCase& c = GetParam();
    openAndEdit();
    anotherProgramAddsRule9();

    prompter.answers.push_back(c.answer);
    saveAs(target);
    ASSERT_EQ(prompter.askedWithCancel.size(), 1u);
    EXPECT_EQ(prompter.askedWithCancel[0].text, kChangedQuestion);
    EXPECT_EQ(prompter.askedWithCancel[0].kind, MessageKind::Confirmation);
    ASSERT_EQ(prompter.choices.size(), 1u);
    EXPECT_EQ(prompter.choices[0].yes, QStringLiteral("&Save Over"));
    EXPECT_EQ(prompter.choices[0].no, QStringLiteral("&Reopen"));
    EXPECT_THAT(prompter.texts(), ElementsAre(kChangedQuestion));

    EXPECT_EQ(idsOnDisk(target), c.onDisk);
    EXPECT_EQ(idsOf(window->rules()), c.inWindow);
    EXPECT_EQ(window->ruleModel()->rowCount(), static_cast<int>(c.inWindow.size()));
    EXPECT_EQ(window->rulesModified(), c.modified);
    EXPECT_EQ(window->currentFile(), target);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ChangedOnDisk,
    ::testing::Values(
        // The window's rules replace the other program's.
        AnswerCase{"SaveOver", Answer::Yes, {1, 2, 3}, {1, 2, 3}, false},
        // The file stays as the other program left it, and the window shows it.
        AnswerCase{"Reopen", Answer::No, {1, 2, 9}, {1, 2, 9}, false},
        // Neither changes: the edits stay in the window, unsaved.
        AnswerCase{"Cancel", Answer::Cancel, {1, 2, 9}, {1, 2, 3}, true}),
    [](const ::testing::TestParamInfo<AnswerCase>& param) {
        return std::string(param.param.name);
    });

// Save As, from the menu and from the save-changes question, starts at the
// current file: its folder and its name; with no file yet, where the dialog
// starts by itself.
TEST_F(WindowSave, SaveAsOffersTheCurrentFilesNameAndFolder) {
    open();
    window->newRule();
    window->runCommand(command::kFileSaveAs);  // cancelled
    prompter.answers = {Answer::Yes};
    window->runCommand(command::kFileOpen);  // the question's Yes, cancelled
    EXPECT_EQ(prompter.saveDialogFiles, (std::vector<QString>{QString(), QString()}));

    prompter.saveDialogFiles.clear();
    openAndEdit();
    window->runCommand(command::kFileSaveAs);
    saveAs(pathIn("other.Kestrun"));
    window->newRule();
    prompter.answers = {Answer::Yes};
    window->runCommand(command::kFileOpen);
    EXPECT_EQ(prompter.saveDialogFiles,
              (std::vector<QString>{target, target, pathIn("other.Kestrun")}));
}

TEST_F(WindowSave, AFileUnchangedOnDiskIsSavedWithoutAQuestionAgainAndAgain) {
    openAndEdit();
    saveAs(target);
    // The second save compares with what the first one wrote.
    window->newRule();
    saveAs(target);
    EXPECT_THAT(prompter.shown, IsEmpty());
    EXPECT_EQ(idsOnDisk(target), (Ids{1, 2, 3, 4}));
    EXPECT_FALSE(window->rulesModified());
}

TEST_F(WindowSave, AFileDeletedMeanwhileIsSaved) {
    openAndEdit();
    ASSERT_TRUE(fs::remove(target.toStdString()));
    saveAs(target);
    EXPECT_THAT(prompter.shown, IsEmpty());
    EXPECT_EQ(idsOnDisk(target), (Ids{1, 2, 3}));
    EXPECT_FALSE(window->rulesModified());
}

// What the window saved itself is what the next save compares with, so a
// change after the window's own save is seen as well.
TEST_F(WindowSave, AChangeAfterTheWindowsOwnSaveIsAskedAbout) {
    open();
    window->newRule();
    saveAs(target);
    ASSERT_THAT(prompter.shown, IsEmpty());
    anotherProgramAddsRule9();
    window->newRule();

    prompter.answers.push_back(Answer::Cancel);
    saveAs(target);
    EXPECT_THAT(prompter.texts(), ElementsAre(kChangedQuestion));
    EXPECT_EQ(idsOnDisk(target), (Ids{1, 2, 9}));
    EXPECT_TRUE(window->rulesModified());
}

// A link to the opened file is the same file; a save to another file is
// made as always, the changed one left as the other program wrote it.
TEST_F(WindowSave, OnlyASaveOverTheSameFileIsAskedAbout) {
    openAndEdit();
    anotherProgramAddsRule9();
    const QString link = pathIn("link.Kestrun");
    fs::create_symlink(target.toStdString(), link.toStdString());

    // The question names the file as the user chose it.
    const std::string linkQuestion =
        "link.Kestrun" + std::string(kChangedQuestion).substr(std::strlen("rules.Kestrun"));
    prompter.answers.push_back(Answer::Cancel);
    saveAs(link);
    EXPECT_THAT(prompter.texts(), ElementsAre(linkQuestion));

    saveAs(pathIn("other.Kestrun"));
    EXPECT_THAT(prompter.texts(), ElementsAre(linkQuestion));
    EXPECT_EQ(idsOnDisk(pathIn("other.Kestrun")), (Ids{1, 2, 3}));
    EXPECT_EQ(idsOnDisk(target), (Ids{1, 2, 9}));
    EXPECT_FALSE(window->rulesModified());
}

// Reopen of a file that no longer reads says why and keeps the edits.
TEST_F(WindowSave, AReopenThatDoesNotReadKeepsTheEdits) {
    openAndEdit();
    kestrun::testing::writeBytes(target.toStdString(), {1, 2, 3});

    prompter.answers.push_back(Answer::No);
    saveAs(target);
    ASSERT_EQ(prompter.shown.size(), 2u);
    EXPECT_EQ(prompter.shown[0].text, kChangedQuestion);
    EXPECT_THAT(prompter.shown[1].text,
                ::testing::StartsWith("Unable to read the rule file rules.Kestrun!"));
    EXPECT_EQ(idsOf(window->rules()), (Ids{1, 2, 3}));
    EXPECT_TRUE(window->rulesModified());
}

// At the exit's save question, Reopen ends the exit with the disk's rules
// shown; Cancel at the changed-file question goes back to the save question.
TEST_F(WindowSave, TheExitsSaveEndsAtReopenAndAsksAgainAfterCancel) {
    openAndEdit();
    anotherProgramAddsRule9();
    bool finished = false;
    QObject::connect(window.get(), &QDialog::finished, [&] { finished = true; });

    prompter.answers = {Answer::Yes, Answer::Cancel, Answer::Yes, Answer::No};
    prompter.savePaths = {target, target};
    window->runCommand(command::kFileExit);
    EXPECT_FALSE(finished);
    EXPECT_THAT(prompter.texts(),
                ElementsAre("Would you like to save the changes?", kChangedQuestion,
                            "Would you like to save the changes?", kChangedQuestion));
    EXPECT_EQ(idsOf(window->rules()), (Ids{1, 2, 9}));
    EXPECT_FALSE(window->rulesModified());
}

// Another program that keeps the lock makes the save give up after a short
// wait with a message, writing nothing; once it lets go the save is made.
TEST_F(WindowSave, ALockKeptByAnotherProgramEndsTheSaveWithAMessage) {
    openAndEdit();
    {
        kestrun::testing::LockHolder other(target.toStdString() + ".lock");
        ASSERT_TRUE(other.held());
        saveAs(target);
        ASSERT_EQ(prompter.shown.size(), 1u);
        EXPECT_EQ(prompter.shown[0].text,
                  "rules.Kestrun is being changed by another program; try again in a moment.");
        EXPECT_EQ(prompter.shown[0].kind, MessageKind::Warning);
        EXPECT_EQ(idsOnDisk(target), (Ids{1, 2}));
        EXPECT_TRUE(window->rulesModified());
    }
    saveAs(target);
    EXPECT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(idsOnDisk(target), (Ids{1, 2, 3}));
    EXPECT_FALSE(window->rulesModified());
}

}  // namespace
}  // namespace kestrun::ui
