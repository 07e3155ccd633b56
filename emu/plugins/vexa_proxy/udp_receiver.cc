/*
 * Receives UDP datagrams, asks the traffic filter which exporter and tenant each belongs to, and
 * frames them into batches for the transmitter. The dispatcher keeps one receiver per exporter
 * name and tenant, creates it on the first allowed datagram and evicts it after it has been idle.
 * Each receiver fills one open batch at a time, which leaves when it has enough closed chunks,
 * when its timer fires or on a flush. Batches come from a shared pool and go back there if the
 * transmitter refuses them. The tables, lists and timers have no locks, so calls must come from
 * the main loop.
 */
#include "emu/plugins/vexa_proxy/udp_receiver.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace vexa {

namespace {

emu::Logger* OrProxyLogger(emu::Logger* l) {
  return l != nullptr ? l : &emu::GetLogger("Proxy");
}

// The generations of the receivers' tables, process-wide, so that a route cached under one
// dispatcher, or before a receiver was freed, never matches a later table.
std::atomic<uint64_t> routeGenerations{0};

// Relaxed order is enough, since only the uniqueness of the number matters. The first one handed
// out is 1.
uint64_t NewRouteGeneration() {
  return routeGenerations.fetch_add(1, std::memory_order_relaxed) + 1;
}

// FNV-1a over the bytes of `s`, continuing from `h`.
size_t Fnv(std::string_view s, size_t h) {
  for (const char c : s) {
    // The cast keeps a char above 127 from being sign-extended, which would flip the upper bits of
    // the hash.
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

// Registers the addresses of the counters, so `c` must outlive its use through `db`. The exporter
// count is marked as a gauge because it also goes down, on eviction.
void AddExporterLimitCounters(emu::CCounterDb& db, UdpProxyCounters& c) {
  db.Add({.Counter = &c.udpRxExporters,
          .Name = "udpRxExporters",
          .Help = "Number of per-exporter receivers",
          .Unit = "num",
          .Info = emu::kCounterInfo,
          .Gauge = true});
  db.Add({.Counter = &c.udpRxExportersEvicted,
          .Name = "udpRxExportersEvicted",
          .Help = "Number of exporters evicted after being idle",
          .Unit = "num",
          .Info = emu::kCounterInfo});
  db.Add({.Counter = &c.udpRxPktsRefused,
          .Name = "udpRxPktsRefused",
          .Help = "Number of received UDP packets dropped: per-exporter receivers at their limit",
          .Unit = "pkts",
          .Info = emu::kCounterError});
}

// ---------------------------------------------------------------------------------------------
// SingleExporterUdpReceiver

SingleExporterUdpReceiver::SingleExporterUdpReceiver(const UdpReceiverParams& params,
                                                     std::string_view name,
                                                     std::span<const uint8_t> ip,
                                                     std::string_view tenant)
    : p(params), log(OrProxyLogger(params.logger)), deviceName(name), tenant(tenant) {
  // `p` is this receiver's own copy of the dispatcher's parameters, so clearing the flag here does
  // not touch the dispatcher.
  p.started = false;
  // The length is capped by the array, so a longer address is cut instead of written past its end.
  deviceIPLen = std::min(ip.size(), deviceIP.size());
  std::copy_n(ip.begin(), deviceIPLen, deviceIP.begin());
  pktMsgHeader.netDeviceName = deviceName;
  lastReceived = currentUnixTime.load(std::memory_order_relaxed);
  // The timer and the list node both keep `this`, so the object must stay at one address; the
  // dispatcher holds it through a unique_ptr.
  timer.SetCB(this, nullptr, nullptr);
  lru.owner = this;
}

// A batch still open here is dropped, not sent. Whoever wants it delivered calls Flush first, as
// evict does.
SingleExporterUdpReceiver::~SingleExporterUdpReceiver() {
  if (timer.IsRunning() && p.timerCtx != nullptr) p.timerCtx->Stop(&timer);
  // Unlinks the node from the dispatcher's list (a detached node stays as it is).
  lru.node.prev->next = lru.node.next;
  lru.node.next->prev = lru.node.prev;
}

// Creates the group that GetCdb returns, so it has to run before the dispatcher adds that group to
// its tree.
void SingleExporterUdpReceiver::InitCountersDB(const std::string& groupName) {
  cdb = std::make_unique<emu::CCounterDb>(groupName);
  cdb->Add({.Counter = &exporterCounters.UdpRxPkts,
            .Name = "UdpRxPkts",
            .Help = "Number of udp packets received",
            .Unit = "num",
            .Info = emu::kCounterInfo,
            .MetricName = "rx_datagrams"});
  cdb->Add({.Counter = &exporterCounters.PktBatchSent,
            .Name = "PktBatchSent",
            .Help = "Number of packet batches sent",
            .Unit = "num",
            .Info = emu::kCounterInfo,
            .MetricName = "batches_sent"});
  // Exported as one instance of the exporter family, by name and tenant (the group's name may
  // carry a suffix that keeps it apart in the tree); a large fleet may turn that off.
  cdb->MetricFamily = "exporter";
  cdb->MetricLabels = {{"exporter", deviceName}, {"tenant", tenant}};
  cdb->NoMetrics = !p.exporterMetrics;
}

uint32_t SingleExporterUdpReceiver::currChunkSize() const {
  if (!currPktsBatch) return 0;
  return pktMsgHeader.GetChunkTotalSize(currPktsBatch->buffer);
}

// Adds one datagram as a record to the open batch, taking a new batch or starting a new chunk when
// needed. The datagram is counted before the length check, so one refused as too long still shows
// in UdpRxPkts.
emu::RC SingleExporterUdpReceiver::handleRxPacket(const emu::UdpDataForCb& data) {
  exporterCounters.UdpRxPkts++;
  lastReceived = currentUnixTime.load(std::memory_order_relaxed);

  const size_t P = data.NibData.size();
  // A record longer than its 16-bit length field cannot be framed: refuse the datagram before the
  // batch is touched, so that no part of it is written and no batch is taken for it.
  if (P + pktMsgHeader.NameLen() + kRecordHeaderFixedSize > kMaxRecordLen) {
    return emu::RC::RCErrBadLength;
  }

  // The limit is checked before a datagram is added, not when a chunk closes. With a limit of 32,
  // the datagram that closes chunk 32 still goes into a new chunk of the same batch, and the next
  // datagram sends that batch.
  if (currPktsBatch && closedChunksNumInCurrBatch >= p.config->PktsBatchMaxChunks) {
    sendCurrPktsBatch();
  }
  bool newChunk = false;
  if (!currPktsBatch) {
    getNewPktsBatch();
    newChunk = true;
  }

  const uint32_t C = currChunkSize();
  // Uses the largest header size, so the chunk may close slightly early but does not outgrow the
  // limit. With a limit of 32768, a chunk of 32000 bytes and a datagram of 1400, the sum is
  // already 33400, so the chunk is closed.
  const int64_t need = static_cast<int64_t>(P % 65536) + static_cast<int64_t>(C) +
                       static_cast<int64_t>(PktMsgHeader::GetHeaderMaxSize());
  if (p.config->PktsBatchMaxChunkSize < need) {
    EMU_LOG_DEBUG(*log, fmt::format("Close packets chunk, closedChunksNumInCurrBatch = {} "
                                    "currChunkTotalSize = {}",
                                    closedChunksNumInCurrBatch, C));
    // The old chunk's length must be written before AppendRecord starts the next one behind it.
    pktMsgHeader.UpdateChunkTotalSize(currPktsBatch->buffer);
    closedChunksNumInCurrBatch++;
    newChunk = true;
  }

  currPktsBatch->Prefault(currPktsBatch->buffer.size() + P + PktMsgHeader::GetHeaderMaxSize());
  pktMsgHeader.isNewChunk = newChunk;
  // Borrows the address bytes from the callback's data, so it is set anew for each datagram and
  // must not be used after this call.
  pktMsgHeader.udpSrcAddrIp = data.ExpIp.data();
  pktMsgHeader.udpSrcPort = data.ExpPort;
  pktMsgHeader.isInit = true;
  switch (pktMsgHeader.AppendRecord(currPktsBatch->buffer, data.NibData)) {
    case PktFrameRc::Ok:
      return emu::RC::RCOk;
    case PktFrameRc::ErrBadLength:
      break;
  }
  return emu::RC::RCErrBadLength;
}

// Takes a batch from the pool and stamps it with this exporter's identity. The buffer is cleared
// because a pooled batch may hold old content; clearing keeps its capacity.
void SingleExporterUdpReceiver::getNewPktsBatch() {
  p.counters->pktsBatchGets++;
  currPktsBatch = p.pktsBatchPool->Get();
  PktsBatch& b = *currPktsBatch;
  pktBatchMaxSize = static_cast<int64_t>(b.buffer.capacity());
  b.buffer.clear();
  const auto now = std::chrono::system_clock::now();
  b.creationTime = now;
  b.deviceName = deviceName;
  b.setDeviceIP(DeviceIP());
  b.tenant = tenant;
  b.opaqueInfo = opaqueInfo;
  currPktsBatchStartTime = now;
  closedChunksNumInCurrBatch = 0;
  pktMsgHeader.DeInit();
  // Started once per batch, so the interval runs from the batch's first datagram and later ones do
  // not extend it. A changed interval applies from the next batch on.
  p.timerCtx->Start(&timer, std::chrono::nanoseconds(p.config->PktsBatchMaxInterval));
}

// Writes the length of the last chunk and stops the timer, but leaves the batch in place; sending
// or dropping it is up to the caller.
void SingleExporterUdpReceiver::closeCurrPktsBatch() {
  if (!currPktsBatch) return;
  pktMsgHeader.UpdateChunkTotalSize(currPktsBatch->buffer);
  if (timer.IsRunning()) p.timerCtx->Stop(&timer);
}

// Needs an open batch, which the callers check. Returns whether the transmitter took it; either
// way this receiver has no open batch afterwards.
bool SingleExporterUdpReceiver::sendCurrPktsBatch() {
  EMU_LOG_INFO(*log,
               fmt::format("Sending current pkts batch to HTTP transmitter, chunkTotalSize = {}",
                           currChunkSize()));
  BatchOutput* out = p.httpTransmitter;
  const uint64_t queued = out != nullptr ? out->Queued() : 0;
  // Recorded before the offer and counting this batch too: with 4 batches queued the peak becomes
  // at least 5, even if the offer is then refused.
  p.counters->udpRxChanPeak = std::max<uint64_t>(p.counters->udpRxChanPeak, queued + 1);
  closeCurrPktsBatch();

  PktsBatch* b = currPktsBatch.release();
  // Once accepted, the batch belongs to the transmitter and must not be touched here. If refused,
  // it is still ours, so its records are counted before it goes back to the pool.
  const bool accepted = out != nullptr && out->Offer(b);
  if (!accepted) {
    p.counters->udpRxChanFull++;
    p.counters->udpRxChanFullPkts += CountRecords(b->buffer);
    Inc(p.counters->pktsBatchPuts);
    p.pktsBatchPool->Put(b);
  }
  // Counts refused batches as well; udpRxChanFull tells how many of them were refused across the
  // exporters.
  exporterCounters.PktBatchSent++;
  return accepted;
}

// The batch interval has passed: send what has gathered, even if no chunk is full.
void SingleExporterUdpReceiver::OnEvent(void*, void*) {
  if (!currPktsBatch) return;
  if (!currPktsBatch->buffer.empty()) {
    sendCurrPktsBatch();
    return;
  }
  // An empty batch has no timer any more: give it back so that the next datagram takes a fresh one
  // and starts the timer again. (A batch is taken only for a datagram that is written into it.)
  Inc(p.counters->pktsBatchPuts);
  p.pktsBatchPool->Put(std::move(currPktsBatch));
}

FlushCount SingleExporterUdpReceiver::Flush() {
  FlushCount n;
  if (!currPktsBatch) return n;
  if (currPktsBatch->buffer.empty()) {
    closeCurrPktsBatch();
    Inc(p.counters->pktsBatchPuts);
    p.pktsBatchPool->Put(std::move(currPktsBatch));
    return n;
  }
  // Counted before sending, because afterwards the buffer belongs to the transmitter or the pool.
  const uint64_t pkts = CountRecords(currPktsBatch->buffer);
  n.batches = 1;
  n.pkts = pkts;
  if (!sendCurrPktsBatch()) {
    n.refusedBatches = 1;
    n.refusedPkts = pkts;
  }
  return n;
}

// Drops the open batch without offering it or counting its datagrams, unlike Flush.
void SingleExporterUdpReceiver::Stop() {
  closeCurrPktsBatch();
  currPktsBatch.reset();
}

// ---------------------------------------------------------------------------------------------
// UdpReceiver

size_t UdpReceiver::KeyHash::operator()(const KeyView& k) const noexcept {
  size_t h = Fnv(k.Name, 14695981039346656037ull);
  h ^= 0xff;  // separator: {"ab", "c"} and {"a", "bc"} differ
  h *= 1099511628211ull;
  return Fnv(k.Tenant, h);
}

UdpReceiver::UdpReceiver(UdpReceiverParams params) : p(params), routeGen_(NewRouteGeneration()) {
  if (p.logger == nullptr) p.logger = &emu::GetLogger("Proxy");
  p.started = false;
  sweepTimer.SetCB(this, nullptr, nullptr);
}

UdpReceiver::~UdpReceiver() {
  // The callback captures `this`, so it has to be removed before the object goes.
  if (p.started && p.veth != nullptr) p.veth->CbDel();
  p.started = false;
  if (sweepTimer.IsRunning()) p.timerCtx->Stop(&sweepTimer);
  // The tree refers to groups owned by the receivers, so they are taken out before the receivers
  // are freed.
  for (auto& [k, r] : perExporterReceivers) {
    if (r->GetCdb() != nullptr) cdbv.Remove(r->GetCdb()->Name);
  }
  p.counters->udpRxExporters -= perExporterReceivers.size();
}

// Calling it again while started changes nothing and reports no error. Receivers kept from before
// a Stop go on being used.
emu::Error UdpReceiver::Start() {
  if (p.started) return emu::Error();
  if (p.veth != nullptr) {
    p.veth->SetNibCb([this](emu::UdpDataForCb& d) { return handleRxPacket(d); });
  }
  p.started = true;
  return emu::Error();
}

emu::Error UdpReceiver::Stop() {
  if (!p.started) return emu::Error();
  // The callback goes first, so that no datagram can open a new batch behind the flush. The flush
  // offers the batches to the transmitter, which must still be running for them to be delivered.
  if (p.veth != nullptr) p.veth->CbDel();
  (void)FlushAll();
  p.started = false;
  return emu::Error();
}

FlushCount UdpReceiver::FlushAll() {
  FlushCount n;
  for (auto& [k, r] : perExporterReceivers) n += r->Flush();
  return n;
}

void UdpReceiver::OnRemove(emu::PluginCtx*) {
  (void)Stop();
}

// Looks up with views, so the caller needs no string copies. Returns null if this name and tenant
// have no receiver yet.
SingleExporterUdpReceiver* UdpReceiver::Find(std::string_view name, std::string_view tenant) {
  auto it = perExporterReceivers.find(KeyView{name, tenant});
  return it == perExporterReceivers.end() ? nullptr : it->second.get();
}

SingleExporterUdpReceiver* UdpReceiver::create(std::string_view name, std::span<const uint8_t> ip,
                                               std::string_view tenant) {
  auto r = std::make_unique<SingleExporterUdpReceiver>(p, name, ip, tenant);
  // Groups of one tree need distinct names: an exporter name seen again under another tenant (a
  // filter change moved the exporter) gets "name/tenant", then a number.
  std::string group(name);
  if (cdbv.HasName(group)) {
    // For example, a second "r1" under tenant "t2" becomes "r1/t2", and if that is taken too,
    // "r1/t2#2".
    group = fmt::format("{}/{}", name, tenant);
    for (int i = 2; cdbv.HasName(group); ++i) group = fmt::format("{}/{}#{}", name, tenant, i);
  }
  r->InitCountersDB(group);
  cdbv.Add(r->GetCdb());
  // Taken before the move into the map; it stays valid when the map grows, because the map holds
  // only the pointer.
  SingleExporterUdpReceiver* raw = r.get();
  perExporterReceivers.emplace(ExporterKey{std::string(name), std::string(tenant)}, std::move(r));
  p.counters->udpRxExporters++;
  byActivity.AddFirst(&raw->lru.node);
  if (!sweepTimer.IsRunning()) startSweep();
  return raw;
}

// Counts each refused datagram but limits the warnings: the first is logged, later ones only once
// kRefusalLogTicks have passed since the last logged one.
void UdpReceiver::refuse(std::string_view name) {
  p.counters->udpRxPktsRefused++;
  const uint64_t now = p.timerCtx != nullptr ? p.timerCtx->GetTicks() : 0;
  if (refusalLogged && now - refusalLogTick < kRefusalLogTicks) return;
  refusalLogged = true;
  refusalLogTick = now;
  EMU_LOG_WARN(*p.logger,
               "per-exporter receivers at their limit, datagrams of new exporters are dropped",
               {"limit", p.maxExporters}, {"exporters", perExporterReceivers.size()},
               {"refused_pkts", p.counters->udpRxPktsRefused}, {"exporter", std::string(name)});
}

// Converts at 100 ticks per unit of the timeout: 300 becomes 30000 ticks.
uint64_t UdpReceiver::idleTicks() const {
  return static_cast<uint64_t>(p.exporterIdleTimeout.count()) * 100;
}

// An idle timeout of 0 turns eviction off, since the sweep is then not started.
void UdpReceiver::startSweep() {
  if (p.timerCtx == nullptr || idleTicks() == 0) return;
  p.timerCtx->StartTicks(&sweepTimer, kSweepTicks);
}

void UdpReceiver::OnEvent(void*, void*) {
  const uint64_t now = p.timerCtx->GetTicks();
  const uint64_t idle = idleTicks();
  // The list is ordered by activity with the oldest at its end, so the first receiver that is not
  // idle ends the sweep. The cap bounds the work of one sweep; idle receivers beyond it wait for
  // the next.
  for (size_t n = 0; n < kMaxEvictionsPerSweep && !byActivity.IsEmpty(); ++n) {
    // The cast relies on the node lying at the very start of Lru.
    auto* oldest = reinterpret_cast<SingleExporterUdpReceiver::Lru*>(byActivity.Prev())->owner;
    if (now - oldest->lastActiveTick < idle) break;
    evict(oldest);
  }
  // With no receivers left the timer stays off until create starts it again.
  if (!perExporterReceivers.empty()) startSweep();
}

// The order matters: the open batch is flushed and the group removed while the receiver still
// exists, and the key views point into its strings, so the lookup comes before the erase.
void UdpReceiver::evict(SingleExporterUdpReceiver* r) {
  (void)r->Flush();
  if (r->GetCdb() != nullptr) cdbv.Remove(r->GetCdb()->Name);
  auto it = perExporterReceivers.find(KeyView{r->DeviceName(), r->Tenant()});
  perExporterReceivers.erase(it);    // frees the receiver, which leaves the activity list
  routeGen_ = NewRouteGeneration();  // routes cached to it are stale now
  p.counters->udpRxExporters--;
  p.counters->udpRxExportersEvicted++;
}

// Blocked and refused datagrams return RCOk, as dropping them is a normal outcome that has its own
// counters.
emu::RC UdpReceiver::handleRxPacket(emu::UdpDataForCb& data) {
  p.counters->udpRxPkts++;
  const FilterDecision d = p.trafficFilter->ProcessIp(data.ExpIp, TrafficTypeUdp);
  if (!d.allowed) {
    p.counters->udpRxPktsBlocked++;
    return emu::RC::RCOk;
  }
  // The filter's cached decision for this address names the receiver it led to last time, as long
  // as no receiver was freed since; otherwise the receiver is looked up by name and tenant.
  SingleExporterUdpReceiver* r = nullptr;
  if (d.route != nullptr && d.route->gen == routeGen_) {
    r = static_cast<SingleExporterUdpReceiver*>(d.route->target);
  } else {
    r = Find(d.name, d.tenant);
  }
  if (r == nullptr) {
    // The limit stops only new exporters; those that already have a receiver carry on.
    if (perExporterReceivers.size() >= p.maxExporters) {
      refuse(d.name);
      return emu::RC::RCOk;
    }
    r = create(d.name, data.ExpIp, d.tenant);
  } else {
    byActivity.MoveToFirst(&r->lru.node);
  }
  // Written back also after a lookup, so after an eviction each live exporter pays for one lookup
  // and then uses its cached route again.
  if (d.route != nullptr) *d.route = CachedRoute{r, routeGen_};
  if (p.timerCtx != nullptr) r->lastActiveTick = p.timerCtx->GetTicks();
  r->SetOpaqueInfo(d.opaqueInfo);
  return r->handleRxPacket(data);
}

// Adds to what the caller's map already holds, grouped by tenant and then by exporter name; an
// entry with the same tenant and name is overwritten.
void UdpReceiver::GetExportersStats(TenantsStatsMap& out) {
  UnixTimeTexts times;
  for (auto& [k, r] : perExporterReceivers) {
    TenantStats& t = out[k.Tenant];
    ExporterUdpReceiverStats& s = t.ExportersStats[k.Name];
    s.Tenant = r->Tenant();
    s.LastReceiveTime = times.Text(r->LastReceived());
    s.Counters = r->Counters();
  }
}

}  // namespace vexa
