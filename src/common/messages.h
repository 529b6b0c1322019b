// The system's message texts, in one place, so the desktop application and
// kestrunctl say the same words.
//
// The core never shows anything: its operations return results, and a front end
// asks here which message, if any, goes with a result. A message box is always
// owned by the main window; its caption, icon and buttons follow from its kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun {

enum class MessageKind {
    Error,         // caption "Error", error icon, OK
    Warning,       // caption "Warning", exclamation icon, OK
    Confirmation,  // caption "Confirmation", question icon, Yes and No (a
                   // front end may add Cancel where the question can be left)
    Information,   // caption "Information", information icon, OK
};

struct Message {
    std::string_view text;
    MessageKind kind;

    friend bool operator==(const Message&, const Message&) = default;
};

// A message whose text was formatted for the occasion.
struct FormattedMessage {
    std::string text;
    MessageKind kind;

    FormattedMessage(std::string formatted, MessageKind messageKind)
        : text(std::move(formatted)), kind(messageKind) {}
    FormattedMessage(Message message) : text(message.text), kind(message.kind) {}

    friend bool operator==(const FormattedMessage&, const FormattedMessage&) = default;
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
// Another program (kestrunctl, another window) held the file's lock for the
// whole wait; nothing was written.
inline constexpr Message kRuleFileBusy{"The file is being changed by another program. Try again.",
                                       MessageKind::Error};
// The window's save over the file it opened or last saved, which no longer
// holds what the window read or wrote there: asked with "Save Over",
// "Reopen" and Cancel. `file` is the file's name.
inline FormattedMessage changedByAnotherProgram(std::string_view file) {
    std::string text(file);
    text +=
        " was changed by another program since it was opened. Save over it (the other "
        "changes are lost), or keep the file on disk and reopen it?";
    return {std::move(text), MessageKind::Confirmation};
}
// The window's save found the file's lock held by another program for all of
// its short wait; nothing was written, the edits are still in the window.
inline FormattedMessage beingChangedByAnotherProgram(std::string_view file) {
    std::string text(file);
    text += " is being changed by another program; try again in a moment.";
    return {std::move(text), MessageKind::Warning};
}
inline constexpr Message kUnableToOpenFileForReading{"Unable to open the file for reading!",
                                                     MessageKind::Error};
// Asked with Yes, No and Cancel: Cancel (also Esc and the close box) goes
// back to the window with nothing lost.
inline constexpr Message kSaveChanges{"Would you like to save the changes?",
                                      MessageKind::Confirmation};

// A rule file that opened but did not read: `reason` is the short reason
// kestrunctl prints ("not a Kestrun rule file"), shown as a sentence of its own.
inline FormattedMessage unreadableRuleFile(std::string_view reason) {
    std::string sentence(reason);
    if (!sentence.empty() && sentence[0] >= 'a' && sentence[0] <= 'z') {
        sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
    }
    std::string text = "Unable to read the rule file!\n" + sentence + ".";
    return {std::move(text), MessageKind::Error};
}

// Shown after each save of rules of which some go to another computer: the
// file is written in the format that holds their addresses (version 9).
inline constexpr Message kRuleFileNeedsTargetAddresses{
    "Some rules of this file forward to another computer.\nThe file was saved in a format that "
    "only this version of Kestrun and later ones can open.",
    MessageKind::Warning};

// Shown after each save of rules of which some have a name, sources, an
// interface or keep the client's address, and none goes to another computer
// (the message above says it then): the file is written in the format that
// holds those options (version 10).
inline constexpr Message kRuleFileNeedsRuleOptions{
    "Some rules of this file have a name, sources, an interface or keep the client's "
    "address.\nThe file was saved in a format that only this version of Kestrun and later "
    "ones can open.",
    MessageKind::Warning};

// The messages above about one rule file, naming it: `file` is its name.
inline FormattedMessage unableToOpenFileForReading(std::string_view file) {
    return {"Unable to open the file " + std::string(file) + " for reading!", MessageKind::Error};
}
inline FormattedMessage unableToOpenFileForWriting(std::string_view file) {
    return {"Unable to open the file " + std::string(file) + " for writing!", MessageKind::Error};
}
inline FormattedMessage unableToWriteToFile(std::string_view file) {
    return {"Unable to write to the file " + std::string(file) + "!", MessageKind::Error};
}
inline FormattedMessage ruleFileBusy(std::string_view file) {
    return {"The file " + std::string(file) + " is being changed by another program. Try again.",
            MessageKind::Error};
}
inline FormattedMessage unreadableRuleFile(std::string_view reason, std::string_view file) {
    FormattedMessage message = unreadableRuleFile(reason);
    const std::string_view head = "Unable to read the rule file";
    message.text.insert(head.size(), " " + std::string(file));
    return message;
}

// A recent file that did not open: one question, what went wrong with the
// file (`problem`, which names it) and whether to take it off the list.
inline FormattedMessage unableToOpenFile(std::string_view file) {
    return {"Unable to open the file " + std::string(file) + "!", MessageKind::Error};
}
inline FormattedMessage removeFromRecentFiles(const FormattedMessage& problem) {
    return {problem.text + "\nRemove from the most recently used list?", MessageKind::Confirmation};
}
inline constexpr Message kDeleteSelectedRule{"Are you sure you want to delete the selected rule?",
                                             MessageKind::Confirmation};

inline constexpr Message kUnableToOpenDevice{"Unable to open the device!", MessageKind::Error};
// The device did not open because its socket, or the folder it is in,
// refuses this user: whom to add to which group. `user` is the login name
// (or the uid's number), `group` the name (or number) of the socket's group.
inline FormattedMessage deviceRefusesUser(std::string_view user, std::string_view group) {
    const std::string groupText(group);
    return {std::string(kUnableToOpenDevice.text) +
                "\nhalvornd is running, but this user may not use it: join the group " + groupText +
                " (sudo adduser " + std::string(user) + " " + groupText + ") and log in again.",
            MessageKind::Error};
}
inline constexpr Message kUnableToApplyRules1{"Unable to apply rules-1 to the device!",
                                              MessageKind::Error};
inline constexpr Message kUnableToApplyRules2{"Unable to apply rules-2 to the device!",
                                              MessageKind::Error};
// A rule sends its connections to another computer and the driver did not
// say, to the feature query, that it can: nothing was sent.
inline constexpr Message kDriverCannotForward{
    "Unable to apply: the driver cannot send connections to another computer; update halvornd.",
    MessageKind::Error};
// A switched-on rule carries options its program must hold (sources, an
// interface, keeping the client's address) and the driver did not say, to
// the feature query, that it can enforce them: nothing was sent. `number` is
// the rule's place in the list, from 1; `interfaceName` is empty when the
// rule names none. "Unable to apply: rule 3 takes connections only from its
// sources and only arriving on eth1, and the driver cannot do that; update
// halvornd."
inline FormattedMessage driverCannotEnforceOptions(std::size_t number, bool sources,
                                                   std::string_view interfaceName, bool outgoing,
                                                   bool keepsClientAddress) {
    std::vector<std::string> parts;
    if (sources) parts.push_back("takes connections only from its sources");
    if (!interfaceName.empty()) {
        const std::string name(interfaceName);
        parts.push_back(parts.empty() ? "takes connections only " : "only ");
        parts.back() += (outgoing ? "leaving by " : "arriving on ") + name;
    }
    if (keepsClientAddress) parts.push_back("keeps the client's address");
    std::string what;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) what += i + 1 == parts.size() ? " and " : ", ";
        what += parts[i];
    }
    return {"Unable to apply: rule " + std::to_string(number) + " " + what +
                ", and the driver cannot do that; update halvornd.",
            MessageKind::Error};
}
// A table refused while the driver says its rules are not in force: the
// refusal, then why ("The rules are not in force: other programs changed
// halvornd's nft tables 11 times within 60 s ...").
inline FormattedMessage notInForce(const FormattedMessage& refusal, std::string_view reason) {
    return {refusal.text + "\nThe rules are not in force: " + std::string(reason) + ".",
            MessageKind::Error};
}
// A table refused with the driver's reason, in its words: the refusal, then
// the reason on a line of its own ("Unable to apply rules-1 to the
// device!\n198.18.0.2 is an address of this computer: ...").
inline FormattedMessage refusedBecause(Message refusal, std::string_view reason) {
    return {std::string(refusal.text) + "\n" + std::string(reason), MessageKind::Error};
}
// A program request went out whole and the driver went away before it
// answered: it may have put the request in force or not. A warning, not a
// refusal: which it was is for `kestrunctl status FILE` to tell.
inline constexpr Message kDriverStoppedBeforeAnswer{
    "The driver stopped before it answered: the rules in force may be the new ones. kestrunctl "
    "status shows which.",
    MessageKind::Warning};
