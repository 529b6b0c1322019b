// The connection log: its rows and their texts, the cap, the filter, the copy
// and the CSV file; the window over it (opened from the Notification menu,
// following its end, its buttons); and the log end to end, from simulated
// connections through halvornd and the monitor to the window's rows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFile>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/processes.h"
#include "ui/command_ids.h"
#include "ui/connection_log_model.h"
#include "ui/connection_log_wnd.h"
#include "ui/dialog_units.h"
#include "ui/window_fixture.h"

namespace kestrun::ui {
namespace {

using notify::ConnectionKind;
using notify::ReportedConnection;
using ::testing::ElementsAre;

// The numbers are read as the machine's own local time, then turned into milliseconds since the
// epoch. The log shows local time as well, so the expected texts hold in whatever time zone the
// tests run.
std::chrono::system_clock::time_point localTime(int year, int month, int day, int h, int m, int s,
                                                int ms) {
    const QDateTime local(QDate(year, month, day), QTime(h, m, s, ms));
    return std::chrono::system_clock::time_point(
        std::chrono::milliseconds(local.toMSecsSinceEpoch()));
}

// The time a test's connections get when it names none; the log shows it as 2026-12-19
// 03:45:12.345, which several tests below expect word for word.
const auto kTime = localTime(2026, 12, 19, 3, 45, 12, 345);

// The address is a number with its first part in the highest byte: 0xC6120007 is 198.18.0.7. A
// rule of nullopt stands for a connection without a rule number, whose Rule cell is empty.
ReportedConnection connection(ConnectionKind kind, std::uint32_t address, std::uint16_t port,
                              std::optional<std::uint32_t> rule,
                              std::chrono::system_clock::time_point time = kTime) {
    ReportedConnection c;
    c.time = time;
    c.kind = kind;
    c.event.kind = 1;
    c.event.address = address;
    c.event.port = port;
    c.ruleNumber = rule;
    return c;
}

// Connections numbered from `first`: port 1000 + n, address 10.0.n/256.n%256.
std::vector<ReportedConnection> numbered(int first, int count) {
    std::vector<ReportedConnection> out;
    for (int n = first; n < first + count; ++n) {
        // The port names the connection in the tests that follow, but it has 16 bits: number 64535
        // gives 65535 and number 64536 gives 0. Tests that go further must take the port modulo
        // 65536. The address stays distinct up to 2^24 connections.
        out.push_back(connection(ConnectionKind::IncomingTranslated,
                                 0x0A000000u | static_cast<std::uint32_t>(n),
                                 static_cast<std::uint16_t>(1000 + n), 1));
    }
    return out;
}

// Reads the cells through cellText, not through the model's data(), so a test can compare the two.
std::vector<std::string> rowTexts(const ConnectionLogModel& log, int row) {
    std::vector<std::string> cells;
    for (int column = 0; column < kLogColumnCount; ++column) {
        cells.push_back(log.cellText(row, static_cast<LogColumn>(column)).toStdString());
    }
    return cells;
}

// A reader of RFC 4180 CSV, for reading back what the log writes: records
// end with CRLF, quoted fields may hold commas, quotes (doubled) and line
// breaks. Fails the test on anything else.
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    std::size_t i = 0;
    while (i < text.size()) {
        // Only a quote at the very start of a field opens a quoted one. One found later, in the
        // unquoted part, is reported below.
        if (text[i] == '"') {
            // This loop has no condition of its own: it leaves at the closing quote, or returns
            // with a failure when the text ends first.
            for (++i;; ++i) {
                if (i >= text.size()) {
                    ADD_FAILURE() << "an open quote at the end";
                    return records;
                }
                if (text[i] == '"') {
                    // Two quotes in a row are one quote of the field's text. The second is skipped
                    // here, so that it isn't taken for the closing one.
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        ++i;
                    } else {
                        // The break skips the loop's own step, so the closing quote is passed here
                        // and i is left on the comma or line break after it.
                        ++i;
                        break;
                    }
                } else {
                    field += text[i];
                }
            }
        }
        // Reads an unquoted field up to its separator. After a well-formed quoted field i is
        // already on the separator and nothing is read; an empty field likewise adds nothing.
        while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
            if (text[i] == '"') ADD_FAILURE() << "a quote inside an unquoted field";
            field += text[i++];
        }
        // Every record must end with CRLF, the last one too. The unfinished record is not
        // returned, so a count of the records shows the loss as well.
        if (i >= text.size()) {
            ADD_FAILURE() << "the last record has no CRLF";
            break;
        }
        // Moves the field into the record and leaves an empty one for the next round; without the
        // reset the next field would begin with this one's text.
        record.push_back(std::exchange(field, {}));
        // Going round again after a comma is what keeps an empty last field: in "a,\r\n" the next
        // round starts on the CR and adds an empty second field.
        if (text[i] == ',') {
            ++i;
            continue;
        }
        // With a single character left, compare sees a shorter text and reports a difference, so a
        // lone CR at the end fails too. Reading stops here, since where the next record starts is
        // no longer certain.
        if (text.compare(i, 2, "\r\n") != 0) {
            ADD_FAILURE() << "a line break that is not CRLF at " << i;
            return records;
        }
        i += 2;
        records.push_back(std::exchange(record, {}));
    }
    return records;
}

