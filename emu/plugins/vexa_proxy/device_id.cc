#include "emu/plugins/vexa_proxy/device_id.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <uuid/uuid.h>

namespace vexa {
namespace {

// The text of the first non-loopback interface address, or "".
std::string FirstInterfaceAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string out;
  for (ifaddrs* a = list; a != nullptr && out.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) out = buf;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr)) continue;
      if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr) && sin6->sin6_addr.s6_addr[12] == 127) continue;
      if (inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf) != nullptr) out = buf;
    }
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
