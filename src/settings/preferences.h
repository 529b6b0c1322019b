// The four preferences and where they and the recent-file list are kept.
//
// The store holds 32-bit integers by name in the section "Settings": a
// missing value reads as its default, any non-zero value as on, and values
// are written as 1 or 0. The main window reads the preferences once when it
// is set up and writes them once when it is torn down.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::settings {

inline constexpr std::string_view kSection = "Settings";
inline constexpr std::string_view kNotifyIncomingTranslation = "NotifyIncomingTranslation";
inline constexpr std::string_view kNotifyOutgoingTranslation = "NotifyOutgoingTranslation";
inline constexpr std::string_view kNotifyReflection = "NotifyReflection";
inline constexpr std::string_view kMinimizeOnSysTray = "MinimizeOnSysTray";

struct Preferences {
    bool notifyIncomingTranslation = true;
    bool notifyOutgoingTranslation = true;
    bool notifyReflection = true;
    bool minimizeOnSysTray = false;

    friend bool operator==(const Preferences&, const Preferences&) = default;
};

class SettingsStore {
  public:
    virtual ~SettingsStore() = default;

    // A value of the "Settings" section, or fallback when it is missing or
    // not a number.
    virtual std::int32_t readInt(std::string_view name, std::int32_t fallback) = 0;
    virtual void writeInt(std::string_view name, std::int32_t value) = 0;

    virtual std::vector<std::string> readRecentFiles() = 0;
    virtual void writeRecentFiles(const std::vector<std::string>& paths) = 0;

    // Whether everything written so far has reached the store; false with the
    // reason when it could not be saved.
    virtual bool sync(std::string* error) = 0;
};

Preferences readPreferences(SettingsStore& store);
void writePreferences(SettingsStore& store, const Preferences& preferences);

}  // namespace kestrun::settings
