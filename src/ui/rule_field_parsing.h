// The text of the rule editor's port and address rows: how typed text is
// judged while it is typed, and how a finished text becomes a value.
//
// A port is written in decimal digits only, at most five of them, and is 65535
// at the most (rules/port_text.h); spaces around it are allowed once it is
// finished. The group row
// "Dst Port Range" holds two ports separated by a comma, "first, last".
//
// The address row holds an IPv4 address in dotted form, an IPv6 address, or
// nothing (the rule keeps to this computer, or to the original destination).
//
// The rule's options have rows of their own (rules/rule_options.h). The
// "Sources" row holds the addresses and networks the rule takes connections
// from, separated by commas, "198.18.0.0/15, 2001:db8::5/128", each in the
// canonical form parseSourceNetwork takes; spaces around each are allowed,
// empty entries are left out, and nothing at all means from anywhere. The
// "Interface" and "Name" rows hold what interfaceNameRefusal and
// ruleNameRefusal take. Every refusal is the model's own sentence.
#pragma once

#include <QString>
#include <QStringView>
#include <QValidator>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "rules/rule_options.h"
#include "rules/target_address.h"

namespace kestrun::ui {

// How far typed text is from a port: Acceptable, Intermediate while it is
// empty, Invalid once no more typing can make it one.
QValidator::State portState(QStringView text);

// How far typed text is from the group row's two ports: Acceptable once both
// are there, each with spaces allowed around it.
QValidator::State portPairState(const QString& text);

// The port a finished text holds, spaces around it allowed; nothing when the
// text is not a port.
std::optional<std::uint16_t> parsePort(QStringView text);

// The two ports of the group row's text, first and last; nothing unless the
// text holds exactly two ports.
std::optional<std::array<std::uint16_t, 2>> parsePortPair(const QString& text);

// How a port row shows its port, and the group row its two.
QString portText(std::uint16_t port);
QString portPairText(const QString& first, const QString& last);

// What the group row's text must look like, said when a typed text is not two
// ports.
QString portPairFormText();

// How far typed text is from an address: Acceptable when empty or an address,
// Invalid once it holds a character no address has or is longer than any,
// Intermediate otherwise.
QValidator::State addressState(QStringView text);

// Whether a finished text is the address row's value: empty (spaces allowed)
// or an address.
bool isAddressValue(QStringView text);

// The address a finished text holds, spaces around it allowed; nothing when it
// is empty or not an address.
std::optional<rules::TargetAddress> parseAddressValue(QStringView text);

// How the address row shows its value: empty for none, the address in its
// short form ("2001:db8::5") otherwise.
QString addressValueText(const std::optional<rules::TargetAddress>& address);

// What the address row's text must look like, said when a typed text is not
// an address.
QString addressFormText();

// What the address row says of a text it does not take: why, for an address
// no rule may send to ("127.0.0.1 is a loopback address: ..."), and
// addressFormText() for anything else.
QString addressRefusedText(QStringView text);

// Whether text is an address, but one no rule may send to.
bool isRefusedAddress(QStringView text);

// The sources of the "Sources" row's text, and why it is refused: the reason
// of the first entry parseSourceNetwork refuses, or ruleOptionsRefusal's for
// more than kMaxSources entries; empty when the text is a value.
struct SourcesReading {
    std::vector<rules::SourceNetwork> sources;
    QString refusal;
};
SourcesReading readSourcesValue(QStringView text);

// The same for text still being typed: only the entries finished by a comma
// are judged, the last one once the text is finished. Empty while nothing
// finished is refused.
QString typedSourcesRefusal(QStringView text);

// How the "Sources" row shows its value: the networks in their order, each as
// sourceNetworkText gives it, separated by ", ".
QString sourcesValueText(const std::vector<rules::SourceNetwork>& sources);

// How far typed text is from the "Sources" row's value: Invalid once it holds a
// character no network has, Acceptable when readSourcesValue takes it,
// Intermediate otherwise.
QValidator::State sourcesState(QStringView text);

// Why the finished text of the "Interface" row (spaces around it allowed) or
// the "Name" row is refused; empty when it is taken.
QString interfaceRefusalText(QStringView text);
QString nameRefusalText(QStringView text);

// The editors' validators: typing that cannot lead to a value is refused.
class PortValidator final : public QValidator {
  public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override { return portState(input); }
};

class PortPairValidator final : public QValidator {
  public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override { return portPairState(input); }
};

class AddressValidator final : public QValidator {
  public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override { return addressState(input); }
};

class SourcesValidator final : public QValidator {
  public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override { return sourcesState(input); }
};

}  // namespace kestrun::ui
