// The UDP-to-HTTP path as one component: the datagram receiver, the per-exporter dispatcher, the
// HTTP transmitter, the traffic mirror, the pool of batches and the proxy-wide counters.
//
// Two switches: IsStarted (the transmitter was started by the proxy; Start/Stop) and the
// dispatcher's started state (forwarding), which Start, Stop and the control plane change. The
// datagram receiver's reader thread runs from creation to the end of the process whatever these
// say; datagrams arriving while forwarding is off are counted by the receiver, mirrored, and
// counted in udpRxPktsNotForwarded. Stopping forwarding hands every open batch to the transmitter;
// stopping the transmitter counts what it abandons.
//
// The graceful end of the process (GracefulEnd, after the main loop): every open batch goes to the
// transmitter, which posts what it holds until the deadline; what is left is counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "emu/core/counters.h"
#include "emu/core/res_monitor.h"
#include "emu/plugins/nib_veth/veth_if_udp.h"
#include "emu/plugins/vexa_proxy/config.h"
#include "emu/plugins/vexa_proxy/control_plane_types.h"
#include "emu/plugins/vexa_proxy/pkts_batch.h"
#include "emu/plugins/vexa_proxy/udp_proxy_config.h"
#include "emu/util/error.h"

namespace emu {
class CThreadCtx;
class PluginCtx;
}  // namespace emu

namespace vexa {

class HttpTransmitter;
class UdpReceiver;
class TrafficMirror;

// What the graceful end did on the UDP path.
struct UdpProxyEndReport {
  uint64_t flushedBatches = 0;  // open batches handed to the transmitter at the end
  uint64_t flushedPkts = 0;
  uint64_t refusedBatches = 0;  // of those, refused by a full (or stopped) transmitter queue
  uint64_t refusedPkts = 0;
  uint64_t deliveredBatches = 0;  // posts the collector took (2xx) from the end's start
  uint64_t failedPosts = 0;       // posts that failed or got another status from the end's start
  uint64_t abandonedBatches = 0;  // queued or in flight at the deadline
  uint64_t abandonedPkts = 0;
  uint64_t spooledBatches = 0;  // written to the delivery spool, posted after the next start
  uint64_t spooledPkts = 0;
  bool deadlinePassed = false;
};

// Main loop only. The transmitter's worker reads the running settings while it posts; SetConfig
// changes them only after the worker has been stopped.
class UdpProxy : public UdpProxyIF {
 public:
  explicit UdpProxy(emu::CThreadCtx* tctx);
  ~UdpProxy() override;
  UdpProxy(const UdpProxy&) = delete;
  UdpProxy& operator=(const UdpProxy&) = delete;

  // Builds every part in order and starts the transmitter, and forwarding when params.StartRx.
  emu::Error OnCreate(const UdpProxyParams& params);
  // Errors: "failed to set HandleRxPacket callback for UDP socket" when already started; the
  // transmitter's start error (the proxy then stays stopped).
  emu::Error Start(bool startTransmitter, bool startReceiver);
  // Error "failed to set HandleRxPacket callback for UDP socket" when not started.
  emu::Error Stop();
  // Replaces the batching and HTTP settings (restarting what ran). A chunk size at or below the
  // receiver's MTU + 22 (as an unsigned 16-bit number) is raised to it, also in `settings`.
  emu::Error SetConfig(UdpProxyConfig& settings);
  UdpProxyConfig& GetConfig() { return Config; }
  // Whether the proxy was started (Start) and not stopped since. Any thread: the transmitter's
  // worker reads it when it renders a URL.
  bool IsStarted() const { return isStarted_.load(std::memory_order_relaxed); }
  emu::CCounterDbVec* GetCountersDbVec() { return &cdbv; }
  UdpProxyCounters& GetCounters() { return counters; }
  void OnRemove(emu::PluginCtx* ctx);
  // The graceful end, on the main loop's thread once the loop has ended and the datagram receiver
  // stopped reading: hands every exporter's open batch to the transmitter, closes the mirror and
  // lets the transmitter post what it holds until `deadline`, then stops it.
  UdpProxyEndReport GracefulEnd(std::chrono::steady_clock::time_point deadline);

  // ---- UdpProxyIF ----
  emu::VethIfUdpStats& GetIfStats() override;
  UdpProxyCountersNonAtomic GetNonAtomicCounters() override { return counters.NonAtomic(); }
  void GetTenantsStats(TenantsStatsMap& out) override;
  TrafficMirroringStats GetTrafficMirroringStats() override;
  void UpdateControlPlaneConfig(SharedTenantsInfo tenants,
                                const ControlPlaneUDPProxyConfig& cfg) override;

  // The parts, for the plugin and tests.
  emu::VethIFUdp* Veth() { return udpVeth.get(); }
  UdpReceiver* Receiver() { return udpReceiver.get(); }
  HttpTransmitter* Transmitter() { return httpTransmitter.get(); }
  TrafficMirror* Mirror() { return trafficMirror.get(); }
  PktsBatchPool& Pool() { return pktsBatchPool; }

 private:
  class CountingVeth;
  void InitCountersDb();

  UdpProxyConfig Config;
  // Written by the main loop (Start, Stop, the graceful end), read from any thread.
  std::atomic<bool> isStarted_{false};
  emu::CThreadCtx* Tctx;
  emu::CCounterDbVec cdbv{"UdpProxy"};
  std::unique_ptr<emu::CCounterDb> cdb;  // "Proxy"
  UdpProxyCounters counters;
  PktsBatchPool pktsBatchPool{&Config, &counters.pktsBatchAllocs};
  std::unique_ptr<emu::VethIFUdp> udpVeth;
  std::unique_ptr<CountingVeth> countingVeth;  // what the thread context sees of udpVeth
  std::unique_ptr<HttpTransmitter> httpTransmitter;
  std::unique_ptr<UdpReceiver> udpReceiver;
  std::unique_ptr<TrafficMirror> trafficMirror;
  std::unique_ptr<emu::ResMonitor> resMonitor;
};

}  // namespace vexa
