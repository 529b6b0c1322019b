// A failure handed on, as every caller of a Result does, by return and by
// move, keeps its code and its whole message: the text a log line carries.
#include "halvorn/program/status.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "halvorn_support.h"

namespace halvorn {
namespace {

Result<std::unique_ptr<int>> failing() {
    Result<std::unique_ptr<int>> failure = Status::IoError("cannot read /x: No such file");
    return failure;  // moved, or built in place
}

TEST(Result, AFailureKeepsItsCodeAndMessageThroughEveryMove) {
    Result<std::unique_ptr<int>> first = failing();
    const Result<std::unique_ptr<int>> second = std::move(first);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.status().code(), Status::Code::IoError);
    EXPECT_EQ(second.status().message(), "cannot read /x: No such file");
}

}  // namespace
}  // namespace halvorn
