// The system's message texts, in one place, so the desktop application and
// kestrunctl say the same words.
//
// The core never shows anything: its operations return results, and a front end
// asks here which message, if any, goes with a result. A message box is always
// owned by the main window; its caption, icon and buttons follow from its kind.
#pragma once

#include <string_view>

namespace kestrun {

enum class MessageKind {
    Error,         // caption "Error", error icon, OK
    Warning,       // caption "Warning", exclamation icon, OK
    Confirmation,  // caption "Confirmation", question icon, Yes and No
    Information,   // caption "Information", information icon, OK
};

struct Message {
    std::string_view text;
    MessageKind kind;

    friend bool operator==(const Message&, const Message&) = default;
};

constexpr std::string_view captionOf(MessageKind kind) {
    switch (kind) {
        case MessageKind::Error:
            return "Error";
        case MessageKind::Warning:
            return "Warning";
        case MessageKind::Confirmation:
            return "Confirmation";
        case MessageKind::Information:
            return "Information";
    }
    return {};
}

namespace messages {
inline constexpr Message kUnableToOpenFileForWriting{"Unable to open the file for writing!",
                                                     MessageKind::Error};
inline constexpr Message kUnableToWriteToFile{"Unable to write to the file!", MessageKind::Error};
inline constexpr Message kUnableToOpenFileForReading{"Unable to open the file for reading!",
                                                     MessageKind::Error};
inline constexpr Message kSaveChanges{"Would you like to save the changes?",
                                      MessageKind::Confirmation};
}  // namespace messages

}  // namespace kestrun
