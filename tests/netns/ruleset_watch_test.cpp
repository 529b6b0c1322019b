// Other programs changing halvornd's nft tables, and the forwarding switch
// halvornd turns on for rules that send connections to another computer, with
// real traffic between three network namespaces the test makes:
//
//   client  198.18.1.2   veth-c  ->  this computer's 198.18.1.1
//   this    198.18.1.1 and 198.18.2.1 (halvornd --backend nft)
//   target  198.18.2.2   veth-t  ->  this computer's 198.18.2.1
//
// The client and the target have routes to each other through this computer,
// so a connection straight across lands exactly when this computer routes it.
// Rules are applied with kestrunctl; connections are made with netns_probe.
// They need root; elsewhere they skip.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "netns_support.h"
#include "rules/rule_file.h"
#include "rules/rule_set.h"
#include "rules/target_address.h"
#include "support/processes.h"
#include "support/rule_fields.h"
#include "support/temp_dir.h"
#include "three_namespaces.h"

namespace kestrun::testing {
namespace {

const std::string kKestrunctl = KESTRUNCTL_PATH;
const std::string kHalvornd = HALVORND_PATH;
const std::string kProbe = NETNS_PROBE_PATH;

constexpr const char* kChanged = "changed halvornd's nft tables";
constexpr const char* kApplied = "Rules have been applied successfully!\n";

// Bounded waits: up to 2 s, looked at every 50 ms.
constexpr auto kWait = std::chrono::seconds(2);
constexpr auto kStep = std::chrono::milliseconds(50);

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kStep);
    }
    return true;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// halvornd --backend nft in "this", its log read while it runs.
class WatchedDaemon {
  public:
    WatchedDaemon(const std::string& ns, const std::filesystem::path& deviceDir,
                  const std::filesystem::path& stateDir)
        : program_(inNamespace(ns, {kHalvornd, "--backend", "nft", "--device-dir",
                                    deviceDir.string(), "--state-dir", stateDir.string()})) {
        const std::filesystem::path socket = deviceDir / "Halvorn";
        for (int i = 0; i < 500 && !socketAnswers(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        up_ = socketAnswers(socket);
    }

    bool up() const { return up_; }
    void kill() { program_.signalAndWait(SIGKILL); }

    // What it logged so far.
    const std::string& log() {
        program_.waitForError("\n\x01", std::chrono::milliseconds(20));
        return program_.err();
    }
    // Waits until the log holds `text` at least `count` times.
    bool waitFor(const std::string& text, std::size_t count = 1) {
        return eventually([&] { return occurrences(log(), text) >= count; });
    }
    // The lines of the log from `offset` on that hold `text`.
    std::vector<std::string> linesWith(const std::string& text, std::size_t offset) {
        std::vector<std::string> lines;
        const std::string& all = log();
        for (std::size_t at = offset; at < all.size();) {
            const std::size_t end = all.find('\n', at);
            const std::string line =
                all.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (line.find(text) != std::string::npos) lines.push_back(line);
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return lines;
    }

  private:
    RunningProgram program_;
    bool up_ = false;
};

// Every rule's connection and where it lands while the rules are in force.
struct Connection {
    bool fromThis;  // outgoing: started on this computer; else from the client
    const char* to;
    std::uint16_t port;
    const char* lands;
};

// Incoming 8080 to 80, incoming 9000-9009 shifted to 7000-7009, outgoing
// 5000-5009 shifted to 6000-6009 and reflected, incoming 8443 to 443 of the
// target; sampled at each range's ends and inside.
const std::vector<Connection> kRuleConnections = {
    {false, kThisToClient.v4, 8080, "this 80"},   {false, kThisToClient.v4, 9000, "this 7000"},
    {false, kThisToClient.v4, 9005, "this 7005"}, {false, kThisToClient.v4, 9009, "this 7009"},
    {true, kClient.v4, 5000, "this 6000"},        {true, kClient.v4, 5004, "this 6004"},
    {true, kClient.v4, 5009, "this 6009"},        {false, kThisToClient.v4, 8443, "target 443"},
};

const std::set<std::uint16_t> kPorts = {80,   443,  5000, 5004, 5009, 6000, 6004, 6009,
                                        7000, 7005, 7009, 8080, 8443, 9000, 9005, 9009};

class RulesetWatch : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = missingForNetns(); !why.empty()) GTEST_SKIP() << why;
        namespaces_ = std::make_unique<ThreeNamespaces>();
        ASSERT_TRUE(namespaces_->made());
        ASSERT_TRUE(namespaces_->routeAcross());
        for (const auto& [ns, name] : {std::pair{&namespaces_->self(), "this"},
                                       std::pair{&namespaces_->target(), "target"}}) {
            std::vector<std::string> argv{kProbe, "listen", name};
            for (const std::uint16_t port : kPorts) argv.push_back(std::to_string(port));
            auto program = std::make_unique<RunningProgram>(inNamespace(*ns, argv));
            ASSERT_TRUE(program->waitForOutput("ready\n")) << program->err();
            listeners_.push_back(std::move(program));
        }
    }

