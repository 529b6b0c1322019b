/*
 * Holds the connection log's rows and derives everything shown or exported from them. Windows
 * enter through addWindow, which trims the front, appends at the end and keeps the serial numbers
 * in step; cellText then makes each text on demand for the view, the filter, the copy and the CSV.
 * Because they share cellText, a change of format there reaches all of them, including what the
 * filter matches.
 */
#include "ui/connection_log_model.h"

#include <QDateTime>
#include <QStringList>
#include <algorithm>
#include <chrono>

namespace kestrun::ui {

namespace {

// In the order of LogColumn, since headerData indexes it by section and the CSV header row takes
// it from first to last.
constexpr const char* kHeaders[kLogColumnCount] = {"Time", "Event", "Address", "Port", "Rule"};

QString countText(std::uint64_t count, const char* one, const char* many) {
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

}  // namespace

// Splits the time into whole seconds, whose text is cached, and milliseconds from 0 to 999. Times
// before 1970 must round down for that: -1 ms gives second -1 and 999 ms, where plain division
// would give second 0 and -1 ms.
QString LogTimeFormat::text(std::chrono::system_clock::time_point time) const {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::int64_t second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const int milli = static_cast<int>(ms - second * 1000);
    // The empty check covers the first call, as second_ starts at 0, which is itself a valid
    // second.
    if (secondText_.isEmpty() || second != second_) {
        second_ = second;
        secondText_ =
            QDateTime::fromSecsSinceEpoch(second).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss."));
    }
    return secondText_ + QStringLiteral("%1").arg(milli, 3, 10, QLatin1Char('0'));
}

ConnectionLogModel::ConnectionLogModel(std::size_t capacity, QObject* parent)
    : QAbstractTableModel(parent), capacity_(std::max<std::size_t>(capacity, 1)) {
    for (const auto kind :
         {notify::ConnectionKind::OutgoingTranslated, notify::ConnectionKind::IncomingTranslated,
          notify::ConnectionKind::OutgoingReflected}) {
        const std::string_view text = notify::kindText(kind);
        // Indexed by the kind's numeric value, so a further kind needs a larger kindTexts_ as well
        // as a place in this loop.
        kindTexts_[static_cast<int>(kind)] =
            QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    }
}

void ConnectionLogModel::addWindow(std::span<const notify::ReportedConnection> connections,
                                   std::uint64_t missed) {
    // Sent even when the window brings no rows, because the missed count may still have changed.
    emit windowAboutToBeAdded();
    missed_ += missed;
    // A window larger than the whole log keeps only its newest connections.
    const std::size_t kept = std::min(connections.size(), capacity_);
    const std::size_t skipped = connections.size() - kept;
    const std::size_t overflow =
        rows_.size() + kept > capacity_ ? rows_.size() + kept - capacity_ : 0;
    // Trimming comes before the insertion, so the log never exceeds its capacity, even briefly.
    trimFront(overflow);
    letGo_ += skipped;
    // Skipped connections use up serial numbers although they never become rows. With capacity 5,
    // 3 rows from serial 0 and a window of 7, trimming moves firstSerial_ to 3 and the 2 skipped
    // ones move it to 5; the rows are then 5 to 9 and letGo_ has grown by 5. A window that skips
    // any has already emptied the log, so no remaining row is renumbered.
    firstSerial_ += skipped;
    if (kept > 0) {
        const int first = static_cast<int>(rows_.size());
        beginInsertRows(QModelIndex(), first, first + static_cast<int>(kept) - 1);
        rows_.insert(rows_.end(), connections.end() - static_cast<std::ptrdiff_t>(kept),
                     connections.end());
        endInsertRows();
    }
    emit windowAdded();
}

void ConnectionLogModel::trimFront(std::size_t count) {
    // The last row passed to beginRemoveRows is inclusive, so a count of 0 would announce an
    // invalid range ending at -1.
    if (count == 0) return;
    beginRemoveRows(QModelIndex(), 0, static_cast<int>(count) - 1);
    rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(count));
    firstSerial_ += count;
    letGo_ += count;
    endRemoveRows();
}

void ConnectionLogModel::clear() {
    emit windowAboutToBeAdded();
    beginResetModel();
    // Numbering continues past the cleared rows instead of restarting, so a serial remembered from
    // before finds no row rather than a newer connection.
    firstSerial_ += rows_.size();
    rows_.clear();
    letGo_ = 0;
    missed_ = 0;
    endResetModel();
    emit windowAdded();
}

int ConnectionLogModel::rowOfSerial(std::uint64_t serial) const {
    // The first test also protects the unsigned subtraction in the second from wrapping round.
    if (serial < firstSerial_ || serial - firstSerial_ >= rows_.size()) return -1;
    return static_cast<int>(serial - firstSerial_);
}

QString ConnectionLogModel::cellText(int row, LogColumn column) const {
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return {};
    const notify::ReportedConnection& c = rows_[static_cast<std::size_t>(row)];
    switch (column) {
        case LogColumn::Time:
            return timeFormat_.text(c.time);
        case LogColumn::Event:
            return kindTexts_[static_cast<int>(c.kind)];
        case LogColumn::Address:
            return QString::fromStdString(notify::peerText(c.event));
        case LogColumn::Port:
            return QString::number(c.event.port);
        case LogColumn::Rule:
            return c.ruleNumber ? QString::number(*c.ruleNumber) : QString();
    }
    return {};
}

// Compares the texts as shown, one cell at a time: "80" matches a port as well as part of a time,
// but text running across two columns matches nothing.
bool ConnectionLogModel::rowContains(int row, const QString& text) const {
    for (int column = 0; column < kLogColumnCount; ++column) {
        if (cellText(row, static_cast<LogColumn>(column)).contains(text, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

int ConnectionLogModel::rowCount(const QModelIndex& parent) const {
    // A table's cells have no children, so only the invalid root index reports rows.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ConnectionLogModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kLogColumnCount;
}

QVariant ConnectionLogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    if (role == Qt::DisplayRole)
        return cellText(index.row(), static_cast<LogColumn>(index.column()));
    if (role == Qt::TextAlignmentRole) {
        const auto column = static_cast<LogColumn>(index.column());
        const bool number = column == LogColumn::Port || column == LogColumn::Rule;
        return QVariant::fromValue(Qt::AlignVCenter | (number ? Qt::AlignRight : Qt::AlignLeft));
    }
    return {};
}

QVariant ConnectionLogModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    if (section < 0 || section >= kLogColumnCount) return {};
    return QString::fromLatin1(kHeaders[section]);
}

// Keeps a reference to the log besides setting it as the source, so the log must outlive the
// filter's use of it.
ConnectionLogFilter::ConnectionLogFilter(ConnectionLogModel& log, QObject* parent)
    : QSortFilterProxyModel(parent), log_(log) {
    setSourceModel(&log);
}

void ConnectionLogFilter::setText(const QString& text) {
    // Unchanged text returns early, as invalidating makes the proxy test the rows again.
    if (text == text_) return;
    text_ = text;
    invalidateFilter();
}

bool ConnectionLogFilter::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
    return text_.isEmpty() || log_.rowContains(sourceRow, text_);
}

// The row numbers are the log's own, so rows picked in a filtered view must be mapped to the
// source first.
QString tabSeparatedRows(const ConnectionLogModel& log, std::span<const int> rows) {
    QString text;
    for (const int row : rows) {
        for (int column = 0; column < kLogColumnCount; ++column) {
            if (column > 0) text += u'\t';
            text += log.cellText(row, static_cast<LogColumn>(column));
        }
        text += u'\n';
    }
    return text;
}

QString csvField(const QString& text) {
    const bool quoted =
        text.contains(u',') || text.contains(u'"') || text.contains(u'\r') || text.contains(u'\n');
    if (!quoted) return text;
    // For example, a"b becomes "a""b", while a field without special characters is returned as it
    // is.
    QString doubled = text;
    doubled.replace(u'"', QStringLiteral("\"\""));
    return u'"' + doubled + u'"';
}

QByteArray csvDocument(const ConnectionLogModel& log, std::span<const int> rows) {
    QString text;
    QStringList fields;
    // The header names hold no comma, quote or line break, so they need no csvField.
    for (const char* header : kHeaders) fields << QString::fromLatin1(header);
    text += fields.join(u',') + QStringLiteral("\r\n");
    for (const int row : rows) {
        fields.clear();
        for (int column = 0; column < kLogColumnCount; ++column) {
            fields << csvField(log.cellText(row, static_cast<LogColumn>(column)));
        }
        text += fields.join(u',') + QStringLiteral("\r\n");
    }
    return text.toUtf8();
}

QString logStatusText(const ConnectionLogModel& log, int shown) {
    const std::uint64_t total = log.size();
    QString text = countText(total, "connection", "connections");
    // With 12 of 100000 shown, the count text made above is wrapped whole, which keeps its
    // singular or plural matched to the total.
    if (static_cast<std::uint64_t>(shown) != total) {
        text = QStringLiteral("%1 of %2 shown").arg(shown).arg(text);
    }
    if (log.letGo() > 0) {
        text += QStringLiteral("; ") + countText(log.letGo(), "older one", "older ones") +
                QStringLiteral(" let go");
    }
    if (log.missed() > 0) text += QStringLiteral("; %1 missed by the driver").arg(log.missed());
    return text;
}

}  // namespace kestrun::ui
