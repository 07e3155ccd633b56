/*
 * Opens a UDP socket, receives datagrams from it in batches and picks the usable ones out of each
 * receive. A batch wires its buffers, addresses and headers together once, on construction, and
 * reuses them. ReadBatch then runs a fixed sequence: PrepareFull resets what the kernel overwrote,
 * recvmmsg fills the slots, and Collect moves the whole datagrams to the front. The remaining
 * functions parse a port out of an address and find the largest MTU of the host's interfaces, a
 * value suited to sizing the slots.
 */
#include "emu/plugins/nib_veth/batch_reader.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "emu/core/utils.h"

namespace emu {

namespace {

// The error text in the lower-case style of the other socket errors ("bind: address already in
// use").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char can hold.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

std::span<const uint8_t> MsgSlot::Ip() const {
  // The length check makes sure that the receive really filled in a full address of this family.
  // The returned span points into Addr, so it is good only until the slot is filled again.
  if (Addr.ss_family == AF_INET && AddrLen >= sizeof(sockaddr_in)) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&Addr);
    return {reinterpret_cast<const uint8_t*>(&a->sin_addr), 4};
  }
  if (Addr.ss_family == AF_INET6 && AddrLen >= sizeof(sockaddr_in6)) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&Addr);
    return {reinterpret_cast<const uint8_t*>(&a->sin6_addr), 16};
  }
  return {};
}

uint16_t MsgSlot::Port() const {
  if (Addr.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&Addr)->sin_port);
  if (Addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&Addr)->sin6_port);
  return 0;
}

