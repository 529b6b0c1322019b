#include "cli/show_command.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "cli/cli_support.h"
#include "cli/commands.h"
#include "cli/watch.h"
#include "rules/rule_text.h"

namespace kestrun::cli {

namespace {

using rules::RuleColumn;

// The text columns of the rule list, in their order.
constexpr std::array kShownColumns = {RuleColumn::Id,          RuleColumn::ApplyToTraffic,
                                      RuleColumn::Protocol,    RuleColumn::DstPortRange,
                                      RuleColumn::TranslateTo, RuleColumn::Reflection};

// A cell of the rule at position, with its target address where it has one.
std::string cellText(const rules::RuleSet& ruleSet, std::size_t position, RuleColumn column) {
    return rules::ruleColumnText(ruleSet[position], ruleSet.addressAt(position), column);
}

// "\"web\": from 198.18.0.0/15; on eth0", or empty for a rule without options.
std::string optionsCell(const rules::RuleOptions& options) {
    std::string text = options.name.empty() ? "" : "\"" + options.name + "\"";
    const std::string words = rules::ruleOptionsText(options);
    if (!text.empty() && !words.empty()) text += ": ";
    return text + words;
}

std::string nullOr(const std::string& text) { return text.empty() ? "null" : jsonString(text); }

std::string boolText(bool value) { return value ? "true" : "false"; }

std::string pairText(std::uint32_t first, std::uint32_t last) {
    return "[" + std::to_string(first) + ", " + std::to_string(last) + "]";
}

std::string ruleJson(const rules::RuleSet& ruleSet, std::size_t position) {
    const rules::ForwardingRule& rule = ruleSet[position];
    const std::optional<rules::TargetAddress> address = ruleSet.addressAt(position);
    const rules::RuleOptions options = ruleSet.optionsAt(position);
    std::string sources;
    for (const rules::SourceNetwork& source : options.sources) {
        if (!sources.empty()) sources += ", ";
        sources += jsonString(rules::sourceNetworkText(source));
    }
    return "{\"rule\": " + std::to_string(rule.ruleId) +
           ", \"enabled\": " + boolText(rule.isEnabled()) + ", \"protocol\": \"" +
           (rule.isTcpRule() ? "tcp" : "udp") + "\", \"direction\": \"" +
           (rule.isOutgoing() ? "outgoing" : "incoming") +
           "\", \"ports\": " + pairText(rule.firstPort, rule.lastPort) +
           ", \"to\": " + pairText(rule.translateFirstPort, rule.translateLastPort()) +
           ", \"address\": " + (address ? jsonString(rules::targetAddressText(*address)) : "null") +
           ", \"reflection\": " + boolText(rule.isReflecting()) +
           ", \"name\": " + nullOr(options.name) + ", \"sources\": [" + sources +
           "], \"interface\": " + nullOr(options.interfaceName) +
           ", \"keep_client_address\": " + boolText(options.keepClientAddress) + "}";
}

}  // namespace

void printRules(const rules::RuleSet& ruleSet, std::ostream& out) {
    // Columns are padded to their widest cell so the lines read as a table.
    std::array<std::size_t, kShownColumns.size()> widths{};
    for (std::size_t position = 0; position < ruleSet.size(); ++position) {
        for (std::size_t c = 0; c < kShownColumns.size(); ++c) {
            widths[c] = std::max(widths[c], cellText(ruleSet, position, kShownColumns[c]).size());
        }
    }
    for (std::size_t position = 0; position < ruleSet.size(); ++position) {
        const std::string options = optionsCell(ruleSet.optionsAt(position));
        std::string line = ruleSet[position].isEnabled() ? "[x]" : "[ ]";
        for (std::size_t c = 0; c < kShownColumns.size(); ++c) {
            std::string cell = cellText(ruleSet, position, kShownColumns[c]);
            line += "  ";
            if (c + 1 < kShownColumns.size() || !options.empty()) cell.resize(widths[c], ' ');
            line += cell;
        }
        if (!options.empty()) line += "  " + options;
        out << line << '\n';
    }
}

void printRulesJson(const rules::RuleSet& ruleSet, std::ostream& out) {
    if (ruleSet.empty()) {
        out << "{\"rules\": []}\n";
        return;
    }
    out << "{\"rules\": [";
    for (std::size_t position = 0; position < ruleSet.size(); ++position) {
        out << (position == 0 ? "\n" : ",\n") << ruleJson(ruleSet, position);
    }
    out << "\n]}\n";
}

int show(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    std::optional<std::string_view> file;
    bool json = false;
    for (const std::string_view arg : args) {
        if (arg == "--json" && !json) {
            json = true;
        } else if (!file) {
            file = arg;
        } else {
            return kExitUsage;
        }
    }
    if (!file) return kExitUsage;
    rules::RuleSet ruleSet;
    if (!loadRulesOrReport(std::string(*file), ruleSet, err)) return kExitFailure;
    if (json) {
        printRulesJson(ruleSet, out);
    } else {
        printRules(ruleSet, out);
    }
    return kExitOk;
}

}  // namespace kestrun::cli
