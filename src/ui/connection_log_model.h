// The connection log's rows: every translated or reflected connection the
// monitor reported, oldest first, in a ring of at most `capacity` rows. Each
// alert window's connections arrive in one addWindow: the oldest rows that no
// longer fit go in one removal from the front, the new ones in one insertion
// at the end. The rows keep the connections as they came and make their texts
// only when asked, so a window of many connections costs little more than
// its copy.
//
// Besides the rows the model counts the connections it let go (trimmed by the
// capacity) and the connections the driver could not report ("missed"), both
// since the start or the last clear().
//
// Also here, without any widget: the filter over the rows, and the texts of a
// copy (tab-separated lines) and of a saved log (CSV).
#pragma once

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "notify/connection_sink.h"

namespace kestrun::ui {

enum class LogColumn { Time, Event, Address, Port, Rule };
inline constexpr int kLogColumnCount = 5;

inline constexpr std::size_t kConnectionLogCapacity = 100000;

// "2026-12-19 03:45:12.345": the local time with milliseconds. Keeps the text
// of the last second it made, as a window's connections mostly share one.
class LogTimeFormat {
  public:
    QString text(std::chrono::system_clock::time_point time) const;

  private:
    mutable std::int64_t second_ = 0;
    mutable QString secondText_;
};

class ConnectionLogModel final : public QAbstractTableModel {
    Q_OBJECT

  public:
    explicit ConnectionLogModel(std::size_t capacity = kConnectionLogCapacity,
                                QObject* parent = nullptr);

    // One alert window: its connections in the order they came, and the
    // connections the driver could not report in it.
    void addWindow(std::span<const notify::ReportedConnection> connections, std::uint64_t missed);
    // Every row gone and both counts back to 0.
    void clear();

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return rows_.size(); }
    std::uint64_t letGo() const { return letGo_; }
    std::uint64_t missed() const { return missed_; }

    // The text of a cell as the list shows it; empty outside the rows.
    QString cellText(int row, LogColumn column) const;
    // Whether any cell of the row holds text, ignoring case.
    bool rowContains(int row, const QString& text) const;

    // Every connection has a number of its own, counted from 0 since the
    // model was made, that stays with it while the rows before it go.
    std::uint64_t serialAt(int row) const { return firstSerial_ + static_cast<std::uint64_t>(row); }
    // The row of a connection by its number; -1 when it is gone.
    int rowOfSerial(std::uint64_t serial) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

  signals:
    // Around every addWindow and clear, so that a view can keep its place.
    void windowAboutToBeAdded();
    void windowAdded();

  private:
    void trimFront(std::size_t count);

    std::size_t capacity_;
    std::deque<notify::ReportedConnection> rows_;
    std::uint64_t firstSerial_ = 0;
    std::uint64_t letGo_ = 0;
    std::uint64_t missed_ = 0;
    LogTimeFormat timeFormat_;
    // kindText of each kind, made once.
    QString kindTexts_[3];
};

// The rows of the log that hold the filter text in any column, ignoring case;
// every row while the text is empty.
class ConnectionLogFilter final : public QSortFilterProxyModel {
    Q_OBJECT

  public:
    explicit ConnectionLogFilter(ConnectionLogModel& log, QObject* parent = nullptr);

    void setText(const QString& text);
    const QString& text() const { return text_; }
    ConnectionLogModel& log() const { return log_; }

  protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

  private:
    ConnectionLogModel& log_;
    QString text_;
};

// The rows as tab-separated lines, each ended by "\n".
QString tabSeparatedRows(const ConnectionLogModel& log, std::span<const int> rows);

// One CSV field (RFC 4180): quoted when it holds a comma, a quote or a line
// break, its quotes doubled.
QString csvField(const QString& text);
// A whole CSV file: the header row "Time,Event,Address,Port,Rule" and one row
// per given row, every line ended by CRLF, in UTF-8.
QByteArray csvDocument(const ConnectionLogModel& log, std::span<const int> rows);

// "100000 connections; 1234 older ones let go; 5 missed by the driver", with
// "12 of 100000 connections shown" while a filter hides some.
QString logStatusText(const ConnectionLogModel& log, int shown);

}  // namespace kestrun::ui
