// Rule files (".Kestrun"): a 12-byte header and the rule set's 16-byte records.
//
//   offset 0   u32  fileMagic      0x55801405 (bytes 05 14 80 55)
//   offset 4   u32  formatVersion  8, or 9 when rules have target addresses,
//                                  or 10 when rules have options
//   offset 8   u32  ruleCount      records written after the header
//   offset 12  16 bytes each       ForwardingRule records, in rule-set order
//
// Little-endian, no gaps, no trailer, no checksum (docs/formats.md). A set in
// which no rule has a target address is written as version 8, exactly as it
// always was. On reading version 8, ruleCount is only a capacity hint: the
// records are read up to the end of the file, and the hint never makes the
// reader reserve more than the file holds.
//
// Version 9 holds exactly ruleCount records, then the address section:
//
//   u32 addressCount (1 to ruleCount), then addressCount entries of 28 bytes:
//   offset 0   u32  position   the rule's place in the file, from 0, each
//                              entry's above the one before
//   offset 4   u32  ruleId     that rule's ruleId, as a check
//   offset 8   u8   family     4 or 6
//   offset 9   3 bytes 0
//   offset 12  16 bytes        the address in network order; IPv4 in the
//                              first 4, the other 12 bytes 0
//
// and nothing after it. A file ending inside its records is Truncated; any
// fault in or after the address section, a missing one included, makes it
// NotARuleFile.
//
// Version 10, written only when some rule has options (rule_options.h), is
// version 9 whose addressCount may be 0, followed by the options section:
//
//   u32 optionsCount (1 to ruleCount), then optionsCount entries:
//   offset 0   u32  position     as in the address section, each entry's
//                                above the one before
//   offset 4   u32  ruleId       that rule's ruleId, as a check
//   offset 8   u8   flags        bit 0: keep the client's address; others 0
//   offset 9   u8   sourceCount  0 to 64
//   offset 10  u8   interfaceNameLength  0 to 15
//   offset 11  u8   0
//   offset 12  u16  nameLength   bytes of the name, 0 to 256
//   offset 14  u16  0
//   offset 16  sourceCount sources of 20 bytes: u8 family (4 or 6), u8
//              prefix length, 2 bytes 0, 16 address bytes as in the address
//              section, every bit past the prefix 0
//   then the interface name's bytes, then the name's, then 0 to 3 bytes 0
//   that bring the entry to a multiple of 4 bytes
//
// and nothing after it. An entry holds at least one field that is not empty,
// and every field as ruleOptionsRefusal takes it; anything else in or after
// the two sections makes the file NotARuleFile.
// A file may hold at most kMaxRuleCount records: one whose count or whose size
// says more is refused after its header, before anything is reserved, and a
// stream that goes on past that many is refused when the next record comes.
//
// These are pure operations on a path and a RuleSet: they show nothing and
// return a result; messageFor() names the message a front end shows for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/messages.h"
#include "rules/rule_set.h"

namespace kestrun::files {
class FileLock;
}

