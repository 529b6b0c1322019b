#include "cli/watch.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "cli/commands.h"
#include "common/messages.h"

namespace kestrun::cli {

void TerminalPresence::driverStopped() {
    err_ << messages::kDriverStopped.text << '\n';
    err_.flush();
}

void TerminalPresence::driverBack() {
    err_ << messages::kDriverBack.text << '\n';
    err_.flush();
}

void TerminalAlerts::showAlert(const std::string& text) {
    // The alert's lines are joined by "\r\n"; a terminal wants "\n".
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type end = text.find("\r\n", start);
        out_.write(
            text.data() + start,
            static_cast<std::streamsize>((end == std::string::npos ? text.size() : end) - start));
        out_.put('\n');
        if (end == std::string::npos) break;
        start = end + 2;
    }
    out_.flush();
}

std::string jsonString(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\t':
                quoted += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x",
                                  static_cast<unsigned>(static_cast<unsigned char>(c)));
                    quoted += escaped;
                } else {
                    quoted += c;
                }
        }
    }
    return quoted + "\"";
}

std::string isoTime(std::chrono::system_clock::time_point time) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const int millis = static_cast<int>(ms - static_cast<long long>(seconds) * 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // Room for any value of the fields, though only years of four digits come.
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return text;
}

void JsonConnections::addConnections(std::span<const notify::ReportedConnection> connections,
                                     std::uint64_t missed) {
    // Every text here is the system's own (kinds, addresses, digits), so
    // none needs escaping.
    std::string lines;
    for (const notify::ReportedConnection& c : connections) {
        lines += "{\"time\":\"" + isoTime(c.time) + "\",\"kind\":\"";
        lines += notify::kindText(c.kind);
        lines += "\",\"address\":\"" + notify::peerText(c.event) +
                 "\",\"port\":" + std::to_string(c.event.port) + ",\"rule\":" +
                 (c.ruleNumber ? std::to_string(*c.ruleNumber) : std::string("null")) + "}\n";
    }
    if (missed != 0) {
        lines += "{\"time\":\"" + isoTime(std::chrono::system_clock::now()) +
                 "\",\"missed\":" + std::to_string(missed) + "}\n";
    }
    out_ << lines;
    out_.flush();
}

StopSignals::StopSignals() {
    sigemptyset(&stopSet_);
    sigaddset(&stopSet_, SIGINT);
    sigaddset(&stopSet_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSet_, &previous_);
}

StopSignals::~StopSignals() { release(); }

void StopSignals::release() {
    if (!held_) return;
    held_ = false;
    // Take what is still pending, so that a second interrupt does not end the
    // process the moment the signals are let through again.
    const timespec now{0, 0};
    while (sigtimedwait(&stopSet_, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool StopSignals::waitFor(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                            static_cast<long>(left.count() % 1'000'000'000)};
        const int signal = sigtimedwait(&stopSet_, nullptr, &wait);
        if (signal > 0) return true;
        if (errno != EINTR) return false;
    }
}

int watchAlerts(notify::TranslationMonitor& monitor, StopSignals& signals, std::ostream& err) {
    constexpr std::chrono::milliseconds kLookAgain{250};
    for (;;) {
        if (signals.waitFor(kLookAgain)) {
            // The reader stops after its current read, which a driver that
            // stalls can hold up: a second interrupt meanwhile ends at once.
            signals.release();
            monitor.stop();
            return kExitOk;
        }
        const std::optional<driver::ReaderEnd> end = monitor.readerEnd();
        if (!end) continue;
        // Events read before the stream ended are still due in their batch.
        const bool interrupted = signals.waitFor(notify::kBatchWindow + kLookAgain);
        monitor.stop();
        if (interrupted) return kExitOk;
        if (*end == driver::ReaderEnd::NoStream) {
            err << "kestrunctl: no TCP rule is switched on, so no alert can come\n";
            return kExitOk;
        }
        err << "kestrunctl: the driver's event stream ended\n";
        return kExitFailure;
    }
}

}  // namespace kestrun::cli
