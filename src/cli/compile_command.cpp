// kestrunctl compile: what Apply would send the driver, written to files.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/cli_support.h"
#include "cli/commands.h"
#include "compiler/program_request.h"
#include "compiler/rule_compiler.h"
#include "compiler/rule_program.h"

namespace kestrun::cli {

namespace {

namespace fs = std::filesystem;

bool writeFile(const fs::path& path, const void* bytes, std::size_t size, std::ostream& err) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) file.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    if (file) file.close();
    if (!file) {
        err << "kestrunctl: " << path.string() << ": " << std::strerror(errno) << '\n';
        return false;
    }
    return true;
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

    const fs::path dir(options->outDir);
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) {
        err << "kestrunctl: " << dir.string() << ": " << error.message() << '\n';
        return kExitFailure;
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const fs::path path = dir / outputs[i].name;
        if (!writeFile(path, requests[i].data(), requests[i].size(), err)) return kExitFailure;
        const compiler::RuleProgram& program = outputs[i].program;
        out << path.string() << ": " << outputs[i].table << ", " << requests[i].size() << " bytes, "
            << program.poolCount(compiler::Pool::Nodes) << " nodes, "
            << program.poolCount(compiler::Pool::Actions) << " actions\n";
    }
    std::string words;
    for (std::uint32_t word : map.words()) words += std::to_string(word) + '\n';
    const fs::path mapPath = dir / "reportmap.txt";
    if (!writeFile(mapPath, words.data(), words.size(), err)) return kExitFailure;
    out << mapPath.string() << ": stream " << map.streamId << '\n';
    return kExitOk;
}

}  // namespace kestrun::cli
