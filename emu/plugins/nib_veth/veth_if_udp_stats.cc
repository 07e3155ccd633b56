/*
 * Keeps the receive counts of the UDP batch receiver and turns them into copies, differences, a
 * counter group and a JSON document. The main loop adds to the plain fields in OnRxStream, while
 * reader threads add to the atomic ones in rxThread. The group made by cDbCreate refers to the
 * fields themselves and so follows later changes; ToJson takes the values at the moment of the
 * call. Fields are listed by hand in each method, so a new one needs its own line in the copy, Sub
 * and Reset.
 */
#include "emu/plugins/nib_veth/veth_if_udp_stats.h"

namespace emu {

// Written out because std::atomic members cannot be copied; the copy constructor comes through
// here too. Each field is loaded on its own, so while readers run the atomic counts may come from
// slightly different moments.
VethIfUdpStats& VethIfUdpStats::operator=(const VethIfUdpStats& o) {
  if (this == &o) return *this;
  ReqIpv4 = o.ReqIpv4;
  ReqIpv6 = o.ReqIpv6;
  RxBatch = o.RxBatch;
  RxBytes = o.RxBytes;
  RxPkts = o.RxPkts;
  RxPps = o.RxPps;
  ErrBadExporterIp = o.ErrBadExporterIp;
  ErrRxDrop.store(o.ErrRxDrop.load(std::memory_order_relaxed), std::memory_order_relaxed);
  ErrRxParse = o.ErrRxParse;
  ErrRxIpBlocked = o.ErrRxIpBlocked;
  ErrRxRead.store(o.ErrRxRead.load(std::memory_order_relaxed), std::memory_order_relaxed);
  ErrRxTooLong.store(o.ErrRxTooLong.load(std::memory_order_relaxed), std::memory_order_relaxed);
  ErrRxKernelDrop.store(o.ErrRxKernelDrop.load(std::memory_order_relaxed),
                        std::memory_order_relaxed);
  // Without a text in the source, the target's old one must go, or the copy would show an error
  // the source never had.
  if (auto t = o.ErrRxReadLast.Load()) {
    ErrRxReadLast.Store(std::move(*t));
  } else {
    ErrRxReadLast.ClearIfSet();
  }
  return *this;
}

// Turns a running total into the growth since an earlier snapshot: 15 minus 10 leaves 5. The
// fields are unsigned, so subtracting a larger value wraps around instead of going negative.
void VethIfUdpStats::Sub(const VethIfUdpStats& o) {
  ReqIpv4 -= o.ReqIpv4;
  ReqIpv6 -= o.ReqIpv6;
  RxBatch -= o.RxBatch;
  RxBytes -= o.RxBytes;
  RxPkts -= o.RxPkts;
  RxPps -= o.RxPps;
  ErrBadExporterIp -= o.ErrBadExporterIp;
  // One atomic step, so a drop that a reader counts meanwhile is not lost, as it could be with a
  // separate load and store.
  ErrRxDrop.fetch_sub(o.ErrRxDrop.load(std::memory_order_relaxed), std::memory_order_relaxed);
  ErrRxParse -= o.ErrRxParse;
  ErrRxIpBlocked -= o.ErrRxIpBlocked;
  ErrRxRead.fetch_sub(o.ErrRxRead.load(std::memory_order_relaxed), std::memory_order_relaxed);
  ErrRxTooLong.fetch_sub(o.ErrRxTooLong.load(std::memory_order_relaxed), std::memory_order_relaxed);
  ErrRxKernelDrop.fetch_sub(o.ErrRxKernelDrop.load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
}

// Zeroes in place, so the addresses held by a counter group stay valid.
void VethIfUdpStats::Reset() {
  ReqIpv4 = ReqIpv6 = RxBatch = RxBytes = RxPkts = RxPps = 0;
  ErrBadExporterIp = ErrRxParse = ErrRxIpBlocked = 0;
  ErrRxDrop.store(0, std::memory_order_relaxed);
  ErrRxRead.store(0, std::memory_order_relaxed);
  ErrRxTooLong.store(0, std::memory_order_relaxed);
  ErrRxKernelDrop.store(0, std::memory_order_relaxed);
  ErrRxReadLast.ClearIfSet();
}

// The group holds the addresses of this record's members, so the record must outlive it and stay
// where it is. A copied record needs a group of its own.
std::unique_ptr<CCounterDb> VethIfUdpStats::cDbCreate() {
  auto db = std::make_unique<CCounterDb>("Udp Veth");
  // The help texts stay empty in the JSON answers; the metrics take theirs from MetricHelp.
  db->Add({
      {.Counter = &ReqIpv4,
       .Name = "ReqIpv4",
       .Info = kCounterInfo,
       .MetricHelp = "datagrams handed to the collector whose sender is IPv4"},
      {.Counter = &ReqIpv6,
       .Name = "ReqIpv6",
       .Info = kCounterInfo,
       .MetricHelp = "datagrams handed to the collector whose sender is IPv6"},
      {.Counter = &RxBatch,
       .Name = "RxBatch",
       .Info = kCounterInfo,
       .MetricHelp = "batches of datagrams taken from the reader's queue by the main loop"},
      {.Counter = &RxBytes,
       .Name = "RxBytes",
       .Info = kCounterInfo,
       .MetricHelp = "bytes of datagrams examined while a collector callback was set"},
      {.Counter = &RxPkts,
       .Name = "RxPkts",
       .Info = kCounterInfo,
       .MetricHelp = "datagrams taken from the reader's queue by the main loop"},
      {.Counter = &RxPps,
       .Name = "RxPps",
       .Info = kCounterInfo,
       .Gauge = true,
       .MetricHelp = "smoothed received datagrams per second"},
      {.Counter = &ErrBadExporterIp,
       .Name = "ErrBadExporterIp",
       .Info = kCounterError,
       .MetricHelp = "datagrams whose sender address was neither 4 nor 16 bytes long"},
      {.Counter = &ErrRxDrop,
       .Name = "ErrRxDrop",
       .Info = kCounterError,
       .MetricHelp = "datagrams discarded because the queue to the main loop was full"},
      {.Counter = &ErrRxIpBlocked,
       .Name = "ErrRxIpBlocked",
       .Info = kCounterInfo,
       .MetricHelp = "kept for compatibility; blocked exporters are counted by the proxy"},
      {.Counter = &ErrRxParse,
       .Name = "ErrRxParse",
       .Info = kCounterError,
       .MetricHelp = "datagrams the collector callback did not accept"},
      {.Counter = &ErrRxRead,
       .Name = "ErrRxRead",
       .Info = kCounterError,
       .MetricHelp = "failed batch receives on the socket"},
      {.Counter = &ErrRxReadLast, .Name = "ErrRxReadLast", .Info = kCounterError},
      {.Counter = &ErrRxTooLong,
       .Name = "ErrRxTooLong",
       .Help = "datagrams dropped because they were longer than the reader could take whole",
       .Info = kCounterError},
      {.Counter = &ErrRxKernelDrop,
       .Name = "ErrRxKernelDrop",
       .Help =
           "datagrams the kernel dropped on the receive socket, mostly for a full receive buffer",
       .Info = kCounterError},
  });
  return db;
}

// ordered_json keeps insertion order, so moving a line here changes the output text.
nlohmann::ordered_json VethIfUdpStats::ToJson() const {
  nlohmann::ordered_json j;
  j["req_ipv4"] = ReqIpv4;
  j["req_ipv6"] = ReqIpv6;
  j["rx_batch"] = RxBatch;
  j["rx_bytes"] = RxBytes;
  j["rx_pkts"] = RxPkts;
  j["rx_pps"] = RxPps;
  j["err_bad_exporter_ip"] = ErrBadExporterIp;
  j["err_rx_drop"] = ErrRxDrop.load(std::memory_order_relaxed);
  j["err_rx_parse"] = ErrRxParse;
  j["err_rx_ip_blocked"] = ErrRxIpBlocked;
  j["err_rx_read"] = ErrRxRead.load(std::memory_order_relaxed);
  // With no error stored the key is still written, as an empty string rather than null.
  j["err_rx_read_last"] = ErrRxReadLast.Load().value_or("");
  return j;
}

}  // namespace emu
