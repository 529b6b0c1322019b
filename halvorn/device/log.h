// Where halvornd's log lines go.
//
// A sink takes one line without its "halvornd: " prefix or newline. The sink
// from stderrLog() adds both and writes the line with one write(2), so lines
// from different threads never mix; a sink must be safe to call from any
// thread. Request bytes are never logged.
#pragma once

#include <functional>
#include <string_view>

namespace halvorn {

using LogSink = std::function<void(std::string_view line)>;

LogSink stderrLog();

}  // namespace halvorn