inline constexpr Message kRulesApplied{"Rules have been applied successfully!",
                                       MessageKind::Information};

// The two tables of Apply: rules-1 holds the TCP rules, rules-2 the UDP ones.
enum class RuleTable { Tcp, Udp };

// Why a table's rules do not fit in a program, as both front ends say it:
// "too many switched-on TCP rules".
inline std::string tooManySwitchedOnRules(RuleTable table) {
    return std::string("too many switched-on ") + (table == RuleTable::Tcp ? "TCP" : "UDP") +
           " rules";
}

// Apply's compile found more switched-on rules than a program holds: nothing
// was sent. The limits are those of docs/formats.md ("How the buffer is
// filled"): table 1 holds fewer rules the more notifications are on.
// `count` is how many switched-on rules the table's program would hold.
inline FormattedMessage unableToApplyTooManyRules(RuleTable table, std::size_t count) {
    return {"Unable to apply: " + tooManySwitchedOnRules(table) + ": " + std::to_string(count) +
                (table == RuleTable::Tcp ? " (at most 193 with no alert on, 77 with all three)."
                                         : " (at most 249)."),
            MessageKind::Error};
}

// The rule editor refuses a rule that reflects incoming traffic.
inline constexpr Message kReflectionIncomingUnsupported{
    "Reflection for incoming traffic is not supported.", MessageKind::Warning};

