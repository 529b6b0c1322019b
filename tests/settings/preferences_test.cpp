/*
 * Checks how on/off preferences pass to and from a store of named integers. A map in memory plays
 * the store: readPreferences takes its values from it, and writePreferences puts them back into
 * the same map, which is then compared whole.
 */
#include "settings/preferences.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kestrun::settings {
namespace {

class MapStore final : public SettingsStore {
  public:
    // The transparent comparator lets find take a string_view; with the default one, the lookup in
    // readInt would not compile.
    std::map<std::string, std::int32_t, std::less<>> values;

    std::int32_t readInt(std::string_view name, std::int32_t fallback) override {
        const auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
    void writeInt(std::string_view name, std::int32_t value) override {
        values[std::string(name)] = value;
    }
    std::vector<std::string> readRecentFiles() override { return {}; }
    void writeRecentFiles(const std::vector<std::string>&) override {}
    bool sync(std::string*) override { return true; }
};

TEST(Preferences, AnEmptyStoreGivesTheDefaults) {
    MapStore store;
    // Nothing is stored, so readInt hands back the fallback it was given and the result shows the
    // defaults of readPreferences.
    EXPECT_EQ(readPreferences(store), (Preferences{true, true, true, false}));
}

TEST(Preferences, AnyNonZeroValueIsOnAndIsWrittenBackAsOne) {
    MapStore store;
    store.values = {{"NotifyIncomingTranslation", 0},
                    {"NotifyOutgoingTranslation", -3},
                    {"NotifyReflection", 5},
                    {"MinimizeOnSysTray", 2}};
    const Preferences read = readPreferences(store);
    // -3 rules out a test for greater than zero; 5 and 2 rule out a comparison with 1.
    EXPECT_EQ(read, (Preferences{false, true, true, true}));
    writePreferences(store, read);
    const std::map<std::string, std::int32_t, std::less<>> written{{"MinimizeOnSysTray", 1},
                                                                   {"NotifyIncomingTranslation", 0},
                                                                   {"NotifyOutgoingTranslation", 1},
                                                                   {"NotifyReflection", 1}};
    // Comparing the whole map also shows that no further name was written.
    EXPECT_EQ(store.values, written);
}

}  // namespace
}  // namespace kestrun::settings