// --- The model ---------------------------------------------------------------

struct ColumnsCase {
    const char* name;
    ReportedConnection connection;
    std::vector<std::string> cells;
};

// GoogleTest calls this to show the parameter in its output; without it the struct would be
// printed as raw bytes.
void PrintTo(const ColumnsCase& c, std::ostream* os) { *os << c.name; }

// Each case is a connection and the five texts its row must show.
class LogColumns : public ::testing::TestWithParam<ColumnsCase> {};

TEST_P(LogColumns, ShowTheLocalTimeTheKindThePeerThePortAndTheRule) {
    ConnectionLogModel log;
    const ReportedConnection c = GetParam().connection;
    // The window is given as a pointer and a length of one. The connection is a local copy, so it
    // outlives the call.
    log.addWindow({&c, 1}, 0);
    ASSERT_EQ(log.rowCount(), 1);
    EXPECT_EQ(rowTexts(log, 0), GetParam().cells);
    // The view reads data() while the copy and the CSV comparison go by cellText, so both must
    // give the same text.
    for (int column = 0; column < kLogColumnCount; ++column) {
        EXPECT_EQ(log.data(log.index(0, column)).toString().toStdString(),
                  GetParam().cells[static_cast<std::size_t>(column)]);
    }
}

// The cases take in the edges of the values: a rule number of 4294967295, which a signed 32-bit
// number would show as -1; port 65535; milliseconds of 0, still written as .000; and no rule,
// which is an empty cell and not a 0. The lambda at the end makes each name part of the test's
// name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Connections, LogColumns,
    ::testing::Values(ColumnsCase{"Incoming",
                                  connection(ConnectionKind::IncomingTranslated, 0xC6120007u, 8080,
                                             7),
                                  {"2026-12-19 03:45:12.345", "Incoming TCP translated",
                                   "198.18.0.7", "8080", "7"}},
                      ColumnsCase{"OutgoingAtTheFirstMillisecond",
                                  connection(ConnectionKind::OutgoingTranslated, 0xC0A8000Au, 443,
                                             4294967295u, localTime(2027, 1, 2, 23, 59, 59, 0)),
                                  {"2027-01-02 23:59:59.000", "Outgoing TCP translated",
                                   "192.168.0.10", "443", "4294967295"}},
                      ColumnsCase{"ReflectedWithoutARule",
                                  connection(ConnectionKind::OutgoingReflected, 0x7F000001u, 65535,
                                             std::nullopt, localTime(2026, 6, 1, 12, 0, 0, 999)),
                                  {"2026-06-01 12:00:00.999", "Outgoing TCP reflected", "127.0.0.1",
                                   "65535", ""}}),
    [](const ::testing::TestParamInfo<ColumnsCase>& param) { return param.param.name; });

TEST(ConnectionLog, TheHeadersNameTheColumns) {
    ConnectionLogModel log;
    QStringList headers;
    for (int column = 0; column < log.columnCount(); ++column) {
        headers << log.headerData(column, Qt::Horizontal).toString();
    }
    EXPECT_EQ(headers.join(u','), QStringLiteral("Time,Event,Address,Port,Rule"));
}

TEST(ConnectionLog, TimesInOneSecondAndTheNextKeepTheirOwnMilliseconds) {
    // The text of a second is kept between rows: a row of the next second,
    // and one back in the first, must not take it.
    ConnectionLogModel log;
    // Milliseconds of 8, 9 and 10 also show the padding to three digits. The third connection is
    // earlier than the second, yet stays third: rows keep the order they were given in and aren't
    // sorted by time.
    const std::vector<ReportedConnection> window = {
        connection(ConnectionKind::IncomingTranslated, 1, 1, 1, localTime(2026, 3, 4, 5, 6, 7, 8)),
        connection(ConnectionKind::IncomingTranslated, 1, 1, 1, localTime(2026, 3, 4, 5, 6, 8, 9)),
        connection(ConnectionKind::IncomingTranslated, 1, 1, 1,
                   localTime(2026, 3, 4, 5, 6, 7, 10))};
    log.addWindow(window, 0);
    EXPECT_EQ(log.cellText(0, LogColumn::Time), QStringLiteral("2026-03-04 05:06:07.008"));
    EXPECT_EQ(log.cellText(1, LogColumn::Time), QStringLiteral("2026-03-04 05:06:08.009"));
    EXPECT_EQ(log.cellText(2, LogColumn::Time), QStringLiteral("2026-03-04 05:06:07.010"));
}

