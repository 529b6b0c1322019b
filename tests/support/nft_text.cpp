/*
 * Turns a plan for one protocol into nft commands, as plain text. Declarations come first, then
 * flushes, then the elements of the set and maps, and last the rules that look ports up in them,
 * so a command names only what earlier ones have made. The ports themselves live in the set and
 * maps, so a plan needs at most four rules however many spans it has.
 */
#include "support/nft_text.h"

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace halvorn {
namespace {

std::string portText(std::uint16_t first, std::uint16_t last) {
    return first == last ? std::to_string(first)
                         : std::to_string(first) + "-" + std::to_string(last);
}

// "a-b : c" for a fixed span, "a : a', a+1 : a'+1, ..." for a shifted one.
void elementsOf(const PortSpan& span, std::vector<std::string>& out) {
    // A fixed span sends its whole range to one port, so 8000 to 8010 with target 9000 is the
    // single element "8000-8010 : 9000". A shifted span has a different target for each port and
    // needs an element for each.
    if (!span.shifted) {
        out.push_back(portText(span.first, span.last) + " : " + std::to_string(span.to));
        return;
    }
    // The counter is wider than a port: a 16-bit one would wrap from 65535 to 0 and never pass a
    // span that ends at 65535.
    for (std::uint32_t port = span.first; port <= span.last; ++port) {
        const auto p = static_cast<std::uint16_t>(port);
        out.push_back(std::to_string(p) + " : " + std::to_string(span.target(p)));
    }
}

// Adds the elements in commands of a bounded length.
void addElements(std::string& text, const std::string& name,
                 const std::vector<std::string>& elements) {
    constexpr std::size_t kPerCommand = 256;
    // 600 elements become three commands of 256, 256 and 88. An empty list gives no command at
    // all, so no empty braces are written.
    for (std::size_t at = 0; at < elements.size(); at += kPerCommand) {
        text += "add element inet " + std::string(kNftTable) + " " + name + " { ";
        for (std::size_t i = at; i < elements.size() && i < at + kPerCommand; ++i) {
            if (i != at) text += ", ";
            text += elements[i];
        }
        text += " }\n";
    }
}

}  // namespace

std::string declareText(Table table) {
    const std::string p(protocolOf(table));
    const std::string t = "inet " + std::string(kNftTable);
    const std::string priority = std::to_string(kNatPriority);
    // The interval flag lets a key be a range such as 8000-8010, which portText writes for wider
    // spans.
    const std::string portMap = "{ type inet_service : inet_service; flags interval; }\n";
    std::string text = "add table " + t + "\n";
    text += "add chain " + t + " " + p + "_output { type nat hook output priority " + priority +
            "; policy accept; }\n";
    text += "add chain " + t + " " + p + "_prerouting { type nat hook prerouting priority " +
            priority + "; policy accept; }\n";
    text += "add set " + t + " " + p + "_out_same { type inet_service; flags interval; }\n";
    for (const char* map : {"_out_redirect", "_out_dnat", "_in_redirect"})
        text += "add map " + t + " " + p + map + " " + portMap;
    return text;
}

std::string tableText(const TablePlan& plan) {
    const std::string p(protocolOf(plan.table));
    const std::string t = "inet " + std::string(kNftTable);
    const std::string output = p + "_output";
    const std::string prerouting = p + "_prerouting";
    const std::string outSame = p + "_out_same";
    const std::string outRedirect = p + "_out_redirect";
    const std::string outDnat = p + "_out_dnat";
    const std::string inRedirect = p + "_in_redirect";

    // Declaring first makes the flushes below work on a fresh system too, since flushing a chain,
    // set or map that does not exist is an error.
    std::string text = declareText(plan.table);
    for (const std::string& chain : {output, prerouting})
        text += "flush chain " + t + " " + chain + "\n";
    text += "flush set " + t + " " + outSame + "\n";
    for (const std::string& map : {outRedirect, outDnat, inRedirect})
        text += "flush map " + t + " " + map + "\n";

    std::vector<std::string> elements;
    for (const PortSpan& span : plan.outgoing.redirectSame)
        elements.push_back(portText(span.first, span.last));
    addElements(text, outSame, elements);
    const auto fill = [&](const std::string& map, const std::vector<PortSpan>& spans) {
        std::vector<std::string> items;
        for (const PortSpan& span : spans) elementsOf(span, items);
        addElements(text, map, items);
    };
    fill(outRedirect, plan.outgoing.redirect);
    fill(outDnat, plan.outgoing.dnat);
    fill(inRedirect, plan.incoming.redirect);

    const std::string dport = p + " dport";
    const std::string l4 = "meta l4proto " + p;
    const auto rule = [&](std::initializer_list<std::string_view> parts) {
        text += "add rule ";
        text += t;
        for (const std::string_view part : parts) text += part;
        text += '\n';
    };
    // A redirect without a port keeps the destination port, so a set of ports is enough here and
    // no map is needed.
    if (!plan.outgoing.redirectSame.empty())
        rule({" ", output, " ", dport, " @", outSame, " redirect"});
    // The map gives the new port for the packet's destination port. A port it lacks ends this rule
    // without a verdict, and the next rule is tried.
    if (!plan.outgoing.redirect.empty())
        rule({" ", output, " ", l4, " redirect to : ", dport, " map @", outRedirect});
    // Nothing stands before the colon, so the destination address stays and only the port changes.
    if (!plan.outgoing.dnat.empty())
        rule({" ", output, " ", l4, " dnat to : ", dport, " map @", outDnat});
    // Only connections for this host: traffic it routes for others is not ours.
    if (!plan.incoming.redirect.empty())
        rule({" ", prerouting, " fib daddr type local ", l4, " redirect to : ", dport, " map @",
              inRedirect});
    return text;
}

// Takes the chains, sets and maps of every protocol with it, as they share the one table.
std::string deleteText() { return "delete table inet " + std::string(kNftTable) + "\n"; }

}  // namespace halvorn
