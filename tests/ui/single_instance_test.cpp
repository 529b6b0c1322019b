// Start-up: the word-size check, and one Kestrun per user. The hand-over runs
// between processes: this test program holds the first place with a real
// window, and the real kestrun program is started as the second.

#include "ui/single_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <filesystem>

#include "rules/rule_file.h"
#include "support/temp_dir.h"
#include "ui/command_ids.h"
#include "ui/kestrun_app.h"
#include "ui/window_fixture.h"

namespace kestrun::ui {
namespace {

using kestrun::testing::TempDir;
using Role = SingleInstance::Role;

// Sends one line to the first start's socket; true once the first has closed
// the connection, as it does once it has a line, or more than a line.
bool sendLine(const QString& socketPath, const QByteArray& line) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(2000)) return false;
    socket.write(line);
    socket.flush();
    return QTest::qWaitFor([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 10000);
}

TEST(WordSize, OnlyA32BitBuildOnA64BitKernelIsRefused) {
    struct Case {
        int pointerBytes;
        const char* machine;
        bool refused;
    };
    const Case cases[] = {{4, "x86_64", true},  {4, "aarch64", true}, {4, "ppc64le", true},
                          {4, "s390x", true},   {4, "i686", false},   {4, "armv7l", false},
                          {8, "x86_64", false}, {8, "aarch64", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(isWrongWordSize(c.pointerBytes, c.machine), c.refused)
            << c.pointerBytes << " on " << c.machine;
    }
}

QString folderIn(const TempDir& dir, const char* name = "kestrun") {
    return QString::fromStdString((dir.path() / name).string());
}

TEST(SingleInstance, TheFirstHoldsThePlaceAndALaterOneFindsIt) {
    TempDir runtime;
    SingleInstance first(folderIn(runtime));
    ASSERT_EQ(first.start(nullptr), Role::First);
    struct stat folder {};
    ASSERT_EQ(::stat((runtime.path() / "kestrun").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    SingleInstance later(folderIn(runtime));
    EXPECT_EQ(later.start(nullptr), Role::Later);
}

TEST(SingleInstance, AFolderThatIsNotPrivateIsRefused) {
    TempDir runtime;
    const std::filesystem::path open = runtime.path() / "open";
    std::filesystem::create_directory(open);
    ::chmod(open.c_str(), 0755);
    const std::filesystem::path elsewhere = runtime.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    std::filesystem::create_directory_symlink(elsewhere, runtime.path() / "link");

    for (const char* name : {"open", "link"}) {
        SCOPED_TRACE(name);
        SingleInstance instance(folderIn(runtime, name));
        std::string error;
        EXPECT_EQ(instance.start(&error), Role::Unavailable);
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(instance.handOver(true, 100, &error));
    }
}

TEST(SingleInstance, AFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    TempDir runtime;
    const std::filesystem::path theirs = runtime.path() / "kestrun";
    std::filesystem::create_directory(theirs);
    ::chmod(theirs.c_str(), 0700);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    SingleInstance instance(folderIn(runtime));
    std::string error;
    EXPECT_EQ(instance.start(&error), Role::Unavailable);
    EXPECT_THAT(error, ::testing::HasSubstr("not a folder of this user's own"));
}

TEST(SingleInstance, ALaterStartGivesUpWhenTheFirstNeverAnswers) {
    TempDir runtime;
    SingleInstance later(folderIn(runtime));
    std::string error;
    EXPECT_FALSE(later.handOver(true, 200, &error));
    EXPECT_THAT(error, ::testing::HasSubstr("does not answer"));
}

// The line reaches the first, or the hand-over says it did not: a first that
// went away before the line was written is no success.
TEST(SingleInstance, AHandOverLineThatCannotBeWrittenIsAFailure) {
    for (const bool peerGone : {false, true}) {
        SCOPED_TRACE(peerGone ? "the first went away" : "the first reads");
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        if (peerGone) ::close(ends[1]);
        QLocalSocket socket;
        ASSERT_TRUE(socket.setSocketDescriptor(ends[0]));
        std::string error;
        const bool written = writeHandOverLine(socket, "32810\n", 2000, &error);
        EXPECT_EQ(written, !peerGone) << error;
        if (peerGone) {
            EXPECT_THAT(error, ::testing::HasSubstr("cannot hand over to the running Kestrun"));
        } else {
            char line[6] = {};
            EXPECT_EQ(::read(ends[1], line, sizeof line), 6);
            EXPECT_EQ(std::string(line, sizeof line), "32810\n");
            ::close(ends[1]);
        }
    }
}

TEST(SingleInstance, OnlyTheOpenLineIsACommand) {
    TempDir runtime;
    SingleInstance first(folderIn(runtime));
    ASSERT_EQ(first.start(nullptr), Role::First);
    std::vector<int> received;
    QObject::connect(&first, &SingleInstance::commandReceived,
                     [&](int id) { received.push_back(id); });

    for (const QByteArray& line : {QByteArray("32809\n"), QByteArray("open\n"),
                                   QByteArray(4096, 'x'), QByteArray("32810\n")}) {
        EXPECT_TRUE(sendLine(first.socketPath(), line)) << line.left(40).constData();
    }
    EXPECT_THAT(received, ::testing::ElementsAre(command::kTrayOpen));
}

// A file line carries any absolute path, whatever bytes its name holds; the
// later start makes a relative path absolute, and refuses one that is too
// long before it connects.
TEST(SingleInstance, AFileIsHandedOverAsItsAbsolutePath) {
    TempDir runtime;
    SingleInstance first(folderIn(runtime));
    ASSERT_EQ(first.start(nullptr), Role::First);
    std::vector<QString> received;
    QObject::connect(&first, &SingleInstance::fileReceived,
                     [&](const QString& path) { received.push_back(path); });
    std::vector<int> commands;
    QObject::connect(&first, &SingleInstance::commandReceived,
                     [&](int id) { commands.push_back(id); });

    const QString odd =
        QString::fromStdString((runtime.path() / "odd\nname %41 é.Kestrun").string());
    SingleInstance later(folderIn(runtime));
    std::string error;
    ASSERT_TRUE(later.handOverFile(odd, 5000, &error)) << error;
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 1; }, 10000));
    EXPECT_EQ(received[0], odd);

    ASSERT_TRUE(later.handOverFile(QStringLiteral("relative.Kestrun"), 5000, &error)) << error;
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 2; }, 10000));
    EXPECT_EQ(received[1], QDir::current().absoluteFilePath(QStringLiteral("relative.Kestrun")));

    const QString tooLong = QStringLiteral("/") + QString(kMaxHandOverPath, u'a');
    EXPECT_FALSE(later.handOverFile(tooLong, 5000, &error));
    EXPECT_THAT(error, ::testing::HasSubstr("longer than 4096 bytes"));
    const QString longest = QStringLiteral("/") + QString(kMaxHandOverPath - 1, u'a');
    ASSERT_TRUE(later.handOverFile(longest, 5000, &error)) << error;
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 3; }, 10000));
    EXPECT_EQ(received[2], longest);
    EXPECT_THAT(commands, ::testing::IsEmpty());
}

