#include "ui/rule_field_parsing.h"

#include <QByteArray>
#include <QStringList>
#include <string>
#include <string_view>
#include <variant>

#include "rules/port_text.h"

namespace kestrun::ui {

namespace {
// A character beyond Latin-1 becomes '?', which is no digit either.
rules::PortReading readTypedPort(QStringView text) {
    const QByteArray latin = text.toLatin1();
    return rules::readPort(std::string_view(latin.constData(), latin.size()), rules::kPortDigits);
}
}  // namespace

QValidator::State portState(QStringView text) {
    const rules::PortReading port = readTypedPort(text);
    if (port.ok()) return QValidator::Acceptable;
    return port.error == rules::PortTextError::Empty ? QValidator::Intermediate
                                                     : QValidator::Invalid;
}

QValidator::State portPairState(const QString& text) {
    const QStringList parts = text.split(u',');
    if (parts.size() > 2) return QValidator::Invalid;
    bool complete = parts.size() == 2;
    for (const QString& part : parts) {
        const QValidator::State state = portState(QStringView(part).trimmed());
        if (state == QValidator::Invalid) return QValidator::Invalid;
        // An empty part is Intermediate, so "9000," may still be typed on, while "9000,," has
        // three parts and is already refused.
        if (state != QValidator::Acceptable) complete = false;
    }
    return complete ? QValidator::Acceptable : QValidator::Intermediate;
}

std::optional<std::uint16_t> parsePort(QStringView text) {
    const rules::PortReading port = readTypedPort(text.trimmed());
    if (!port.ok()) return std::nullopt;
    return port.port;
}

std::optional<std::array<std::uint16_t, 2>> parsePortPair(const QString& text) {
    const QStringList parts = text.split(u',');
    if (parts.size() != 2) return std::nullopt;
    std::array<std::uint16_t, 2> ports{};
    for (int i = 0; i < 2; ++i) {
        const std::optional<std::uint16_t> port = parsePort(parts[i]);
        if (!port) return std::nullopt;
        ports[static_cast<std::size_t>(i)] = *port;
    }
    return ports;
}

QString portText(std::uint16_t port) { return QString::number(port); }

QString portPairText(const QString& first, const QString& last) {
    return first + QStringLiteral(", ") + last;
}

QString portPairFormText() {
    return QStringLiteral("Type the range as two ports with a comma, for example %1.")
        .arg(portPairText(QStringLiteral("9000"), QStringLiteral("9010")));
}

namespace {
// Longer than any address text: "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255".
constexpr qsizetype kLongestAddressText = 45;

bool isAddressCharacter(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') ||
           c == u':' || c == u'.';
}
}  // namespace

QValidator::State addressState(QStringView text) {
    const QStringView trimmed = text.trimmed();
    if (trimmed.size() > kLongestAddressText) return QValidator::Invalid;
    for (const QChar c : trimmed) {
        if (!isAddressCharacter(c)) return QValidator::Invalid;
    }
    return isAddressValue(trimmed) ? QValidator::Acceptable : QValidator::Intermediate;
}

bool isAddressValue(QStringView text) {
    // Emptiness is tested apart because parseAddressValue gives nothing both for an empty text and
    // for one that is no address.
    return text.trimmed().isEmpty() || parseAddressValue(text).has_value();
}

std::optional<rules::TargetAddress> parseAddressValue(QStringView text) {
    // The view passed on borrows these bytes, so the array has to be a named local that outlives
    // the call.
    const QByteArray latin = text.trimmed().toLatin1();
    return rules::parseTargetAddress(std::string_view(latin.constData(), latin.size()));
}

QString addressValueText(const std::optional<rules::TargetAddress>& address) {
    return address ? QString::fromStdString(rules::targetAddressText(*address)) : QString();
}

QString addressFormText() {
    return QStringLiteral("Type an address such as 192.168.1.5 or 2001:db8::5, or leave it empty.");
}

QString addressRefusedText(QStringView text) {
    const QByteArray latin = text.trimmed().toLatin1();
    const std::optional<rules::TargetAddress> address =
        rules::readTargetAddress(std::string_view(latin.constData(), latin.size()));
    const std::string refusal = address ? rules::targetRefusal(*address) : std::string();
    return refusal.empty() ? addressFormText() : QString::fromStdString(refusal);
}

bool isRefusedAddress(QStringView text) {
    return !isAddressValue(text) && addressRefusedText(text) != addressFormText();
}

namespace {
QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool isNetworkCharacter(QChar c) {
    return isAddressCharacter(c) || c == u'/' || c == u',' || c == u' ';
}

// Reads the entries of text, the last one only when finished; the first
// refusal stops it.
SourcesReading readSources(QStringView text, bool finished) {
    SourcesReading reading;
    const QList<QStringView> entries = text.split(u',');
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (!finished && i + 1 == entries.size()) break;
        const QByteArray latin = entries[i].trimmed().toLatin1();
        if (latin.isEmpty()) continue;
        auto parsed = rules::parseSourceNetwork(std::string_view(latin.constData(), latin.size()));
        if (const std::string* refusal = std::get_if<std::string>(&parsed)) {
            reading.refusal = fromUtf8(*refusal);
            return reading;
        }
        reading.sources.push_back(std::get<rules::SourceNetwork>(parsed));
    }
    if (reading.sources.size() > rules::kMaxSources) {
        rules::RuleOptions options;
        options.sources = reading.sources;
        reading.refusal = fromUtf8(rules::ruleOptionsRefusal(options));
    }
    return reading;
}
}  // namespace

SourcesReading readSourcesValue(QStringView text) { return readSources(text, true); }

QString typedSourcesRefusal(QStringView text) { return readSources(text, false).refusal; }

QString sourcesValueText(const std::vector<rules::SourceNetwork>& sources) {
    QStringList texts;
    for (const rules::SourceNetwork& source : sources) {
        texts << QString::fromStdString(rules::sourceNetworkText(source));
    }
    return texts.join(QStringLiteral(", "));
}

QValidator::State sourcesState(QStringView text) {
    for (const QChar c : text) {
        if (!isNetworkCharacter(c)) return QValidator::Invalid;
    }
    return readSourcesValue(text).refusal.isEmpty() ? QValidator::Acceptable
                                                    : QValidator::Intermediate;
}

QString interfaceRefusalText(QStringView text) {
    const QByteArray utf8 = text.trimmed().toUtf8();
    return fromUtf8(rules::interfaceNameRefusal(std::string_view(utf8.constData(), utf8.size())));
}

QString nameRefusalText(QStringView text) {
    const QByteArray utf8 = text.toUtf8();
    return fromUtf8(rules::ruleNameRefusal(std::string_view(utf8.constData(), utf8.size())));
}

}  // namespace kestrun::ui
