// The collector callback of the datagram receiver, and the per-exporter batching behind it.
//
// `UdpReceiver` asks the exporter filter about every datagram's sender. Blocked senders are counted
// and dropped. Allowed datagrams go to the `SingleExporterUdpReceiver` of their {name, tenant}
// (created on first use; two sender addresses with the same name and tenant share one receiver and
// one batch stream). Each per-exporter receiver frames its datagrams into its current batch:
//
//   datagram -> [chunk limit reached?  send the batch] -> [no batch?  take one, start its timer]
//            -> [chunk would pass PktsBatchMaxChunkSize?  close the chunk] -> header + payload
//
// A batch is handed to the HTTP transmitter's queue without waiting when a datagram arrives while
// PktsBatchMaxChunks chunks are already closed, or when its timer (PktsBatchMaxInterval after the
// batch was taken) fires. A refused hand-over puts the batch back into the pool and counts it in
// udpRxChanFull. Every datagram is copied once, into its batch; nothing is allocated per datagram.
//
// Per-exporter state is bounded. At most `maxExporters` receivers exist at once: a datagram whose
// exporter has no receiver while the limit is reached is dropped and counted in udpRxPktsRefused
// (with a warning at most every ten seconds). An exporter that has been silent for
// `exporterIdleTimeout` is evicted: its open batch is sent, its counter group leaves the
// "UDPReceiver" tree and the receiver is freed; its next datagram creates a new receiver. The
// receivers are kept in order of their last datagram (moving one to the front costs a few pointer
// writes), so a sweep every 100 ms looks only at the receivers that have actually gone idle.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "emu/core/counters.h"
#include "emu/core/dlist.h"
#include "emu/core/timer_ctx.h"
#include "emu/core/timer_wheel.h"
#include "emu/log/logger.h"
#include "emu/plugins/nib_veth/rc.h"
#include "emu/plugins/nib_veth/veth_if_udp.h"
#include "emu/plugins/vexa_proxy/pkt_msg_header.h"
#include "emu/plugins/vexa_proxy/pkts_batch.h"
#include "emu/plugins/vexa_proxy/proxy_stats.h"
#include "emu/plugins/vexa_proxy/traffic_filter.h"
#include "emu/plugins/vexa_proxy/udp_proxy_config.h"
#include "emu/util/error.h"

namespace emu {
class PluginCtx;
}  // namespace emu

namespace vexa {

// The wiring shared by the dispatcher and every per-exporter receiver. Nothing is owned.
struct UdpReceiverParams {
  UdpProxyCounters* counters = nullptr;
  emu::TimerCtx* timerCtx = nullptr;
  PktsBatchPool* pktsBatchPool = nullptr;
  BatchOutput* httpTransmitter = nullptr;
  emu::VethIFUdp* veth = nullptr;    // may be null (no callback to install: tests, benchmarks)
  UdpProxyConfig* config = nullptr;  // read at every use
  bool started = false;              // the collector callback is installed (dispatcher only)
  UdpProxyTrafficFilter* trafficFilter = nullptr;
  emu::Logger* logger = nullptr;                 // null: the "Proxy" logger
  uint64_t maxExporters = kDefaultMaxExporters;  // receivers at most at once
  // Silence after which an exporter is evicted (0: never); counted in 10 ms ticks, rounded down.
  std::chrono::seconds exporterIdleTimeout{kDefaultExporterIdleTimeoutSec};
  // Each receiver's counters are exported to the metrics as the exporter family (false: only the
  // JSON answers show them).
  bool exporterMetrics = kDefaultExporterMetrics;
};

// Adds the per-exporter receivers' counters (udpRxExporters, udpRxExportersEvicted,
// udpRxPktsRefused) to the proxy-wide group.
void AddExporterLimitCounters(emu::CCounterDb& db, UdpProxyCounters& c);

// What a flush handed to the transmitter: batches and their datagrams, and of those the batches
// (and datagrams) its queue refused.
struct FlushCount {
  uint64_t batches = 0;
  uint64_t pkts = 0;
  uint64_t refusedBatches = 0;
  uint64_t refusedPkts = 0;
  FlushCount& operator+=(const FlushCount& o) {
    batches += o.batches;
    pkts += o.pkts;
    refusedBatches += o.refusedBatches;
    refusedPkts += o.refusedPkts;
    return *this;
  }
};

// Main loop only. One exporter's batching: its current batch, the batch timer, the record-header
// writer and its counters.
class SingleExporterUdpReceiver : public emu::CHTimerOnEvent {
 public:
  SingleExporterUdpReceiver(const UdpReceiverParams& params, std::string_view name,
                            std::span<const uint8_t> ip, std::string_view tenant);
  ~SingleExporterUdpReceiver() override;
  SingleExporterUdpReceiver(const SingleExporterUdpReceiver&) = delete;
  SingleExporterUdpReceiver& operator=(const SingleExporterUdpReceiver&) = delete;

