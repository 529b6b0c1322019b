// How the system words a failed call: the text of its errno, after what was
// being done and a colon.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace kestrun {

// The system's text for an errno value.
inline std::string errnoText(int error) { return std::strerror(error); }

// "what: <the text of error>".
inline std::string withErrno(std::string_view what, int error) {
    std::string text(what);
    text += ": ";
    text += std::strerror(error);
    return text;
}

}  // namespace kestrun
