// The receive statistics of the UDP batch receiver and their counter group "Udp Veth".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "emu/core/counters.h"

namespace emu {

// Main loop only, except the fields the reader thread writes (ErrRxDrop, ErrRxRead,
// ErrRxReadLast, ErrRxTooLong, ErrRxKernelDrop), which are atomic and may be read from any thread.
// A copy takes a snapshot of every field.
//
// The last two are counters of the group only: the record's JSON (part of the control plane's
// statistics document) keeps its twelve keys.
struct VethIfUdpStats {
  uint64_t ReqIpv4 = 0;  // "req_ipv4": collector datagrams from IPv4 (or IPv4-mapped) senders
  uint64_t ReqIpv6 = 0;  // "req_ipv6": collector datagrams from IPv6 senders
  uint64_t RxBatch = 0;  // "rx_batch": batches taken by the main loop
  uint64_t RxBytes = 0;  // "rx_bytes": bytes examined while a collector was set
  uint64_t RxPkts = 0;   // "rx_pkts": datagrams taken by the main loop
  uint64_t RxPps = 0;    // "rx_pps": smoothed datagrams per second
  uint64_t ErrBadExporterIp = 0;       // "err_bad_exporter_ip": sender neither 4 nor 16 bytes
  std::atomic<uint64_t> ErrRxDrop{0};  // "err_rx_drop": discarded, queue to the main loop full
  uint64_t ErrRxParse = 0;             // "err_rx_parse": collector answered other than RCOk
  uint64_t ErrRxIpBlocked = 0;  // "err_rx_ip_blocked": kept for the record; never incremented here
  std::atomic<uint64_t> ErrRxRead{0};  // "err_rx_read": failed batch receives
  AtomicText ErrRxReadLast;            // "err_rx_read_last": text of the last receive error
  // Datagrams dropped because they were longer than the reader could take whole (only where the
  // spill could not be reserved: a datagram of up to 65,535 bytes is otherwise read whole).
  std::atomic<uint64_t> ErrRxTooLong{0};
  // Datagrams the kernel dropped on the receive socket (a full receive buffer, mostly), from the
  // socket's own count. Drops are learnt with the next datagram read after them.
  std::atomic<uint64_t> ErrRxKernelDrop{0};

  VethIfUdpStats() = default;
  VethIfUdpStats(const VethIfUdpStats& o) { *this = o; }
  VethIfUdpStats& operator=(const VethIfUdpStats& o);

  // Subtracts the other record's counters field by field; the error text is left alone.
  void Sub(const VethIfUdpStats& o);
  // Zeroes every field (the text becomes empty).
  void Reset();
  // The counter group "Udp Veth" whose records point at this record's live fields: the twelve of
  // the JSON, then ErrRxTooLong and ErrRxKernelDrop.
  std::unique_ptr<CCounterDb> cDbCreate();
  // The record with its JSON keys, in field order ("err_rx_read_last" is "" when never set).
  nlohmann::ordered_json ToJson() const;
};

}  // namespace emu