// The cap, in a log of 5: what stays, in order, what is counted as let go,
// and that each window changes the rows in one removal and one insertion.
struct CapCase {
    const char* name;
    std::vector<int> windows;  // the sizes of the windows, in turn
    int firstKept;             // the number of the oldest connection kept
    // The rows left after the last window.
    int rows;
    // The sum of the windows less the rows kept. Numbering starts at 0, so it equals firstKept
    // too.
    std::uint64_t letGo;
};

void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

class LogCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(LogCap, DropsTheOldestAndCountsThem) {
    ConnectionLogModel log(5);
    // Carries the numbering over from window to window, so that a row's port tells which
    // connection it holds across the whole run.
    int next = 0;
    for (const int size : GetParam().windows) {
        // Made anew for each window, so that the counts below are those of a single addWindow
        // call.
        QSignalSpy inserted(&log, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&log, &QAbstractItemModel::rowsRemoved);
        log.addWindow(numbered(next, size), 0);
        next += size;
        // At most one, not exactly one: an empty window inserts nothing, and a window that fits
        // under the cap removes nothing.
        EXPECT_LE(inserted.count(), 1);
        EXPECT_LE(removed.count(), 1);
    }
    ASSERT_EQ(log.rowCount(), GetParam().rows);
    EXPECT_EQ(log.letGo(), GetParam().letGo);
    for (int row = 0; row < log.rowCount(); ++row) {
        // In OverTheCap, 3 and 4 connections are numbered 0 to 6 and the log keeps five, so row 0
        // must show port 1002 and row 4 port 1006.
        EXPECT_EQ(log.cellText(row, LogColumn::Port).toInt(), 1000 + GetParam().firstKept + row);
        // A serial must lead back to the row it was read from, also after older rows have gone and
        // the others have moved up.
        EXPECT_EQ(log.rowOfSerial(log.serialAt(row)), row);
    }
}

// In AWindowLargerThanTheLog the second window alone exceeds the cap: of connections 0 to 9 only 5
// to 9 stay. The two from the first window and the first three of the second are let go, and all
// five are counted, though those three could never have stayed.
INSTANTIATE_TEST_SUITE_P(
    Windows, LogCap,
    ::testing::Values(CapCase{"WithinTheCap", {2, 3}, 0, 5, 0},
                      CapCase{"OverTheCap", {3, 4}, 2, 5, 2},
                      CapCase{"AWindowLargerThanTheLog", {2, 8}, 5, 5, 5},
                      CapCase{"ManySmallWindows", {1, 1, 1, 1, 1, 1, 1, 1}, 3, 5, 3},
                      CapCase{"EmptyWindows", {0, 2, 0}, 0, 2, 0}),
    [](const ::testing::TestParamInfo<CapCase>& param) { return param.param.name; });

// Uses the default capacity. 120000 connections less the 100000 kept leaves 20000 let go, and the
// missed counts given with the two windows add up: 3 + 4 = 7.
TEST(ConnectionLog, KeepsTheLastHundredThousandAndCountsTheRestAndTheMissed) {
    ConnectionLogModel log;
    log.addWindow(numbered(0, 60000), 3);
    log.addWindow(numbered(60000, 60000), 4);
    EXPECT_EQ(log.rowCount(), 100000);
    EXPECT_EQ(log.letGo(), 20000u);
    EXPECT_EQ(log.missed(), 7u);
    // The oldest kept is number 20000, with port 21000. The modulo follows the 16-bit cast in
    // numbered() and changes nothing at this value.
    EXPECT_EQ(log.cellText(0, LogColumn::Port), QString::number((1000 + 20000) % 65536));
    EXPECT_EQ(log.rowOfSerial(19999), -1) << "a connection let go has no row";
    EXPECT_EQ(
        logStatusText(log, log.rowCount()),
        QStringLiteral("100000 connections; 20000 older ones let go; 7 missed by the driver"));
}

TEST(ConnectionLog, ClearTakesEveryRowAndBothCounts) {
    ConnectionLogModel log(3);
    log.addWindow(numbered(0, 5), 2);
    // The serial of the newest row before the clear. A caller may still hold it afterwards, and it
    // must then find no row.
    const std::uint64_t last = log.serialAt(2);
    log.clear();
    EXPECT_EQ(log.rowCount(), 0);
    EXPECT_EQ(log.letGo(), 0u);
    EXPECT_EQ(log.missed(), 0u);
    EXPECT_EQ(log.rowOfSerial(last), -1);
    // The log stays usable after a clear: the new connection takes row 0.
    log.addWindow(numbered(10, 1), 0);
    EXPECT_EQ(log.cellText(0, LogColumn::Port), QStringLiteral("1010"));
}

