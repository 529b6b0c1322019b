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
#pragma once

#include <QString>
#include <QStringView>
#include <QValidator>
#include <array>
#include <cstdint>
#include <optional>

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

}  // namespace kestrun::ui
