// The UDP-to-HTTP path as one component: the datagram receiver, the per-exporter dispatcher, the
// HTTP transmitter, the traffic mirror, the pool of batches and the proxy-wide counters.
//
// Two switches: IsStarted (the transmitter was started by the proxy; Start/Stop) and the
// dispatcher's started state (forwarding), which Start, Stop and the control plane change. The
// datagram receiver's reader thread runs from creation to the end of the process whatever these
// say; datagrams arriving while forwarding is off are counted by the receiver and mirrored, but
// not forwarded.
#pragma once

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
  emu::CCounterDbVec* GetCountersDbVec() { return &cdbv; }
  UdpProxyCounters& GetCounters() { return counters; }
  void OnRemove(emu::PluginCtx* ctx);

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
  void InitCountersDb();

  UdpProxyConfig Config;
  emu::CThreadCtx* Tctx;
  emu::CCounterDbVec cdbv{"UdpProxy"};
  std::unique_ptr<emu::CCounterDb> cdb;  // "Proxy"
  UdpProxyCounters counters;
  PktsBatchPool pktsBatchPool{&Config, &counters.pktsBatchAllocs};
  std::unique_ptr<emu::VethIFUdp> udpVeth;
  std::unique_ptr<HttpTransmitter> httpTransmitter;
  std::unique_ptr<UdpReceiver> udpReceiver;
  std::unique_ptr<TrafficMirror> trafficMirror;
  std::unique_ptr<emu::ResMonitor> resMonitor;
};

}  // namespace vexa
