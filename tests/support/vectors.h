// The known-good program requests (support/fixtures.h) as the client's tests
// use them: the notifications that were on, the report map, and requests with
// their meaningless bytes masked.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/rule_compiler.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace kestrun::testing {

// A test name made of a vector's folder name or a file's name: what follows
// the last slash, with every character that is not a letter or digit as '_'.
inline std::string testNameOf(std::string name) {
    name = name.substr(name.find_last_of('/') + 1);
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// notify.txt: "none" or kinds joined by commas.
inline compiler::NotificationToggles vectorToggles(const std::string& name) {
    const std::string text = trimmed(readText(vectorFile(name, "notify.txt")));
    compiler::NotificationToggles toggles;
    std::stringstream kinds(text);
    for (std::string kind; std::getline(kinds, kind, ',');) {
        if (kind == "incoming") toggles.incomingTranslation = true;
        if (kind == "outgoing") toggles.outgoingTranslation = true;
        if (kind == "reflection") toggles.reflection = true;
    }
    return toggles;
}

inline std::vector<std::uint32_t> vectorReportMap(const std::string& name) {
    std::ifstream in(vectorFile(name, "reportmap.txt"));
    std::vector<std::uint32_t> words;
    for (std::uint32_t word; in >> word;) words.push_back(word);
    return words;
}

// A request with the node anchors (bytes 0 to 7 of each node) zeroed: they are
// addresses of the sender's linked form and carry no meaning in a request.
inline std::vector<std::uint8_t> maskAnchors(std::vector<std::uint8_t> request) {
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        if (at + 4 > request.size()) return 0;
        return static_cast<std::uint32_t>(request[at] | (request[at + 1] << 8) |
                                          (request[at + 2] << 16)) |
               (static_cast<std::uint32_t>(request[at + 3]) << 24);
    };
    const std::size_t block = 16 + 32 + 8 * std::size_t{u32(16 + 12)};
    const std::uint32_t count = u32(block + 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t node = block + 8 + 88 * std::size_t{i};
        for (std::size_t b = 0; b < 8 && node + b < request.size(); ++b) request[node + b] = 0;
    }
    return request;
}

}  // namespace kestrun::testing
