/*
 * Keeps the settings in a QSettings store named by organization and application: single values
 * under one section, recent files under numbered keys in a group of their own. Written values may
 * stay in memory until sync(), which is also where a failure to store them is reported.
 */
#include "ui/qt_settings_store.h"

#include "settings/recent_files.h"

namespace kestrun::ui {

namespace {

const QString kRecentGroup = QStringLiteral("Recent File List");

// The lengths are passed along because a string_view need not end in a null.
QString settingsKey(std::string_view name) {
    return QString::fromLatin1(settings::kSection.data(),
                               static_cast<qsizetype>(settings::kSection.size())) +
           u'/' + QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

// Places count from 0 but keys from 1, so place 0 is "Recent File List/File1".
QString recentKey(std::size_t place) {
    return kRecentGroup + QStringLiteral("/File") + QString::number(place + 1);
}

}  // namespace

QtSettingsStore::QtSettingsStore()
    : settings_(QString::fromLatin1(kOrganization), QString::fromLatin1(kApplication)) {}

std::int32_t QtSettingsStore::readInt(std::string_view name, std::int32_t fallback) {
    const QVariant value = settings_.value(settingsKey(name));
    // A missing value and text that is no number, such as "abc", both fail toInt and give the
    // fallback.
    bool ok = false;
    const int number = value.toInt(&ok);
    return ok ? number : fallback;
}

void QtSettingsStore::writeInt(std::string_view name, std::int32_t value) {
    settings_.setValue(settingsKey(name), value);
}

QString QtSettingsStore::readString(std::string_view name, const QString& fallback) {
    const QVariant value = settings_.value(settingsKey(name));
    return value.isValid() ? value.toString() : fallback;
}

std::vector<std::string> QtSettingsStore::readRecentFiles() {
    std::vector<std::string> paths;
    for (std::size_t place = 0; place < settings::kRecentFilePlaces; ++place) {
        // A missing key adds an empty string, so the result has one entry for each place.
        paths.push_back(settings_.value(recentKey(place)).toString().toStdString());
    }
    return paths;
}

void QtSettingsStore::writeRecentFiles(const std::vector<std::string>& paths) {
    for (std::size_t place = 0; place < settings::kRecentFilePlaces; ++place) {
        if (place < paths.size() && !paths[place].empty()) {
            settings_.setValue(recentKey(place), QString::fromStdString(paths[place]));
        } else {
            // Removing the key of an unused place keeps an older path from coming back at the next
            // read.
            settings_.remove(recentKey(place));
        }
    }
}

bool QtSettingsStore::sync(std::string* error) {
    settings_.sync();
    if (settings_.status() == QSettings::NoError) return true;
    if (error != nullptr) {
        *error = "the settings could not be written to " + settings_.fileName().toStdString();
    }
    return false;
}

}  // namespace kestrun::ui
