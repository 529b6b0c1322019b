/*
 * Copies the four preferences between the settings store and a plain struct, one integer for each.
 */
#include "settings/preferences.h"

namespace kestrun::settings {

Preferences readPreferences(SettingsStore& store) {
    Preferences p;
    // The fallbacks repeat the member defaults of Preferences, so an empty store reads as a
    // default-constructed struct. Change both together.
    p.notifyIncomingTranslation = store.readInt(kNotifyIncomingTranslation, 1) != 0;
    p.notifyOutgoingTranslation = store.readInt(kNotifyOutgoingTranslation, 1) != 0;
    p.notifyReflection = store.readInt(kNotifyReflection, 1) != 0;
    p.minimizeOnSysTray = store.readInt(kMinimizeOnSysTray, 0) != 0;
    return p;
}

void writePreferences(SettingsStore& store, const Preferences& p) {
    store.writeInt(kNotifyIncomingTranslation, p.notifyIncomingTranslation ? 1 : 0);
    store.writeInt(kNotifyOutgoingTranslation, p.notifyOutgoingTranslation ? 1 : 0);
    store.writeInt(kNotifyReflection, p.notifyReflection ? 1 : 0);
    store.writeInt(kMinimizeOnSysTray, p.minimizeOnSysTray ? 1 : 0);
}

}  // namespace kestrun::settings
