#include "ui/connection_log_wnd.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSizePolicy>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "files/staged_file.h"
#include "ui/dialog_placement.h"
#include "ui/dialog_units.h"

namespace kestrun::ui {

namespace {

// The window's texts.
namespace text {
constexpr const char* kTitle = "Connection Log";
constexpr const char* kFilter = "&Filter:";
constexpr const char* kCopy = "&Copy";
constexpr const char* kSaveAs = "&Save As...";
constexpr const char* kClear = "C&lear";
constexpr const char* kClose = "Close";
constexpr const char* kSaveCaption = "Save Connection Log";
constexpr const char* kSaveName = "connections.csv";
constexpr const char* kCsvFiles = "CSV files (*.csv);;All files (*)";
constexpr const char* kUnableToSave = "Unable to save the connection log!\n";
// The widest texts of the columns, for their first widths.
constexpr const char* kColumnSamples[kLogColumnCount] = {
    "2026-12-19 03:45:12.345", "Incoming TCP translated", "255.255.255.255", "65535", "4294967295"};
}  // namespace text

QString latin(const char* s) { return QString::fromLatin1(s); }

// Makes the sentence that follows kUnableToSave on its second line. The found file type is used
// for NotARegularFile alone; steps without a text of their own use the error number, so EACCES
// gives "Permission denied."
std::string saveFailure(const files::StageResult& result) {
    switch (result.step) {
        case files::StageStep::NotARegularFile:
            return "There is " + std::string(files::describeFileType(result.found)) +
                   " at that name.";
        case files::StageStep::NotWritable:
            return "The file may not be written.";
        default:
            return std::string(std::strerror(result.error)) + ".";
    }
}

}  // namespace

ConnectionLogView::ConnectionLogView(QWidget* parent) : QTableView(parent) {
    setSelectionBehavior(SelectRows);
    setSelectionMode(ExtendedSelection);
    setEditTriggers(NoEditTriggers);
    setWordWrap(false);
    setShowGrid(false);
    setAlternatingRowColors(true);
    verticalHeader()->hide();
    // Every row as high as the font needs, without asking each one.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setHighlightSections(false);
    // The scroll bar's room is kept from the start, so the columns do not
    // move when the first screenful of rows fills.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

void ConnectionLogView::setColumnWidths(std::vector<int> wanted, std::vector<int> least) {
    wanted_ = std::move(wanted);
    least_ = std::move(least);
    fitColumns();
}

void ConnectionLogView::fitColumns() {
    if (wanted_.empty()) return;
    fittedWidth_ = viewport()->width();
    // Where the view is narrower than the columns want, the Address, Event
    // and Time columns, in that order, give up room down to their least.
    std::vector<int> widths = wanted_;
    int total = 0;
    for (const int width : widths) total += width;
    int over = total - viewport()->width();
    for (const LogColumn giver : {LogColumn::Address, LogColumn::Event, LogColumn::Time}) {
        if (over <= 0) break;
        const auto column = static_cast<std::size_t>(giver);
        const int given = std::min(over, std::max(0, widths[column] - least_[column]));
        widths[column] -= given;
        over -= given;
    }
    for (std::size_t column = 0; column < widths.size(); ++column) {
        setColumnWidth(static_cast<int>(column), widths[column]);
    }
}

bool ConnectionLogView::viewportEvent(QEvent* event) {
    const bool handled = QTableView::viewportEvent(event);
    // Only a change of width: a height change (the horizontal scroll bar
    // coming or going) leaves the widths the user gave the columns.
    if (event->type() == QEvent::Resize && viewport()->width() != fittedWidth_) fitColumns();
    return handled;
}

// The base class answers the copy key by copying the current cell alone, so the key is taken here
// and the window copies whole rows instead.
void ConnectionLogView::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        emit copyPressed();
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

CConnectionLogWnd::CConnectionLogWnd(ConnectionLogModel& log, Prompter& prompter, QWidget* owner)
    : QDialog(owner), log_(log), prompter_(prompter), filter_(log) {
    setWindowTitle(latin(text::kTitle));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setModal(false);
    setFont(dialogFont());

    filterBox_ = new QLineEdit(this);
    filterBox_->setClearButtonEnabled(true);
    list_ = new ConnectionLogView(this);
    list_->setModel(&filter_);
    status_ = new QLabel(this);
    copyButton_ = new QPushButton(latin(text::kCopy), this);
    saveButton_ = new QPushButton(latin(text::kSaveAs), this);
    clearButton_ = new QPushButton(latin(text::kClear), this);
    closeButton_ = new QPushButton(latin(text::kClose), this);
    // Enter in the filter box presses no button.
    for (QPushButton* b : {copyButton_, saveButton_, clearButton_, closeButton_}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    placeControls();
    followFont();

    connect(filterBox_, &QLineEdit::textChanged, this, [this](const QString& filterText) {
        filter_.setText(filterText);
        if (followEnd_) list_->scrollToBottom();
        refreshStatus();
    });
    connect(&log_, &ConnectionLogModel::windowAboutToBeAdded, this,
            &CConnectionLogWnd::rememberPlace);
    connect(&log_, &ConnectionLogModel::windowAdded, this, &CConnectionLogWnd::restorePlace);
    // Following the end is where the user leaves the list: at its end, or
    // anywhere else. While it follows, a longer list keeps it at the end.
    QScrollBar* bar = list_->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this,
            [this, bar](int value) { followEnd_ = value >= bar->maximum(); });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (followEnd_) bar->setValue(maximum);
    });
    connect(list_, &ConnectionLogView::copyPressed, this, &CConnectionLogWnd::copySelectedRows);
    connect(copyButton_, &QPushButton::clicked, this, &CConnectionLogWnd::copySelectedRows);
    connect(saveButton_, &QPushButton::clicked, this, &CConnectionLogWnd::saveAs);
    connect(clearButton_, &QPushButton::clicked, this, &CConnectionLogWnd::clearLog);
    connect(closeButton_, &QPushButton::clicked, this, &QDialog::hide);
    list_->scrollToBottom();
    refreshStatus();
}

