// A prompter that records what the window asked and answers from a script.
#pragma once

#include <QString>
#include <QUrl>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ui/prompter.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace kestrun::testing {

class FakePrompter final : public ui::Prompter {
  public:
    // Answers to confirmations, the two-way and the three-way ones and the
    // questions with named answers alike, in turn; No once they run out.
    std::deque<ui::Answer> answers;
    // Paths the file dialogs give, in turn; cancelled once they run out.
    std::deque<std::optional<QString>> openPaths;
    std::deque<std::optional<QString>> savePaths;

    // Whether the desktop takes the web pages it is asked to open.
    bool webPagesOpen = true;

    std::vector<FormattedMessage> shown;
    // Those of `shown` that offered Cancel too (askYesNoCancel).
    std::vector<FormattedMessage> askedWithCancel;
    // The named answers of those that askChoice asked.
    std::vector<ui::Choices> choices;
    std::vector<QUrl> webPages;
    int openDialogs = 0;
    int saveDialogs = 0;
    // The file each save dialog started at.
    std::vector<QString> saveDialogFiles;

    ui::Answer show(const FormattedMessage& message) override {
        shown.push_back(message);
        if (message.kind != MessageKind::Confirmation) return ui::Answer::Ok;
        return nextAnswer();
    }

    ui::Answer askYesNoCancel(const FormattedMessage& message) override {
        shown.push_back(message);
        askedWithCancel.push_back(message);
        return nextAnswer();
    }

    ui::Answer askChoice(const FormattedMessage& message, const ui::Choices& offered) override {
        shown.push_back(message);
        askedWithCancel.push_back(message);
        choices.push_back(offered);
        return nextAnswer();
    }

    std::optional<QString> chooseFileToOpen() override {
        ++openDialogs;
        return next(openPaths);
    }
    std::optional<QString> chooseFileToSave(const QString& current) override {
        ++saveDialogs;
        saveDialogFiles.push_back(current);
        return next(savePaths);
    }

    bool openWebPage(const QUrl& url) override {
        webPages.push_back(url);
        return webPagesOpen;
    }

    std::vector<std::string> texts() const {
        std::vector<std::string> result;
        for (const FormattedMessage& m : shown) result.push_back(m.text);
        return result;
    }

  private:
    ui::Answer nextAnswer() {
        if (answers.empty()) return ui::Answer::No;
        const ui::Answer answer = answers.front();
        answers.pop_front();
        return answer;
    }

    static std::optional<QString> next(std::deque<std::optional<QString>>& queue) {
        if (queue.empty()) return std::nullopt;
        const bool cancelled = !queue.front().has_value();
        const QString path = cancelled ? QString() : *queue.front();
        queue.pop_front();
        if (cancelled) return std::nullopt;
        return path;
    }
};

}  // namespace kestrun::testing