// The second argument is the number of rows shown after filtering. "1 of 2" appears only when it
// differs from the log's rows, a count of zero is left out, and "connection" and "one" follow
// their own counts. The log of 2 given 3 connections keeps 2 and lets 1 go.
TEST(ConnectionLog, TheStatusLineSaysWhatIsShownLetGoAndMissed) {
    ConnectionLogModel log;
    EXPECT_EQ(logStatusText(log, 0), QStringLiteral("0 connections"));
    log.addWindow(numbered(0, 1), 1);
    EXPECT_EQ(logStatusText(log, 1), QStringLiteral("1 connection; 1 missed by the driver"));
    ConnectionLogModel small(2);
    small.addWindow(numbered(0, 3), 0);
    EXPECT_EQ(logStatusText(small, 1),
              QStringLiteral("1 of 2 connections shown; 1 older one let go"));
}

struct FilterCase {
    const char* text;
    // Rows of the log, not of the filtered list.
    std::vector<int> rows;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class LogFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilter, KeepsTheRowsWithTheTextInAnyColumnIgnoringCase) {
    ConnectionLogModel log;
    const std::vector<ReportedConnection> window = {
        connection(ConnectionKind::IncomingTranslated, 0xC6120007u, 8080, 7),
        connection(ConnectionKind::OutgoingTranslated, 0xC0A8000Au, 443, 12),
        connection(ConnectionKind::OutgoingReflected, 0x7F000001u, 8081, std::nullopt,
                   localTime(2026, 12, 20, 1, 2, 3, 4))};
    log.addWindow(window, 0);
    ConnectionLogFilter filter(log);
    filter.setText(QString::fromLatin1(GetParam().text));
    std::vector<int> rows;
    for (int row = 0; row < filter.rowCount(); ++row) {
        // The filter numbers its rows from 0 again, so each is mapped back to the log's row before
        // comparing.
        rows.push_back(filter.mapToSource(filter.index(row, 0)).row());
    }
    EXPECT_EQ(rows, GetParam().rows);
}

// "808" finds ports 8080 and 8081. "12" finds all three through their December dates, while
// "12-20" finds only the third, dated the 20th. "OUTGOING TCP" is matched across the space inside
// one cell. An empty text keeps every row.
INSTANTIATE_TEST_SUITE_P(Texts, LogFilter,
                         ::testing::Values(FilterCase{"", {0, 1, 2}}, FilterCase{"incoming", {0}},
                                           FilterCase{"OUTGOING TCP", {1, 2}},
                                           FilterCase{"Reflected", {2}}, FilterCase{"198.18.", {0}},
                                           FilterCase{"808", {0, 2}},
                                           FilterCase{"12", {0, 1, 2}},  // 2026-12, rule 12
                                           FilterCase{"12-20", {2}},
                                           FilterCase{"nothing like it", {}}));

TEST(ConnectionLog, NewRowsGoThroughTheFilterAsTheyCome) {
    ConnectionLogModel log(4);
    ConnectionLogFilter filter(log);
    // The text is set while the log is still empty, so what the filter holds later can only come
    // from the log's own insertions and removals.
    filter.setText(QStringLiteral("reflected"));
    std::vector<ReportedConnection> window = numbered(0, 3);
    window[1].kind = ConnectionKind::OutgoingReflected;
    log.addWindow(window, 0);
    EXPECT_EQ(filter.rowCount(), 1);
    // The log of 4 now holds connections 1 to 4. Number 1, the reflected one, has moved from row 1
    // to row 0, and the filter must follow it there.
    log.addWindow(numbered(3, 2), 0);  // the first one goes: the reflected one stays
    ASSERT_EQ(filter.rowCount(), 1);
    EXPECT_EQ(filter.data(filter.index(0, 3)).toString(), QStringLiteral("1001"));
    // The sixth connection pushes number 1 out, and the filter must drop its row without its text
    // being set again.
    log.addWindow(numbered(5, 1), 0);  // now it goes too
    EXPECT_EQ(filter.rowCount(), 0);
}

struct CsvFieldCase {
    const char* text;
    const char* field;
};