// A file line from a peer other than a later start: a relative path, a path
// with a NUL, a path past the bound, a line that never ends. Each is dropped
// with its connection, and the first goes on serving.
TEST(SingleInstance, AFileLineThatIsNotAnAbsolutePathWithinTheBoundIsDropped) {
    TempDir runtime;
    SingleInstance first(folderIn(runtime));
    ASSERT_EQ(first.start(nullptr), Role::First);
    int files = 0;
    QObject::connect(&first, &SingleInstance::fileReceived, [&](const QString&) { ++files; });

    const QByteArray past = QByteArray("file /") + QByteArray(kMaxHandOverPath, 'a') + '\n';
    const QByteArray endless = QByteArray("file /") + QByteArray(4 * kMaxHandOverPath, 'a');
    for (const QByteArray& line :
         {QByteArray("file relative.Kestrun\n"), QByteArray("file /a%00b.Kestrun\n"),
          QByteArray("file \n"), past, endless, QByteArray("file /ok.Kestrun\n")}) {
        EXPECT_TRUE(sendLine(first.socketPath(), line)) << line.left(40).constData();
    }
    QApplication::processEvents();
    EXPECT_EQ(files, 1) << "only /ok.Kestrun";
}

// The real program as the second start, against this test's first place.
class HandOver : public kestrun::testing::WindowFixture {
  protected:
    // kestrun's surroundings: this test's runtime, settings and device
    // folders, the offscreen platform.
    QProcessEnvironment programEnvironment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime.path()));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(config.path()));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HALVORN_DEVICE_DIR"), QString::fromStdString(deviceDir.path()));
        return env;
    }

    // Runs kestrun to its end, in `folder` when given; its exit code, or -1
    // when it did not end.
    int startSecond(const QStringList& arguments, const QString& folder = QString()) {
        QProcess second;
        second.setProcessEnvironment(programEnvironment());
        if (!folder.isEmpty()) second.setWorkingDirectory(folder);
        second.start(QStringLiteral(KESTRUN_PATH), arguments);
        if (!second.waitForStarted(10000)) return -1;
        // This process's event loop serves the hand-over meanwhile.
        if (!QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 20000)) {
            second.kill();
            second.waitForFinished();
            return -1;
        }
        return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
    }

    void hideIntoTray() {
        window->trayCheckBox()->setChecked(true);
        window->showMinimized();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 10000));
        ASSERT_TRUE(tray.shown());
    }

    TempDir runtime;
    TempDir config;
};

