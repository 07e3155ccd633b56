// The UDP socket of the batch receiver and the batches it reads into.
//
// A batch (`VethIFUdpRxData`) holds 64 message slots; each slot owns one receive buffer of `maxMtu`
// bytes inside the batch's one allocation. One recvmmsg call fills up to 64 slots with the
// datagrams available at that moment; a datagram longer than the buffer is cut to it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emu/util/error.h"

namespace emu {

inline constexpr int kBatchSlots = 64;

// One entry of a batch receive: the buffer, the sender (filled by the receive), the number of
// bytes received and the receive flags (not used). Owned by its batch.
struct MsgSlot {
  uint8_t* Buf = nullptr;  // maxMtu bytes
  uint32_t Cap = 0;        // buffer size
  uint32_t N = 0;          // bytes received (at most Cap)
  int Flags = 0;           // msg_flags of the receive (MSG_TRUNC when the datagram was cut)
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

// A batch of up to 64 datagrams. Owned by the receiver's ring; belongs to the reader thread while
// it fills and to the main loop from the moment the queue took it until the next batch is taken.
class VethIFUdpRxData {
 public:
  // Allocates 64 buffers of `mtu` bytes. `owner` identifies the receiver the batch belongs to.
  VethIFUdpRxData(const void* owner, uint32_t mtu);
  VethIFUdpRxData(const VethIFUdpRxData&) = delete;
  VethIFUdpRxData& operator=(const VethIFUdpRxData&) = delete;

  // The slots filled by the last receive.
  std::span<MsgSlot> Msgs() { return {slots_.data(), len_}; }
  std::span<const MsgSlot> Msgs() const { return {slots_.data(), len_}; }
  size_t Len() const { return len_; }
  void SetLen(size_t n) { len_ = n; }
  // Reader thread: makes all 64 slots ready for a receive (full buffers, empty addresses).
  void PrepareFull();
  // Reader thread: copies the results of a receive of `n` datagrams into the slots.
  void Collect(size_t n);
  mmsghdr* Hdrs() { return hdrs_.data(); }
  const void* Owner() const { return owner_; }
  uint32_t Mtu() const { return mtu_; }

 private:
  const void* owner_;
  uint32_t mtu_;
  size_t len_ = 0;
  std::unique_ptr<uint8_t[]> mem_;
  std::array<MsgSlot, kBatchSlots> slots_{};
  std::array<mmsghdr, kBatchSlots> hdrs_{};
  std::array<iovec, kBatchSlots> iov_{};
};

// What the reader thread needs of the socket.
class BatchReaderIF {
 public:
  virtual ~BatchReaderIF() = default;
  // Reader thread. One batch receive into all 64 slots of `batch`: returns the number filled (at
  // least 1), 0 when nothing was waiting (non-blocking socket), or the receive error.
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
  // VELTRO_NIB_COL_UDP_SOCKET_RCVBUF (default 2 MiB). The socket is non-blocking: the reader thread
  // waits for it with poll, beside its stop signal.
  Error listenUDP(uint16_t port);
  // One batch receive (MSG_WAITFORONE | MSG_DONTWAIT on top of `flags`).
  Result<int> ReadBatch(VethIFUdpRxData& batch, int flags) override;
  Result<int> Read(VethIFUdpRxData& batch) { return ReadBatch(batch, 0); }
  void Close() override;
  std::string LocalAddr() override;
  // Closes the socket.
  void OnRemove() { Close(); }

  int Fd() const { return fd_; }
  int Family() const { return family_; }
  int64_t serverSocketRcvBuf = 0;  // receive buffer size requested, bytes

 private:
  int fd_ = -1;
  int family_ = 0;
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
