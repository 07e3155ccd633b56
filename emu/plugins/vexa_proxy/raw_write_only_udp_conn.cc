#include "emu/plugins/vexa_proxy/raw_write_only_udp_conn.h"

#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexa {

RawWriteOnlyUdpConn::~RawWriteOnlyUdpConn() {
  if (conn >= 0) ::close(conn);
}

emu::Error RawWriteOnlyUdpConn::Init(ConnectionType type, const IpAddr& dst, uint16_t port,
                                     std::string ifName, int count) {
  if (ifName.empty()) ifName = "lo";
  if (type != ConnectionType::Ipv4 && type != ConnectionType::Ipv6) {
    return emu::Error("invalid connection type");
  }
  if (count <= 0) return emu::Error(fmt::format("invalid packet buffer count {}", count));
  // The destination must belong to the family (an IPv4-mapped address counts as IPv4).
  IpAddr d = dst;
  if (type == ConnectionType::Ipv4) {
    auto v4 = dst.To4();
    if (!v4)
      return emu::Error(fmt::format("invalid destination address {} for ipv4", dst.String()));
    d = *v4;
  } else if (dst.Len != 16 || dst.IsMapped()) {
    return emu::Error(fmt::format("invalid destination address {} for ipv6", dst.String()));
  }

  const bool v4 = type == ConnectionType::Ipv4;
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) {
    return emu::Error(fmt::format("socket({}, SOCK_RAW, IPPROTO_RAW): {}",
                                  v4 ? "AF_INET" : "AF_INET6", std::strerror(errno)));
  }
  if (v4) {
    // IPPROTO_RAW already implies it; set it anyway, as the packets carry their IPv4 header.
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof(on));
  }
  if (if_nametoindex(ifName.c_str()) == 0) {
    const int e = errno;
    ::close(fd);
    return emu::Error(fmt::format("failed to find interface: {}: {}", ifName, std::strerror(e)));
  }
  (void)::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifName.c_str(),
                     static_cast<socklen_t>(ifName.size()));

  // From here on nothing fails: replace the previous socket, if any.
  if (conn >= 0) ::close(conn);
  conn = fd;
  connType = type;
  dstIpAddr = d;
  dstPort = port;
  interfaceName = std::move(ifName);
  bufferSize = count;

  dstSockAddr = {};
  if (v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&dstSockAddr);
    a->sin_family = AF_INET;
    std::memcpy(&a->sin_addr, d.Bytes.data(), 4);
    dstSockAddrLen = sizeof(sockaddr_in);
  } else {
    // The port of a raw IPv6 destination would be read as the protocol: leave it 0.
    auto* a = reinterpret_cast<sockaddr_in6*>(&dstSockAddr);
    a->sin6_family = AF_INET6;
    std::memcpy(&a->sin6_addr, d.Bytes.data(), 16);
    dstSockAddrLen = sizeof(sockaddr_in6);
  }

  ipBufferArray.clear();
  ipBufferArray.resize(static_cast<size_t>(count));
  for (PacketBuffer& b : ipBufferArray) {
    emu::Error err = b.Init(type, d, port);
    if (!err.ok()) return err;  // not reached: the destination was checked above
  }
  iovecs.assign(static_cast<size_t>(count), iovec{});
  messagesArray.assign(static_cast<size_t>(count), mmsghdr{});
  for (size_t i = 0; i < messagesArray.size(); i++) {
    msghdr& h = messagesArray[i].msg_hdr;
    h.msg_name = &dstSockAddr;
    h.msg_namelen = dstSockAddrLen;
    h.msg_iov = &iovecs[i];
    h.msg_iovlen = 1;
  }
  bufferArrayIndex = 0;
  isInit = true;
  return {};
}

emu::Error RawWriteOnlyUdpConn::Write(std::span<const uint8_t> payload,
                                      std::span<const uint8_t> senderIp, uint16_t senderPort) {
  if (!isInit) return emu::Error("udp connection is not initialized");
  if (bufferArrayIndex >= bufferSize) return emu::Error("buffer Full");
  PacketBuffer& b = ipBufferArray[static_cast<size_t>(bufferArrayIndex)];
  emu::Error err = b.Build(senderIp, senderPort, payload);
  if (!err.ok()) return err;
  bufferArrayIndex++;
  return {};
}

FlushResult RawWriteOnlyUdpConn::Flush() {
  const int n = bufferArrayIndex;
  bufferArrayIndex = 0;
  if (n == 0 || !isInit) return {};
  for (int i = 0; i < n; i++) {
    iovecs[static_cast<size_t>(i)].iov_base = ipBufferArray[static_cast<size_t>(i)].Data();
    iovecs[static_cast<size_t>(i)].iov_len = ipBufferArray[static_cast<size_t>(i)].Len();
  }
  // sendmmsg stops at the first message it cannot send (and fails only when that is the first
  // one), and may be interrupted: go on after it, so that one bad packet does not lose the rest of
  // the batch. The first error is reported; only what was really sent is counted.
  FlushResult r;
  int next = 0;
  while (next < n) {
    const int got = ::sendmmsg(conn, &messagesArray[static_cast<size_t>(next)],
                               static_cast<unsigned>(n - next), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (r.Err.ok()) r.Err = emu::Error(fmt::format("sendmmsg: {}", std::strerror(errno)));
      next++;  // the packet at `next` could not be sent: it is left out
      continue;
    }
    if (got == 0) {
      if (r.Err.ok()) r.Err = emu::Error("sendmmsg: no message sent");
      break;
    }
    r.Sent += got;
    next += got;
  }
  return r;
}

emu::Error RawWriteOnlyUdpConn::Close() {
  if (!isInit) return emu::Error("udp connection is not initialized");
  if (conn >= 0) ::close(conn);
  conn = -1;
  isInit = false;
  bufferArrayIndex = 0;
  return {};
}

}  // namespace vexa