void PrintTo(const CsvFieldCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class CsvField : public ::testing::TestWithParam<CsvFieldCase> {};

TEST_P(CsvField, QuotesWhatNeedsItAndReadsBackAsItWas) {
    const QString field = csvField(QString::fromUtf8(GetParam().text));
    EXPECT_EQ(field.toStdString(), GetParam().field);
    // A second field and a line end are added to make a whole record. If the quoting were wrong,
    // the field would run into the "x" or be split, and the record would no longer have these two
    // fields.
    const auto records = parseCsv(field.toStdString() + ",x\r\n");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(records[0], ElementsAre(GetParam().text, "x"));
}

// A single quote becomes four: one to open, two for the quote itself, one to close. A lone LF
// needs quoting as much as CRLF does, as a reader would otherwise end the record there. Colons,
// percent signs and letters outside ASCII need none.
INSTANTIATE_TEST_SUITE_P(Fields, CsvField,
                         ::testing::Values(CsvFieldCase{"plain", "plain"}, CsvFieldCase{"", ""},
                                           CsvFieldCase{"a,b", "\"a,b\""},
                                           CsvFieldCase{"say \"hi\"", "\"say \"\"hi\"\"\""},
                                           CsvFieldCase{"\"", "\"\"\"\""},
                                           CsvFieldCase{"two\r\nlines", "\"two\r\nlines\""},
                                           CsvFieldCase{"lf\nonly", "\"lf\nonly\""},
                                           CsvFieldCase{"fe80::1%eth0", "fe80::1%eth0"},
                                           CsvFieldCase{"Grüße", "Grüße"}));

TEST(ConnectionLog, ACopyIsTabSeparatedLinesOfTheGivenRows) {
    ConnectionLogModel log;
    const std::vector<ReportedConnection> window = {
        connection(ConnectionKind::IncomingTranslated, 0xC6120007u, 8080, 7),
        connection(ConnectionKind::OutgoingTranslated, 0xC0A8000Au, 443, 12),
        connection(ConnectionKind::OutgoingReflected, 0x7F000001u, 8081, std::nullopt)};
    log.addWindow(window, 0);
    // These are rows of the log. The second has no rule, and its line still ends with a tab before
    // the line break, so it has as many columns as the first.
    const int rows[] = {0, 2};
    EXPECT_EQ(tabSeparatedRows(log, rows).toStdString(),
              "2026-12-19 03:45:12.345\tIncoming TCP translated\t198.18.0.7\t8080\t7\n"
              "2026-12-19 03:45:12.345\tOutgoing TCP reflected\t127.0.0.1\t8081\t\n");
}

// --- The window ----------------------------------------------------------------

// The log window over a log of its own, with a scripted prompter.
class LogWindow : public ::testing::Test {
  protected:
    // The default serves the tests that use this fixture directly; a derived fixture can pass a
    // smaller capacity, to reach the cap with few rows.
    explicit LogWindow(std::size_t capacity = kConnectionLogCapacity) : log(capacity) {}

    void SetUp() override {
        // The window is shown and its events run before the test starts, because the positions and
        // scroll ranges that tests read need a list that has been laid out.
        window.show();
        QApplication::processEvents();
    }

    // Runs the events after adding, so that work the window or the list leaves to the event loop
    // is done before a test looks at them.
    void add(int first, int count, std::uint64_t missed = 0) {
        log.addWindow(numbered(first, count), missed);
        QApplication::processEvents();
    }

    QScrollBar* bar() const { return window.list()->verticalScrollBar(); }
    // The port of the row at the top of the list, which names the connection.
    int topPort() const {
        // The point is in the viewport's coordinates, so this is the first row in view, not the
        // first of the model. With no row there the port is -1, which no connection has.
        const QModelIndex top = window.list()->indexAt(QPoint(0, 0));
        return top.isValid() ? window.list()->model()->index(top.row(), 3).data().toInt() : -1;
    }
    // The last row of the list as filtered. For an empty list the index is invalid and the result
    // is 0.
    int lastPort() const {
        QAbstractItemModel* m = window.list()->model();
        return m->index(m->rowCount() - 1, 3).data().toInt();
    }
    // A row that is partly in view counts. The rectangle is that of column 0, so the list must not
    // be scrolled sideways past it.
    bool lastRowInView() const {
        QAbstractItemModel* m = window.list()->model();
        const QRect last = window.list()->visualRect(m->index(m->rowCount() - 1, 0));
        return last.isValid() && window.list()->viewport()->rect().intersects(last);
    }

    // The window is given the log and the prompter by reference, so both must stay declared before
    // it: members are built in this order and destroyed in reverse.
    ConnectionLogModel log;
    testing::FakePrompter prompter;
    CConnectionLogWnd window{log, prompter, nullptr};
    testing::TempDir files;
};

TEST_F(LogWindow, FollowsTheEndUnlessScrolledUpThenStaysUntilBackAtTheEnd) {
    add(0, 500);
    ASSERT_GT(bar()->maximum(), 0) << "the list must scroll";
    EXPECT_TRUE(lastRowInView());
    add(500, 500);
    EXPECT_TRUE(lastRowInView()) << "following the end";
    EXPECT_EQ(lastPort(), 1999);

    // To the start and then one page down puts the view away from both ends, so it can neither
    // follow the end nor stay put merely by being at the first row. The check on the top port
    // confirms it has left that row.
    bar()->triggerAction(QAbstractSlider::SliderToMinimum);
    bar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
    QApplication::processEvents();
    const int top = topPort();
    ASSERT_GT(top, 1000);
    add(1000, 500);
    EXPECT_EQ(topPort(), top) << "scrolled up: the rows in view stay";
    EXPECT_FALSE(lastRowInView());

    // No setting turns following back on; scrolling to the end is enough. The next 500
    // connections, up to number 1999, must then bring port 2999 into view.
    bar()->triggerAction(QAbstractSlider::SliderToMaximum);
    QApplication::processEvents();
    add(1500, 500);
    EXPECT_TRUE(lastRowInView()) << "back at the end: following again";
    EXPECT_EQ(lastPort(), 2999);
}

TEST_F(LogWindow, TheRuleColumnIsInViewAfterABurstAtEveryFontSize) {
    for (const int points : {8, 12, 20}) {
        SCOPED_TRACE(points);
        QFont font = dialogFont();
        font.setPointSize(points);
        window.setFont(font);
        // Hidden and shown again, so that each size is tried on a window opened with that font.
        window.hide();
        window.show();
        QApplication::processEvents();
        // A burst of connections with the widest rule number.
        std::vector<ReportedConnection> burst;
        for (int n = 0; n < 2000; ++n) {
            burst.push_back(
                connection(ConnectionKind::OutgoingReflected, 0xFFFFFFFFu, 65535, 4294967295u));
        }
        log.addWindow(burst, 0);
        QApplication::processEvents();
        QAbstractItemModel* m = window.list()->model();
        const QModelIndex rule = m->index(m->rowCount() - 1, static_cast<int>(LogColumn::Rule));
        const QRect cell = window.list()->visualRect(rule);
        // The whole cell must be in view, not merely a part of it. The width check after it makes
        // sure the number isn't cut short, and the scroll bar at 0 that the cell was not reached
        // by scrolling sideways.
        EXPECT_TRUE(window.list()->viewport()->rect().contains(cell))
            << cell.left() << ".." << cell.right() << " in " << window.list()->viewport()->width();
        EXPECT_GE(cell.width(),
                  window.list()->fontMetrics().horizontalAdvance(rule.data().toString()));
        EXPECT_EQ(window.list()->horizontalScrollBar()->value(), 0);
    }
}

TEST_F(LogWindow, NewRowsLeaveTheListWhereItWasSideways) {
    // Columns the user made wide, and the list scrolled to the right, at the
    // end and away from it.
    window.list()->setColumnWidth(static_cast<int>(LogColumn::Event), 3000);
    add(0, 500);
    QScrollBar* sideways = window.list()->horizontalScrollBar();
    ASSERT_GT(sideways->maximum(), 0);
    const int right = sideways->maximum();
    // The order matters: after the first rows the list is at its end, which the first pass needs,
    // and the second pass then scrolls up from there.
    for (const bool atEnd : {true, false}) {
        SCOPED_TRACE(atEnd ? "following the end" : "scrolled up");
        if (!atEnd) bar()->triggerAction(QAbstractSlider::SliderToMinimum);
        sideways->setValue(right);
        QApplication::processEvents();
        // Both passes add the same numbers; only the arrival of new rows matters here.
        add(500, 300);
        EXPECT_EQ(sideways->value(), right);
        QAbstractItemModel* m = window.list()->model();
        const QRect last = window.list()->visualRect(m->index(m->rowCount() - 1, 0));
        // Compares heights only. With the list scrolled to the right, column 0 can lie outside the
        // viewport sideways, so lastRowInView() could say no even when the row is in view.
        EXPECT_EQ(last.bottom() >= 0 && last.top() < window.list()->viewport()->height(), atEnd);
    }
}

// The log window over a log of 300, which a few hundred connections fill.
class SmallLogWindow : public LogWindow {
  protected:
    SmallLogWindow() : LogWindow(300) {}
};

TEST_F(SmallLogWindow, RowsLetGoAboveTheViewDoNotMoveIt) {
    add(0, 300);
    // The bar counts in rows, so 200 puts connection 200 at the top, with port 1200; the assertion
    // below holds the test to that.
    bar()->setValue(200);
    QApplication::processEvents();
    const int top = topPort();
    ASSERT_EQ(top, 1200);
    // Connection 200 moves from row 200 to row 150, so the scroll position must move with it for
    // the same port to stay at the top.
    add(300, 50);  // the first 50 go
    EXPECT_EQ(topPort(), top);
    // Of 600 connections, 300 to 599 remain. Connection 200 is gone, so the view falls back to the
    // oldest one kept, with port 1300.
    add(350, 250);  // the row at the top goes as well: the list shows the first
    EXPECT_EQ(topPort(), 1000 + 300);
    EXPECT_EQ(window.statusLine()->text(),
              QStringLiteral("300 connections; 300 older ones let go"));
}

TEST_F(LogWindow, TheFilterBoxKeepsTheMatchingRowsAndTheStatusSaysSo) {
    std::vector<ReportedConnection> w = numbered(0, 4);
    w[2].kind = ConnectionKind::OutgoingReflected;
    log.addWindow(w, 2);
    // Typed key by key, as a user would, so the box's link to the filter is tested too. The text
    // matches "Outgoing TCP reflected" whatever the case.
    QTest::keyClicks(window.filterBox(), QStringLiteral("REFLECT"));
    EXPECT_EQ(window.list()->model()->rowCount(), 1);
    EXPECT_EQ(window.list()->model()->index(0, 3).data().toString(), QStringLiteral("1002"));
    EXPECT_EQ(window.statusLine()->text(),
              QStringLiteral("1 of 4 connections shown; 2 missed by the driver"));
    window.filterBox()->clear();
    EXPECT_EQ(window.list()->model()->rowCount(), 4);
    EXPECT_EQ(window.statusLine()->text(), QStringLiteral("4 connections; 2 missed by the driver"));
}

TEST_F(LogWindow, CopyAndCtrlCPutTheSelectedRowsOnTheClipboard) {
    std::vector<ReportedConnection> w = numbered(0, 5);
    w[0].kind = w[2].kind = ConnectionKind::OutgoingReflected;
    log.addWindow(w, 0);
    // The list shows rows 1, 3 and 4; its last and first are selected.
    QTest::keyClicks(window.filterBox(), QStringLiteral("incoming"));
    // Row 2 of the filtered list is row 4 of the log, and row 0 is row 1. The lower one is
    // selected first, so a copy in the order of selection would give the rows the wrong way round.
    window.list()->selectRow(2);
    window.list()->selectionModel()->select(
        window.list()->model()->index(0, 0),
        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const QString expected = tabSeparatedRows(log, std::vector<int>{1, 4});
    // Guards against an empty expected text, which an equally empty clipboard would match.
    ASSERT_TRUE(expected.startsWith(QStringLiteral("2026-12-19 03:45:12.345\tIncoming")));

    QApplication::clipboard()->clear();
    QTest::mouseClick(window.button(LogButton::Copy), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), expected) << "rows in the list's order";

    // Emptied again, so that the text left by the button can't make the key's check pass.
    QApplication::clipboard()->clear();
    window.list()->setFocus();
    QTest::keyClick(window.list(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), expected);
}

TEST_F(LogWindow, SaveAsWritesACsvFileOfTheRowsThatReadsBackAsATable) {
    std::vector<ReportedConnection> w = numbered(0, 3);
    w[1].ruleNumber.reset();
    log.addWindow(w, 0);
    const QString path = QString::fromStdString((files.path() / "log.csv").string());
    // Stands in for the file dialog, which would otherwise wait for a user. The path is captured
    // by reference and must live as long as the chooser is used.
    window.setFileChooser([&] { return std::optional<QString>(path); });
    QTest::mouseClick(window.button(LogButton::SaveAs), Qt::LeftButton);
    EXPECT_TRUE(prompter.shown.empty());

    QFile file(path);
    // Opened without text mode, so the line ends reach parseCsv as they are in the file.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto records = parseCsv(file.readAll().toStdString());
    ASSERT_EQ(records.size(), 4u);
    EXPECT_THAT(records[0], ElementsAre("Time", "Event", "Address", "Port", "Rule"));
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(records[static_cast<std::size_t>(row) + 1], rowTexts(log, row));
    }
    // Record 0 is the header, so record 2 is the log's row 1, whose rule number was taken away
    // above.
    EXPECT_EQ(records[2][4], "");
}

