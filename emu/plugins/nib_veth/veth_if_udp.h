// The UDP batch receiver: the datagram source that the proxy attaches to the thread context.
//
// One UDP socket bound on all local addresses, or several in one SO_REUSEPORT group on the same
// port (`readers`, 1 by default). Each socket has its reader thread and its ring of preallocated
// batches; a reader pulls datagrams in batches of up to 64 (one recvmmsg) and offers each filled
// batch to the main loop through the one bounded queue without ever waiting; when the queue is
// full the batch is dropped and counted, and the reader reads into the same batch again. Under
// light load (a receive of fewer than 32 datagrams) a reader pauses 1 ms so that datagrams
// accumulate and the main loop is woken less often.
//
//   reader thread r                 queue `cn` (chunks x readers)     main loop
//   ring_r[i] <- recvmmsg (<= 64) -> Offer: taken, i = i+1 mod ring -> OnRxStream: mirror
//                                    full:  ErrRxDrop += n, keep i     callback, then the
//                                                                      collector per datagram
//
// Several readers: the kernel picks the socket of a datagram by a hash of its source and
// destination address and port, so one exporter's datagrams all go to one socket and one reader,
// whose batches enter the queue in the order read: the main loop sees each exporter's datagrams in
// the order the kernel received them, as with one reader. When the group changes (a socket is
// added or closed: only at start and at the end here), the hash is taken over the new group and an
// exporter may move to another socket; only at that moment can two of its datagrams, one still
// queued at the old reader, be handed on out of order. The counters stay one set, summed over the
// readers; with more than one reader a group "Reader <r>" per reader beside "Udp Veth" shows its
// share (RxPkts) and its socket's kernel drops (ErrRxKernelDrop).
//
// Every datagram that reaches a socket is accounted for: read whole and handed on,
// dropped by the reader (ErrRxDrop: queue full; ErrRxTooLong: longer than a slot could take, only
// without a spill), or dropped by the kernel before it was read (ErrRxKernelDrop, from the
// socket's own drop count, learnt with the next datagram read).
//
// Each ring has chunks + 2 batches. One reader: the queue holds chunks batches and one more is
// being handled by the main loop. Several: the queue holds chunks batches per reader, and a reader
// keeps at most chunks + 1 of its own batches queued or being handled (counted per reader; past
// that its batch is dropped and counted in ErrRxDrop, as when the queue is full). Either way the
// batch a reader fills is never one the main loop can still see, provided the main loop finishes
// a batch before it takes the next (it does: one item at a time).
//
// Memory: per reader (chunks + 2) x 64 buffers of maxMtu bytes, allocated once by Create (1.7 MB
// with the defaults and an MTU of 1500), plus for each slot 64 KiB of address space for the rest
// of a long datagram (72 MiB reserved with the defaults), backed page by page only where long
// datagrams landed; with the defaults at most 72 MiB more per reader, after datagrams of 64 KiB
// reached every slot. Nothing is allocated per datagram.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "emu/core/counters.h"
#include "emu/core/rate_measurer.h"
#include "emu/core/timer_ctx.h"
#include "emu/core/veth.h"
#include "emu/log/logger.h"
#include "emu/plugins/nib_veth/batch_reader.h"
#include "emu/plugins/nib_veth/rc.h"
#include "emu/plugins/nib_veth/veth_if_udp_stats.h"
#include "emu/util/error.h"

namespace emu {

// Main loop only. What the collector callback receives for one datagram. The receiver refills one
// record for every datagram: the callback must not keep it, nor its views, after it returns.
struct UdpDataForCb {
  std::span<const uint8_t> ExpIp;    // sender IP as received: 4 bytes, or 16 (IPv6 or IPv4-mapped)
  uint16_t ExpPort = 0;              // sender UDP port
  std::span<const uint8_t> NibData;  // the received bytes, inside the receive buffer
};

using NibColCb = std::function<RC(UdpDataForCb&)>;
// Receives the filled slots of one batch; must not keep them after it returns.
using MirrorCbFn = std::function<void(std::span<const MsgSlot>)>;

// Main loop only, except the reader thread's own work (see the comment at the top). Build it with
// NewVethIFUdp (or construct, then Create); start the reader with StartRxThread; OnRemove (or the
// destructor) stops and joins the reader and closes the socket.
class VethIFUdp : public VethIF, public RateMeasureUser {
 public:
  static constexpr int kDefaultChunks = 16;
  static constexpr int64_t kDefaultRcvBuf = 0x200000;
  static constexpr size_t kPauseBelow =
      32;  // a receive of fewer datagrams is followed by 1 ms pause
  // Reader threads, one socket each. One is the plain path (no SO_REUSEPORT); more spread the
  // kernel's receive work over cores. 64 is far beyond the cores a receive path can use and keeps
  // the rings' memory bounded (64 x 1.7 MB with the defaults).
  static constexpr int kDefaultReaders = 1;
  static constexpr int kMaxReaders = 64;

  VethIFUdp() = default;
  ~VethIFUdp() override;
  VethIFUdp(const VethIFUdp&) = delete;
  VethIFUdp& operator=(const VethIFUdp&) = delete;

  // Allocates the rings (VELTRO_NIB_COL_UDP_RX_BUFF_CHUNKS batches + 2 per reader, default 16;
  // zero or negative values give the default), binds the sockets on `port` (0: the system chooses),
  // builds the counters and starts the rate measurer on `timerCtx`. `readers` sockets in one
  // SO_REUSEPORT group, each with its reader thread; 0 takes VELTRO_NIB_COL_UDP_READERS (default
  // 1; zero, negative or unparsable values give the default, values above kMaxReaders are cut to
  // it with a warning). Socket errors are returned unchanged.
  Error Create(uint16_t port, TimerCtx* timerCtx, int readers = 0);