void CConnectionLogWnd::placeControls() {
    auto* filterLabel = new QLabel(latin(text::kFilter), this);
    filterLabel->setBuddy(filterBox_);
    auto* filterRow = new QHBoxLayout;
    filterRow->addWidget(filterLabel);
    filterRow->addWidget(filterBox_, 1);

    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {copyButton_, saveButton_, clearButton_}) buttons->addWidget(b);
    buttons->addStretch(1);
    buttons->addWidget(closeButton_);
    // A long status line is cut rather than widening the window.
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(filterRow);
    layout->addWidget(list_, 1);
    layout->addWidget(status_);
    layout->addLayout(buttons);
}

void CConnectionLogWnd::followFont() {
    const DialogUnits du(font());
    // The buttons are 50 units wide, narrower (down to their texts) where
    // the screen has no room for four such and the gaps around the stretch
    // between them.
    const int room = largestDialogSize(*this, dialogArea(*this)).width() - du.x(14) -
                     4 * std::max(0, layout()->itemAt(3)->layout()->spacing());
    for (QPushButton* b : {copyButton_, saveButton_, clearButton_, closeButton_}) {
        b->setMinimumWidth(0);
        b->setMinimumWidth(std::max(b->minimumSizeHint().width(), std::min(du.x(50), room / 4)));
    }
    layout()->setContentsMargins(du.x(7), du.y(7), du.x(7), du.y(7));
    layout()->setSpacing(du.y(4));
    list_->verticalHeader()->setDefaultSectionSize(list_->fontMetrics().height() + 4);
    const int columns = sizeColumns();
    // Wide enough for every column beside the scroll bar, and never
    // narrower than 340 units; capped to the screen when shown.
    const int listWanted = columns + 2 * list_->frameWidth() +
                           style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list_);
    resize(std::max(du.x(340), listWanted + du.x(14)), du.y(200));
}

int CConnectionLogWnd::sizeColumns() {
    const QFontMetrics metrics(list_->font());
    const int padding = 3 * metrics.averageCharWidth();
    std::vector<int> wanted, least;
    int total = 0;
    for (int column = 0; column < kLogColumnCount; ++column) {
        const int header =
            metrics.horizontalAdvance(log_.headerData(column, Qt::Horizontal).toString());
        const int sample = metrics.horizontalAdvance(latin(text::kColumnSamples[column]));
        wanted.push_back(std::max(header, sample) + padding);
        least.push_back(header + padding);
        total += wanted.back();
    }
    list_->setColumnWidths(std::move(wanted), std::move(least));
    return total;
}

