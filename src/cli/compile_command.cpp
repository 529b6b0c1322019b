// kestrunctl compile: what Apply would send the driver, written to files.

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/cli_support.h"
#include "cli/commands.h"
#include "common/errno_text.h"
#include "compiler/program_request.h"
#include "compiler/rule_compiler.h"
#include "compiler/rule_program.h"
#include "files/staged_file.h"

namespace kestrun::cli {

namespace {

namespace fs = std::filesystem;

// "kestrunctl: PATH: why", on one line.
void reportNotWritten(const fs::path& path, const files::StageResult& result, std::ostream& err) {
    err << "kestrunctl: " << path.string() << ": ";
    if (result.step == files::StageStep::NotARegularFile) {
        err << "is " << files::describeFileType(result.found)
            << ", not a regular file; nothing was written\n";
    } else {
        err << errnoText(result.error) << '\n';
    }
}

}  // namespace

int compile(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    std::optional<RuleCommandOptions> options =
        parseRuleCommand(args, RuleCommandKind::Compile, err);
    if (!options) return kExitUsage;

    rules::RuleSet ruleSet;
    if (!loadAsFreshStart(options->ruleFile, ruleSet, err)) return kExitFailure;

    compiler::ProgramSpace tcp, udp;
    compiler::ReportMap map;
    compiler::initProgram(tcp.program);
    compiler::initProgram(udp.program);
    if (!compiler::compileTable1(ruleSet, options->toggles, tcp.program, map)) {
        reportDoesNotFit(options->ruleFile, compiler::Table::Tcp, err);
        return kExitCompileFailed;
    }
    if (!compiler::compileTable2(ruleSet, udp.program)) {
        reportDoesNotFit(options->ruleFile, compiler::Table::Udp, err);
        return kExitCompileFailed;
    }

    struct Output {
        const char* name;
        const char* table;
        compiler::RuleProgram program;
        compiler::Table id;
    };
    const Output outputs[] = {{"request-1.bin", "rules-1", tcp.program, compiler::Table::Tcp},
                              {"request-2.bin", "rules-2", udp.program, compiler::Table::Udp}};
    std::vector<std::vector<std::uint8_t>> requests;
    for (const Output& output : outputs) {
        std::optional<std::vector<std::uint8_t>> request =
            compiler::composeProgramRequest(output.program, output.id);
        if (!request) {
            err << "kestrunctl: " << output.table << ": the program could not be packed\n";
            return kExitFailure;
        }
        requests.push_back(std::move(*request));
    }

    std::string words;
    for (std::uint32_t word : map.words()) words += std::to_string(word) + '\n';

    const fs::path dir(options->outDir);
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) {
        err << "kestrunctl: " << dir.string() << ": " << error.message() << '\n';
        return kExitFailure;
    }
    // The folder is opened once: every file is looked at, written and renamed
    // through this descriptor, so a folder swapped in the meantime cannot
    // redirect the writes.
    const files::FileDescriptor folder = files::openFolder(dir);
    if (!folder.valid()) {
        const int openError = errno;
        err << "kestrunctl: " << withErrno(dir.string(), openError) << '\n';
        return kExitFailure;
    }

    // Each file is written whole beside its name first; only when all three
    // are on disk do they take their places, so a failure leaves the old
    // files as they were.
    const std::span<const std::uint8_t> mapBytes(
        reinterpret_cast<const std::uint8_t*>(words.data()), words.size());
    const std::pair<const char*, std::span<const std::uint8_t>> toWrite[] = {
        {outputs[0].name, requests[0]},
        {outputs[1].name, requests[1]},
        {"reportmap.txt", mapBytes}};
    std::vector<files::StagedFile> staged(std::size(toWrite));
    for (std::size_t i = 0; i < std::size(toWrite); ++i) {
        const files::StageResult result =
            staged[i].stage(folder.get(), toWrite[i].first, toWrite[i].second);
        if (!result.ok()) {
            reportNotWritten(dir / toWrite[i].first, result, err);
            return kExitFailure;
        }
    }
    for (std::size_t i = 0; i < std::size(toWrite); ++i) {
        const files::StageResult result = staged[i].commit();
        if (!result.ok()) {
            reportNotWritten(dir / toWrite[i].first, result, err);
            return kExitFailure;
        }
    }

    for (std::size_t i = 0; i < requests.size(); ++i) {
        const compiler::RuleProgram& program = outputs[i].program;
        out << (dir / outputs[i].name).string() << ": " << outputs[i].table << ", "
            << requests[i].size() << " bytes, " << program.poolCount(compiler::Pool::Nodes)
            << " nodes, " << program.poolCount(compiler::Pool::Actions) << " actions\n";
    }
    out << (dir / "reportmap.txt").string() << ": stream " << map.streamId << '\n';
    return kExitOk;
}

}  // namespace kestrun::cli
