// A prompter for the window benchmarks: it shows nothing, answers no and
// chooses no file, so that a measured run never waits on a person.
#pragma once

#include <QString>
#include <QUrl>
#include <optional>

#include "ui/prompter.h"

namespace kestrun::bench {

class SilentPrompter final : public ui::Prompter {
  public:
    ui::Answer show(const FormattedMessage&) override { return ui::Answer::No; }
    ui::Answer askYesNoCancel(const FormattedMessage&) override { return ui::Answer::No; }
    ui::Answer askChoice(const FormattedMessage&, const ui::Choices&) override {
        return ui::Answer::Cancel;
    }
    std::optional<QString> chooseFileToOpen() override { return {}; }
    std::optional<QString> chooseFileToSave(const QString&) override { return {}; }
    bool openWebPage(const QUrl&) override { return false; }
};

}  // namespace kestrun::bench
