// Whether a step of halvornd worked, and if not, why.
//
// A Status is ok, or a code and a one-line message. The message is the
// whole text a log line or an answer carries ("cannot bind
// /run/halvorn/Halvorn: Permission denied"); nothing is added to it on the
// way, so a caller that puts it in a line of its own says where it came
// from. The code tells the few callers that branch on the kind of failure
// what happened (NotFound: a state file that is not there is no error;
// InUse: another daemon serves the socket); every other caller only passes
// the message on.
//
// Result<T> is a value or a failed Status, for a step that also gives
// something back. Both are [[nodiscard]]: a failure is handled, passed on
// or logged, never dropped by accident.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace halvorn {

class [[nodiscard]] Status {
  public:
    enum class Code : std::uint8_t {
        Ok,
        // Not done, though nothing broke: what a backend or the kernel would
        // not take, a folder halvornd will not use, a request whose client
        // no longer waits.
        Refused,
        IoError,  // a system call failed
        // What should hold a program request and does not: bytes that do not
        // decode, a state file that is no plain file or too large for one.
        Corruption,
        Usage,     // a command line that does not parse
        NotFound,  // nothing there, where nothing may be
        InUse,     // another halvornd serves the socket
    };

    Status() = default;  // ok
    static Status OK() { return Status(); }
    static Status Refused(std::string message) { return {Code::Refused, std::move(message)}; }
    static Status IoError(std::string message) { return {Code::IoError, std::move(message)}; }
    static Status Corruption(std::string message) { return {Code::Corruption, std::move(message)}; }
    static Status Usage(std::string message) { return {Code::Usage, std::move(message)}; }
    static Status NotFound(std::string message) { return {Code::NotFound, std::move(message)}; }
    static Status InUse(std::string message) { return {Code::InUse, std::move(message)}; }

    bool ok() const { return code_ == Code::Ok; }
    Code code() const { return code_; }
    // Empty when ok.
    const std::string& message() const { return message_; }

  private:
    Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

    Code code_ = Code::Ok;
    std::string message_;
};

template <typename T>
class [[nodiscard]] Result {
  public:
    // Implicit both ways, so a function returns either its value or a
    // failure as it is. `failure` must not be ok.
    Result(T value) : value_(std::move(value)) {}           // NOLINT(google-explicit-constructor)
    Result(Status failure) : status_(std::move(failure)) {  // NOLINT(google-explicit-constructor)
        assert(!status_.ok());
    }

    bool ok() const { return value_.has_value(); }
    // OK() when a value is held.
    const Status& status() const { return status_; }

    // Only when ok().
    const T& value() const& {
        assert(ok());
        return *value_;
    }
    T& value() & {
        assert(ok());
        return *value_;
    }
    // Not on a temporary, whose value would be gone with it: take() it.
    void value() && = delete;
    // Moves the value out; the Result stays ok and holds what is left of it.
    T take() {
        assert(ok());
        return std::move(*value_);
    }

  private:
    Status status_;
    std::optional<T> value_;
};

}  // namespace halvorn
