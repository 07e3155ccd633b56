// The per-tenant statistics records that the UDP receivers and the HTTP transmitter fill and the
// control-plane client reports.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "emu/util/json_text.h"

namespace vexa {

// A plain copy of one tenant sender's counters.
struct HttpTenantTransmitterCounters {
  uint64_t HttpTxPosts = 0;
  uint64_t HttpTxPostsFailed = 0;
  uint64_t HttpStatusFailed = 0;
  uint64_t HttpTxStatus2xx = 0;
  uint64_t HttpTxStatus3xx = 0;
  uint64_t HttpTxStatus4xx = 0;
  uint64_t HttpTxStatus5xx = 0;

  template <class V>
  void JsonFields(V& v) {
    v("tx_posts", HttpTxPosts);
    v("tx_posts_failed", HttpTxPostsFailed);
    v("status_failed", HttpStatusFailed);
    v("status_2xx", HttpTxStatus2xx);
    v("status_3xx", HttpTxStatus3xx);
    v("status_4xx", HttpTxStatus4xx);
    v("status_5xx", HttpTxStatus5xx);
  }
  void Sub(const HttpTenantTransmitterCounters& o) {
    HttpTxPosts -= o.HttpTxPosts;
    HttpTxPostsFailed -= o.HttpTxPostsFailed;
    HttpStatusFailed -= o.HttpStatusFailed;
    HttpTxStatus2xx -= o.HttpTxStatus2xx;
    HttpTxStatus3xx -= o.HttpTxStatus3xx;
    HttpTxStatus4xx -= o.HttpTxStatus4xx;
    HttpTxStatus5xx -= o.HttpTxStatus5xx;
  }
  bool operator==(const HttpTenantTransmitterCounters&) const = default;
};

// One exporter's counters (main loop only).
struct ExporterUdpReceiverCounters {
  uint64_t UdpRxPkts = 0;
  uint64_t PktBatchSent = 0;

  template <class V>
  void JsonFields(V& v) {
    v("udp_pkts_received", UdpRxPkts);
    v("pkts_batch_sent", PktBatchSent);
  }
  void Add(const ExporterUdpReceiverCounters& o) {
    UdpRxPkts += o.UdpRxPkts;
    PktBatchSent += o.PktBatchSent;
  }
  // The difference since the baseline `o` of the same exporter. A counter below its baseline means
  // that the exporter was evicted as idle and came back with counters from zero: all of it is new.
  void Sub(const ExporterUdpReceiverCounters& o) {
    if (UdpRxPkts < o.UdpRxPkts || PktBatchSent < o.PktBatchSent) return;
    UdpRxPkts -= o.UdpRxPkts;
    PktBatchSent -= o.PktBatchSent;
  }
  bool operator==(const ExporterUdpReceiverCounters&) const = default;
};

struct ExporterUdpReceiverStats {
  std::string Tenant;
  std::string LastReceiveTime;
  ExporterUdpReceiverCounters Counters;

  template <class V>
  void JsonFields(V& v) {
    v("tenant", Tenant);
    v("last_receive_time", LastReceiveTime);
    v("counters", Counters);
  }
  bool operator==(const ExporterUdpReceiverStats&) const = default;
};

struct TenantStats {
  HttpTenantTransmitterCounters HttpTransmitter;
  std::map<std::string, ExporterUdpReceiverStats> ExportersStats;  // exporter name -> stats

  template <class V>
  void JsonFields(V& v) {
    v("http_transmitter", HttpTransmitter);
    v("devices", ExportersStats);
  }
  bool operator==(const TenantStats&) const = default;
};

// Tenant name -> its statistics.
using TenantsStatsMap = std::map<std::string, TenantStats>;

}  // namespace vexa
