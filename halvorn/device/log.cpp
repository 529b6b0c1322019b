#include "halvorn/device/log.h"

#include <unistd.h>

#include <string>

namespace halvorn {

LogSink stderrLog() {
    return [](std::string_view line) {
        std::string text = "halvornd: ";
        text += line;
        text += '\n';
        // A short write to a terminal or pipe is not worth a retry loop here.
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    };
}

}  // namespace halvorn