TEST_F(LogWindow, SaveAsCancelledWritesNothingAndAFailureIsShown) {
    add(0, 2);
    // No path means the user cancelled: nothing is saved, and as that is no error, no message is
    // shown.
    window.setFileChooser([] { return std::optional<QString>(); });
    EXPECT_FALSE(window.saveAs());
    EXPECT_TRUE(prompter.shown.empty());

    // The folder is never created, so the file can't be opened for writing.
    const QString inMissingFolder =
        QString::fromStdString((files.path() / "missing" / "log.csv").string());
    window.setFileChooser([&] { return std::optional<QString>(inMissingFolder); });
    EXPECT_FALSE(window.saveAs());
    ASSERT_EQ(prompter.shown.size(), 1u);
    // Only the start is compared; the rest of the message is left open.
    EXPECT_THAT(prompter.shown[0].text,
                ::testing::StartsWith("Unable to save the connection log!\n"));
    EXPECT_EQ(prompter.shown[0].kind, MessageKind::Error);
}

TEST_F(LogWindow, ClearEmptiesTheListAndTheCounts) {
    // Four missed connections are added so that the status line below shows that count cleared as
    // well, not only the rows.
    add(0, 10, 4);
    QTest::mouseClick(window.button(LogButton::Clear), Qt::LeftButton);
    EXPECT_EQ(window.list()->model()->rowCount(), 0);
    EXPECT_EQ(window.statusLine()->text(), QStringLiteral("0 connections"));
    add(10, 1);
    EXPECT_EQ(window.list()->model()->rowCount(), 1);
}

