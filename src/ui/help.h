// Help: the bundled help page, shown in a small viewer of the program's own,
// and the product's two web pages, opened with the desktop's default handler.
//
// The help page is installed with the program (share/kestrun/help beside
// bin/); a program run from its build folder finds it in the source tree.
// The web pages sit under a base address kept as a setting, so a packager or
// an administrator can point them elsewhere; only http and https addresses
// are opened.
#pragma once

#include <QString>
#include <QTextBrowser>
#include <QUrl>
#include <optional>

namespace kestrun::ui {

inline constexpr const char* kDefaultWebAddress = "https://www.halvorn.example";
inline constexpr const char* kOnlineHelpPath = "/products/kestrun/onlinehelp";
inline constexpr const char* kProductPagePath = "/products/kestrun/";

// The help page's file, or an empty string when none is installed.
QString helpPagePath();

// The page at `path` under the base address, or nothing when the base is not
// an absolute http or https address with a host (a query or fragment in it
// is refused too).
std::optional<QUrl> webPageUrl(const QString& baseAddress, const char* path);

// The viewer of the help page: a tool window titled "Kestrun Help", sized
// from its font, within its screen (dialog_placement.h), and wrapping the
// page at its width. Links
// inside the page stay in it; links to the web go to the default browser.
class HelpViewer final : public QTextBrowser {
    Q_OBJECT

  public:
    explicit HelpViewer(QWidget* parent = nullptr);

    // Loads the page; false when the file does not exist.
    bool showPage(const QString& path);

  protected:
    void showEvent(QShowEvent* event) override;
};

}  // namespace kestrun::ui