  // Fatal "callback not nil" when one is already set.
  void SetNibCb(NibColCb cb);
  void CbDel() { nibColCb = nullptr; }
  void SetMirrorCb(MirrorCbFn cb);
  void DelMirrorCb() { MirrorCb = nullptr; }

  // ---- VethIF ----
  // Starts the reader threads (once).
  void StartRxThread() override;
  VethChan* GetC() override { return cn.get(); }
  // One batch taken from GetC(). An item that is not a batch of this receiver is fatal.
  void OnRxStream(VethRxItem* item) override;
  // Stops the reader threads and waits for them, closes the sockets and stops the rate measurer.
  // Idempotent.
  void OnRemove() override;
  CCounterDbVec* GetCdbv() override { return &cdbv; }
  int GetListenPort() override { return port; }

  // Adds the batch's datagram count to ErrRxDrop (no caller in the program).
  void OnRxFail(VethIFUdpRxData* batch);
  VethIfUdpStats& GetStats() { return stats; }
  int GetMtu() const { return maxMtu; }
  // The socket's receive buffer as the kernel granted it (SO_RCVBUF read back: about twice the size
  // asked, capped by net.core.rmem_max), in bytes; 0 when the socket is closed. With several
  // readers, that of each socket (they are all set alike). Any thread.
  int64_t RcvBufBytes() const;
  // Replaces every batch of the rings by one of 64 buffers of `mtu` bytes, with the spill for
  // longer datagrams unless `spill` is false (then a datagram longer than `mtu` is dropped and
  // counted in ErrRxTooLong). Only before StartRxThread (fatal otherwise).
  void SetMtu(int mtu, bool spill = true);
  // Batches in each reader's ring.
  size_t RingSize() const { return readers_.empty() ? 0 : readers_.front()->ring.size(); }
  RateMeasurer* GetRateMeasurer() { return pktRateMeasurer.get(); }
  bool RxThreadRunning() const;
  // Reader threads (sockets of the group).
  int Readers() const { return static_cast<int>(readers_.size()); }
  // Datagrams of reader r's batches taken by the main loop. Main loop only.
  uint64_t ReaderRxPkts(int r) const { return readers_.at(r)->rxPkts; }
  // The kernel's drops on reader r's socket. Any thread.
  uint64_t ReaderKernelDrops(int r) const {
    return readers_.at(r)->kernelDropCount.load(std::memory_order_relaxed);
  }

  // ---- RateMeasureUser ----
  uint64_t GetMeasuredValueNow() override { return stats.RxPkts; }
  void UpdateRate(uint64_t rate) override { stats.RxPps = rate; }

 private:
  // One socket of the group with its ring and its thread. The thread is the reader's: started by
  // StartRxThread, stopped and joined by OnRemove.
  struct Reader {
    int index = 0;
    BatchReader sock;
    std::vector<std::unique_ptr<VethIFUdpRxData>> ring;
    KernelDropCount kernelDrops;               // reader thread only
    std::atomic<uint64_t> kernelDropCount{0};  // this socket's share of ErrRxKernelDrop
    uint64_t rxPkts = 0;                       // main loop: datagrams of its batches taken
    std::atomic<size_t> inFlight{0};  // with several readers: its batches queued or being handled
    std::unique_ptr<CCounterDb> cdb;  // "Reader <index>", with more than one reader
    std::jthread thread;              // last: joined before the members it uses go
  };

  void rxThread(Reader& rd, std::stop_token st);
  // Reader thread of `rd`: hands `batch` to the main loop; false when it may not (queue full).
  bool Offer(Reader& rd, VethIFUdpRxData& batch);
  // Waits until `sock` is readable or the stop signal fired; false when stopping.
  bool WaitReadable(const BatchReader& sock);
  // Waits `ms` milliseconds unless the stop signal fires first; false when stopping.
  bool Pause(int ms);
  void Wake();

  std::unique_ptr<CCounterDb> cdb;
  CCounterDbVec cdbv{"Udp Veth"};
  std::unique_ptr<VethChan> cn;
  NibColCb nibColCb;
  MirrorCbFn MirrorCb;
  std::atomic<bool> isClosing{false};
  Logger* logger = nullptr;
  int maxMtu = 1500;
  int64_t chunks_ = kDefaultChunks;  // VELTRO_NIB_COL_UDP_RX_BUFF_CHUNKS as taken
  RateMeasurerConfig rateConfig_{.Alpha = 0.5, .Duration = std::chrono::seconds(1)};
  std::unique_ptr<RateMeasurer> pktRateMeasurer;
  int port = 0;
  VethIfUdpStats stats;
  UdpDataForCb udpDataForCb;
  int stopFd_ = -1;  // eventfd: written by OnRemove to wake the readers (never read: stays set)
  bool removed_ = false;
  bool started_ = false;
  // Last: their threads are stopped and joined before the members they use go.
  std::vector<std::unique_ptr<Reader>> readers_;
};

// Builds and creates a receiver (see VethIFUdp::Create).
Result<std::unique_ptr<VethIFUdp>> NewVethIFUdp(uint16_t port, TimerCtx* timerCtx, int readers = 0);

}  // namespace emu