// With an mtu of 1500 the dense buffers take 96,000 bytes, and slot i's tail starts at i * 65536 +
// 1500 in the spill with room for 64,035 bytes. The headers keep pointers into slots_ and iov_, so
// the object must stay at its address.
VethIFUdpRxData::VethIFUdpRxData(const void* owner, uint32_t mtu, bool spill)
    : owner_(owner), mtu_(mtu), mem_(new uint8_t[static_cast<size_t>(mtu) * kBatchSlots]) {
  if (spill && mtu < kMaxDatagram) {
    void* p = ::mmap(nullptr, kSpillStride * kBatchSlots, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // On failure spill_ stays null and the headers get a single piece, so the kernel flags longer
    // datagrams as truncated and Collect drops them.
    if (p != MAP_FAILED) {
      spill_ = static_cast<uint8_t*>(p);
      // A huge page would back 2 MiB of spill for the first long datagram that touches it.
      (void)::madvise(p, kSpillStride * kBatchSlots, MADV_NOHUGEPAGE);
    }
  }
  for (int i = 0; i < kBatchSlots; i++) {
    MsgSlot& s = slots_[i];
    s.Buf = mem_.get() + static_cast<size_t>(i) * mtu;
    s.Cap = mtu;
    iov_[i][0].iov_base = s.Buf;
    iov_[i][0].iov_len = mtu;
    msghdr& h = hdrs_[i].msg_hdr;
    h.msg_name = &s.Addr;
    h.msg_iov = iov_[i].data();
    h.msg_iovlen = 1;
    if (spill_ != nullptr) {
      // The tail goes behind room for the head, which Collect copies there for a long datagram.
      iov_[i][1].iov_base = spill_ + static_cast<size_t>(i) * kSpillStride + mtu;
      iov_[i][1].iov_len = kMaxDatagram - mtu;
      h.msg_iovlen = 2;
    }
  }
  len_ = kBatchSlots;
}

VethIFUdpRxData::~VethIFUdpRxData() {
  if (spill_ != nullptr) ::munmap(spill_, kSpillStride * kBatchSlots);
}

// The kernel writes its results over these header fields, so they must be set again before the
// next receive. A slot whose last datagram carried no control message, for example, is left with
// msg_controllen 0 and could not take a drop count.
void VethIFUdpRxData::PrepareFull() {
  len_ = kBatchSlots;
  for (int i = 0; i < kBatchSlots; i++) {
    msghdr& h = hdrs_[i].msg_hdr;
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_control = ctrl_[i].data();
    h.msg_controllen = kCtrlLen;
    h.msg_flags = 0;
    hdrs_[i].msg_len = 0;
  }
}

// Compacts in place: k never passes i, so a slot is overwritten only after its own datagram was
// handled. If datagram 1 of 0, 1 and 2 was cut, datagram 2 ends up in slot 1 and Len() is 2.
void VethIFUdpRxData::Collect(size_t n) {
  tooLong_ = 0;
  dropCount_.reset();
  // The counts are cumulative and arrive in order: the latest datagram that carries one has the
  // latest count (a datagram carries none until the socket's first drop).
  for (size_t i = n; i-- > 0 && !dropCount_;) {
    msghdr& h = hdrs_[i].msg_hdr;
    if (h.msg_controllen == 0) continue;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
          c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
        uint32_t v;
        // Copied bytewise because CMSG_DATA is not guaranteed to be aligned for a uint32_t.
        std::memcpy(&v, CMSG_DATA(c), sizeof(v));
        dropCount_ = v;
      }
    }
  }
  size_t k = 0;  // the next slot to fill with a whole datagram
  for (size_t i = 0; i < n; i++) {
    const msghdr& h = hdrs_[i].msg_hdr;
    const uint32_t len = hdrs_[i].msg_len;
    if ((h.msg_flags & MSG_TRUNC) != 0 || (len > mtu_ && spill_ == nullptr)) {
      tooLong_++;
      continue;
    }
    // Indexed by i, not k: the payload stays where the kernel put it and only the slot's view
    // changes. The iovecs hold their own pointers, so a changed Buf does not affect the next
    // receive.
    uint8_t* own = mem_.get() + i * mtu_;
    MsgSlot& s = slots_[k];
    if (len > mtu_) {
      // The tail is in the spill, behind room for the head: put the head there.
      uint8_t* sp = spill_ + i * kSpillStride;
      // For 4000 bytes at an mtu of 1500, the tail's 2500 bytes already lie at sp + 1500; copying
      // the first 1500 to sp makes one contiguous run.
      std::memcpy(sp, own, mtu_);
      s.Buf = sp;
      s.Cap = kMaxDatagram;
    } else {
      s.Buf = own;
      s.Cap = mtu_;
    }
    s.N = len;
    s.Flags = h.msg_flags;
    // The kernel may report an address length larger than the buffer it was given, so it is
    // capped.
    const socklen_t addrLen = std::min<socklen_t>(h.msg_namelen, sizeof(sockaddr_storage));
    if (k != i) {
      // A dropped datagram before this one: its sender moves down with it.
      std::memcpy(&s.Addr, &slots_[i].Addr, addrLen);
    }
    s.AddrLen = addrLen;
    k++;
  }
  len_ = k;
}

Error BatchReader::listenUDP(uint16_t port, bool reusePort) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int family = AF_INET6;
  // Only a host without IPv6 support falls back to IPv4; other errors are reported.
  if (fd < 0 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    family = AF_INET;
  }
  if (fd < 0) return Error("listen udp :" + std::to_string(port) + ": socket: " + ErrnoText(errno));
  if (reusePort) {
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) {
      // The error text is built before close, which may change errno.
      Error e("listen udp :" + std::to_string(port) +
              ": setsockopt SO_REUSEPORT: " + ErrnoText(errno));
      ::close(fd);
      return e;
    }
  }
  int rc;
  if (family == AF_INET6) {
    int off = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  if (rc != 0) {
    Error e("listen udp :" + std::to_string(port) + ": bind: " + ErrnoText(errno));
    ::close(fd);
    return e;
  }
  serverSocketRcvBuf = getEnvInt("VELTRO_NIB_COL_UDP_SOCKET_RCVBUF", 0x200000);
  if (serverSocketRcvBuf <= 0) serverSocketRcvBuf = 0x200000;
  // The option takes an int, so larger requests are capped for the call while the member keeps the
  // requested value.
  const int sz = static_cast<int>(std::min<int64_t>(serverSocketRcvBuf, INT32_MAX));
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz)) != 0) {
    Error e("setsockopt: " + ErrnoText(errno));
    ::close(fd);
    return e;
  }
  const int on = 1;
  // A refusal is not an error: the socket works without drop counts.
  const bool dropCount = ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on)) == 0;
  // An earlier socket is replaced only now, so a failed call leaves it open.
  Close();
  fd_ = fd;
  family_ = family;
  dropCountEnabled_ = dropCount;
  return Error();
}

