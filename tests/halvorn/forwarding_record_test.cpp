// halvornd's record of the forwarding it switched on, and the switches
// themselves, on a folder laid out as /proc/sys is.

#include "halvorn/device/forwarding_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace halvorn {
namespace {

using kestrun::testing::TempDir;

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ForwardingRecord, ATextRecordReadsBackAsItWasWritten) {
    ForwardingRecord record;
    record.ipv4 = {true, {{"default", false}, {"eth0", true}, {"veth=k", false}}};
    record.ipv6 = {true, {}};
    const Result<ForwardingRecord> parsed = parseRecord(recordText(record));
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    EXPECT_EQ(parsed.value(), record);
    EXPECT_TRUE(parseRecord(recordText(ForwardingRecord{})).take().empty());
}

TEST(ForwardingRecord, TextThatIsNotARecordIsRefusedWithItsLine) {
    for (const char* text :
         {"ipv5 on\n", "ipv4 on extra\n", "ipv4 interface eth0 1\n",
          "ipv4 on\nipv4 interface eth0 2\n", "ipv4 on\nipv4 interface\n", "ipv4 off\n"}) {
        const Result<ForwardingRecord> parsed = parseRecord(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.status().code(), Status::Code::Corruption);
        EXPECT_NE(parsed.status().message().find("line "), std::string::npos);
    }
}

TEST(ForwardingRecord, IsKeptWholeInTheStateFolderAndGoesWhenEmpty) {
    TempDir state;
    EXPECT_TRUE(loadForwardingRecord(state.path()).take().empty());  // none yet
    ForwardingRecord record;
    record.ipv4 = {true, {{"eth0", true}}};
    ASSERT_TRUE(saveForwardingRecord(state.path(), record).ok());
    const std::filesystem::path file = state.path() / "forwarding";
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(loadForwardingRecord(state.path()).take(), record);
    ASSERT_TRUE(saveForwardingRecord(state.path(), ForwardingRecord{}).ok());
    EXPECT_FALSE(std::filesystem::exists(file));
    // Nothing but the record itself stays in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(state.path()));
}

TEST(ForwardingRecord, ALinkOrDamagedFileIsNotTakenForARecord) {
    TempDir state;
    writeFile(state.path() / "elsewhere", "ipv4 on\n");
    std::filesystem::create_symlink(state.path() / "elsewhere", state.path() / "forwarding");
    EXPECT_EQ(loadForwardingRecord(state.path()).status().code(), Status::Code::Corruption);
    std::filesystem::remove(state.path() / "forwarding");
    writeFile(state.path() / "forwarding", "ipv4 maybe\n");
    EXPECT_EQ(loadForwardingRecord(state.path()).status().code(), Status::Code::Corruption);
}

class FakeProcSys : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(root_.path() / "net/ipv4/ip_forward", "1\n");
        for (const auto& [name, on] :
             {std::pair{"all", "1"}, {"default", "1"}, {"eth0", "1"}, {"eth1", "1"}, {"lo", "1"}})
            writeFile(root_.path() / "net/ipv4/conf" / name / "forwarding", std::string(on) + "\n");
    }
    std::string value(const std::string& name) const {
        return readFile(root_.path() / "net/ipv4/conf" / name / "forwarding").substr(0, 1);
    }
    TempDir root_;
};

TEST_F(FakeProcSys, InterfacesAreListedWithoutAll) {
    const ForwardingSwitches switches(root_.path());
    writeFile(root_.path() / "net/ipv4/conf/eth1/forwarding", "0\n");
    const std::vector<InterfaceSwitch> listed = switches.interfaces(false);
    EXPECT_EQ(listed, (std::vector<InterfaceSwitch>{
                          {"default", true}, {"eth0", true}, {"eth1", false}, {"lo", true}}));
    EXPECT_EQ(switches.read(false), true);
    EXPECT_EQ(switches.read(true), std::nullopt);  // no IPv6 here
}

// The kernel sets every interface when the global switch is written; the
// restore writes the global switch and then each interface that was on.
TEST_F(FakeProcSys, RestoreWritesBackTheInterfacesThatWereOn) {
    const ForwardingSwitches switches(root_.path());
    const FamilyRecord before{true,
                              {{"default", false}, {"eth0", true}, {"gone0", true}, {"lo", false}}};
    for (const char* name : {"default", "eth0", "eth1", "lo"})
        writeFile(root_.path() / "net/ipv4/conf" / name / "forwarding", "0\n");
    ASSERT_TRUE(switches.restore(false, before).ok());  // gone0 is no more: no failure
    EXPECT_EQ(readFile(root_.path() / "net/ipv4/ip_forward").substr(0, 1), "0");
    EXPECT_EQ(value("eth0"), "1");
    EXPECT_EQ(value("default"), "0");
    EXPECT_EQ(value("lo"), "0");
    EXPECT_FALSE(switches.writeInterface(false, "../all", true).ok());
}

}  // namespace
}  // namespace halvorn
