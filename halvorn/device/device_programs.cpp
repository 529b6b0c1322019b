// The program requests: the stored ones put back in force at start
// (restoreState), and the send path of 0x228034 (sendProgram): decode, the
// checks of what this backend can serve and of what this computer is, the
// state file staged and committed, the install, and the old program put
// back when the client no longer waits. Each line it logs says what was
// accepted or refused, and why.
//
// Installs and the state folder's files happen only under the program lock,
// one request at a time; decoding and the digest are done before it.
#include <algorithm>
#include <chrono>

#include "halvorn/device/device.h"
#include "halvorn/program/program_decoder.h"
#include "halvorn/program/program_digest.h"

namespace halvorn {
namespace {

// "5 s", or "1.5 s" for a deadline that is not whole seconds.
std::string deadlineText(std::chrono::milliseconds deadline) {
    const auto ms = deadline.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

std::string counts(const Program& program) {
    return std::to_string(program.nodes.size()) + " nodes, " +
           std::to_string(program.actions.size()) + " actions";
}

// The first action a backend with these features cannot put in force, and
// what it asks for: "sends its connections to another computer".
struct Unserved {
    std::uint32_t index = 0;
    const char* what = "";
};

std::optional<Unserved> unservedAction(const Program& program, std::uint64_t features) {
    const bool addresses = (features & feature::kTargetAddresses) != 0;
    const bool options = (features & feature::kRuleOptions) != 0;
    for (const Action& action : program.actions) {
        if (!addresses && action.type == ActionType::TranslateAddress)
            return Unserved{action.index, "sends its connections to another computer"};
        if (options) continue;
        if (action.type == ActionType::SourceMatch)
            return Unserved{action.index, "takes connections only from some sources"};
        if (action.type == ActionType::InterfaceMatch)
            return Unserved{action.index, "takes connections only on one interface"};
        if (action.type == ActionType::TakenCheck)
            return Unserved{action.index, "reports only the connections its run takes"};
        if (action.type == ActionType::TranslateAddress && action.keepClientAddress)
            return Unserved{action.index, "keeps the client's address"};
    }
    return std::nullopt;
}

std::shared_ptr<const Program> emptyProgram(Table table) {
    auto empty = std::make_shared<Program>();
    empty->table = table;
    return empty;
}

}  // namespace

Status Device::restoreState() {
    // Before any connection is served; held throughout all the same, since
    // the backend and the state folder are the lock's.
    kestrun::MutexLock lock(&programMutex_);
    if (state_) {
        if (Status prepared = state_->prepare(); !prepared.ok()) return prepared;
        state_->removeStaleTemporaries();
    }
    for (const Table table : {Table::Tcp, Table::Udp}) {
        if (state_) restoreTable(table);
        // A table with nothing restored holds nothing, whatever an earlier run
        // left in force in the backend.
        if (!store_.get(table)) {
            if (const Status emptied = backend_->install(table, emptyProgram(table));
                !emptied.ok()) {
                log_("warning: the " + backendName_ + " backend cannot empty " +
                     std::string(tableName(table)) + ": " + emptied.message());
            }
        }
    }
    return Status::OK();
}

void Device::restoreTable(Table table) {
    const std::string path = state_->fileOf(table).string();
    Result<std::vector<std::uint8_t>> bytes = state_->load(table);
    if (!bytes.ok()) {
        // No file: nothing was stored, which is no error.
        if (bytes.status().code() != Status::Code::NotFound)
            log_("warning: ignoring stored request: " + bytes.status().message());
        return;
    }
    Result<Program> decoded = decodeProgramRequest(bytes.value());
    if (!decoded.ok()) {
        log_("warning: ignoring " + path + ": " + decoded.status().message());
        return;
    }
    if (decoded.value().table != table) {
        log_("warning: ignoring " + path + ": it holds a " +
             std::string(tableName(decoded.value().table)) + " request");
        return;
    }
    if (const auto unserved = unservedAction(decoded.value(), features_)) {
        log_("warning: ignoring " + path + ": action " + std::to_string(unserved->index) + " " +
             unserved->what + ", which the " + backendName_ + " backend does not do");
        return;
    }
    const kestrun::Sha256Digest digest = programDigest(bytes.value(), decoded.value());
    auto program = std::make_shared<const Program>(decoded.take());
    if (const Status installed = backend_->install(table, program); !installed.ok()) {
        log_("warning: ignoring " + path + ": the " + backendName_ +
             " backend refused it: " + installed.message());
        return;
    }
    store_.put(table, program, digest);
    log_("restored " + std::string(tableName(table)) + " from " + path + ": " + counts(*program));
}

std::uint32_t Device::sendProgram(std::span<const std::uint8_t> request, const Caller& caller,
                                  std::string* refusal) {
    if (refusal) refusal->clear();
    Result<Program> decoded = decodeProgramRequest(request);
    if (!decoded.ok()) {
        log_("refused " + requestName(request) + ": " + decoded.status().message());
        return status::kInvalidParameter;
    }
    // Taken before the lock, which other requests and the keeper wait for.
    const kestrun::Sha256Digest digest = programDigest(request, decoded.value());
    auto program = std::make_shared<const Program>(decoded.take());
    const Table table = program->table;
    const std::string name(tableName(table));
    if (const auto unserved = unservedAction(*program, features_)) {
        log_("refused " + name + ": action " + std::to_string(unserved->index) + " " +
             unserved->what + ", which the " + backendName_ + " backend does not do");
        return status::kInvalidParameter;
    }

    kestrun::MutexLock lock(&programMutex_);
    // Waiting for this lock may have taken the caller's time.
    if (const Status late = lateFor(caller); !late.ok()) {
        log_("refused " + name + ": " + late.message() + "; nothing was applied");
        return status::kDeviceFailure;
    }
    // What this computer is (its addresses) is looked at now, at the request.
    if (const Status fits = backend_->checkTargets(*program); !fits.ok()) {
        log_("refused " + name + ": " + fits.message());
        if (refusal) *refusal = fits.message();
        return fits.code() == Status::Code::Refused ? status::kInvalidParameter
                                                    : status::kDeviceFailure;
    }
    // Stored before it is put in force: a folder that cannot keep it shows
    // here, while nothing has changed yet.
    std::optional<StagedFile> staged;
    if (state_) {
        Result<StagedFile> written = state_->stage(table, request);
        if (!written.ok()) {
            log_("refused " + name + ": the state folder cannot store it: " +
                 written.status().message() + "; the old program stays in force");
            return status::kDeviceFailure;
        }
        staged.emplace(written.take());
    }
    if (const Status installed = backend_->install(table, program); !installed.ok()) {
        log_("refused " + name + ": the " + backendName_ + " backend: " + installed.message());
        return status::kDeviceFailure;  // the staged file goes with `staged`
    }
    // The backend may have taken long; the client may have given up.
    Status undo = lateFor(caller);
    if (undo.ok() && staged) {
        if (const Status committed = staged->commit(); !committed.ok())
            undo = Status::IoError("the state folder cannot store it: " + committed.message());
    }
    if (!undo.ok()) {
        const Status back = putBack(table);
        log_("refused " + name + ": " + undo.message() + ", once the " + backendName_ +
             " backend had it; " +
             (back.ok() ? std::string("the old program is back in force")
                        : "the backend cannot put the old program back: " + back.message()));
        return status::kDeviceFailure;
    }
    // The counts are of the rules in force.
    std::vector<std::uint8_t>& last = lastRequest_[table == Table::Tcp ? 0 : 1];
    if (simulates_ && !std::equal(last.begin(), last.end(), request.begin(), request.end()))
        simulated_.reset(table);
    last.assign(request.begin(), request.end());
    store_.put(table, program, digest);
    log_("accepted " + name + ": " + counts(*program));
    return status::kSuccess;
}

Status Device::lateFor(const Caller& caller) const {
    if (caller.arrived) {
        const auto waited = now() - *caller.arrived;
        if (waited > config_.programDeadline) {
            const auto tenths =
                std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() / 100;
            return Status::Refused("it came " + std::to_string(tenths / 10) + "." +
                                   std::to_string(tenths % 10) + " s ago, past its deadline of " +
                                   deadlineText(config_.programDeadline));
        }
    }
    if (caller.hasGone && caller.hasGone())
        return Status::Refused("the client has closed its connection");
    return Status::OK();
}

Status Device::putBack(Table table) {
    std::shared_ptr<const Program> old = store_.get(table);
    if (!old) old = emptyProgram(table);
    return backend_->install(table, old);
}

}  // namespace halvorn
