// The UDP socket of the batch receiver and the batches it reads into.
//
// A batch (`VethIFUdpRxData`) holds 64 message slots. Each slot reads into two pieces: its own
// buffer of `maxMtu` bytes, packed with the other slots' in one allocation, and behind it a spill
// area in address space reserved for the slot, which takes the rest of a datagram of up to
// 65,535 bytes. One recvmmsg call fills up to 64 slots with the datagrams available at that
// moment; every datagram is taken whole.
//
//   dense:  | slot 0: mtu | slot 1: mtu | ... | slot 63: mtu |      64 x mtu bytes, malloc
//   spill:  | slot 0: 64 KiB           | slot 1: 64 KiB | ...     64 x 64 KiB, mmap NORESERVE
//   slot i reads into  iov[0] = dense_i (mtu bytes),  iov[1] = spill_i + mtu (65535 - mtu bytes)
//
// The spill is only address space until a long datagram lands in it: ordinary datagrams touch
// the dense buffers alone, so the memory in use stays that of MTU-sized slots, and a page of the
// spill is backed only once a datagram longer than the MTU reached it (and is then kept, so the
// next long datagram does not fault again). A long datagram's first `mtu` bytes are copied in
// front of its tail in the spill, so that every datagram is one contiguous view. Where the spill
// cannot be reserved, a datagram longer than the slot is still never handed on cut: it is dropped
// and counted (`TooLong`).
//
// The socket reports, with every datagram, the kernel's cumulative count of datagrams it dropped
// on this socket (SO_RXQ_OVFL; for example because the receive buffer was full). A batch keeps
// the latest count it saw; `KernelDropCount` turns the 32-bit counts into increments.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emu/core/veth.h"
#include "emu/util/error.h"

namespace emu {

inline constexpr int kBatchSlots = 64;
// The longest datagram a slot takes whole: a UDP payload cannot be longer (IPv4 allows 65,507
// bytes, IPv6 65,527).
inline constexpr uint32_t kMaxDatagram = 65535;
// Address space reserved per slot for the spill: the longest datagram, page-aligned.
inline constexpr size_t kSpillStride = 65536;

// One entry of a batch receive: the buffer, the sender (filled by the receive), the number of
// bytes received and the receive flags (not used). Owned by its batch.
struct MsgSlot {
  uint8_t* Buf = nullptr;  // the datagram: the slot's own buffer, or its spill for a long one
  uint32_t Cap = 0;        // size of the buffer Buf points at
  uint32_t N = 0;          // bytes received, the whole datagram (at most Cap)
  int Flags = 0;           // msg_flags of the receive (never MSG_TRUNC: a cut datagram is dropped)
  sockaddr_storage Addr{};
  socklen_t AddrLen = 0;

  // The received bytes.
  std::span<const uint8_t> Data() const { return {Buf, N}; }
  // The sender's IP as the receive reported it: 4 bytes (AF_INET) or 16 bytes (AF_INET6); empty
  // for any other family.
  std::span<const uint8_t> Ip() const;
  // The sender's UDP port (host order); 0 for an unknown family.
  uint16_t Port() const;
};

// The kernel's drop count of one socket arrives as a cumulative 32-bit number that wraps around.
// Update takes the latest number and returns the drops it adds to the previous one (modulo 2^32:
// fewer than 2^32 drops between two updates are counted exactly). Starts from 0, the count of a
// new socket. Reader thread only.
class KernelDropCount {
 public:
  uint64_t Update(uint32_t cur) {
    const uint32_t delta = cur - last_;
    last_ = cur;
    return delta;
  }
  uint32_t Last() const { return last_; }

 private:
  uint32_t last_ = 0;
};

// A batch of up to 64 datagrams. Owned by the receiver's ring; belongs to the reader thread while
// it fills and to the main loop from the moment the queue took it until the next batch is taken.
class VethIFUdpRxData : public VethRxItem {
 public:
  // Allocates 64 buffers of `mtu` bytes and, with `spill` (and when `mtu` is below
  // kMaxDatagram), reserves the spill area. A spill that cannot be reserved is left out
  // (HasSpill() tells). `owner` identifies the receiver the batch belongs to.
  VethIFUdpRxData(const void* owner, uint32_t mtu, bool spill = true);
  ~VethIFUdpRxData();
  VethIFUdpRxData(const VethIFUdpRxData&) = delete;
  VethIFUdpRxData& operator=(const VethIFUdpRxData&) = delete;

