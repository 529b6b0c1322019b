// CConnectionLogWnd: the "Connection Log" window. A non-modal window over the
// main window's connection log: a filter box, the list (Time, Event, Address,
// Port, Rule; newest last), a status line with the counts, and the buttons
// "Copy", "Save As...", "Clear" and "Close".
//
// The window is sized from its font: wide enough for every column beside the
// list's scroll bar, and capped to its screen's available area when shown,
// inside which it opens (dialog_placement.h); the buttons narrow down to
// their texts where the screen has no room for them at their width.
//
// The list follows its end as connections come, unless the user scrolled away
// from it: then the rows in view stay in view (while they are kept) until the
// user scrolls back to the end. New rows never scroll it sideways. Copy (and
// Ctrl+C in the list) puts the selected rows on the clipboard as tab-separated
// lines; Save As writes the rows the list shows to a CSV file. Closing the
// window only hides it.
#pragma once

#include <QDialog>
#include <QString>
#include <QTableView>
#include <functional>
#include <optional>
#include <vector>

#include "ui/connection_log_model.h"
#include "ui/prompter.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrun::ui {

// The list of the log window: rows whole, and a copy key of its own.
class ConnectionLogView final : public QTableView {
    Q_OBJECT

  public:
    explicit ConnectionLogView(QWidget* parent = nullptr);

    // The width each column wants and the least it keeps, in column order.
    // Where the view is narrower than all want, the Address, Event and Time
    // columns give up room, in that order, so that the Rule column stays in
    // view. The columns are fitted again when the view's width changes.
    void setColumnWidths(std::vector<int> wanted, std::vector<int> least);

  signals:
    void copyPressed();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool viewportEvent(QEvent* event) override;

  private:
    void fitColumns();

    std::vector<int> wanted_;
    std::vector<int> least_;
    int fittedWidth_ = -1;  // the viewport's width the columns were fitted to
};

enum class LogButton { Copy, SaveAs, Clear, Close };

class CConnectionLogWnd final : public QDialog {
    Q_OBJECT

  public:
    // The log must outlive the window.
    CConnectionLogWnd(ConnectionLogModel& log, Prompter& prompter, QWidget* owner);

    // Where Save As asks for its file; a file dialog for CSV files unless set.
    using FileChooser = std::function<std::optional<QString>()>;
    void setFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }

    void copySelectedRows();
    // Asks for a file and writes it; false when cancelled or not written (a
    // failure is shown).
    bool saveAs();
    bool writeCsv(const QString& path);
    void clearLog();

    ConnectionLogView* list() const { return list_; }
    ConnectionLogFilter& filter() { return filter_; }
    QLineEdit* filterBox() const { return filterBox_; }
    QLabel* statusLine() const { return status_; }
    QPushButton* button(LogButton which) const;
    // The log's rows the list shows, in order.
    std::vector<int> shownRows() const;

  protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void placeControls();
    // The margins, the buttons, the columns and the first size, from the
    // window's font.
    void followFont();
    // Sets the columns' widths; the sum of those they want.
    int sizeColumns();
    void rememberPlace();
    void restorePlace();
    void refreshStatus();
    std::optional<QString> chooseCsvFile();

    ConnectionLogModel& log_;
    Prompter& prompter_;
    ConnectionLogFilter filter_;
    FileChooser chooseFile_;
    // Whether the list follows its end; else, taken before a window's
    // connections come, the number of the connection at the top of the list.
    bool followEnd_ = true;
    std::optional<std::uint64_t> topSerial_;
    // The list's horizontal scroll position, taken with topSerial_.
    int leftEdge_ = 0;

    QLineEdit* filterBox_ = nullptr;
    ConnectionLogView* list_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* copyButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* clearButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
};

}  // namespace kestrun::ui
