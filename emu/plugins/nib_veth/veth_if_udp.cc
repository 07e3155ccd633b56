#include "emu/plugins/nib_veth/veth_if_udp.h"

#include <errno.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "emu/core/utils.h"
#include "emu/util/fatal.h"
#include "emu/util/ip_address.h"

namespace emu {

VethIFUdp::~VethIFUdp() {
  OnRemove();
  if (stopFd_ >= 0) ::close(stopFd_);
}

Error VethIFUdp::Create(uint16_t portArg, TimerCtx* timerCtx) {
  if (cn) Fatal("VethIFUdp: Create called twice");
  logger = &GetOrCreateLogger("udp_veth", Level::Warn);
  int64_t chunks = getEnvInt("VELTRO_NIB_COL_UDP_RX_BUFF_CHUNKS", kDefaultChunks);
  // A capacity of zero would make every hand-over fail: non-positive values take the default.
  if (chunks <= 0) chunks = kDefaultChunks;
  maxMtu = GetMaxMtu();
  buffers.clear();
  buffers.reserve(static_cast<size_t>(chunks) + 2);
  for (int64_t i = 0; i < chunks + 2; i++) {
    buffers.push_back(std::make_unique<VethIFUdpRxData>(this, static_cast<uint32_t>(maxMtu)));
  }
  cn = std::make_unique<VethChan>(static_cast<size_t>(chunks));
  if (Error e = udpBatchReader.listenUDP(portArg); !e.ok()) return e;
  auto p = portFromAddr(udpBatchReader.LocalAddr());
  if (!p.ok()) return p.error();
  port = *p;
  cdb = stats.cDbCreate();
  cdbv.Add(cdb.get());
  isClosing.store(false);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return Error(std::string("eventfd: ") + std::strerror(errno));
  if (timerCtx != nullptr) pktRateMeasurer = NewRateMeasurer(this, timerCtx, &rateConfig_);
  EMU_LOG_INFO(
      *logger,
      fmt::format("Veth UDP created: port = {}, rxBufferchunks = {}, serverSocketRcvBuf = {}",
                  portArg, chunks, udpBatchReader.serverSocketRcvBuf));
  if (static_cast<uint32_t>(maxMtu) < kMaxDatagram && !buffers.front()->HasSpill()) {
    EMU_LOG_WARN(*logger,
                 fmt::format("no address space for long datagrams: datagrams longer than {} "
                             "bytes are dropped and counted in ErrRxTooLong",
                             maxMtu));
  }
  if (!udpBatchReader.DropCountEnabled()) {
    EMU_LOG_WARN(*logger,
                 "the socket gives no drop count: kernel drops are not counted in ErrRxKernelDrop");
  }
  return Error();
}

void VethIFUdp::SetNibCb(NibColCb cb) {
  if (nibColCb) Fatal("callback not nil");
  nibColCb = std::move(cb);
}

void VethIFUdp::SetMirrorCb(MirrorCbFn cb) {
  if (MirrorCb) Fatal("callback not nil");
  MirrorCb = std::move(cb);
}

void VethIFUdp::StartRxThread() {
  if (!cn || udpBatchReader.Fd() < 0 || stopFd_ < 0)
    Fatal("VethIFUdp: StartRxThread before Create");
  if (rxThread_.joinable() || removed_) return;
  rxThread_ = std::jthread([this](std::stop_token st) { rxThread(st); });
}

void VethIFUdp::Wake() {
  if (stopFd_ < 0) return;
  const uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(stopFd_, &one, sizeof(one));
  } while (r < 0 && errno == EINTR);
}

