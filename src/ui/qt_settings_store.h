// The per-user settings store: QSettings under "Halvorn Communications" /
// "Kestrun" (on Linux ~/.config/Halvorn Communications/Kestrun.conf). The
// preferences are in the group "Settings"; the recent-file list in the group
// "Recent File List", as File1 (the most recent) to File4.
#pragma once

#include <QSettings>
#include <string>
#include <string_view>
#include <vector>

#include "settings/preferences.h"

namespace kestrun::ui {

inline constexpr const char* kOrganization = "Halvorn Communications";
inline constexpr const char* kApplication = "Kestrun";
// The base address of the product's web pages, in the group "Settings".
inline constexpr std::string_view kWebAddressSetting = "WebAddress";

class QtSettingsStore final : public settings::SettingsStore {
  public:
    QtSettingsStore();

    std::int32_t readInt(std::string_view name, std::int32_t fallback) override;
    void writeInt(std::string_view name, std::int32_t value) override;
    std::vector<std::string> readRecentFiles() override;
    void writeRecentFiles(const std::vector<std::string>& paths) override;
    bool sync(std::string* error) override;

    // A text of the "Settings" section, or fallback when it is missing.
    QString readString(std::string_view name, const QString& fallback);

    QString fileName() const { return settings_.fileName(); }

  private:
    QSettings settings_;
};

}  // namespace kestrun::ui
