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

Error VethIFUdp::Create(uint16_t portArg, TimerCtx* timerCtx, int readers) {
  if (cn) Fatal("VethIFUdp: Create called twice");
  logger = &GetOrCreateLogger("udp_veth", Level::Warn);
  int64_t chunks = getEnvInt("VELTRO_NIB_COL_UDP_RX_BUFF_CHUNKS", kDefaultChunks);
  // A capacity of zero would make every hand-over fail: non-positive values take the default.
  if (chunks <= 0) chunks = kDefaultChunks;
  int64_t nReaders = readers;
  if (nReaders <= 0) nReaders = getEnvInt("VELTRO_NIB_COL_UDP_READERS", kDefaultReaders);
  if (nReaders <= 0) nReaders = kDefaultReaders;
  if (nReaders > kMaxReaders) {
    EMU_LOG_WARN(*logger, fmt::format("{} readers asked, {} used (the most there may be)", nReaders,
                                      kMaxReaders));
    nReaders = kMaxReaders;
  }
  maxMtu = GetMaxMtu();
  chunks_ = chunks;
  cn = std::make_unique<VethChan>(static_cast<size_t>(chunks * nReaders));
  readers_.clear();
  // The first socket binds the port (or lets the system choose it); the others join its group.
  for (int64_t r = 0; r < nReaders; r++) {
    auto rd = std::make_unique<Reader>();
    rd->index = static_cast<int>(r);
    rd->ring.reserve(static_cast<size_t>(chunks) + 2);
    for (int64_t i = 0; i < chunks + 2; i++) {
      rd->ring.push_back(
          std::make_unique<VethIFUdpRxData>(rd.get(), static_cast<uint32_t>(maxMtu)));
    }
    const uint16_t bindPort = r == 0 ? portArg : static_cast<uint16_t>(port);
    if (Error e = rd->sock.listenUDP(bindPort, nReaders > 1); !e.ok()) {
      readers_.clear();
      return e;
    }
    if (r == 0) {
      auto p = portFromAddr(rd->sock.LocalAddr());
      if (!p.ok()) return p.error();
      port = *p;
    }
    readers_.push_back(std::move(rd));
  }
  cdb = stats.cDbCreate();
  cdbv.Add(cdb.get());
  if (readers_.size() > 1) {
    for (auto& rd : readers_) {
      rd->cdb = std::make_unique<CCounterDb>(fmt::format("Reader {}", rd->index));
      rd->cdb->Add({
          {.Counter = &rd->rxPkts,
           .Name = "RxPkts",
           .Info = kCounterInfo,
           .MetricHelp = "datagrams this reader's socket received, taken by the main loop"},
          {.Counter = &rd->kernelDropCount,
           .Name = "ErrRxKernelDrop",
           .Info = kCounterError,
           .MetricHelp = "datagrams the kernel dropped on this reader's socket"},
      });
      cdbv.Add(rd->cdb.get());
    }
  }
  isClosing.store(false);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return Error(std::string("eventfd: ") + std::strerror(errno));
  if (timerCtx != nullptr) pktRateMeasurer = NewRateMeasurer(this, timerCtx, &rateConfig_);
  BatchReader& first = readers_.front()->sock;
  EMU_LOG_INFO(
      *logger,
      fmt::format("Veth UDP created: port = {}, rxBufferchunks = {}, serverSocketRcvBuf = {}",
                  portArg, chunks, first.serverSocketRcvBuf));
  if (readers_.size() > 1) {
    EMU_LOG_INFO(*logger, fmt::format("{} readers on port {} (one SO_REUSEPORT group)",
                                      readers_.size(), port));
  }
  if (static_cast<uint32_t>(maxMtu) < kMaxDatagram && !readers_.front()->ring.front()->HasSpill()) {
    EMU_LOG_WARN(*logger,
                 fmt::format("no address space for long datagrams: datagrams longer than {} "
                             "bytes are dropped and counted in ErrRxTooLong",
                             maxMtu));
  }
  if (!first.DropCountEnabled()) {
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
  if (!cn || readers_.empty() || stopFd_ < 0) Fatal("VethIFUdp: StartRxThread before Create");
  if (started_ || removed_) return;
  started_ = true;
  for (auto& rd : readers_) {
    Reader* r = rd.get();
    r->thread = std::jthread([this, r](std::stop_token st) { rxThread(*r, st); });
  }
}

bool VethIFUdp::RxThreadRunning() const {
  for (const auto& rd : readers_) {
    if (rd->thread.joinable()) return true;
  }
  return false;
}

void VethIFUdp::Wake() {
  if (stopFd_ < 0) return;
  const uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(stopFd_, &one, sizeof(one));
  } while (r < 0 && errno == EINTR);
}

