// The route look-up of the traffic mirror: which interface the kernel would send a packet to a
// destination through. Asks the kernel's routing (netlink RTM_GETROUTE for the one destination,
// the answer `ip route get` prints), so local, main and policy tables are all honoured.
#pragma once

#include <string>

#include "emu/plugins/vexa_proxy/packet_builder.h"
#include "emu/util/error.h"

namespace vexa {

// Thread-safe (one short-lived netlink socket per call). The name of the outgoing interface of
// the route to `dst`; empty when the route names no interface. Errors: no route (the kernel's
// answer, e.g. "Network is unreachable"), netlink failures.
emu::Result<std::string> LookupRouteInterface(const IpAddr& dst);

}  // namespace vexa