    void TearDown() override {
        daemon_.reset();
        listeners_.clear();
    }

    void startDaemon() {
        daemon_ = std::make_unique<WatchedDaemon>(namespaces_->self(), deviceDir_.path(),
                                                  stateDir_.path());
        ASSERT_TRUE(daemon_->up()) << daemon_->log();
    }

    std::string writeRules(const rules::RuleSet& set) {
        const auto path = files_ / ("rules-" + std::to_string(++files) + ".Kestrun");
        EXPECT_EQ(rules::writeRuleFile(path, set), rules::WriteResult::Ok);
        return path.string();
    }

    // The rules kRuleConnections goes through.
    std::string everyKind() {
        rules::RuleSet set;
        set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}));
        set.append(rule({.first = 9000, .last = 9009, .to = 7000, .single = false, .id = 2}));
        set.append(rule({.outgoing = true,
                         .first = 5000,
                         .last = 5009,
                         .to = 6000,
                         .single = false,
                         .reflection = true,
                         .id = 3}));
        set.append(rule({.first = 8443, .last = 8443, .to = 443, .id = 4}),
                   rules::parseTargetAddress(kTarget.v4));
        return writeRules(set);
    }
    // Only the rule that sends 8443 to the target.
    std::string sendingOnly() {
        rules::RuleSet set;
        set.append(rule({.first = 8443, .last = 8443, .to = 443, .id = 1}),
                   rules::parseTargetAddress(kTarget.v4));
        return writeRules(set);
    }

    ProgramResult kestrunctl(std::vector<std::string> args) {
        args.insert(args.begin(), kKestrunctl);
        return runProgram(args, {"HALVORN_DEVICE_DIR=" + deviceDir_.path().string()});
    }
    void apply(const std::string& file, const std::vector<std::string>& options = {}) {
        std::vector<std::string> args{"apply", file};
        args.insert(args.end(), options.begin(), options.end());
        const ProgramResult r = kestrunctl(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(r.out, kApplied);
    }

    ProgramResult inThis(const std::vector<std::string>& argv) {
        return runProgram(inNamespace(namespaces_->self(), argv));
    }
    ProgramResult shellInThis(const std::string& script) {
        return inThis({"/bin/sh", "-c", script});
    }
    std::string nft(const std::vector<std::string>& args) {
        std::vector<std::string> argv{nftTool()};
        argv.insert(argv.end(), args.begin(), args.end());
        return inThis(argv).out;
    }
    bool hasTable(const std::string& name = "halvorn") {
        return inThis({nftTool(), "list", "table", "inet", name}).exitCode == 0;
    }

    // A switch under /proc/sys/net/ipv4 of this computer: "0" or "1".
    std::string sysctl(const std::string& path) {
        const std::string out = inThis({"/bin/cat", "/proc/sys/net/ipv4/" + path}).out;
        return out.substr(0, 1);
    }
    void setSysctl(const std::string& path, const char* value) {
        ASSERT_EQ(
            shellInThis(std::string("echo ") + value + " > /proc/sys/net/ipv4/" + path).exitCode,
            0);
    }
    std::string record() {
        std::ifstream in(stateDir_ / "forwarding");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Where a TCP connection landed: "this 80", "target 443", or "none".
    std::string ask(bool fromThis, const std::string& to, std::uint16_t port) {
        const std::string& from = fromThis ? namespaces_->self() : namespaces_->client();
        const ProgramResult r =
            runProgram(inNamespace(from, {kProbe, "ask", "tcp", to, std::to_string(port)}));
        std::string answer = r.out;
        if (!answer.empty() && answer.back() == '\n') answer.pop_back();
        return answer;
    }
    std::string ask(const Connection& c) { return ask(c.fromThis, c.to, c.port); }
    // Straight from the client to a port of the target no rule names:
    // "target 80" when this computer routes it, "none" when it drops it.
    std::string across() { return ask(false, kTarget.v4, 80); }

    // Each connection lands where it should within the wait.
    void expectLandWithin(const std::vector<Connection>& connections) {
        for (const Connection& c : connections) {
            std::string last;
            EXPECT_TRUE(eventually([&] { return (last = ask(c)) == c.lands; }))
                << (c.fromThis ? "outgoing " : "incoming ") << c.to << " " << c.port
                << " landed at " << last << ", not at " << c.lands;
        }
    }

    std::unique_ptr<ThreeNamespaces> namespaces_;
    TempDir deviceDir_, stateDir_, files_;
    std::vector<std::unique_ptr<RunningProgram>> listeners_;
    std::unique_ptr<WatchedDaemon> daemon_;
    int files = 0;
};

// What another program does to the ruleset; each is noticed, logged, and
// undone.
struct Change {
    std::string name;
    std::string script;  // run in this computer's namespace
    std::size_t fewestLines, mostLines;
    // A restore may commit while halvornd puts its tables back after the
    // flush, with the watch deaf to its own large transaction: the second
    // incident may then say that notifications were lost rather than name
    // the program.
    bool mayLoseTrack = false;
};

TEST_F(RulesetWatch, EveryRuleForwardsAgainAfterAnotherProgramChangesTheTables) {
    startDaemon();
    apply(everyKind(), {"--notify", "incoming,outgoing,reflection"});
    ASSERT_EQ(sysctl("ip_forward"), "1");
    ASSERT_TRUE(hasTable("halvorn_watch")) << "the rules alert of their connections";
    expectLandWithin(kRuleConnections);
    ASSERT_EQ(across(), "none") << "only the rules' own connections are routed";

    const std::string nftPath = nftTool();
    const std::string saved = (files_ / "saved.nft").string();
    const std::vector<Change> changes = {
        {"a flush", nftPath + " flush ruleset", 1, 1},
        {"the table deleted", nftPath + " delete table inet halvorn", 1, 1},
        // The flush and the restore come as one incident or as two.
        {"a saved listing put back",
         nftPath + " list ruleset > " + saved + " && " + nftPath + " flush ruleset && " + nftPath +
             " -f " + saved,
         1, 2, true},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const std::size_t before = daemon_->log().size();
        const ProgramResult changed = shellInThis(change.script);
        ASSERT_EQ(changed.exitCode, 0) << changed.err;

        EXPECT_TRUE(eventually([&] { return !daemon_->linesWith(kChanged, before).empty(); }))
            << daemon_->log();
        expectLandWithin(kRuleConnections);
        EXPECT_EQ(across(), "none") << "the guard is back";
        EXPECT_EQ(sysctl("ip_forward"), "1");
        EXPECT_TRUE(hasTable("halvorn_watch")) << "the alerts' watch is back";

        const std::vector<std::string> lines = daemon_->linesWith(kChanged, before);
        EXPECT_GE(lines.size(), change.fewestLines) << daemon_->log();
        EXPECT_LE(lines.size(), change.mostLines) << daemon_->log();
        for (std::size_t k = 0; k < lines.size(); ++k) {
            const std::string& line = lines[k];
            const bool lostTrack = line.rfind(
                                       "halvornd: another program changed halvornd's nft tables: "
                                       "notifications were lost",
                                       0) == 0;
            if (!(k > 0 && change.mayLoseTrack && lostTrack)) {
                EXPECT_EQ(line.rfind("halvornd: nft (pid ", 0), 0u) << line;
            }
            EXPECT_NE(line.find("put the rules back"), std::string::npos) << line;
        }
        if (!lines.empty()) {
            EXPECT_NE(lines.front().find("deleted table inet halvorn"), std::string::npos)
                << lines.front();
        }
    }
}

TEST_F(RulesetWatch, AnApplyRightAfterAFlushPutsEveryRuleBack) {
    startDaemon();
    const std::string file = everyKind();
    apply(file);
    ASSERT_EQ(shellInThis(nftTool() + " flush ruleset").exitCode, 0);
    apply(file);
    expectLandWithin(kRuleConnections);
    EXPECT_EQ(across(), "none");
}

// An administrator who routes through chosen interfaces (their own switches on,
// the global one off) keeps that routing while halvornd's rules need the
// global switch, and after.
TEST_F(RulesetWatch, AnInterfacesOwnForwardingSurvivesTheRules) {
    setSysctl("ip_forward", "0");
    for (const char* interface : {"veth-c", "veth-t"})
        setSysctl(std::string("conf/") + interface + "/forwarding", "1");
    ASSERT_EQ(across(), "target 80") << "routed by the interfaces' own switches";

    startDaemon();
    apply(sendingOnly());
    EXPECT_EQ(sysctl("ip_forward"), "1");
    EXPECT_NE(record().find("ipv4 on\n"), std::string::npos) << record();
    EXPECT_NE(record().find("ipv4 interface veth-c 1\n"), std::string::npos) << record();
    EXPECT_EQ(ask(false, kThisToClient.v4, 8443), "target 443");
    EXPECT_EQ(across(), "target 80") << "still routed while the rules are in force";

    apply(writeRules({}));
    EXPECT_EQ(sysctl("ip_forward"), "0");
    EXPECT_EQ(sysctl("conf/veth-c/forwarding"), "1");
    EXPECT_EQ(sysctl("conf/veth-t/forwarding"), "1");
    EXPECT_FALSE(std::filesystem::exists(stateDir_ / "forwarding"));
    EXPECT_EQ(across(), "target 80") << "routed as before the rules";
}

// A killed daemon leaves forwarding on; its next run knows from the record
// that the switch is its own, guards it and switches it off, whether the
// table outlived the crash or not.
TEST_F(RulesetWatch, TheSwitchIsGuardedAndSwitchedOffAfterACrash) {
    for (const bool tableDeleted : {true, false}) {
        SCOPED_TRACE(tableDeleted ? "the table deleted after the crash" : "the table left");
        ASSERT_EQ(sysctl("ip_forward"), "0");
        startDaemon();
        apply(sendingOnly());
        ASSERT_EQ(sysctl("ip_forward"), "1");
        ASSERT_NE(record().find("ipv4 on\n"), std::string::npos) << record();
        daemon_->kill();
        if (tableDeleted) {
            ASSERT_EQ(shellInThis(nftTool() + " delete table inet halvorn").exitCode, 0);
            ASSERT_EQ(across(), "target 80") << "nothing guards the switch now";
        }

        startDaemon();
        expectLandWithin({{false, kThisToClient.v4, 8443, "target 443"}});
        EXPECT_EQ(across(), "none") << "the guard is back";
        EXPECT_EQ(sysctl("ip_forward"), "1");
        apply(writeRules({}));
        EXPECT_EQ(sysctl("ip_forward"), "0");
        EXPECT_FALSE(std::filesystem::exists(stateDir_ / "forwarding"));
        daemon_->kill();
    }
}

// Another table that filters what the host routes decides what it routes:
// halvornd adds no drop of its own beside it, says so, and its rule works.
struct OtherFilter {
    const char* name;
    const char* chain;  // the chain's body
    const char* described;
};

TEST_F(RulesetWatch, AnotherTablesForwardFilterIsLeftToDecide) {
    const std::vector<OtherFilter> filters = {
        {"a chain whose policy drops", "policy drop; ct status dnat accept;", "(policy drop)"},
        {"a chain of rules", "policy accept; ct status dnat accept; drop;", "(2 rules)"},
    };
    for (const OtherFilter& filter : filters) {
        SCOPED_TRACE(filter.name);
        const std::string table =
            std::string(
                "table ip filter {\n  chain FORWARD {\n    type filter hook forward "
                "priority 0; ") +
            filter.chain + "\n  }\n}";
        const std::string path = (files_ / "filter.nft").string();
        std::ofstream(path, std::ios::trunc) << table << "\n";
        ASSERT_EQ(inThis({nftTool(), "-f", path}).exitCode, 0) << table;

        startDaemon();
        apply(sendingOnly());
        const std::string line =
            std::string("not dropping forwarded IPv4 traffic: table ip filter, chain FORWARD ") +
            filter.described + " filters what this computer routes";
        EXPECT_TRUE(daemon_->waitFor(line)) << daemon_->log();
        const std::string forward = nft({"list", "chain", "inet", "halvorn", "forward"});
        EXPECT_NE(forward.find("ct mark"), std::string::npos) << forward;
        EXPECT_EQ(forward.find("meta nfproto ipv4 drop"), std::string::npos) << forward;
        EXPECT_EQ(sysctl("ip_forward"), "1");
        EXPECT_EQ(ask(false, kThisToClient.v4, 8443), "target 443");

        apply(writeRules({}));
        EXPECT_EQ(sysctl("ip_forward"), "0");
        daemon_->kill();
        ASSERT_EQ(shellInThis(nftTool() + " delete table ip filter").exitCode, 0);
    }
}

// A program that keeps deleting the table wins in the end: halvornd stops
// putting it back, switches off the forwarding it switched on, and refuses
// every program until then.
TEST_F(RulesetWatch, HalvorndGivesUpAgainstAProgramThatKeepsDeletingItsTable) {
    startDaemon();
    apply(everyKind());
    ASSERT_EQ(sysctl("ip_forward"), "1");
    int deletions = 0;
    for (; deletions < 12 && daemon_->log().find("giving up") == std::string::npos; ++deletions) {
        ASSERT_TRUE(hasTable()) << "after " << deletions << " deletions";
        ASSERT_EQ(shellInThis(nftTool() + " delete table inet halvorn").exitCode, 0);
        eventually(
            [&] { return hasTable() || daemon_->log().find("giving up") != std::string::npos; });
    }
    ASSERT_TRUE(daemon_->waitFor("halvornd: giving up: ")) << daemon_->log();
    EXPECT_EQ(deletions, 11) << daemon_->log();
    EXPECT_EQ(occurrences(daemon_->log(), "; put the rules back\n"), 10u) << daemon_->log();
    EXPECT_NE(daemon_->log().find("; the rules are not in force\n"), std::string::npos)
        << daemon_->log();

    EXPECT_EQ(sysctl("ip_forward"), "0");
    EXPECT_FALSE(std::filesystem::exists(stateDir_ / "forwarding"));
    EXPECT_FALSE(hasTable());
    EXPECT_EQ(ask(false, kThisToClient.v4, 8080), "this 8080") << "the rules are out of force";

    const ProgramResult refused = kestrunctl({"apply", everyKind()});
    EXPECT_NE(refused.exitCode, 0) << refused.out;
    EXPECT_NE(refused.err.find("not in force"), std::string::npos) << refused.err;
    const ProgramResult status = kestrunctl({"status"});
    EXPECT_NE(status.exitCode, 0) << status.out;
    EXPECT_NE(status.err.find("the rules are not in force: "), std::string::npos) << status.err;
    EXPECT_EQ(sysctl("ip_forward"), "0");
}

}  // namespace
}  // namespace kestrun::testing