void CConnectionLogWnd::showEvent(QShowEvent* event) {
    fitDialogToScreen(*this);
    QDialog::showEvent(event);
}

void CConnectionLogWnd::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::FontChange && layout() != nullptr) followFont();
}

QPushButton* CConnectionLogWnd::button(LogButton which) const {
    switch (which) {
        case LogButton::Copy:
            return copyButton_;
        case LogButton::SaveAs:
            return saveButton_;
        case LogButton::Clear:
            return clearButton_;
        case LogButton::Close:
            return closeButton_;
    }
    return nullptr;
}

void CConnectionLogWnd::rememberPlace() {
    topSerial_.reset();
    // The list never moves sideways for new rows.
    leftEdge_ = list_->horizontalScrollBar()->value();
    if (followEnd_) return;
    const QModelIndex top = list_->indexAt(QPoint(0, 0));
    if (top.isValid()) topSerial_ = log_.serialAt(filter_.mapToSource(top).row());
}

void CConnectionLogWnd::restorePlace() {
    if (followEnd_) {
        list_->scrollToBottom();
    } else if (topSerial_) {
        const int row = log_.rowOfSerial(*topSerial_);
        // A row let go meanwhile leaves the list at its new first row.
        const QModelIndex shown =
            row < 0 ? QModelIndex() : filter_.mapFromSource(log_.index(row, 0));
        if (shown.isValid()) {
            list_->scrollTo(shown, QAbstractItemView::PositionAtTop);
        } else {
            list_->scrollToTop();
        }
    }
    list_->horizontalScrollBar()->setValue(leftEdge_);
    refreshStatus();
}

void CConnectionLogWnd::refreshStatus() {
    status_->setText(logStatusText(log_, filter_.rowCount()));
}

// Walks the filter from top to bottom, so a filter that lets through log rows 1 and 4 gives {1,
// 4}. The numbers are log rows because csvDocument is given the log itself.
std::vector<int> CConnectionLogWnd::shownRows() const {
    std::vector<int> rows;
    const int count = filter_.rowCount();
    rows.reserve(static_cast<std::size_t>(count));
    for (int row = 0; row < count; ++row) {
        rows.push_back(filter_.mapToSource(filter_.index(row, 0)).row());
    }
    return rows;
}

void CConnectionLogWnd::copySelectedRows() {
    std::vector<int> rows;
    for (const QModelIndex& index : list_->selectionModel()->selectedRows()) {
        rows.push_back(filter_.mapToSource(index).row());
    }
    // Without a selection the clipboard keeps what it had.
    if (rows.empty()) return;
    // selectedRows promises no order; sorting puts rows picked as 7, 2, 5 on the clipboard as 2,
    // 5, 7, in log order.
    std::sort(rows.begin(), rows.end());
    QApplication::clipboard()->setText(tabSeparatedRows(log_, rows));
}

std::optional<QString> CConnectionLogWnd::chooseCsvFile() {
    if (chooseFile_) return chooseFile_();
    QFileDialog dialog(this, latin(text::kSaveCaption), latin(text::kSaveName),
                       latin(text::kCsvFiles));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // A name typed without an ending gets one: "report" becomes "report.csv". A path from
    // chooseFile_ is used as it comes.
    dialog.setDefaultSuffix(QStringLiteral("csv"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().front();
}

bool CConnectionLogWnd::saveAs() {
    const std::optional<QString> path = chooseCsvFile();
    return path && writeCsv(*path);
}

bool CConnectionLogWnd::writeCsv(const QString& path) {
    const QFileInfo target(path);
    const QByteArray bytes = csvDocument(log_, shownRows());
    const files::FileDescriptor folder = files::openFolder(target.absolutePath().toStdString());
    // Stands as the result when the folder cannot be opened. errno has to be read straight after
    // openFolder, before another call can change it.
    files::StageResult result{files::StageStep::CreateFailed, errno};
    if (folder.valid()) {
        result = files::replaceFile(folder.get(), target.fileName().toStdString(),
                                    {reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                     static_cast<std::size_t>(bytes.size())});
    }
    if (result.ok()) return true;
    prompter_.show(FormattedMessage{text::kUnableToSave + saveFailure(result), MessageKind::Error});
    return false;
}

// Acts on the log itself, so the filter does not limit what goes.
void CConnectionLogWnd::clearLog() { log_.clear(); }

}  // namespace kestrun::ui