namespace kestrun::rules {

namespace rule_file_layout {
inline constexpr std::uint32_t kFileMagic = 0x55801405;
inline constexpr std::uint32_t kFormatVersion = 8;
inline constexpr std::uint32_t kFormatVersionWithAddresses = 9;
inline constexpr std::size_t kMagicOffset = 0;
inline constexpr std::size_t kVersionOffset = 4;
inline constexpr std::size_t kCountOffset = 8;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kRecordSize = rule_layout::kSize;
// The most records a file may hold, far above any real rule set.
inline constexpr std::uint32_t kMaxRuleCount = 10'000'000;

// Version 9's address section, after the records.
inline constexpr std::size_t kAddressCountSize = 4;
inline constexpr std::size_t kEntryPositionOffset = 0;
inline constexpr std::size_t kEntryRuleIdOffset = 4;
inline constexpr std::size_t kEntryFamilyOffset = 8;
inline constexpr std::size_t kEntryPaddingOffset = 9;
inline constexpr std::size_t kEntryAddressOffset = 12;
inline constexpr std::size_t kEntrySize = 28;
inline constexpr std::uint8_t kFamilyIpv4 = 4;
inline constexpr std::uint8_t kFamilyIpv6 = 6;

// Version 10's options section, after the address section.
inline constexpr std::uint32_t kFormatVersionWithOptions = 10;
inline constexpr std::size_t kOptionsCountSize = 4;
inline constexpr std::size_t kOptionsPositionOffset = 0;
inline constexpr std::size_t kOptionsRuleIdOffset = 4;
inline constexpr std::size_t kOptionsFlagsOffset = 8;
inline constexpr std::size_t kOptionsSourceCountOffset = 9;
inline constexpr std::size_t kOptionsInterfaceLengthOffset = 10;
inline constexpr std::size_t kOptionsPadding1Offset = 11;
inline constexpr std::size_t kOptionsNameLengthOffset = 12;
inline constexpr std::size_t kOptionsPadding2Offset = 14;
inline constexpr std::size_t kOptionsHeaderSize = 16;
inline constexpr std::uint8_t kOptionsKeepClientAddress = 0x01;
inline constexpr std::size_t kSourceFamilyOffset = 0;
inline constexpr std::size_t kSourcePrefixOffset = 1;
inline constexpr std::size_t kSourcePaddingOffset = 2;
inline constexpr std::size_t kSourceAddressOffset = 4;
inline constexpr std::size_t kSourceSize = 20;
// The longest entry: 16 + 64 × 20 + 15 + 256, brought to a multiple of 4.
inline constexpr std::size_t kMaxOptionsEntrySize = 1568;
}  // namespace rule_file_layout

enum class WriteResult {
    Ok,
    OpenFailed,   // the file could not be created (folder missing, not writable, ...)
    WriteFailed,  // a write, the flush to disk or the final rename failed
    Busy,         // another program held the file's lock for the whole wait
};

enum class LoadResult {
    Ok,
    NoPath,        // an empty path: nothing is tried
    OpenFailed,    // missing or unreadable
    NotARuleFile,  // the header is short, or its magic or version is wrong
    Truncated,     // the file ends inside a record
    ReadFailed,    // a read failed midway
    TooManyRules,  // the file says, or holds, more than kMaxRuleCount records
    OutOfMemory,   // memory ran out while the rules were read
};

// The message a front end shows for a result, or nothing (Ok, and NoPath,
// where nothing was tried). A file that opened but did not read whole (not a
// rule file, cut short, too many rules, a failed read, no memory) gets
// "Unable to read the rule file!" with describe()'s reason as a sentence.
std::optional<Message> messageFor(WriteResult result);
std::optional<FormattedMessage> messageFor(LoadResult result);
// The same messages naming the file they are about: `file` is its name
// ("Unable to open the file rules.Kestrun for reading!").
std::optional<FormattedMessage> messageFor(WriteResult result, std::string_view file);
std::optional<FormattedMessage> messageFor(LoadResult result, std::string_view file);

// A short, lower-case reason for terminal output ("not a Kestrun rule file").
std::string_view describe(LoadResult result);

// The bytes of a rule file holding rules: version 8 while no rule has a
// target address or options, version 9 with one entry per rule that has an
// address while none has options, else version 10.
std::vector<std::uint8_t> encodeRuleFile(const RuleSet& rules);

// Writes rules to path. The bytes go to a temporary file in the same folder,
// which replaces path only once every byte is written and flushed: after a
// failure the old file, if any, is intact and the temporary file is gone. A
// symbolic link at path is followed, and an existing file keeps its permissions.
WriteResult writeRuleFile(const std::filesystem::path& path, const RuleSet& rules);

// How long a program waits for another one's lock on a rule file.
inline constexpr std::chrono::milliseconds kRuleFileLockWait{10'000};

enum class LockResult {
    Held,
    Busy,        // another program held the lock for the whole wait
    OpenFailed,  // the lock file could not be made or opened (error() says why)
};

// The lock of a rule file (files/file_lock.h): whoever reads a rule file to
// change it and write it back holds it from before the read until after the
// write, so that two such programs never start from the same file and lose
// one's change. It is a file of its own beside the rule file, NAME.lock; a
// link at path is followed as writeRuleFile follows it, so the lock is the
// one beside the file that is written. The lock file stays when the lock is
// let go.
class RuleFileLock {
  public:
    RuleFileLock();
    RuleFileLock(RuleFileLock&&) noexcept;
    RuleFileLock& operator=(RuleFileLock&&) noexcept;
    ~RuleFileLock();

    // Takes the lock of the rule file at path, waiting up to wait for another
    // holder to let it go.
    LockResult lock(const std::filesystem::path& path,
                    std::chrono::milliseconds wait = kRuleFileLockWait);
    // errno of the failed call, after OpenFailed.
    int error() const { return error_; }
    // The lock file's path, once lock() was called.
    const std::filesystem::path& lockPath() const { return lockPath_; }

  private:
    std::unique_ptr<files::FileLock> lock_;
    std::filesystem::path lockPath_;
    int error_ = 0;
};

// writeRuleFile under the file's lock, for a save that does not hold it yet;
// Busy when another program held it for the whole wait, and OpenFailed when
// the lock file cannot be made, as the rule file then could not be either.
WriteResult saveRuleFile(const std::filesystem::path& path, const RuleSet& rules,
                         std::chrono::milliseconds wait = kRuleFileLockWait);

// What a whole rule file read into.
struct LoadedRules {
    RuleSet rules;
    // One more than the largest ruleId, compared as unsigned 32-bit numbers;
    // 0 after a largest id of 0xFFFFFFFF (a new rule then skips 0 and the ids
    // in use, see makeNewRule in rule_set.h).
    std::uint32_t nextRuleId = 1;
};

// Where the reader takes its bytes from. read() fills some of out and returns
// how many bytes it gave (0 at the end), or nothing when the read failed.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual std::optional<std::size_t> read(std::span<std::uint8_t> out) = 0;
    // Bytes left to read, when known; bounds the capacity hint.
    virtual std::optional<std::uint64_t> remaining() const = 0;
};

// Reads a whole rule file from source. Fills loaded only on success. Memory
// that runs out while reading is OutOfMemory, never an exception.
LoadResult readRuleFile(ByteSource& source, LoadedRules& loaded);

// Reads a rule file held in memory.
LoadResult decodeRuleFile(std::span<const std::uint8_t> bytes, LoadedRules& loaded);

// Reads path into rules. The file is read whole into a new set first: only on
// success are rules and the process's nextRuleId replaced; on any failure both
// are left exactly as they were.
LoadResult loadRuleFile(const std::filesystem::path& path, RuleSet& rules);

// loadRuleFile that also gives, on success, the bytes the rules were read
// from, exactly as the file held them: what a later save compares the file
// with (compareWithFile) to tell whether another program changed it since.
// On failure bytesRead is left as it was too.
LoadResult loadRuleFile(const std::filesystem::path& path, RuleSet& rules,
                        std::vector<std::uint8_t>& bytesRead);

enum class FileComparison {
    Same,      // the file holds exactly the bytes
    Changed,   // it holds other bytes, or could not be read to its end
    Missing,   // nothing is at the path (a link that names nothing included)
    NotAFile,  // a folder, pipe, device or socket is there, which a save refuses
};

// Compares what the file at path holds with bytes. A link is followed, as
// loadRuleFile and writeRuleFile follow it. A file whose size differs is
// Changed without being read; one of the same size is read once, no further
// than one byte past that size. Whoever acts on the answer holds the file's
// RuleFileLock, so that no other writer changes it in between.
FileComparison compareWithFile(const std::filesystem::path& path,
                               std::span<const std::uint8_t> bytes);

}  // namespace kestrun::rules
