/*
 * Applies mirror settings to two per-family raw UDP writers and passes received datagrams through
 * them. SetConfig settles both families first and only then installs or removes the receiver
 * callback. For a batch, mirrorMessage picks a family per sender, Write turns the datagram into a
 * buffered packet, and Flush sends what is buffered. The counters are plain fields updated along
 * the way; the counter groups built in Init hold their addresses, so the objects must stay in
 * place afterwards. Init has to come before SetConfig, since it sets each connection's family.
 */
#include "emu/plugins/vexa_proxy/traffic_mirror.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "emu/plugins/vexa_proxy/route_lookup.h"
#include "emu/util/fatal.h"
#include "emu/util/ip_address.h"

namespace vexa {

namespace {

bool IsIpv4Sender(std::span<const uint8_t> ip) {
  return ip.size() == 4 || emu::IpAddress::IsV4MappedBytes(ip);
}

void DebugLog(emu::Logger* log, const char* what, const emu::Error& err) {
  // The level is tested before formatting, so a batch full of failures builds no strings when
  // debug logging is off.
  if (log && log->Enabled(emu::Level::Debug)) log->Debug(fmt::format("{}{}", what, err.What()));
}

}  // namespace

bool CheckIsRootUser() {
  return ::geteuid() == 0;
}

// ---- TrafficMirrorConn ----

void TrafficMirrorConn::Init(ConnectionType type) {
  connType = type;
  cdb = std::make_unique<emu::CCounterDb>(std::string(ConnectionTypeText(type)));
  cdb->Add({
      {.Counter = &counters.Started,
       .Name = "Started",
       .Info = emu::kCounterInfo,
       .MetricHelp = "raw connections opened"},
      {.Counter = &counters.Stopped,
       .Name = "Stopped",
       .Info = emu::kCounterInfo,
       .MetricHelp = "raw connections closed by a disabling configuration"},
      {.Counter = &counters.ConfigUpdates,
       .Name = "ConfigUpdates",
       .Info = emu::kCounterInfo,
       .MetricHelp = "configurations that differed from the applied one"},
      {.Counter = &counters.ConfigErrors,
       .Name = "ConfigErrors",
       .Info = emu::kCounterInfo,
       .MetricHelp = "configurations that failed to open the connection"},
      {.Counter = &counters.PacketsReceived,
       .Name = "PacketsReceived",
       .Info = emu::kCounterInfo,
       .MetricHelp = "datagrams assigned to this address family"},
      {.Counter = &counters.PacketsDropped,
       .Name = "PacketsDropped",
       .Info = emu::kCounterInfo,
       .MetricHelp = "datagrams assigned while the connection was closed"},
      {.Counter = &counters.PacketsSent,
       .Name = "PacketsSent",
       .Info = emu::kCounterInfo,
       .MetricHelp = "packets the batch send reported as sent"},
      {.Counter = &counters.PacketBuildErrors,
       .Name = "PacketBuildErrors",
       .Info = emu::kCounterInfo,
       .MetricHelp = "datagrams that failed to become a packet"},
  });
}

emu::Error TrafficMirrorConn::SetConfig(const TrafficMirorDestConfig& dest) {
  // Unchanged: same open state, the destination written exactly as the applied address prints
  // (canonical form; "<nil>" before the first open) and the same port.
  if (dest.Enabled == udpConn.IsInit() && dest.DestIp == udpConn.DstIpAddr().String() &&
      dest.DestPort == static_cast<int64_t>(udpConn.DstPort())) {
    return {};
  }
  counters.ConfigUpdates++;

  if (!dest.Enabled) {
    if (udpConn.IsInit()) {
      (void)udpConn.Close();
      // Counted only when a socket was open; disabling a closed family adds at most an update.
      counters.Stopped++;
    }
    return {};
  }

  // The old socket goes before the new settings are checked, so a failure below leaves the family
  // closed, and the next enabling SetConfig sees a difference and tries again. A reopen does not
  // count in Stopped.
  if (udpConn.IsInit()) (void)udpConn.Close();
  const std::string family(ConnectionTypeText(connType));
  auto fail = [&](emu::Error err) {
    counters.ConfigErrors++;
    return err;
  };
  const auto dst = IpAddr::Parse(dest.DestIp);
  if (!dst) {
    return fail(
        emu::Error(fmt::format("failed to find route to \"{}\": not an IP address", dest.DestIp)));
  }
  // A port outside 0..65535 would otherwise be cut to 16 bits and mirror to another port.
  if (dest.DestPort < 0 || dest.DestPort > 65535) {
    return fail(emu::Error(fmt::format("invalid {} dest_port {}", family, dest.DestPort)));
  }
  auto ifName = LookupRouteInterface(*dst);
  if (!ifName.ok()) return fail(ifName.error());
  emu::Error err = udpConn.Init(connType, *dst, static_cast<uint16_t>(dest.DestPort), *ifName,
                                RawWriteOnlyUdpConn::kDefaultBuffers);
  if (!err.ok()) return fail(err);
  counters.Started++;
  return {};
}

emu::Error TrafficMirrorConn::Write(std::span<const uint8_t> senderIp, uint16_t senderPort,
                                    std::span<const uint8_t> payload) {
  // Counted before the open test, so this total includes dropped datagrams and those that fail to
  // build.
  counters.PacketsReceived++;
  if (!udpConn.IsInit()) {
    counters.PacketsDropped++;
    return {};
  }
  emu::Error err = udpConn.Write(payload, senderIp, senderPort);
  if (!err.ok()) counters.PacketBuildErrors++;
  return err;
}

void TrafficMirrorConn::Close() {
  if (udpConn.IsInit()) (void)udpConn.Close();
}

// ---- TrafficMirror ----

TrafficMirror::~TrafficMirror() {
  // The callback captures this, so it must be gone before the object is. After Stop or Close,
  // started is false and nothing is removed twice.
  if (started && veth) veth->DelMirrorCb();
}

void TrafficMirror::Init() {
  // A second call does nothing; otherwise the groups would be added to the vector twice.
  if (cdb) return;
  logger = &emu::GetLogger("Proxy");
  ipv4Conn.Init(ConnectionType::Ipv4);
  ipv6Conn.Init(ConnectionType::Ipv6);
  auto global = std::make_unique<emu::CCounterDb>("Global");
  global->Add({
      {.Counter = &counters.Started,
       .Name = "Started",
       .Info = emu::kCounterInfo,
       .MetricHelp = "times the mirror was started"},
      {.Counter = &counters.Stopped,
       .Name = "Stopped",
       .Info = emu::kCounterInfo,
       .MetricHelp = "times the mirror was stopped"},
      {.Counter = &counters.PacketsReceived,
       .Name = "PacketsReceived",
       .Info = emu::kCounterInfo,
       .MetricHelp = "datagrams given to the mirror"},
      {.Counter = &counters.PacketsSent,
       .Name = "PacketsSent",
       .Info = emu::kCounterInfo,
       .MetricHelp = "packets sent, both address families"},
  });
  // Taken before the move: ownership passes to cdbv, while the group itself stays at the same
  // address.
  cdb = global.get();
  cdbv.Add(std::move(global));
  cdbv.Add(ipv4Conn.cdb.get());  // the connections' groups live as long as the tree
  cdbv.Add(ipv6Conn.cdb.get());
}

emu::Error TrafficMirror::SetConfig(const TrafficMirrorConfig& cfg) {
  const bool enable = cfg.Ipv4.Enabled || cfg.Ipv6.Enabled;
  // Tested before either family is touched; disabling needs no root.
  if (enable && !CheckIsRootUser()) {
    return emu::Error("enabling traffic mirroring requires root privilages");
  }
  // An error returns before Start and Stop, so the callback stays as it was; if installed, it
  // counts datagrams of a closed family as dropped.
  if (emu::Error err = ipv4Conn.SetConfig(cfg.Ipv4); !err.ok()) return err;
  if (emu::Error err = ipv6Conn.SetConfig(cfg.Ipv6); !err.ok()) return err;
  if (enable) return Start();
  if (started) return Stop();
  return {};
}

emu::Error TrafficMirror::Start() {
  if (started) return {};
  if (veth)
    veth->SetMirrorCb([this](std::span<const emu::MsgSlot> slots) { mirrorMessage(slots); });
  counters.Started++;
  started = true;
  return {};
}

emu::Error TrafficMirror::Stop() {
  if (!started) return {};
  if (veth) veth->DelMirrorCb();
  counters.Stopped++;
  started = false;
  return {};
}

void TrafficMirror::Close() {
  (void)Stop();
  ipv4Conn.Close();
  ipv6Conn.Close();
}

void TrafficMirror::mirrorMessage(std::span<const emu::MsgSlot> slots) {
  counters.PacketsReceived += slots.size();
  // Sent is added even when Err is set, because one packet can fail while others in the batch
  // leave. Family and global counters get the same number, so the global one stays the sum of
  // both.
  auto flush = [&](TrafficMirrorConn& c, const char* what) {
    FlushResult r = c.Flush();
    c.counters.PacketsSent += static_cast<uint64_t>(r.Sent);
    counters.PacketsSent += static_cast<uint64_t>(r.Sent);
    if (!r.Err.ok()) DebugLog(logger, what, r.Err);
  };
  for (const emu::MsgSlot& s : slots) {
    const std::span<const uint8_t> ip = s.Ip();
    if (ip.empty()) emu::Fatal("traffic mirror: sender is not a UDP address");
    TrafficMirrorConn& c = IsIpv4Sender(ip) ? ipv4Conn : ipv6Conn;
    // The receiver's batches hold at most 64 datagrams, as many as the buffers; a longer span
    // is sent in pieces rather than refused.
    if (c.IsOpen() && c.udpConn.BufferRemainingRoom() == 0) {
      flush(c, &c == &ipv4Conn ? "error sending ipv4 packets. err: "
                               : "error sending ipv6 packets. err: ");
    }
    emu::Error err = c.Write(ip, s.Port(), s.Data());
    if (!err.ok()) DebugLog(logger, "error creating packet. err: ", err);
  }
  // The remainder goes out here: of 100 datagrams for one open family with 64 buffers, 64 leave in
  // the loop when the 65th finds no room, and 36 leave now.
  flush(ipv4Conn, "error sending ipv4 packets. err: ");
  flush(ipv6Conn, "error sending ipv6 packets. err: ");
}

TrafficMirroringStats TrafficMirror::GetStats() const {
  return TrafficMirroringStats{
      .Global = counters, .Ipv4 = ipv4Conn.counters, .Ipv6 = ipv6Conn.counters};
}

}  // namespace vexa
