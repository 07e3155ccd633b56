// The proxy's identity towards the collector when the configuration names none.
#pragma once

#include <string>

namespace vexa {

// Thread-safe. `configured` when it is not empty; otherwise the text of the first address, in the
// host's interface-address order, that belongs to a network interface and is not a loopback
// address (IPv4 dotted decimal, IPv6 canonical); otherwise a new random version-4 UUID (36
// characters, lower case).
std::string getDeviceId(const std::string& configured);

// Thread-safe. A new random version-4 UUID in its 36-character text form.
std::string NewUuidV4();

}  // namespace vexa
