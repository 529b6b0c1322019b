// The desktop application's own message texts, beside the shared ones in
// common/messages.h.
#pragma once

#include <string>

#include "common/messages.h"

namespace kestrun::messages {

// A 32-bit build started on a 64-bit system; shown without an owner.
inline constexpr Message kNeeds64BitBuild{
    "Unable to run this version on 64-bit OS!\nPlease use 64-bit version of the software.\n",
    MessageKind::Warning};

inline constexpr Message kHelpNotInstalled{
    "The help page is not installed.\nReinstall Kestrun to get it back.", MessageKind::Error};

inline constexpr Message kUnableToOpenWebPage{"Unable to open the web page!", MessageKind::Error};
// The same, with the page's address on a line of its own.
inline FormattedMessage unableToOpenWebPage(const std::string& address) {
    return {std::string(kUnableToOpenWebPage.text) + "\n" + address, MessageKind::Error};
}

inline FormattedMessage invalidWebAddress(const std::string& address) {
    return {"The web address of the product's pages is not valid: \"" + address +
                "\".\nSet WebAddress in the Settings section of Kestrun.conf to an http or "
                "https address.",
            MessageKind::Error};
}

inline FormattedMessage unableToSaveSettings(const std::string& reason) {
    return {"Unable to save the settings!\n" + reason + ".", MessageKind::Warning};
}

}  // namespace kestrun::messages
