/*
 * Runs one request against the daemon: connect, open for reading and writing, send the encoded
 * connection, then decode and print the answer. The control call is made only once the open has
 * succeeded. Every failing step returns 1 before anything is written to `out`.
 */
#include "halvorn/simulate_command.h"

#include <string>

#include "halvorn/client.h"
#include "halvorn/simulate_request.h"
#include "halvorn/wire.h"

namespace halvorn {

int runSimulateCommand(const std::filesystem::path& socket, const Connection& connection,
                       std::ostream& out, std::ostream& err) {
    std::string error;
    std::optional<Client> client = Client::connect(socket, &error);
    if (!client) {
        err << "halvornd: cannot reach the daemon at " << error << "\n";
        return 1;
    }
    const std::optional<std::uint32_t> opened = client->open(kReadAccess | kWriteAccess, "");
    // An empty result carries no status, so the message leaves out the number; a refusal with a
    // status prints it.
    if (!opened || *opened != status::kSuccess) {
        err << "halvornd: the daemon at " << socket.string() << " refused the open"
            << (opened ? " (status " + std::to_string(*opened) + ")" : "") << "\n";
        return 1;
    }
    const auto input = encodeSimulateInput(connection);
    const std::optional<ClientReply> reply =
        client->control(code::kSimulate, kSimulateOutputSize, input);
    // No reply at all is kept apart from a reply with a failing status, which is handled next.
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
    // A success status does not settle the matter, since the data may still fail to decode.
    const std::optional<SimulateAnswer> answer = decodeSimulateAnswer(reply->data);
    if (!answer) {
        err << "halvornd: the daemon's answer is not 16 bytes\n";
        return 1;
    }
    out << describeSimulation(connection, *answer) << "\n";
    return 0;
}

}  // namespace halvorn