bool VethIFUdp::WaitReadable() {
  pollfd fds[2] = {{udpBatchReader.Fd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    if (isClosing.load(std::memory_order_acquire)) return false;
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Pause(1);  // poll itself failed: do not spin
    if (fds[1].revents != 0) return false;
    return true;
  }
}

bool VethIFUdp::Pause(int ms) {
  pollfd fd = {stopFd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&fd, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r <= 0 && !isClosing.load(std::memory_order_acquire);
}

// Reader thread only. Position i moves to the next batch of the ring only when the queue took the
// current one; a failed receive or a full queue keeps it, so the same batch is used again.
void VethIFUdp::rxThread(std::stop_token st) {
  size_t i = 0;
  const size_t ring = buffers.size();
  while (!st.stop_requested() && !isClosing.load(std::memory_order_acquire)) {
    VethIFUdpRxData& batch = *buffers[i];
    Result<int> r = udpBatchReader.ReadBatch(batch, 0);
    size_t n = 0;
    if (!r.ok()) {
      if (isClosing.load(std::memory_order_acquire)) return;
      stats.ErrRxReadLast.Store(r.error().What());
      stats.ErrRxRead.fetch_add(1, std::memory_order_relaxed);
    } else if (*r == 0) {
      // Nothing waiting: sleep until a datagram arrives or removal begins.
      if (!WaitReadable()) return;
      continue;
    } else {
      n = static_cast<size_t>(*r);
      if (const size_t cut = batch.TooLong(); cut > 0) {
        stats.ErrRxTooLong.fetch_add(cut, std::memory_order_relaxed);
      }
      if (const std::optional<uint32_t> drops = batch.DropCount()) {
        if (const uint64_t d = kernelDrops_.Update(*drops); d > 0) {
          stats.ErrRxKernelDrop.fetch_add(d, std::memory_order_relaxed);
        }
      }
      // Only datagrams too long to take: nothing to hand on, the same batch is used again.
      if (batch.Len() > 0) {
        if (cn->Offer(static_cast<VethRxItem*>(&batch))) {
          i = (i + 1) % ring;
        } else {
          stats.ErrRxDrop.fetch_add(batch.Len(), std::memory_order_relaxed);
        }
      }
    }
    // Light load: let datagrams accumulate so that the main loop is woken less often.
    if (n < kPauseBelow && !Pause(1)) return;
  }
}

void VethIFUdp::OnRxStream(VethRxItem* item) {
  // Only this receiver's reader offers into its queue, and only batches of its own ring.
  auto* b = static_cast<VethIFUdpRxData*>(item);
  if (b == nullptr || b->Owner() != this) {
    Fatal("VethIFUdp: OnRxStream item is not a batch of this receiver");
  }
  VethIFUdpRxData& batch = *b;
  std::span<const MsgSlot> msgs = std::as_const(batch).Msgs();
  stats.RxBatch++;
  stats.RxPkts += msgs.size();
  if (MirrorCb) MirrorCb(msgs);
  for (const MsgSlot& s : msgs) {
    if (!nibColCb) continue;
    stats.RxBytes += s.N;
    std::span<const uint8_t> ip = s.Ip();
    if (ip.size() == 4 || IpAddress::IsV4MappedBytes(ip)) {
      stats.ReqIpv4++;
    } else if (ip.size() == 16) {
      stats.ReqIpv6++;
    } else {
      stats.ErrBadExporterIp++;
      continue;
    }
    udpDataForCb.ExpIp = ip;
    udpDataForCb.ExpPort = s.Port();
    udpDataForCb.NibData = s.Data();
    if (nibColCb(udpDataForCb) != RC::RCOk) stats.ErrRxParse++;
  }
  udpDataForCb = UdpDataForCb{};
}

void VethIFUdp::OnRxFail(VethIFUdpRxData* batch) {
  stats.ErrRxDrop.fetch_add(batch->Len(), std::memory_order_relaxed);
}

void VethIFUdp::SetMtu(int mtu, bool spill) {
  if (rxThread_.joinable()) Fatal("VethIFUdp: SetMtu while the reader thread runs");
  if (mtu <= 0) Fatal("VethIFUdp: SetMtu with a non-positive size");
  maxMtu = mtu;
  for (auto& b : buffers) {
    b = std::make_unique<VethIFUdpRxData>(this, static_cast<uint32_t>(mtu), spill);
  }
}

void VethIFUdp::OnRemove() {
  if (removed_) return;
  removed_ = true;
  isClosing.store(true, std::memory_order_release);
  Wake();
  if (rxThread_.joinable()) {
    rxThread_.request_stop();
    rxThread_.join();
  }
  // The reader has ended: the descriptor can go without racing a receive.
  udpBatchReader.OnRemove();
  if (pktRateMeasurer) pktRateMeasurer->OnRemove();
}

Result<std::unique_ptr<VethIFUdp>> NewVethIFUdp(uint16_t port, TimerCtx* timerCtx) {
  auto v = std::make_unique<VethIFUdp>();
  if (Error e = v->Create(port, timerCtx); !e.ok()) return e;
  return v;
}

int64_t VethIFUdp::RcvBufBytes() const {
  int size = 0;
  socklen_t len = sizeof(size);
  if (udpBatchReader.Fd() < 0 ||
      ::getsockopt(udpBatchReader.Fd(), SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) {
    return 0;
  }
  return size;
}

}  // namespace emu
