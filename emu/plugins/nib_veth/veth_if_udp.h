// The UDP batch receiver: the datagram source that the proxy attaches to the thread context.
//
// One UDP socket bound on all local addresses. A reader thread pulls datagrams in batches of up to
// 64 (one recvmmsg) into a ring of preallocated batches and offers each filled batch to the main
// loop through a bounded queue without ever waiting; when the queue is full the batch is dropped
// and counted, and the reader reads into the same batch again. Under light load (a receive of
// fewer than 32 datagrams) the reader pauses 1 ms so that datagrams accumulate and the main loop is
// woken less often.
//
//   reader thread                   queue `cn` (capacity chunks)      main loop
//   ring[i] <- recvmmsg (up to 64) -> Offer: taken, i = i+1 mod ring -> OnRxStream: mirror
//                                     full:  ErrRxDrop += n, keep i     callback, then the
//                                                                       collector per datagram
//
// Every datagram that reaches the socket is accounted for: read whole and handed on,
// dropped by the reader (ErrRxDrop: queue full; ErrRxTooLong: longer than a slot could take, only
// without a spill), or dropped by the kernel before it was read (ErrRxKernelDrop, from the
// socket's own drop count, learnt with the next datagram read).
//
// The ring has chunks + 2 batches: at most chunks are queued and one is being handled by the main
// loop, so the batch the reader fills is never one the main loop can still see, provided the main
// loop finishes a batch before it takes the next (it does: one item at a time).
//
// Memory: (chunks + 2) x 64 buffers of maxMtu bytes, allocated once by Create (1.7 MB with the
// defaults and an MTU of 1500), plus for each slot 64 KiB of address space for the rest of a long
// datagram (72 MiB reserved with the defaults), backed page by page only where long datagrams
// landed; with the defaults at most 72 MiB more, after datagrams of 64 KiB reached every slot.
// Nothing is allocated per datagram.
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

  VethIFUdp() = default;
  ~VethIFUdp() override;
  VethIFUdp(const VethIFUdp&) = delete;
  VethIFUdp& operator=(const VethIFUdp&) = delete;

  // Allocates the ring (VELTRO_NIB_COL_UDP_RX_BUFF_CHUNKS batches + 2, default 16; zero or negative
  // values give the default), binds the socket on `port` (0: the system chooses), builds the
  // counters and starts the rate measurer on `timerCtx`. Socket errors are returned unchanged.
  Error Create(uint16_t port, TimerCtx* timerCtx);

  // Fatal "callback not nil" when one is already set.
  void SetNibCb(NibColCb cb);
  void CbDel() { nibColCb = nullptr; }
  void SetMirrorCb(MirrorCbFn cb);
  void DelMirrorCb() { MirrorCb = nullptr; }

  // ---- VethIF ----
  // Starts the reader thread (once).
  void StartRxThread() override;
  VethChan* GetC() override { return cn.get(); }
  // One batch taken from GetC(). An item that is not a batch of this receiver is fatal.
  void OnRxStream(VethRxItem* item) override;
  // Stops the reader thread and waits for it, closes the socket and stops the rate measurer.
  // Idempotent.
  void OnRemove() override;
  CCounterDbVec* GetCdbv() override { return &cdbv; }
  int GetListenPort() override { return port; }

  // Adds the batch's datagram count to ErrRxDrop (no caller in the program).
  void OnRxFail(VethIFUdpRxData* batch);
  VethIfUdpStats& GetStats() { return stats; }
  int GetMtu() const { return maxMtu; }
  // The socket's receive buffer as the kernel granted it (SO_RCVBUF read back: about twice the size
  // asked, capped by net.core.rmem_max), in bytes; 0 when the socket is closed. Any thread.
  int64_t RcvBufBytes() const;
  // Replaces every batch of the ring by one of 64 buffers of `mtu` bytes, with the spill for
  // longer datagrams unless `spill` is false (then a datagram longer than `mtu` is dropped and
  // counted in ErrRxTooLong). Only before StartRxThread (fatal otherwise).
  void SetMtu(int mtu, bool spill = true);
  size_t RingSize() const { return buffers.size(); }
  RateMeasurer* GetRateMeasurer() { return pktRateMeasurer.get(); }
  bool RxThreadRunning() const { return rxThread_.joinable(); }

  // ---- RateMeasureUser ----
  uint64_t GetMeasuredValueNow() override { return stats.RxPkts; }
  void UpdateRate(uint64_t rate) override { stats.RxPps = rate; }

 private:
  void rxThread(std::stop_token st);
  // Waits until the socket is readable or the stop signal fired; false when stopping.
  bool WaitReadable();
  // Waits `ms` milliseconds unless the stop signal fires first; false when stopping.
  bool Pause(int ms);
  void Wake();

  std::vector<std::unique_ptr<VethIFUdpRxData>> buffers;
  std::unique_ptr<CCounterDb> cdb;
  CCounterDbVec cdbv{"Udp Veth"};
  std::unique_ptr<VethChan> cn;
  NibColCb nibColCb;
  MirrorCbFn MirrorCb;
  std::atomic<bool> isClosing{false};
  Logger* logger = nullptr;
  int maxMtu = 1500;
  RateMeasurerConfig rateConfig_{.Alpha = 0.5, .Duration = std::chrono::seconds(1)};
  std::unique_ptr<RateMeasurer> pktRateMeasurer;
  int port = 0;
  VethIfUdpStats stats;
  BatchReader udpBatchReader;
  UdpDataForCb udpDataForCb;
  KernelDropCount kernelDrops_;  // reader thread only
  int stopFd_ = -1;              // eventfd: written by OnRemove to wake the reader
  bool removed_ = false;
  std::jthread rxThread_;  // last: stopped and joined before the members it uses go
};

// Builds and creates a receiver (see VethIFUdp::Create).
Result<std::unique_ptr<VethIFUdp>> NewVethIFUdp(uint16_t port, TimerCtx* timerCtx);

}  // namespace emu
