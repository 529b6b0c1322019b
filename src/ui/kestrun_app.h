// CKestrunApp: the program around the main window. It refuses a 32-bit build
// on a 64-bit system, hands over to a Kestrun that already runs for this user
// (a start without a file shows that one's window; a start with a file has
// that window open the file, as File > Open would, asking to save its changes
// first) and ends, or sets up the settings store and runs the main window
// until its exit sequence ends it.
//
//   kestrun [FILE.Kestrun]
#pragma once

#include <QString>
#include <optional>
#include <string_view>

class QApplication;

namespace kestrun::ui {

// Whether a build with pointers of `pointerBytes` bytes cannot run right on
// a kernel that reports `machine` (uname's machine field).
bool isWrongWordSize(int pointerBytes, std::string_view machine);

class CKestrunApp {
  public:
    struct Options {
        // Where the single-instance lock and socket live.
        QString instanceDirectory;
        // How long a later start waits for the first to answer.
        int handOverTimeoutMs = 5000;
    };

    explicit CKestrunApp(Options options);
    CKestrunApp();

    // The whole run; the program's exit status.
    int run(QApplication& app);

  private:
    Options options_;
};

}  // namespace kestrun::ui