TEST_F(HandOver, ASecondStartWithoutAFileShowsTheFirstWindow) {
    SingleInstance first(folderIn(runtime));
    ASSERT_EQ(first.start(nullptr), Role::First);
    open();
    QObject::connect(&first, &SingleInstance::commandReceived, window.get(),
                     &CKestrunDlg::runCommand);
    hideIntoTray();

    EXPECT_EQ(startSecond({}), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->isVisible(); }, 10000));
    EXPECT_FALSE(tray.shown());
    EXPECT_FALSE(window->trayIconShown());
}

// A second start with a file (a double click on a rule file) has the first
// window open it, as File > Open would: back out of the tray, the save
// question first. This used to end and open nothing.
TEST_F(HandOver, ASecondStartWithAFileHasTheFirstWindowOpenIt) {
    SingleInstance first(folderIn(runtime));
    ASSERT_EQ(first.start(nullptr), Role::First);
    open();
    QObject::connect(&first, &SingleInstance::commandReceived, window.get(),
                     &CKestrunDlg::runCommand);
    QObject::connect(&first, &SingleInstance::fileReceived, window.get(),
                     &CKestrunDlg::openHandedOverFile);
    window->newRule();  // an unsaved change
    hideIntoTray();
    prompter.answers = {Answer::No};

    // Named relative to the second start's folder.
    EXPECT_EQ(startSecond({QStringLiteral("mixed.Kestrun")},
                          QStringLiteral(KESTRUN_SOURCE_DIR "/examples")),
              0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->rulesModified(); }, 10000));
    EXPECT_THAT(prompter.texts(), ::testing::ElementsAre("Would you like to save the changes?"));
    rules::RuleSet mixed;
    ASSERT_EQ(rules::loadRuleFile(KESTRUN_SOURCE_DIR "/examples/mixed.Kestrun", mixed),
              rules::LoadResult::Ok);
    EXPECT_EQ(window->rules(), mixed);
    EXPECT_EQ(window->currentFile(), QStringLiteral(KESTRUN_SOURCE_DIR "/examples/mixed.Kestrun"));
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(tray.shown());
}

TEST_F(HandOver, APlaceLeftByAFirstThatDiedIsTakenOver) {
    {
        // A first start killed outright leaves its lock and socket behind.
        QProcess first;
        first.setProcessEnvironment(programEnvironment());
        first.start(QStringLiteral(KESTRUN_PATH), {});
        ASSERT_TRUE(first.waitForStarted(10000));
        const std::filesystem::path socket = runtime.path() / "kestrun" / "instance";
        ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(socket); }, 20000));
        // While it runs, a second start hands over and ends.
        EXPECT_EQ(startSecond({}), 0);
        first.kill();
        first.waitForFinished(10000);
        EXPECT_TRUE(std::filesystem::exists(runtime.path() / "kestrun" / "instance.lock"));
    }
    SingleInstance next(folderIn(runtime));
    EXPECT_EQ(next.start(nullptr), Role::First);
}

}  // namespace
}  // namespace kestrun::ui
