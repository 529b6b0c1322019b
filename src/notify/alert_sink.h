// Where the translation monitor's alerts go: the desktop pop-up, or a
// terminal.
#pragma once

#include <string>

namespace kestrun::notify {

class AlertSink {
  public:
    virtual ~AlertSink() = default;

    // One alert: a batch's lines joined by "\r\n", nothing after the last.
    // Called on the monitor's alert thread, one alert at a time, in order; an
    // implementation that shows windows hands the text to its own thread.
    virtual void showAlert(const std::string& text) = 0;
};

}  // namespace kestrun::notify
