#include "halvorn/service/simulate_command.h"

#include <unistd.h>

#include <string>

#include "halvorn/device/wire.h"
#include "halvorn/program/simulate_request.h"
#include "halvorn/service/client.h"

namespace halvorn {

int runSimulateCommand(const std::filesystem::path& socket, const Connection& connection,
                       std::ostream& out, std::ostream& err) {
    Result<Client> connected = Client::connect(socket);
    if (!connected.ok()) {
        err << "halvornd: cannot reach the daemon at " << connected.status().message() << "\n";
        return 1;
    }
    Client client = connected.take();
    // As the client does: a socket in a folder others can write may be
    // served by anyone, so only root or this user is trusted to answer.
    const std::optional<uid_t> peer = client.peerUid();
    const uid_t self = ::geteuid();
    if (!peer || (*peer != 0 && *peer != self)) {
        err << "halvornd: the daemon at " << socket.string() << " runs as "
            << (peer ? "uid " + std::to_string(*peer) : std::string("an unknown user"))
            << ", neither root nor this user (uid " << self << "); not talking to it\n";
        return 1;
    }
    const std::optional<std::uint32_t> opened = client.open(kReadAccess | kWriteAccess, "");
    if (!opened || *opened != status::kSuccess) {
        err << "halvornd: the daemon at " << socket.string() << " refused the open"
            << (opened ? " (status " + std::to_string(*opened) + ")" : "") << "\n";
        return 1;
    }
    // Only a connection the 16 bytes cannot carry is sent in the long form,
    // so that a daemon that knows only them still answers the others.
    const bool longForm = connection.peer6 || !connection.interfaceName.empty();
    const auto shortInput = encodeSimulateInput(connection);
    const auto longInput = encodeSimulateLongInput(connection);
    const std::optional<ClientReply> reply =
        longForm ? client.control(code::kSimulate, kSimulateTargetOutputSize, longInput)
                 : client.control(code::kSimulate, kSimulateTargetOutputSize, shortInput);
    if (!reply) {
        err << "halvornd: the daemon at " << socket.string() << " closed the connection\n";
        return 1;
    }
    if (reply->status != status::kSuccess) {
        err << "halvornd: the daemon refused the simulate request (status " << reply->status
            << (reply->status == status::kInvalidFunction ? ": its backend does not simulate" : "")
            << ")\n";
        return 1;
    }
    const std::optional<SimulateAnswer> answer = decodeSimulateAnswer(reply->data);
    if (!answer) {
        err << "halvornd: the daemon's answer is neither 16 nor 36 bytes\n";
        return 1;
    }
    out << describeSimulation(connection, *answer, decodeSimulateTarget(reply->data)) << "\n";
    return 0;
}

}  // namespace halvorn
