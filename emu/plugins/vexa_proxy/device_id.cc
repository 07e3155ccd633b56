#include "emu/plugins/vexa_proxy/device_id.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <uuid/uuid.h>

#include "emu/util/ip_address.h"

namespace vexa {
namespace {

// The text of the first non-loopback interface address, or "".
std::string FirstInterfaceAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string out;
  for (ifaddrs* a = list; a != nullptr && out.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    // getifaddrs gives no length: the record is the family's.
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const auto ip = emu::IpAddress::FromSockaddr(a->ifa_addr, len);
    if (!ip || ip->IsLoopback()) continue;
    // An IPv4-mapped address on an IPv6 record keeps its IPv6 spelling, as the C library writes it.
    out = family == AF_INET6 && ip->IsV4Mapped() ? "::ffff:" + ip->ToString()
                                                 : ip->ToString(emu::IpTextStyle::kCLibrary);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

std::string NewUuidV4() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37] = {};
  uuid_unparse_lower(u, text);
  return text;
}

std::string getDeviceId(const std::string& configured) {
  if (!configured.empty()) return configured;
  std::string addr = FirstInterfaceAddress();
  if (!addr.empty()) return addr;
  return NewUuidV4();
}

}  // namespace vexa
