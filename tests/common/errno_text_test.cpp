// The text of a failed call: the system's words for the errno, after what was
// being done and a colon.

#include "common/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kestrun {
namespace {

TEST(ErrnoText, IsTheSystemsText) {
    EXPECT_EQ(errnoText(ENOENT), std::string(std::strerror(ENOENT)));
}

TEST(ErrnoText, WithErrnoPutsWhatBeforeAColon) {
    EXPECT_EQ(withErrno("cannot open the folder", EACCES),
              std::string("cannot open the folder: ") + std::strerror(EACCES));
}

}  // namespace
}  // namespace kestrun
