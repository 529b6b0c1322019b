// Three network namespaces for rules that send connections to another
// computer:
//
//   client  198.18.1.2, 2001:2:0:1::2   veth-c  ->  this computer's 198.18.1.1
//   this    198.18.1.1, 2001:2:0:1::1 and 198.18.2.1, 2001:2:0:2::1 (halvornd)
//   target  198.18.2.2, 2001:2:0:2::2   veth-t  ->  this computer's 198.18.2.1
//
// The client and the target have no route to each other until routeAcross().
// The destructor deletes all three (and with them the veth pairs).
#pragma once

#include <string>
#include <utility>

#include "netns_support.h"

namespace kestrun::testing {

struct Side {
    const char* v4;
    const char* v6;
};
inline constexpr Side kClient{"198.18.1.2", "2001:2:0:1::2"};
inline constexpr Side kThisToClient{"198.18.1.1", "2001:2:0:1::1"};
inline constexpr Side kThisToTarget{"198.18.2.1", "2001:2:0:2::1"};
inline constexpr Side kTarget{"198.18.2.2", "2001:2:0:2::2"};

class ThreeNamespaces {
  public:
    ThreeNamespaces()
        : client_(uniqueNamespaceName("client")),
          self_(uniqueNamespaceName("this")),
          target_(uniqueNamespaceName("target")) {
        made_ = ip({"netns", "add", client_}) && ip({"netns", "add", self_}) &&
                ip({"netns", "add", target_});
        made_ = made_ && link(client_, "veth-c", kClient, kThisToClient) &&
                link(target_, "veth-t", kTarget, kThisToTarget);
        for (const std::string* ns : {&client_, &self_, &target_})
            made_ = made_ && ip({"-n", *ns, "link", "set", "lo", "up"});
    }
    ThreeNamespaces(const ThreeNamespaces&) = delete;
    ThreeNamespaces& operator=(const ThreeNamespaces&) = delete;
    ~ThreeNamespaces() {
        for (const std::string& ns : {client_, self_, target_})
            runProgram({ipTool(), "netns", "delete", ns});
    }

    bool made() const { return made_; }

    // Routes that let the client reach the target through this computer,
    // were it to route for it, and the target answer the same way.
    bool routeAcross() {
        return ip({"-n", client_, "route", "add", "198.18.2.0/24", "via", kThisToClient.v4}) &&
               ip({"-n", client_, "-6", "route", "add", "2001:2:0:2::/64", "via",
                   kThisToClient.v6}) &&
               ip({"-n", target_, "route", "add", "198.18.1.0/24", "via", kThisToTarget.v4}) &&
               ip({"-n", target_, "-6", "route", "add", "2001:2:0:1::/64", "via",
                   kThisToTarget.v6});
    }
    const std::string& client() const { return client_; }
    const std::string& self() const { return self_; }
    const std::string& target() const { return target_; }

  private:
    // A veth pair between `ns` (address `far`) and this computer (`near`).
    bool link(const std::string& ns, const char* name, Side far, Side near) {
        bool ok = ip({"link", "add", name, "netns", self_, "type", "veth", "peer", "name", name,
                      "netns", ns});
        for (const auto& [where, side] : {std::pair<const std::string*, Side>{&ns, far},
                                          std::pair<const std::string*, Side>{&self_, near}}) {
            ok = ok && ip({"-n", *where, "addr", "add", std::string(side.v4) + "/24", "dev", name});
            ok = ok && ip({"-n", *where, "addr", "add", std::string(side.v6) + "/64", "dev", name,
                           "nodad"});
            ok = ok && ip({"-n", *where, "link", "set", name, "up"});
        }
        return ok;
    }

    std::string client_, self_, target_;
    bool made_ = false;
};

}  // namespace kestrun::testing