  // Frames one datagram into the current batch. RCErrBadLength (nothing written, no batch taken)
  // for a datagram whose record would not fit the 16-bit length field.
  emu::RC handleRxPacket(const emu::UdpDataForCb& data);
  // Batch timer expiry: sends the current batch when it holds anything. The timer is not restarted.
  void OnEvent(void* a, void* b) override;
  // Closes the current batch and hands it to the transmitter now (refused: back to the pool and
  // counted in udpRxChanFull, as any hand-over); an empty batch goes back to the pool. What was
  // handed over, in batches and datagrams.
  FlushCount Flush();
  // Closes the current batch and discards it (neither sent nor returned to the pool).
  void Stop();
  void SetOpaqueInfo(std::string_view raw) {
    if (opaqueInfo != raw) opaqueInfo.assign(raw);
  }
  // Builds the counter group (named `groupName`, the exporter name unless it was already taken).
  void InitCountersDB(const std::string& groupName);

  emu::CCounterDb* GetCdb() { return cdb.get(); }
  const ExporterUdpReceiverCounters& Counters() const { return exporterCounters; }
  int64_t LastReceived() const { return lastReceived; }
  const std::string& Tenant() const { return tenant; }
  const std::string& DeviceName() const { return deviceName; }
  std::span<const uint8_t> DeviceIP() const { return {deviceIP.data(), deviceIPLen}; }
  bool HasBatch() const { return currPktsBatch != nullptr; }
  const PktsBatch* CurrentBatch() const { return currPktsBatch.get(); }
  int64_t ClosedChunks() const { return closedChunksNumInCurrBatch; }
  bool TimerRunning() const { return timer.IsRunning(); }
  // Tick count (10 ms) of the timer context when the last datagram arrived.
  uint64_t LastActiveTick() const { return lastActiveTick; }

 private:
  friend class UdpReceiver;
  // The receiver's place in the dispatcher's list of receivers by last activity. The node is the
  // first member, so a node's address is that of its `Lru`.
  struct Lru {
    emu::DList node;
    SingleExporterUdpReceiver* owner = nullptr;
  };

  void getNewPktsBatch();
  // Hands the batch over (or returns it to the pool when refused); true when the queue took it.
  bool sendCurrPktsBatch();
  void closeCurrPktsBatch();
  // The size of the current chunk: 0 when no record was written in this batch yet.
  uint32_t currChunkSize() const;