  // The slots filled by the last receive.
  std::span<MsgSlot> Msgs() { return {slots_.data(), len_}; }
  std::span<const MsgSlot> Msgs() const { return {slots_.data(), len_}; }
  size_t Len() const { return len_; }
  void SetLen(size_t n) { len_ = n; }
  // Reader thread: makes all 64 slots ready for a receive (full buffers, empty addresses).
  void PrepareFull();
  // Reader thread: takes the results of a receive of `n` datagrams. The whole datagrams become
  // the slots 0 .. Len()-1, in the order received; a datagram that was cut (longer than the slot
  // could take) is left out and counted in TooLong(). The latest kernel drop count among the `n`
  // is kept in DropCount().
  void Collect(size_t n);
  mmsghdr* Hdrs() { return hdrs_.data(); }
  const void* Owner() const { return owner_; }
  uint32_t Mtu() const { return mtu_; }
  bool HasSpill() const { return spill_ != nullptr; }
  // Datagrams the last receive had to leave out because they were longer than a slot takes.
  size_t TooLong() const { return tooLong_; }
  // The kernel's cumulative drop count carried by the last receive's latest datagram that had one
  // (none before the socket's first drop).
  std::optional<uint32_t> DropCount() const { return dropCount_; }

 private:
  // Room for the one control message a slot receives: the drop count, a 32-bit number.
  static constexpr size_t kCtrlLen = CMSG_SPACE(sizeof(uint32_t));

  const void* owner_;
  uint32_t mtu_;
  size_t len_ = 0;
  size_t tooLong_ = 0;
  std::optional<uint32_t> dropCount_;
  std::unique_ptr<uint8_t[]> mem_;
  uint8_t* spill_ = nullptr;  // kBatchSlots x kSpillStride bytes of mapped address space, or none
  std::array<MsgSlot, kBatchSlots> slots_{};
  std::array<mmsghdr, kBatchSlots> hdrs_{};
  std::array<std::array<iovec, 2>, kBatchSlots> iov_{};
  alignas(cmsghdr) std::array<std::array<uint8_t, kCtrlLen>, kBatchSlots> ctrl_{};
};

// What the reader thread needs of the socket.
class BatchReaderIF {
 public:
  virtual ~BatchReaderIF() = default;
  // Reader thread. One batch receive into all 64 slots of `batch`: returns the number of datagrams
  // received (at least 1), 0 when nothing was waiting (non-blocking socket), or the receive error.
  // The batch then holds the whole ones (Len(), at most that number; see Collect).
  virtual Result<int> ReadBatch(VethIFUdpRxData& batch, int flags) = 0;
  virtual void Close() = 0;
  // The bound address as text, "[::]:2055" or "0.0.0.0:2055".
  virtual std::string LocalAddr() = 0;
};

// The bound UDP socket. listenUDP and OnRemove: main loop only; Read and Fd: reader thread (the
// descriptor stays valid until OnRemove, which runs only after the reader thread ended).
class BatchReader : public BatchReaderIF {
 public:
  BatchReader() = default;
  ~BatchReader() override { Close(); }
  BatchReader(const BatchReader&) = delete;
  BatchReader& operator=(const BatchReader&) = delete;

  // Binds a dual-stack UDP socket (IPv6 with IPv4-mapped senders; IPv4 alone where the host has no
  // IPv6) on all addresses and `port` (0: the system chooses), then sets its receive buffer to
  // VELTRO_NIB_COL_UDP_SOCKET_RCVBUF (default 2 MiB) and asks for the kernel's drop count with
  // every datagram (DropCountEnabled() tells whether the kernel agreed). The socket is
  // non-blocking: the reader thread waits for it with poll, beside its stop signal. With
  // `reusePort` the socket joins the SO_REUSEPORT group of `port` (set before the bind): the
  // kernel then spreads the port's datagrams over the group's sockets by their addresses.
  Error listenUDP(uint16_t port, bool reusePort = false);
  // One batch receive (MSG_WAITFORONE | MSG_DONTWAIT on top of `flags`).
  Result<int> ReadBatch(VethIFUdpRxData& batch, int flags) override;
  Result<int> Read(VethIFUdpRxData& batch) { return ReadBatch(batch, 0); }
  void Close() override;
  std::string LocalAddr() override;
  // Closes the socket.
  void OnRemove() { Close(); }

  int Fd() const { return fd_; }
  int Family() const { return family_; }
  bool DropCountEnabled() const { return dropCountEnabled_; }
  int64_t serverSocketRcvBuf = 0;  // receive buffer size requested, bytes

 private:
  int fd_ = -1;
  int family_ = 0;
  bool dropCountEnabled_ = false;
};

// The environment variable as a decimal integer, or `def` when it is unset or does not parse.
int64_t getEnvInt(const char* name, int64_t def);
// Splits "host:port" / "[v6]:port" and parses the port as a decimal integer.
Result<int> portFromAddr(std::string_view addr);

// One network interface as GetMaxMtu sees it.
struct IfMtu {
  std::string Name;
  int Mtu = 0;
  bool Loopback = false;
};
// The largest MTU among the non-loopback interfaces, never below 1500.
int MaxMtuOf(const std::vector<IfMtu>& ifs);
// The host's interfaces with their MTU; an error when they cannot be listed.
Result<std::vector<IfMtu>> ListInterfaces();
// MaxMtuOf the host's interfaces; 1500 when they cannot be listed.
int GetMaxMtu();

}  // namespace emu