Result<int> BatchReader::ReadBatch(VethIFUdpRxData& batch, int flags) {
  batch.PrepareFull();
  int n;
  do {
    // MSG_DONTWAIT keeps the call from blocking when nothing is queued. An interrupted call is
    // simply repeated.
    n = ::recvmmsg(fd_, batch.Hdrs(), kBatchSlots, flags | MSG_WAITFORONE | MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      batch.SetLen(0);
      return 0;
    }
    // Saved first, because LocalAddr makes a system call that can overwrite errno.
    const int err = errno;
    batch.SetLen(0);
    return Error("read udp " + LocalAddr() + ": " + ErrnoText(err));
  }
  batch.Collect(static_cast<size_t>(n));
  // Returns the number received, not Len(), so a batch whose datagrams were all dropped still
  // differs from an empty socket.
  return n;
}

// Resetting fd_ makes a second call harmless; OnRemove, listenUDP and the destructor all come
// through here.
void BatchReader::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::string BatchReader::LocalAddr() {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

int64_t getEnvInt(const char* name, int64_t def) {
  return GetEnvInt(name, def);
}

Result<int> portFromAddr(std::string_view addr) {
  // The last colon separates the port, since an IPv6 host contains colons itself. Such a host
  // needs brackets: "a:b:1" leaves the host "a:b" and is refused.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return Error("address " + std::string(addr) + ": missing port in address");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']')
      return Error("address " + std::string(addr) + ": missing ']' in address");
  } else if (host.find(':') != std::string_view::npos) {
    return Error("address " + std::string(addr) + ": too many colons in address");
  }
  int v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v, 10);
  // Parsing must consume the whole text, so "12x" fails, as does a number too large for an int.
  if (ec != std::errc() || p != port.data() + port.size() || port.empty()) {
    return Error("strconv.Atoi: parsing \"" + std::string(port) + "\": invalid syntax");
  }
  return v;
}

int MaxMtuOf(const std::vector<IfMtu>& ifs) {
  int best = 1500;
  for (const IfMtu& i : ifs) {
    if (!i.Loopback && i.Mtu > best) best = i.Mtu;
  }
  return best;
}

Result<std::vector<IfMtu>> ListInterfaces() {
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return Error("route ip+net: " + ErrnoText(errno));
  // The socket carries no traffic; the interface ioctls just need a descriptor.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::if_freenameindex(names);
    return Error("socket: " + ErrnoText(errno));
  }
  std::vector<IfMtu> out;
  for (struct if_nameindex* p = names; p->if_index != 0 && p->if_name != nullptr; p++) {
    ifreq req{};
    // req is zeroed and one byte is left over, so the name stays terminated.
    std::strncpy(req.ifr_name, p->if_name, IFNAMSIZ - 1);
    IfMtu i;
    i.Name = p->if_name;
    // The MTU and the flags share a union in ifreq, so the MTU is read before the second ioctl. If
    // a query fails, the field keeps its default, and an MTU of 0 cannot win in MaxMtuOf.
    if (::ioctl(fd, SIOCGIFMTU, &req) == 0) i.Mtu = req.ifr_mtu;
    if (::ioctl(fd, SIOCGIFFLAGS, &req) == 0) i.Loopback = (req.ifr_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(i));
  }
  ::close(fd);
  ::if_freenameindex(names);
  return out;
}

int GetMaxMtu() {
  auto ifs = ListInterfaces();
  if (!ifs.ok()) return 1500;
  return MaxMtuOf(*ifs);
}

}  // namespace emu