// --- In the main window ---------------------------------------------------------

class LogInTheMainWindow : public testing::FileWindowFixture {};

TEST_F(LogInTheMainWindow, TheMenuItemOpensOneWindowThatClosingOnlyHides) {
    open();
    QAction* item = window->menuAction(command::kConnectionLog);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), QStringLiteral("Connection &Log..."));
    EXPECT_EQ(window->button(control::kNotificationButton)->menu()->actions().back(), item)
        << "the menu's last entry";
    // The window isn't made until it is first asked for. The log exists before it and collects
    // connections all the same, as the three rows found on opening show.
    EXPECT_EQ(window->connectionLogWindow(), nullptr);

    const std::vector<ReportedConnection> w = numbered(0, 3);
    window->connectionLog().addWindow(w, 0);
    item->trigger();
    CConnectionLogWnd* log = window->connectionLogWindow();
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(log->isVisible());
    EXPECT_FALSE(log->isModal());
    EXPECT_EQ(log->windowTitle(), QStringLiteral("Connection Log"));
    EXPECT_EQ(log->list()->model()->rowCount(), 3);

    log->close();
    EXPECT_FALSE(log->isVisible());
    EXPECT_EQ(window->connectionLogWindow(), log) << "closed, not destroyed";
    // Added while the window is closed. Its list must have the fourth row when it is shown again,
    // this time through runCommand instead of the menu item.
    window->connectionLog().addWindow(numbered(3, 1), 0);
    window->runCommand(command::kConnectionLog);
    EXPECT_EQ(window->connectionLogWindow(), log);
    EXPECT_TRUE(log->isVisible());
    EXPECT_EQ(log->list()->model()->rowCount(), 4);
    EXPECT_TRUE(window->isVisible()) << "the main window stays as it was";
}