// The driver answered a version outside the range this client works with (0
// when it did not answer): the version in lower-case hexadecimal.
inline FormattedMessage incompatibleDriver(std::uint64_t version) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "The installed Halvorn driver is not compatible\nwith this software!\nerr=%llx\n"
                  "Please reinstall this software product.\n",
                  static_cast<unsigned long long>(version));
    return {text, MessageKind::Error};
}

// Apply put the rules in force, but the monitor could not start: no alert
// will come until the next Apply. `reason` says why, as a sentence.
inline FormattedMessage alertsUnavailable(std::string_view reason) {
    std::string text = "The rules are in force, but alerts will not be shown: ";
    text += reason;
    return {std::move(text), MessageKind::Warning};
}

// The driver of a running monitor went away, and came back: said once each,
// as an alert in the window and on standard error by kestrunctl's --watch.
inline constexpr Message kDriverStopped{
    "The driver stopped: alerts will not be shown until it is back.", MessageKind::Warning};
inline constexpr Message kDriverBack{"The driver is back: alerts are shown again.",
                                     MessageKind::Information};

// Apply put the rules in force, but other firewalls may drop some of their
// connections: for each chain, whose connections they are ("rules 1 and 4")
// and what the chain does ("table ip filter, chain INPUT (input hook) drops
// what it does not accept"), a sentence a line. Advice, not proof: "may".
struct FirewallClause {
    std::string whose;
    std::string what;
};
inline FormattedMessage firewallMayDrop(const std::vector<FirewallClause>& clauses) {
    std::string text;
    for (const FirewallClause& clause : clauses) {
        text += text.empty()
                    ? "The rules are in force, but another firewall may drop the connections of "
                    : "\nAnother firewall may also drop the connections of ";
        text += clause.whose + ": " + clause.what + ".";
    }
    return {std::move(text), MessageKind::Warning};
}
}  // namespace messages

}  // namespace kestrun