  UdpReceiverParams p;
  emu::Logger* log;
  std::unique_ptr<PktsBatch> currPktsBatch;
  std::chrono::system_clock::time_point currPktsBatchStartTime;
  int64_t pktBatchMaxSize = 0;
  emu::CHTimerObj timer;
  PktMsgHeader pktMsgHeader;
  int64_t closedChunksNumInCurrBatch = 0;
  ExporterUdpReceiverCounters exporterCounters;
  int64_t lastReceived = 0;
  std::string deviceName;
  std::array<uint8_t, 16> deviceIP{};
  size_t deviceIPLen = 0;
  std::string tenant;
  std::string opaqueInfo;
  std::unique_ptr<emu::CCounterDb> cdb;
  Lru lru;
  uint64_t lastActiveTick = 0;
};

// Main loop only. The collector callback: filters each datagram and hands it to its exporter's
// receiver. Per-exporter receivers live until they are evicted as idle or the dispatcher is
// destroyed.
class UdpReceiver : public emu::CHTimerOnEvent {
 public:
  explicit UdpReceiver(UdpReceiverParams params);
  ~UdpReceiver() override;
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  // Installs handleRxPacket as the datagram receiver's collector callback unless started (fatal
  // "callback not nil" when another one is installed). Never fails.
  emu::Error Start();
  // When started: removes the callback and hands every exporter's current batch to the transmitter
  // (FlushAll). Receivers and their counters stay. Never fails.
  emu::Error Stop();
  // Closes every exporter's current batch and hands it to the transmitter now, whether started or
  // not; a refused hand-over is counted in udpRxChanFull.
  FlushCount FlushAll();
  bool Started() const { return p.started; }
  void OnRemove(emu::PluginCtx* ctx = nullptr);

  // The collector callback for one datagram.
  emu::RC handleRxPacket(emu::UdpDataForCb& data);

  // Adds every exporter to its tenant's entry (creating the entry with zero sender counters when
  // absent); last_receive_time in the statistics' time text.
  void GetExportersStats(TenantsStatsMap& out);
  // "UDPReceiver": one group per exporter.
  emu::CCounterDbVec* GetCdbv() { return &cdbv; }

  // The receiver of {name, tenant}, or null.
  SingleExporterUdpReceiver* Find(std::string_view name, std::string_view tenant);
  size_t Exporters() const { return perExporterReceivers.size(); }

  // The idle sweep's timer expiry: evicts exporters silent for exporterIdleTimeout.
  void OnEvent(void* a, void* b) override;

  // Every 100 ms the sweep evicts at most this many exporters, so that a mass of senders going
  // quiet at once holds up the main loop a few milliseconds at a time.
  static constexpr uint32_t kSweepTicks = 10;
  static constexpr size_t kMaxEvictionsPerSweep = 4096;
  // A warning about refused exporters at most this often (10 s).
  static constexpr uint64_t kRefusalLogTicks = 1000;

 private:
  struct ExporterKey {
    std::string Name;
    std::string Tenant;
  };
  struct KeyView {
    std::string_view Name;
    std::string_view Tenant;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const KeyView& k) const noexcept;
    size_t operator()(const ExporterKey& k) const noexcept {
      return (*this)(KeyView{k.Name, k.Tenant});
    }
  };
  struct KeyEq {
    using is_transparent = void;
    static KeyView V(const KeyView& k) { return k; }
    static KeyView V(const ExporterKey& k) { return {k.Name, k.Tenant}; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      const KeyView x = V(a), y = V(b);
      return x.Name == y.Name && x.Tenant == y.Tenant;
    }
  };

  SingleExporterUdpReceiver* create(std::string_view name, std::span<const uint8_t> ip,
                                    std::string_view tenant);
  // Drops the datagram of a new exporter that found the receivers at their limit.
  void refuse(std::string_view name);
  // Sends the exporter's open batch, withdraws its counter group and frees it.
  void evict(SingleExporterUdpReceiver* r);
  uint64_t idleTicks() const;
  void startSweep();

  UdpReceiverParams p;
  emu::CCounterDbVec cdbv{"UDPReceiver"};
  // The receivers, the most recently active first. Declared before the table: receivers unlink
  // themselves from it when they are destroyed.
  emu::DList byActivity;
  std::unordered_map<ExporterKey, std::unique_ptr<SingleExporterUdpReceiver>, KeyHash, KeyEq>
      perExporterReceivers;
  emu::CHTimerObj sweepTimer;
  // The generation of the receivers' table: renewed whenever a receiver is freed, so that the
  // receivers the filter's cache points at (routes) are trusted only while none was.
  uint64_t routeGen_;
  bool refusalLogged = false;
  uint64_t refusalLogTick = 0;
};

}  // namespace vexa