// Apply against halvornd's sim backend with incoming alerts on, then simulated
// connections: the log lists each with the number of the rule that took it.
TEST_F(LogInTheMainWindow, SimulatedConnectionsAppearWithTheirRuleNumbers) {
    testing::Daemon daemon(HALVORND_PATH, deviceDir.path());
    rules::RuleSet set;
    // Rule 7 takes port 8080 alone and rule 9 the ports 2200 to 2299. The two numbers differ from
    // the rules' places in the set, so a log that showed the place instead would fail.
    for (const auto& [id, first, last, to] :
         {std::tuple{7u, 8080, 8080, 80}, std::tuple{9u, 2200, 2299, 22}}) {
        rules::ForwardingRule rule;
        rule.ruleId = id;
        rule.enabled = 1;
        rule.isTcp = 1;
        rule.outgoing = 0;
        rule.firstPort = static_cast<std::uint16_t>(first);
        rule.lastPort = static_cast<std::uint16_t>(last);
        rule.translateFirstPort = static_cast<std::uint16_t>(to);
        rule.singlePort = 1;
        set.append(rule);
    }
    const QString path = pathIn("two.Kestrun");
    writeFile(path, set);
    open(path);
    // The test depends on this preference for incoming connections to be reported; checking it
    // here gives a clear failure instead of a wait that runs out.
    ASSERT_TRUE(window->preferences().notifyIncomingTranslation);
    window->apply();
    ASSERT_TRUE(waitForApply());
    ASSERT_THAT(prompter.texts(), ElementsAre("Rules have been applied successfully!"));

    const auto before = std::chrono::system_clock::now();
    // Port 2222 is inside rule 9's range but at neither end. Each run is waited for before the
    // next starts, and the rows are expected in the same order.
    for (const auto& [port, peer] :
         {std::pair{"8080", "198.18.0.7"}, std::pair{"2222", "198.18.3.9"}}) {
        const testing::ProgramResult simulated =
            testing::runProgram({HALVORND_PATH, "simulate", "--device-dir",
                                 deviceDir.path().string(), "tcp", "incoming", port, peer});
        ASSERT_EQ(simulated.exitCode, 0) << simulated.err;
    }
    const ConnectionLogModel& log = window->connectionLog();
    // The connections come from another process, so the event loop must run until they arrive. The
    // wait accepts two or more, and the exact count is checked after it, so an extra row fails at
    // once instead of waiting out the ten seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.rowCount() >= 2; }, 10000));
    ASSERT_EQ(log.rowCount(), 2);
    EXPECT_THAT(rowTexts(log, 0),
                ElementsAre(::testing::_, "Incoming TCP translated", "198.18.0.7", "8080", "7"));
    EXPECT_THAT(rowTexts(log, 1),
                ElementsAre(::testing::_, "Incoming TCP translated", "198.18.3.9", "2222", "9"));
    // The shown text has no time zone and is read back as local time, the reverse of what
    // localTime() does.
    const QDateTime shown = QDateTime::fromString(log.cellText(0, LogColumn::Time),
                                                  QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    ASSERT_TRUE(shown.isValid());
    const auto readAt =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(shown.toMSecsSinceEpoch()));
    // The log shows whole milliseconds, so the start is rounded down to match: a start at 12.3456
    // s and a connection shown as 12.345 would otherwise seem to be in the wrong order.
    EXPECT_GE(readAt, std::chrono::floor<std::chrono::milliseconds>(before));
    EXPECT_LE(readAt, std::chrono::system_clock::now());

    window->runCommand(command::kConnectionLog);
    EXPECT_EQ(window->connectionLogWindow()->list()->model()->rowCount(), 2);
}

}  // namespace
}  // namespace kestrun::ui
