#include "ui/help.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "ui/dialog_placement.h"
#include "ui/dialog_units.h"

namespace kestrun::ui {

QString helpPagePath() {
    const QDir programDir(QCoreApplication::applicationDirPath());
    const QString candidates[] = {
        QDir(programDir.filePath(QStringLiteral(KESTRUN_HELP_FROM_BIN)))
            .filePath(QStringLiteral("index.html")),
#ifdef KESTRUN_SOURCE_HELP_DIR
        QDir(QStringLiteral(KESTRUN_SOURCE_HELP_DIR)).filePath(QStringLiteral("index.html")),
#endif
    };
    // The copy installed beside the program comes first, so it wins over the one in the source
    // tree when both exist.
    for (const QString& candidate : candidates) {
        const QFileInfo file(candidate);
        if (file.isFile() && file.isReadable()) return file.canonicalFilePath();
    }
    return {};
}

std::optional<QUrl> webPageUrl(const QString& baseAddress, const char* path) {
    QUrl base(baseAddress.trimmed(), QUrl::StrictMode);
    const QString scheme = base.scheme().toLower();
    if (!base.isValid() || (scheme != u"http" && scheme != u"https") || base.host().isEmpty() ||
        base.hasQuery() || base.hasFragment() || !base.userInfo().isEmpty()) {
        return std::nullopt;
    }
    // The appended path brings its own leading slash. A base path of "/mirror/" becomes "/mirror",
    // and with "/products/kestrun/" gives "/mirror/products/kestrun/".
    QString prefix = base.path();
    while (prefix.endsWith(u'/')) prefix.chop(1);
    base.setPath(prefix + QString::fromLatin1(path));
    return base;
}

HelpViewer::HelpViewer(QWidget* parent) : QTextBrowser(parent) {
    setWindowFlags(Qt::Window);
    setWindowTitle(QStringLiteral("Kestrun Help"));
    setOpenExternalLinks(true);
    setOpenLinks(true);
    // About eighty characters wide and forty lines high in its font, within
    // the screen; the page wraps at whatever width the viewer has.
    setLineWrapMode(QTextEdit::WidgetWidth);
    const DialogUnits du(font());
    resize(du.size(330, 320).boundedTo(largestDialogSize(*this, dialogArea(*this))));
}

void HelpViewer::showEvent(QShowEvent* event) {
    fitDialogToScreen(*this);
    QTextBrowser::showEvent(event);
}

bool HelpViewer::showPage(const QString& path) {
    const QFileInfo file(path);
    if (!file.isFile()) return false;
    setSearchPaths({file.absolutePath()});
    setSource(QUrl::fromLocalFile(file.absoluteFilePath()));
    return true;
}

}  // namespace kestrun::ui
