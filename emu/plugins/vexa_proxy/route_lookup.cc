/*
 * Asks the kernel over a netlink socket which interface it would use for one destination, and
 * returns that interface's name. The address is reduced to its plain family first, then a single
 * request carrying it is sent and replies are read until one settles the answer. Failures pass
 * through one helper, so their texts share a prefix naming the destination. The socket lives for
 * one call and no state is kept between calls.
 */
#include "emu/plugins/vexa_proxy/route_lookup.h"

#include <fmt/format.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexa {

namespace {

// Closes the descriptor when the look-up returns.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

emu::Error RouteError(const IpAddr& dst, const std::string& why) {
  return emu::Error(fmt::format("failed to find route to {}: {}", dst.String(), why));
}

}  // namespace

emu::Result<std::string> LookupRouteInterface(const IpAddr& dstIn) {
  IpAddr dst = dstIn;
  // An IPv4-mapped IPv6 address becomes its 4-byte form here, so the family, prefix length and
  // attribute size below all follow from the same dst.
  if (auto v4 = dstIn.To4()) dst = *v4;
  if (dst.IsNil()) return RouteError(dst, "no address");

  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return RouteError(dst, fmt::format("netlink socket: {}", std::strerror(errno)));
  FdCloser closer{fd};
  // Bounds each recv to two seconds, so that a missing reply ends in a receive error instead of
  // blocking the caller.
  timeval tv{.tv_sec = 2, .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  struct {
    nlmsghdr nh;
    rtmsg rt;
    char attrs[64];
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  req.nh.nlmsg_seq = 1;
  req.rt.rtm_family = dst.Is4() ? AF_INET : AF_INET6;
  // The full address length in bits, 32 or 128, asks about this one host rather than a network.
  req.rt.rtm_dst_len = static_cast<unsigned char>(dst.Len * 8);
  auto* rta =
      reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.nh.nlmsg_len));
  rta->rta_type = RTA_DST;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(dst.Len));
  std::memcpy(RTA_DATA(rta), dst.Bytes.data(), dst.Len);
  // The attribute sits right after the aligned headers, and the total must cover it or the kernel
  // would not read it. For IPv4 that is 28 bytes of headers plus 8, so 36; for IPv6 28 plus 20, so
  // 48, well within attrs.
  req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_ALIGN(rta->rta_len);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return RouteError(dst, fmt::format("netlink send: {}", std::strerror(errno)));
  }

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return RouteError(dst, fmt::format("netlink receive: {}", std::strerror(errno)));
    }
    int len = static_cast<int>(n);
    // NLMSG_OK compares the message's unsigned length with the signed bytes left; the length stays
    // signed so that NLMSG_NEXT past the last message leaves it negative rather than wrapping.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
#pragma GCC diagnostic pop
      // Only messages that echo the request's sequence number are considered; if a datagram holds
      // none that decides, the outer loop receives again.
      if (nh->nlmsg_seq != req.nh.nlmsg_seq) continue;
      if (nh->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(nh));
        // Zero in an error message is an acknowledgement, not a failure; real failures arrive as
        // negative errno values, hence the sign change below.
        if (e->error == 0) continue;
        return RouteError(dst, std::strerror(-e->error));
      }
      if (nh->nlmsg_type == NLMSG_DONE) return RouteError(dst, "no route");
      if (nh->nlmsg_type != RTM_NEWROUTE) continue;
      auto* rt = static_cast<rtmsg*>(NLMSG_DATA(nh));
      int alen = static_cast<int>(RTM_PAYLOAD(nh));
      for (auto* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        if (a->rta_type != RTA_OIF || RTA_PAYLOAD(a) < sizeof(int)) continue;
        int ifIndex = 0;
        // Copied out rather than read through a cast pointer, as the attribute payload is raw
        // bytes.
        std::memcpy(&ifIndex, RTA_DATA(a), sizeof(int));
        char name[IF_NAMESIZE] = {};
        if (!if_indextoname(static_cast<unsigned>(ifIndex), name)) {
          return RouteError(dst, fmt::format("interface {}: {}", ifIndex, std::strerror(errno)));
        }
        return std::string(name);
      }
      return std::string();  // a route without an outgoing interface
    }
  }
}

}  // namespace vexa
