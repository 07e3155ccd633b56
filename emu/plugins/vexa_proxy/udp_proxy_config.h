// The UDP proxy's running settings and its proxy-wide counters, shared by the receivers, the
// transmitter and the proxy that owns them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "emu/util/json_text.h"

namespace vexa {

// Main loop only for writes (the proxy changes it only while the transmitter's worker is stopped);
// the worker thread reads it while it posts. Read by the receivers at every use, so new settings
// apply to the next datagram. Settings only: whether the proxy runs is the proxy's own state
// (`UdpProxy::IsStarted`).
struct UdpProxyConfig {
  std::string DeviceId;
  bool IsUseHttps = false;
  bool IsCompress = false;
  int64_t HttpTxChanSize = 150;            // batches
  int64_t PktsBatchMaxChunkSize = 0x8000;  // bytes
  int64_t PktsBatchMaxChunks = 32;
  int64_t PktsBatchMaxInterval = 1000000000;  // nanoseconds

  template <class V>
  void JsonFields(V& v) {
    v("device_id", DeviceId);
    v("is_use_https", IsUseHttps);
    v("is_compress", IsCompress);
    v("http_tx_chan_size", HttpTxChanSize);
    v("pkts_batch_max_chunk_size", PktsBatchMaxChunkSize);
    v("pkts_batch_max_chunks", PktsBatchMaxChunks);
    v("pkts_batch_max_interval", PktsBatchMaxInterval);
  }
};

// A plain copy of the proxy-wide counters, as reported in the statistics.
struct UdpProxyCountersNonAtomic {
  uint64_t pktsBatchAllocs = 0;
  uint64_t pktsBatchGets = 0;
  uint64_t pktsBatchPuts = 0;
  uint64_t udpRxChanFull = 0;
  uint64_t udpRxChanPeak = 0;
  uint64_t udpRxPkts = 0;
  uint64_t udpRxPktsBlocked = 0;
  uint64_t httpTxPosts = 0;
  uint64_t httpTxPostsFailed = 0;
  uint64_t httpStatusFailed = 0;
  uint64_t httpTxStatus2xx = 0;
  uint64_t httpTxStatus3xx = 0;
  uint64_t httpTxStatus4xx = 0;
  uint64_t httpTxStatus5xx = 0;
  uint64_t rpcStart = 0;
  uint64_t rpcStop = 0;
  uint64_t rpcGetConfig = 0;
  uint64_t rpcSetConfig = 0;
  uint64_t rpcSetTrafficCfg = 0;
  uint64_t agentTokenMissing = 0;

  template <class V>
  void JsonFields(V& v) {
    v("pkts_batch_allocs", pktsBatchAllocs);
    v("pkts_batch_gets", pktsBatchGets);
    v("pkts_batch_puts", pktsBatchPuts);
    v("udp_rx_chan_full", udpRxChanFull);
    v("udp_rx_chan_peak", udpRxChanPeak);
    v("udp_rx_pkts", udpRxPkts);
    v("udp_rx_pkts_blocked", udpRxPktsBlocked);
    v("http_tx_posts", httpTxPosts);
    v("http_tx_posts_failed", httpTxPostsFailed);
    v("http_status_failed", httpStatusFailed);
    v("http_tx_status_2xx", httpTxStatus2xx);
    v("http_tx_status_3xx", httpTxStatus3xx);
    v("http_tx_status_4xx", httpTxStatus4xx);
    v("http_tx_status_5xx", httpTxStatus5xx);
    v("rpc_start", rpcStart);
    v("rpc_stop", rpcStop);
    v("rpc_get_config", rpcGetConfig);
    v("rpc_set_config", rpcSetConfig);
    v("rpc_set_traffic_cfg", rpcSetTrafficCfg);
    v("agent_token_missing", agentTokenMissing);
  }
  // Field by field, unsigned (wrapping).
  void Sub(const UdpProxyCountersNonAtomic& o);
  bool operator==(const UdpProxyCountersNonAtomic&) const = default;
};

// The proxy-wide counters. The main loop writes the plain ones; pktsBatchPuts is written by the
// main loop and the transmitter's worker, the HTTP counters by the worker alone: those are atomic
// (relaxed) and may be read from any thread.
struct UdpProxyCounters {
  uint64_t pktsBatchAllocs = 0;
  uint64_t pktsBatchGets = 0;
  std::atomic<uint64_t> pktsBatchPuts{0};
  uint64_t udpRxChanFull = 0;
  uint64_t udpRxChanPeak = 0;
  uint64_t udpRxPkts = 0;
  uint64_t udpRxPktsBlocked = 0;
  std::atomic<uint64_t> httpTxPosts{0};
  std::atomic<uint64_t> httpTxPostsFailed{0};
  std::atomic<uint64_t> httpStatusFailed{0};
  std::atomic<uint64_t> httpTxStatus2xx{0};
  std::atomic<uint64_t> httpTxStatus3xx{0};
  std::atomic<uint64_t> httpTxStatus4xx{0};
  std::atomic<uint64_t> httpTxStatus5xx{0};
  uint64_t rpcStart = 0;
  uint64_t rpcStop = 0;
  uint64_t rpcGetConfig = 0;
  uint64_t rpcSetConfig = 0;
  uint64_t rpcSetTrafficCfg = 0;
  uint64_t agentTokenMissing = 0;
  // The per-exporter receivers (main loop only; listed in the "Proxy" group, not in the
  // statistics document): how many there are, how many were evicted after being idle, and the
  // datagrams dropped because a new exporter found the receivers at their limit.
  uint64_t udpRxExporters = 0;
  uint64_t udpRxExportersEvicted = 0;
  uint64_t udpRxPktsRefused = 0;
  // The datagrams of batches that never reached the collector (listed in the "Proxy" group, not in
  // the statistics document): refused by the transmitter's full queue (main loop), and posted in
  // a post that failed or was answered outside 2xx (the transmitter's worker).
  uint64_t udpRxChanFullPkts = 0;
  std::atomic<uint64_t> httpTxPktsFailed{0};
  // Where datagrams end that no counter above covers (not part of the statistics document):
  // datagrams read while forwarding was off (main loop), and the batches, with their datagrams,
  // that the transmitter abandoned when it stopped or the shutdown deadline passed (still queued,
  // or cut in flight; main loop and worker).
  uint64_t udpRxPktsNotForwarded = 0;
  std::atomic<uint64_t> httpTxBatchesAbandoned{0};
  std::atomic<uint64_t> httpTxPktsAbandoned{0};

  // Main loop only.
  UdpProxyCountersNonAtomic NonAtomic() const;
};

// Relaxed increment of an atomic counter.
inline void Inc(std::atomic<uint64_t>& c, uint64_t n = 1) {
  c.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace vexa
