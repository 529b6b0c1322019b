// The files the tests read from the repository, under tests/data: the
// known-good program requests (tests/data/vectors, one folder each) and
// whatever else a test keeps there. Every test reaches them through here, so
// a file that is missing fails the same way everywhere: the test stops with
// the path that was looked for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kestrun::testing {

// Thrown by the look-ups below; a test body that throws it fails, and the
// message names the file.
class MissingFixture : public std::runtime_error {
  public:
    explicit MissingFixture(const std::filesystem::path& path)
        : std::runtime_error("missing test data: " + path.string()) {}
};

inline std::filesystem::path dataDir() { return KESTRUN_TEST_DATA_DIR; }

// A file or folder under tests/data, which must be there.
inline std::filesystem::path fixture(const std::filesystem::path& relative) {
    std::filesystem::path path = dataDir() / relative;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw MissingFixture(path);
    return path;
}

// The known-good vectors. The list is written out, not read from the folder,
// so that a missing folder fails its tests instead of leaving them out.
inline const std::vector<std::string>& vectorNames() {
    static const std::vector<std::string> names = {"empty",
                                                   "identity-outgoing",
                                                   "mixed-40",
                                                   "one-incoming-tcp",
                                                   "one-incoming-tcp-alerts",
                                                   "outgoing-range-reflection",
                                                   "skipped-only",
                                                   "udp-range-reflection"};
    return names;
}

// What each vector folder holds.
inline const std::vector<std::string>& vectorFileNames() {
    static const std::vector<std::string> files = {
        "rules.Kestrun", "notify.txt",     "reportmap.txt", "request-1.bin",
        "request-2.bin", "program-1.json", "program-2.json"};
    return files;
}

// One file of one vector: "rules.Kestrun", "request-1.bin", ...
inline std::filesystem::path vectorFile(const std::string& name, const std::string& file) {
    return fixture(std::filesystem::path("vectors") / name / file);
}

// The program request a fresh process sends for the vector's table 1 or 2.
inline std::vector<std::uint8_t> vectorRequest(const std::string& name, int table) {
    return readBytes(vectorFile(name, "request-" + std::to_string(table) + ".bin"));
}

}  // namespace kestrun::testing
