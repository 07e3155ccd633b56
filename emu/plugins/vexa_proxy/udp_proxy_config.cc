/*
 * Subtracts one plain copy of the proxy-wide counters from another and takes such copies from the
 * live counters, so that a caller holding two copies can report what happened between them.
 */
#include "emu/plugins/vexa_proxy/udp_proxy_config.h"

namespace vexa {

void UdpProxyCountersNonAtomic::Sub(const UdpProxyCountersNonAtomic& o) {
  pktsBatchAllocs -= o.pktsBatchAllocs;
  pktsBatchGets -= o.pktsBatchGets;
  pktsBatchPuts -= o.pktsBatchPuts;
  udpRxChanFull -= o.udpRxChanFull;
  // A peak is not a running total: the result here is how far the peak rose between the two
  // copies, not the peak of that span.
  udpRxChanPeak -= o.udpRxChanPeak;
  udpRxPkts -= o.udpRxPkts;
  udpRxPktsBlocked -= o.udpRxPktsBlocked;
  httpTxPosts -= o.httpTxPosts;
  httpTxPostsFailed -= o.httpTxPostsFailed;
  httpStatusFailed -= o.httpStatusFailed;
  httpTxStatus2xx -= o.httpTxStatus2xx;
  httpTxStatus3xx -= o.httpTxStatus3xx;
  httpTxStatus4xx -= o.httpTxStatus4xx;
  httpTxStatus5xx -= o.httpTxStatus5xx;
  rpcStart -= o.rpcStart;
  rpcStop -= o.rpcStop;
  rpcGetConfig -= o.rpcGetConfig;
  rpcSetConfig -= o.rpcSetConfig;
  rpcSetTrafficCfg -= o.rpcSetTrafficCfg;
  agentTokenMissing -= o.agentTokenMissing;
}

// The atomics are loaded one by one while the transmitter's worker may be counting, so the copy is
// not one instant: a post can already be in httpTxPosts and its status not yet in httpTxStatus2xx.
UdpProxyCountersNonAtomic UdpProxyCounters::NonAtomic() const {
  auto ld = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  UdpProxyCountersNonAtomic c;
  c.pktsBatchAllocs = pktsBatchAllocs;
  c.pktsBatchGets = pktsBatchGets;
  c.pktsBatchPuts = ld(pktsBatchPuts);
  c.udpRxChanFull = udpRxChanFull;
  c.udpRxChanPeak = udpRxChanPeak;
  c.udpRxPkts = udpRxPkts;
  c.udpRxPktsBlocked = udpRxPktsBlocked;
  c.httpTxPosts = ld(httpTxPosts);
  c.httpTxPostsFailed = ld(httpTxPostsFailed);
  c.httpStatusFailed = ld(httpStatusFailed);
  c.httpTxStatus2xx = ld(httpTxStatus2xx);
  c.httpTxStatus3xx = ld(httpTxStatus3xx);
  c.httpTxStatus4xx = ld(httpTxStatus4xx);
  c.httpTxStatus5xx = ld(httpTxStatus5xx);
  c.rpcStart = rpcStart;
  c.rpcStop = rpcStop;
  c.rpcGetConfig = rpcGetConfig;
  c.rpcSetConfig = rpcSetConfig;
  c.rpcSetTrafficCfg = rpcSetTrafficCfg;
  c.agentTokenMissing = agentTokenMissing;
  return c;
}

}  // namespace vexa
