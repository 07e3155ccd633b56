// The traffic mirror: sends a copy of every datagram the proxy receives to up to two
// destinations, one over IPv4 and one over IPv6, as complete IP/UDP packets that carry the
// exporter's own source address and port (raw sockets; root only).
//
//   VethIFUdp batch ──mirror callback──> TrafficMirror::mirrorMessage
//                                          ├─ 4-byte or IPv4-mapped sender ─> ipv4Conn.Write
//                                          └─ any other sender ─────────────> ipv6Conn.Write
//                                        then ipv4Conn.Flush, ipv6Conn.Flush (one sendmmsg each)
//
// Each family is closed or open; it is reopened whenever its destination changes, and the route
// (so the interface the socket is bound to) is chosen then, not per packet. The callback is
// installed while at least one family is enabled.
#pragma once

#include <memory>
#include <span>

#include "emu/core/counters.h"
#include "emu/log/logger.h"
#include "emu/plugins/nib_veth/veth_if_udp.h"
#include "emu/plugins/vexa_proxy/config.h"
#include "emu/plugins/vexa_proxy/packet_builder.h"
#include "emu/plugins/vexa_proxy/raw_write_only_udp_conn.h"
#include "emu/plugins/vexa_proxy/traffic_mirror_stats.h"
#include "emu/util/error.h"

namespace vexa {

// True when the process's effective user id is 0.
bool CheckIsRootUser();

// Main loop only. One family of the mirror: its raw writer, counters and counter group.
class TrafficMirrorConn {
 public:
  // Sets the family and builds the counter group ("ipv4" or "ipv6").
  void Init(ConnectionType type);
  // Applies one family's settings: see the unchanged test in the .cc. Errors (route, socket,
  // interface, address) count in ConfigErrors and leave the family closed.
  emu::Error SetConfig(const TrafficMirorDestConfig& dest);
  // Builds the packet for one datagram; counts PacketsReceived, PacketsDropped (closed: no
  // error) and PacketBuildErrors.
  emu::Error Write(std::span<const uint8_t> senderIp, uint16_t senderPort,
                   std::span<const uint8_t> payload);
  FlushResult Flush() { return udpConn.Flush(); }
  void Close();

  bool IsOpen() const { return udpConn.IsInit(); }
  const RawWriteOnlyUdpConn& UdpConn() const { return udpConn; }
  TrafficMirrorConnCounters& Counters() { return counters; }

 private:
  friend class TrafficMirror;
  ConnectionType connType = ConnectionType::Ipv4;
  RawWriteOnlyUdpConn udpConn;
  TrafficMirrorConnCounters counters;
  std::unique_ptr<emu::CCounterDb> cdb;
};

// Main loop only. The mirror: construct with the datagram receiver, Init, then SetConfig on
// every configuration; the callback runs inside the receiver's batch handling. The receiver must
// outlive the mirror: the destructor removes the callback when it is installed.
class TrafficMirror {
 public:
  explicit TrafficMirror(emu::VethIFUdp* veth) : veth(veth) {}
  TrafficMirror(const TrafficMirror&) = delete;
  TrafficMirror& operator=(const TrafficMirror&) = delete;
  ~TrafficMirror();

  // Sets the families and builds the counter groups "Global", "ipv4", "ipv6" in the vector
  // "TrafficMirroring".
  void Init();
  // Refuses enabling without root ("enabling traffic mirroring requires root privilages", nothing
  // changes); applies IPv4 then IPv6, returning the first error at once; then installs the
  // callback when a family is enabled, or removes it when none is.
  emu::Error SetConfig(const TrafficMirrorConfig& cfg);
  // Installs the callback (once); never fails.
  emu::Error Start();
  // Removes the callback (when installed); never fails.
  emu::Error Stop();
  // The end of the process: Stop, then closes both families' sockets. Every packet built so far
  // was sent (or counted) by the last callback; nothing is left in flight.
  void Close();
  bool Started() const { return started; }

  // The mirror callback: mirrors one received batch.
  void mirrorMessage(std::span<const emu::MsgSlot> slots);

  TrafficMirroringStats GetStats() const;
  emu::CCounterDbVec* GetCdbv() { return &cdbv; }

 private:
  bool started = false;
  emu::VethIFUdp* veth;
  TrafficMirrorConfig Config;  // not filled: the applied settings live in the connections
  TrafficMirrorConn ipv4Conn;
  TrafficMirrorConn ipv6Conn;
  TrafficMirrorCounters counters;
  emu::CCounterDb* cdb = nullptr;  // "Global", owned by cdbv
  emu::CCounterDbVec cdbv{"TrafficMirroring"};
  emu::Logger* logger = nullptr;
};

}  // namespace vexa