bool VethIFUdp::WaitReadable(const BatchReader& sock) {
  pollfd fds[2] = {{sock.Fd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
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

// One reader: the queue alone bounds its batches (chunks queued, one being handled). Several: the
// queue holds chunks batches per reader, and a reader offers only while at most chunks of its own
// batches are queued or being handled, so at most chunks + 1 are out of its ring at once and the
// batch it fills next is never one the main loop can still see.
bool VethIFUdp::Offer(Reader& rd, VethIFUdpRxData& batch) {
  if (readers_.size() == 1) return cn->Offer(static_cast<VethRxItem*>(&batch));
  // Acquire: the main loop's reads of a batch it finished come before this reader refills it.
  if (rd.inFlight.load(std::memory_order_acquire) > static_cast<size_t>(chunks_)) return false;
  rd.inFlight.fetch_add(1, std::memory_order_relaxed);
  if (cn->Offer(static_cast<VethRxItem*>(&batch))) return true;
  rd.inFlight.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

// Reader thread of `rd` only. Position i moves to the next batch of the ring only when the queue
// took the current one; a failed receive or a full queue keeps it, so the same batch is used again.
void VethIFUdp::rxThread(Reader& rd, std::stop_token st) {
  size_t i = 0;
  const size_t ring = rd.ring.size();
  while (!st.stop_requested() && !isClosing.load(std::memory_order_acquire)) {
    VethIFUdpRxData& batch = *rd.ring[i];
    Result<int> r = rd.sock.ReadBatch(batch, 0);
    size_t n = 0;
    if (!r.ok()) {
      if (isClosing.load(std::memory_order_acquire)) return;
      stats.ErrRxReadLast.Store(r.error().What());
      stats.ErrRxRead.fetch_add(1, std::memory_order_relaxed);
    } else if (*r == 0) {
      // Nothing waiting: sleep until a datagram arrives or removal begins.
      if (!WaitReadable(rd.sock)) return;
      continue;
    } else {
      n = static_cast<size_t>(*r);
      if (const size_t cut = batch.TooLong(); cut > 0) {
        stats.ErrRxTooLong.fetch_add(cut, std::memory_order_relaxed);
      }
      if (const std::optional<uint32_t> drops = batch.DropCount()) {
        if (const uint64_t d = rd.kernelDrops.Update(*drops); d > 0) {
          stats.ErrRxKernelDrop.fetch_add(d, std::memory_order_relaxed);
          rd.kernelDropCount.fetch_add(d, std::memory_order_relaxed);
        }
      }
      // Only datagrams too long to take: nothing to hand on, the same batch is used again.
      if (batch.Len() > 0) {
        if (Offer(rd, batch)) {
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
  // Only this receiver's readers offer into its queue, and only batches of their own rings.
  auto* b = static_cast<VethIFUdpRxData*>(item);
  Reader* from = nullptr;
  if (b != nullptr) {
    for (auto& rd : readers_) {
      if (b->Owner() == rd.get()) from = rd.get();
    }
  }
  if (from == nullptr) Fatal("VethIFUdp: OnRxStream item is not a batch of this receiver");
  VethIFUdpRxData& batch = *b;
  std::span<const MsgSlot> msgs = std::as_const(batch).Msgs();
  stats.RxBatch++;
  stats.RxPkts += msgs.size();
  from->rxPkts += msgs.size();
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
  // Release: the batch is done with; its reader may fill it again.
  if (readers_.size() > 1) from->inFlight.fetch_sub(1, std::memory_order_release);
}

void VethIFUdp::OnRxFail(VethIFUdpRxData* batch) {
  stats.ErrRxDrop.fetch_add(batch->Len(), std::memory_order_relaxed);
}

void VethIFUdp::SetMtu(int mtu, bool spill) {
  if (RxThreadRunning()) Fatal("VethIFUdp: SetMtu while the reader thread runs");
  if (mtu <= 0) Fatal("VethIFUdp: SetMtu with a non-positive size");
  maxMtu = mtu;
  for (auto& rd : readers_) {
    for (auto& b : rd->ring) {
      b = std::make_unique<VethIFUdpRxData>(rd.get(), static_cast<uint32_t>(mtu), spill);
    }
  }
}

void VethIFUdp::OnRemove() {
  if (removed_) return;
  removed_ = true;
  isClosing.store(true, std::memory_order_release);
  Wake();
  for (auto& rd : readers_) {
    if (rd->thread.joinable()) {
      rd->thread.request_stop();
      rd->thread.join();
    }
  }
  // The readers have ended: the descriptors can go without racing a receive.
  for (auto& rd : readers_) rd->sock.OnRemove();
  if (pktRateMeasurer) pktRateMeasurer->OnRemove();
}

Result<std::unique_ptr<VethIFUdp>> NewVethIFUdp(uint16_t port, TimerCtx* timerCtx, int readers) {
  auto v = std::make_unique<VethIFUdp>();
  if (Error e = v->Create(port, timerCtx, readers); !e.ok()) return e;
  return v;
}

int64_t VethIFUdp::RcvBufBytes() const {
  int size = 0;
  socklen_t len = sizeof(size);
  if (readers_.empty() || readers_.front()->sock.Fd() < 0 ||
      ::getsockopt(readers_.front()->sock.Fd(), SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) {
    return 0;
  }
  return size;
}

}  // namespace emu
