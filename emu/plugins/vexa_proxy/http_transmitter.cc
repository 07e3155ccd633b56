/*
 * Posts batches of datagrams to per-tenant collector URLs from one worker thread that keeps
 * several transfers going at once. Offer puts a batch on a bounded queue; the worker takes it out
 * as the head, turns it into a Post when its tenant has a free place, and starts it through the
 * collector client. Each finished transfer comes back to onEnd, which either ends the post or
 * passes it to onFailure for a timed retry, the disk spool or a counted loss. With a spool
 * configured, the worker also replays spooled batches and drops expired ones. Start must come
 * before Offer, and Stop and Drain both end in stopWorker, which joins the thread before freeing
 * the queue and client. The mutex mu_ guards the table of tenant senders, which other threads read
 * for statistics.
 */
#include "emu/plugins/vexa_proxy/http_transmitter.h"

#include <fmt/format.h>
#include <lz4.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <utility>

#include "emu/log/logger.h"
#include "emu/plugins/vexa_proxy/collector_client.h"
#include "emu/plugins/vexa_proxy/exporter_metadata.h"
#include "emu/plugins/vexa_proxy/time_text.h"
#include "emu/plugins/vexa_proxy/url_template.h"
#include "emu/util/ip_address.h"

namespace vexa {
namespace {

emu::Logger& Log() {
  return emu::GetLogger("Proxy");
}

const char* BoolText(bool b) {
  return b ? "true" : "false";
}

}  // namespace

// The values are matched by position, so their order must follow the fields of the returned
// struct. Each load stands alone: a copy taken during a post may show the post counted but not yet
// its status.
HttpTenantTransmitterCounters HttpTenantTransmitterAtomicCounters::Copy() const {
  constexpr auto r = std::memory_order_relaxed;
  return {HttpTxPosts.load(r),     HttpTxPostsFailed.load(r), HttpStatusFailed.load(r),
          HttpTxStatus2xx.load(r), HttpTxStatus3xx.load(r),   HttpTxStatus4xx.load(r),
          HttpTxStatus5xx.load(r)};
}

// ---- Tenant sender ------------------------------------------------------------------------------

HttpTenantTransmitter::HttpTenantTransmitter(HttpTransmitter* base, std::string tenant)
    : Base(base), Tenant(std::move(tenant)) {}

// Must succeed before the sender enters the table: tenantSender discards the object on an error.
// The destination URL is rendered once here, so a value it takes from the configuration stays as
// it was at this moment.
emu::Error HttpTenantTransmitter::Init() {
  cdb = std::make_unique<emu::CCounterDb>(Tenant);
  auto rec = [](std::atomic<uint64_t>* c, const char* name, const char* help, const char* metric) {
    return emu::CCounterRec{.Counter = c,
                            .Name = name,
                            .Help = help,
                            .Unit = "num",
                            .DumpZero = false,
                            .Info = emu::kCounterInfo,
                            .MetricName = metric};
  };
  // The records point at this object's own atomics, so the counter group must not be read after
  // the sender is destroyed.
  cdb->Add({rec(&counters.HttpTxPosts, "httpTxPosts", "Number of HTTP posts", "http_posts"),
            rec(&counters.HttpTxPostsFailed, "httpTxPostsFailed", "Number of HTTP posts failed",
                "http_posts_failed"),
            rec(&counters.HttpStatusFailed, "httpStatusFailed",
                "Number of HTTP responses with failure status", "http_status_failed"),
            rec(&counters.HttpTxStatus2xx, "httpTxStatus2xx", "Number of 2xx status reply received",
                "http_status_2xx"),
            rec(&counters.HttpTxStatus3xx, "httpTxStatus3xx", "Number of 3xx status reply received",
                "http_status_3xx"),
            rec(&counters.HttpTxStatus4xx, "httpTxStatus4xx", "Number of 4xx status reply received",
                "http_status_4xx"),
            rec(&counters.HttpTxStatus5xx, "httpTxStatus5xx", "Number of 5xx status reply received",
                "http_status_5xx")});
  // Exported as one instance of the tenant family.
  cdb->MetricFamily = "tenant";
  cdb->MetricLabels = {{"tenant", Tenant}};
  // Set before the URL is rendered, because getDstUrl offers this member to the template as
  // UrlScheme.
  UrlScheme = Base->p_.Config->IsUseHttps ? "https" : "http";
  auto url = getDstUrl(Base->dstUrlFormatStr_);
  if (!url.ok()) return url.error();
  dstUrl = std::move(*url);
  return {};
}

// Fills the template by asking the lookup for each dotted path, then checks the finished URL. The
// lookup is an explicit list, so a new template variable needs a line here; an unlisted path gives
// no value. Rendering and checking errors both go back to Init, which fails the sender.
emu::Result<std::string> HttpTenantTransmitter::getDstUrl(const std::string& tmpl) const {
  const HttpTransmitterParams& p = Base->p_;
  const UdpProxyConfig& c = *p.Config;
  // The tenant table (Base.TenantsInfo) is not offered: it holds the tenants' tokens, which must
  // not end up in a URL.
  auto lookup = [&](std::string_view path) -> std::optional<std::string> {
    if (path == "UrlScheme") return UrlScheme;
    if (path == "Tenant") return Tenant;
    if (path == "Base.UrlScheme") return p.UrlScheme;
    if (path == "Base.TxHttpAddr") return p.TxHttpAddr;
    if (path == "Base.TxHttpPort") return std::to_string(p.TxHttpPort);
    if (path == "Base.TxHttpLocation") return p.TxHttpLocation;
    if (path == "Base.UrlFormat") return p.UrlFormat;
    if (path == "Base.Config.IsStarted") {
      // A null ProxyStarted gives "false", the same text as a proxy that has not started.
      return BoolText(p.ProxyStarted && p.ProxyStarted->load(std::memory_order_relaxed));
    }
    if (path == "Base.Config.DeviceId") return c.DeviceId;
    if (path == "Base.Config.IsUseHttps") return BoolText(c.IsUseHttps);
    if (path == "Base.Config.IsCompress") return BoolText(c.IsCompress);
    if (path == "Base.Config.HttpTxChanSize") return std::to_string(c.HttpTxChanSize);
    if (path == "Base.Config.PktsBatchMaxChunkSize") return std::to_string(c.PktsBatchMaxChunkSize);
    if (path == "Base.Config.PktsBatchMaxChunks") return std::to_string(c.PktsBatchMaxChunks);
    if (path == "Base.Config.PktsBatchMaxInterval") return DurationText(c.PktsBatchMaxInterval);
    return std::nullopt;
  };
  auto url = RenderUrlTemplate("url", tmpl, lookup);
  if (!url.ok()) return url.error();
  if (auto err = CheckUrl(*url); !err.ok()) return err;
  return std::move(*url);
}

// Works on a shared snapshot of the table and returns a copy of the entry, so the token stays
// usable if SetTenantsInfo swaps the table meanwhile. With no table or no entry for the tenant,
// startAttempt sends the post without an Authorization header.
std::optional<ControlPlaneTenantInfoConfig> HttpTenantTransmitter::GetTenantInfo() const {
  SharedTenantsInfo info = Base->GetTenantsInfo();
  if (!info) return std::nullopt;
  auto it = info->find(Tenant);
  if (it == info->end()) return std::nullopt;
  return it->second;
}

// ---- Transmitter --------------------------------------------------------------------------------

// One batch on its way: a live one taken from the queue, or one taken from the spool. The
// transmitter's thread only.
struct HttpTransmitter::Post {
  // A post starts with either batch or spooled set. That choice decides where its bytes come from,
  // which place it occupies (held or replaying) and where it goes after a failure.
  HttpTenantTransmitter* t = nullptr;
  PktsBatch* batch = nullptr;                // live: goes back to the pool at the end
  std::optional<BatchSpool::Taken> spooled;  // a replay
  uint64_t records = 0;
  std::string fileName;  // given at the first attempt (or when spooled unattempted)
  bool compress = false;
  // Carried through the spool: a batch spooled after 3 attempts is replayed as attempt 4.
  uint32_t attempts = 0;
  // The retry age limit is measured from here.
  std::chrono::steady_clock::time_point firstAttempt;
  std::chrono::steady_clock::time_point due;  // waiting for its retry until then
  bool waiting = false;                       // waiting for its retry
  bool inTransfer = false;
  std::vector<char> comp;  // the compressed body while in transfer

  // A view without a copy: it is valid only while the batch or the spool entry is still held, and
  // must not be asked for after spooled has been reset.
  std::span<const uint8_t> bytes() const {
    if (batch != nullptr) return {batch->buffer.data(), batch->buffer.size()};
    return {spooled->entry.body.data(), spooled->entry.body.size()};
  }
};

namespace {

// Failures without an answer that a later attempt may not meet: the collector or the way to it is
// down or overloaded for now.
bool TransientCurlError(CURLcode rc) {
  // Reached only with a code other than CURLE_OK. An unlisted code, such as a malformed URL or a
  // certificate that fails verification, counts as final, because the same request would meet it
  // again.
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

// Of the 4xx range only 408 and 429 are worth another try; a 404 is final, and so is a 3xx, which
// is handled as a failure too.
bool TransientStatus(long status) {
  return (status >= 500 && status < 600) || status == 408 || status == 429;
}

// A Retry-After value: delta-seconds or an HTTP date; 0 when absent or unreadable.
std::chrono::milliseconds RetryAfterOf(const std::string& v) {
  if (v.empty()) return std::chrono::milliseconds(0);
  // The empty check has to come first: all_of is true for an empty string, and stol would then
  // throw.
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Longer numbers are not converted, so stol sees at most 9999999 and cannot overflow. "120"
    // gives 120 seconds, while "99999999" gives the 30 days.
    if (v.size() > 7) return std::chrono::hours(24 * 30);  // far beyond any retry age
    return std::chrono::seconds(std::stol(v));
  }
  const time_t when = curl_getdate(v.c_str(), nullptr);
  // curl_getdate returns -1 for text it cannot read as a date.
  if (when < 0) return std::chrono::milliseconds(0);
  const auto d = std::chrono::system_clock::from_time_t(when) - std::chrono::system_clock::now();
  // A date already past gives 0 rather than a negative wait, which leaves the choice to the
  // ordinary backoff.
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

}  // namespace

// The later members are initialised from p_, since params has been moved from by then. That
// requires p_ to be declared before them in the class.
HttpTransmitter::HttpTransmitter(HttpTransmitterParams params)
    : p_(std::move(params)), dstUrlFormatStr_(p_.UrlFormat), tenantsInfo_(p_.TenantsInfo) {
  initDeliveryCdb();
}

// The worker uses this object's members, so it has to be joined before they are destroyed.
HttpTransmitter::~HttpTransmitter() {
  (void)Stop();
}

void HttpTransmitter::initDeliveryCdb() {
  deliveryCdb_ = std::make_unique<emu::CCounterDb>("Delivery");
  // On the metrics page as the delivery family: vexa_proxy_delivery_<member>[_total].
  deliveryCdb_->MetricFamily = "delivery";
  auto add = [&](std::atomic<uint64_t>* c, const char* name, const char* help, const char* unit,
                 bool gauge) {
    deliveryCdb_->Add({.Counter = c,
                       .Name = name,
                       .Help = help,
                       .Unit = unit,
                       .DumpZero = true,
                       .Info = emu::kCounterInfo});
    // Changes the record that was just appended, so it must directly follow the Add. Gauges are
    // values that go up and down; the others only grow.
    deliveryCdb_->Vec.back()->Gauge = gauge;
  };
  DeliveryCounters& d = delivery_;
  SpoolCounters& s = d.spool;
  add(&d.httpTxInFlight, "httpTxInFlight",
      "Number of packets batches taken from the HTTP tx channel and not yet ended", "num", true);
  add(&d.httpTxPktsInFlight, "httpTxPktsInFlight",
      "Number of UDP packets in the packets batches taken from the HTTP tx channel and not yet "
      "ended",
      "pkts", true);
  add(&d.httpTxRetries, "httpTxRetries", "Number of HTTP post attempts after the first", "num",
      false);
  add(&s.batches, "spoolBatches", "Number of packets batches in the spool", "num", true);
  add(&s.bytes, "spoolBytes", "Number of bytes of the packets batches in the spool", "bytes", true);
  add(&s.pkts, "spoolPkts", "Number of UDP packets in the spool", "pkts", true);
  add(&d.spoolOldestAgeSec, "spoolOldestAgeSec",
      "Age in seconds of the oldest packets batch in the spool", "sec", true);
  // Also applies to the last record added, so a new counter must not be put between this line and
  // the add for spoolOldestAgeSec.
  deliveryCdb_->Vec.back()->MetricName = "spool_oldest_age_seconds";
  add(&s.written, "spoolWritten", "Number of packets batches written to the spool", "num", false);
  add(&s.writeFailed, "spoolWriteFailed",
      "Number of packets batches that could not be written to the spool", "num", false);
  add(&s.writeFailedPkts, "spoolWriteFailedPkts",
      "Number of UDP packets in packets batches that could not be written to the spool", "pkts",
      false);
  add(&s.replayed, "spoolReplayed", "Number of spooled packets batches posted", "num", false);
  add(&s.expired, "spoolExpired", "Number of spooled packets batches dropped for their age", "num",
      false);
  add(&s.expiredPkts, "spoolExpiredPkts",
      "Number of UDP packets in spooled packets batches dropped for their age", "pkts", false);
  add(&s.dropped, "spoolDropped",
      "Number of spooled packets batches dropped to stay within the spool's size", "num", false);
  add(&s.droppedPkts, "spoolDroppedPkts",
      "Number of UDP packets in spooled packets batches dropped to stay within the spool's size",
      "pkts", false);
  add(&s.torn, "spoolTorn", "Number of torn spool files removed without being posted", "num",
      false);
}

// Replaces the pointer, not the table, so a reader that already took the old table finishes with
// it. The next attempt of any post, retries included, uses the new tokens.
void HttpTransmitter::SetTenantsInfo(SharedTenantsInfo info) {
  std::lock_guard lk(tenantsInfoMu_);
  tenantsInfo_ = std::move(info);
}

SharedTenantsInfo HttpTransmitter::GetTenantsInfo() const {
  std::lock_guard lk(tenantsInfoMu_);
  return tenantsInfo_;
}

// Does nothing when already running. An error returns before started_ is set, so Start can be
// tried again and Stop has nothing to undo.
emu::Error HttpTransmitter::Start() {
  if (started_) return {};
  const UdpProxyConfig& c = *p_.Config;
  const DeliverySpoolConfig& sc = p_.Delivery.Spool;
  // The spool outlives a stop: stopWorker leaves it in place, and a later Start goes on with the
  // one already open.
  if (!sc.Dir.empty() && !spool_) {
    auto spool = BatchSpool::Open(
        SpoolOptions{
            .dir = sc.Dir, .maxBytes = sc.MaxBytes, .maxAge = std::chrono::seconds(sc.MaxAgeSec)},
        &delivery_.spool);
    if (!spool.ok()) return emu::Error("delivery spool: " + spool.error().What());
    spool_ = std::move(*spool);
  }
  auto client = std::make_unique<CollectorClient>();
  if (emu::Error err = client->Init(); !err.ok()) return err;
  httpClient_ = std::move(client);
  // A negative size is raised to 0 before the cast, as -1 would turn into a huge size_t.
  httpTxChan_ =
      std::make_unique<HttpTxChan>(static_cast<size_t>(std::max<int64_t>(c.HttpTxChanSize, 0)));
  // One compression buffer per post in flight, made at the first use and kept.
  compBuffers_.clear();
  started_ = true;
  {
    std::lock_guard lk(doneMu_);
    // Cleared before the thread exists. Left true from an earlier run, it would let Drain return
    // at once; cleared later, it could wipe out the mark of a worker that has already ended.
    workerDone_ = false;
  }
  worker_ = std::jthread([this](std::stop_token st) { Worker(std::move(st)); });
  return {};
}

// Returns false when the transmitter is not running or the queue does not take the batch; the
// batch then stays with the caller. The two pointers are read without a lock, so a call must not
// overlap with Start or with the end of Stop or Drain, which replace them.
bool HttpTransmitter::Offer(PktsBatch* b) {
  if (!httpTxChan_ || !httpTxChan_->Offer(b)) return false;
  // The thread may wait in libcurl (posts in flight, retries waiting) rather than on the queue.
  httpClient_->Wakeup();
  return true;
}

// Ends at once, without waiting for the queue to empty. Transfers in progress are cut, and what
// could not be spooled is counted as abandoned.
emu::Error HttpTransmitter::Stop() {
  if (!started_) return {};
  const auto [batches, pkts] = stopWorker();
  if (batches > 0) {
    EMU_LOG_WARN(Log(), fmt::format("HTTP transmitter stopped: abandoned {} batches ({} datagrams) "
                                    "that were queued or being posted",
                                    batches, pkts));
  }
  return {};
}

// Lets the worker empty the queue until the deadline, then stops it whatever is left. The results
// are differences of running counters: with 100 answers of 2xx before and 140 after, delivered is
// 40. The failed figure counts attempts, not batches, so a batch that fails twice and then
// succeeds adds 2 to failed and 1 to delivered.
HttpTransmitter::DrainResult HttpTransmitter::Drain(
    std::chrono::steady_clock::time_point deadline) {
  DrainResult r;
  if (!started_) return r;
  r.queued = Queued();
  UdpProxyCounters& c = *p_.counters;
  // The starting values are read before the queue is closed, so that whatever the worker does
  // during the drain falls into the differences.
  const uint64_t ok0 = c.httpTxStatus2xx.load();
  const uint64_t failed0 = c.httpTxPostsFailed.load() + c.httpStatusFailed.load();
  const uint64_t spooled0 = delivery_.spool.written.load();
  const uint64_t spooledPkts0 = spooledRecords_.load();
  // A closed queue still gives the worker what it holds; the worker ends once it is empty and its
  // posts have ended.
  httpTxChan_->Close();
  httpClient_->Wakeup();
  {
    std::unique_lock lk(doneMu_);
    // wait_until returns the value of the predicate, so false means that the worker was still busy
    // at the deadline.
    r.deadlinePassed = !doneCv_.wait_until(lk, deadline, [&] { return workerDone_; });
  }
  const auto [batches, pkts] = stopWorker();
  r.abandonedBatches = batches;
  r.abandonedPkts = pkts;
  // Read only after stopWorker has joined the thread and dealt with the queue, because both may
  // still spool batches or count failures.
  r.delivered = c.httpTxStatus2xx.load() - ok0;
  r.failed = c.httpTxPostsFailed.load() + c.httpStatusFailed.load() - failed0;
  r.spooledBatches = delivery_.spool.written.load() - spooled0;
  r.spooledPkts = spooledRecords_.load() - spooledPkts0;
  return r;
}

void HttpTransmitter::countAbandoned(uint64_t pkts) {
  Inc(p_.counters->httpTxBatchesAbandoned);
  Inc(p_.counters->httpTxPktsAbandoned, pkts);
}

// Shared end of Stop and Drain, called only while started_ is set. The order matters: stop and
// join the worker, empty the queue, then free the queue and client the worker was using. The
// returned pair is the growth of the abandoned counters, which includes what the worker itself
// gave up on its way out.
std::pair<uint64_t, uint64_t> HttpTransmitter::stopWorker() {
  const uint64_t b0 = p_.counters->httpTxBatchesAbandoned.load();
  const uint64_t p0 = p_.counters->httpTxPktsAbandoned.load();
  worker_.request_stop();
  httpClient_->Cancel();  // wakes the worker also between posts
  // From here on this thread is the only one handling the queue and the spool, so it may create
  // senders and write batches as the worker did.
  worker_.join();
  worker_ = std::jthread();
  // The batches still queued were never posted: they belong to whoever drains the queue.
  httpTxChan_->Close();
  while (auto b = httpTxChan_->TryRecv()) {
    PktsBatch* batch = *b;
    const uint64_t n = CountRecords(batch->buffer);
    if (spool_) {
      // Called with onWorker false, so a new sender's counters are registered directly instead of
      // through a task. If no sender can be made, the batch falls through to the abandoned ones.
      auto sender = tenantSender(batch->tenant, {}, /*onWorker=*/false);
      if (sender.ok()) {
        (void)spoolBatch(batch, *sender);  // a failed write is counted by the spool
        Inc(p_.counters->pktsBatchPuts);
        p_.pktsBatchPool->Put(batch);
        continue;
      }
    }
    countAbandoned(n);
    delete batch;
  }
  httpTxChan_.reset();
  httpClient_.reset();
  compBuffers_.clear();
  {
    std::lock_guard lk(mu_);
    // Completes registrations whose task has not run; a task that runs later finds the list empty.
    registerPendingLocked();
  }
  started_ = false;
  return {p_.counters->httpTxBatchesAbandoned.load() - b0,
          p_.counters->httpTxPktsAbandoned.load() - p0};
}

// The caller holds mu_. Clearing the list means each group joins the counter tree once, however
// many of the paths that lead here are taken.
void HttpTransmitter::registerPendingLocked() {
  for (HttpTenantTransmitter* t : pending_) cdbv_.Add(t->cdb.get());
  pending_.clear();
}

// Only looks up: a tenant gets its sender with its first batch, and until then there is nothing to
// return.
std::optional<HttpTenantTransmitterCounters> HttpTransmitter::GetTenantCounters(
    const std::string& tenant) {
  std::lock_guard lk(mu_);
  auto it = tenanatTransmitters_.find(tenant);
  if (it == tenanatTransmitters_.end()) return std::nullopt;
  return it->second->counters.Copy();
}

void HttpTransmitter::GetTenantsStats(TenantsStatsMap& out) {
  std::lock_guard lk(mu_);
  for (auto& [name, t] : tenanatTransmitters_) out[name].HttpTransmitter = t->counters.Copy();
}

// The name contains the current time, so a second call for the same batch gives another name. It
// is therefore built once and kept in the post and the spool entry, and retries and replays carry
// the same name. The sequence is 16 bits wide: 65535 is followed by 0.
std::string HttpTransmitter::FileName(uint16_t seq, const PktsBatch& b, bool compress) {
  return fmt::format("nib_agg_{}.{}-{}.ipfix{}", seq, FileTimeText(b.creationTime),
                     FileTimeText(std::chrono::system_clock::now()), compress ? ".gz" : "");
}

// ---- The transmitter's thread -------------------------------------------------------------------

void HttpTransmitter::Worker(std::stop_token st) {
  HttpTxChan* ch = httpTxChan_.get();
  CollectorClient& client = *httpClient_;
  const auto tick = std::chrono::milliseconds(1000);
  // The worker's state is reset here because Start may run it again after a stop. The empty time
  // points lie in the past, so the first round does the spool upkeep and a replay without waiting.
  workerStop_ = st;
  posts_.clear();
  head_ = nullptr;
  heldAll_ = 0;
  stopping_ = false;
  nextReplayTry_ = {};
  nextUpkeep_ = {};
  // One round starts the due retries, takes from the queue, serves the spool, and then waits in
  // the client until a transfer ends, a timer is due or Wakeup is called.
  for (;;) {
    if (st.stop_requested()) break;
    auto now = std::chrono::steady_clock::now();
    // Retries whose time has come go first: they are older than anything in the queue.
    std::vector<Post*> due;
    // The due posts are collected first because startAttempt can end a post at once and erase it
    // from posts_, which would break this iteration.
    for (auto& p : posts_) {
      if (p->waiting && p->due <= now) due.push_back(p.get());
    }
    for (Post* p : due) {
      // Cleared before the attempt: once startAttempt returns, the post may no longer exist.
      p->waiting = false;
      startAttempt(p, st);
    }
    // Read before the queue is emptied. A closed queue gets nothing new, so this flag together
    // with a length of 0 further down means that nothing is left.
    const bool closed = ch->Closed();
    takeFromQueue(st);
    if (spool_) {
      if (now >= nextUpkeep_) spoolUpkeep();
      // No replays once the queue is closed, as they would keep posts_ filled and delay the end of
      // a drain.
      if (!closed) replayFromSpool(st);
    }
    if (closed && head_ == nullptr && posts_.empty() && ch->Len() == 0) break;  // drained
    // Not done with a spool, whose upkeep and replays need the loop to keep turning.
    if (!spool_ && head_ == nullptr && posts_.empty()) {
      // Nothing in flight or waiting: sleep until the next batch, as a one-post worker would.
      std::optional<PktsBatch*> got = ch->Recv(st);
      if (!got) continue;  // stopped, or closed and empty: the checks above end the loop
      head_ = *got;
      headWaiting_.store(1, std::memory_order_relaxed);
      headRecords_ = CountRecords(head_->buffer);
      // A batch counts as in flight from the moment it leaves the queue, even while it still waits
      // as the head.
      Inc(delivery_.httpTxInFlight);
      Inc(delivery_.httpTxPktsInFlight, headRecords_);
      continue;
    }
    now = std::chrono::steady_clock::now();
    // The shortest timer wins: with a retry due in 350 ms and the next replay in 80 ms, the wait
    // is 80 ms instead of the full second.
    auto wait = tick;
    for (auto& p : posts_) {
      if (p->waiting) {
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(p->due - now));
      }
    }
    if (spool_) {
      // The max turns a replay time already past into a wait of 0.
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::max(nextReplayTry_, now) - now));
    }
    for (CollectorPostEnd& e : client.Run(std::max(wait, std::chrono::milliseconds(0)))) {
      // The tag is the Post that startAttempt handed to the client. onEnd may destroy it, so it is
      // not touched afterwards.
      onEnd(static_cast<Post*>(e.tag), e);
    }
  }
  // Stopped (or drained): cut what is in flight, and keep (in the spool) or count what is held.
  stopping_ = true;
  if (client.InFlight() > 0) {
    client.Cancel();
    // A transfer uses the buffers of its post, so the posts can go only after the client has
    // reported the end of each one.
    while (client.InFlight() > 0) {
      for (CollectorPostEnd& e : client.Run(std::chrono::milliseconds(100))) {
        onEnd(static_cast<Post*>(e.tag), e);
      }
    }
  }
  // What remains was waiting for a retry. The pointers are copied because finish erases from
  // posts_.
  std::vector<Post*> left;
  for (auto& p : posts_) left.push_back(p.get());
  for (Post* p : left) {
    if (p->spooled) {
      spool_->Release(p->spooled->id);
      p->spooled.reset();
    } else if (!spool_ || !spoolPost(p)) {
      // With a spool, a failed write is already counted there; counting it as abandoned too would
      // report the loss twice.
      if (!spool_) countAbandoned(p->records);
    }
    finish(p);
  }
  if (head_ != nullptr) {
    bool kept = false;
    if (spool_) {
      if (auto sender = tenantSender(head_->tenant, st, /*onWorker=*/true); sender.ok()) {
        (void)spoolBatch(head_, *sender);
        kept = true;  // written, or counted lost by the spool
      }
    }
    if (kept) {
      releaseHead();
    } else {
      // Abandoned like the batches still queued: deleted, not pooled.
      countAbandoned(headRecords_);
      delete head_;
      head_ = nullptr;
      headWaiting_.store(0, std::memory_order_relaxed);
      delivery_.httpTxInFlight.fetch_sub(1, std::memory_order_relaxed);
      delivery_.httpTxPktsInFlight.fetch_sub(headRecords_, std::memory_order_relaxed);
    }
  }
  EMU_LOG_DEBUG(Log(), "Shutting down HTTP exporter commands thread");
  // The last step, under the lock, so Drain cannot miss the wake-up between testing the flag and
  // going to sleep.
  std::lock_guard lk(doneMu_);
  workerDone_ = true;
  doneCv_.notify_all();
}

// For a head that does not become a post: takes back its in-flight counts and returns the batch to
// the pool.
void HttpTransmitter::releaseHead() {
  delivery_.httpTxInFlight.fetch_sub(1, std::memory_order_relaxed);
  delivery_.httpTxPktsInFlight.fetch_sub(headRecords_, std::memory_order_relaxed);
  Inc(p_.counters->pktsBatchPuts);
  p_.pktsBatchPool->Put(head_);
  head_ = nullptr;
  headWaiting_.store(0, std::memory_order_relaxed);
}

// Moves batches from the queue into posts until the queue is empty or the head finds no free
// place. A head that has to wait also holds back the batches behind it, those of other tenants
// included, until finish frees a place.
void HttpTransmitter::takeFromQueue(std::stop_token st) {
  HttpTxChan* ch = httpTxChan_.get();
  // Batches for the spool, written as one group once the queue is empty or its head waits.
  struct ToSpool {
    PktsBatch* batch;
    uint64_t records;
    SpoolEntry entry;
  };
  std::vector<ToSpool> toSpool;
  for (;;) {
    if (head_ == nullptr) {
      std::optional<PktsBatch*> got = ch->TryRecv();
      if (!got) break;
      head_ = *got;
      headWaiting_.store(1, std::memory_order_relaxed);
      headRecords_ = CountRecords(head_->buffer);
      Inc(delivery_.httpTxInFlight);
      Inc(delivery_.httpTxPktsInFlight, headRecords_);
    }
    auto sender = tenantSender(head_->tenant, st, /*onWorker=*/true);
    // Without a sender there is no URL to post to, so the batch is dropped and counted as failed,
    // and the queue moves on.
    if (!sender.ok()) {
      Inc(p_.counters->httpTxPostsFailed);
      EMU_LOG_INFO(Log(), "Failed to send packets buffer: " + sender.error().What());
      Inc(p_.counters->httpTxPktsFailed, headRecords_);
      releaseHead();
      continue;
    }
    HttpTenantTransmitter* t = *sender;
    // Posts waiting for their retry keep their place, since only finish lowers these counts. With
    // MaxInFlight at 2, two batches in backoff are enough to make the tenant's third one wait.
    if (t->held < p_.Delivery.MaxInFlight && heldAll_ < p_.Delivery.InFlightTotal()) {
      auto post = std::make_unique<Post>();
      post->t = t;
      post->batch = head_;
      post->records = headRecords_;
      head_ = nullptr;
      headWaiting_.store(0, std::memory_order_relaxed);
      t->held++;
      heldAll_++;
      Post* p = post.get();
      // The post must be in the list before its first attempt, because a failure there calls
      // finish, which looks it up and erases it.
      posts_.push_back(std::move(post));
      startAttempt(p, st);
      continue;
    }
    // The tenant's places are taken. While its collector fails, the batch waits in the spool
    // rather than at the head of the queue, where it would hold up the queue until it overflows.
    if (spool_ && t->failing) {
      const bool compress = p_.Config->IsCompress;
      toSpool.push_back({head_, headRecords_,
                         EntryOf(*head_, t, FileName(t->postSeqNum++, *head_, compress), compress,
                                 0, headRecords_)});
      head_ = nullptr;
      headWaiting_.store(0, std::memory_order_relaxed);
      continue;
    }
    break;
  }
  if (toSpool.empty()) return;
  std::vector<BatchSpool::GroupItem> group;
  // The group points into toSpool, so it is built only after that vector has stopped growing; a
  // later push_back could move the entries.
  for (const ToSpool& s : toSpool) group.push_back({&s.entry, s.batch->buffer});
  const std::vector<emu::Error> errs = spool_->WriteGroup(group);
  for (size_t i = 0; i < toSpool.size(); i++) {
    const ToSpool& s = toSpool[i];
    // The errors come in the order of the group, one for each batch.
    if (errs[i].ok()) {
      Inc(spooledRecords_, s.records);
    } else {
      EMU_LOG_ERROR(Log(), fmt::format("delivery spool: batch of {} datagrams lost: {}", s.records,
                                       errs[i].What()));
    }
    delivery_.httpTxInFlight.fetch_sub(1, std::memory_order_relaxed);
    delivery_.httpTxPktsInFlight.fetch_sub(s.records, std::memory_order_relaxed);
    Inc(p_.counters->pktsBatchPuts);
    // Returned only after the write, which reads the batch's buffer, and whether or not the write
    // succeeded.
    p_.pktsBatchPool->Put(s.batch);
  }
}

// Prepares and starts one attempt: name, optional compression, headers, transfer. An attempt that
// cannot start ends the post, so the caller must not use p after this returns.
void HttpTransmitter::startAttempt(Post* p, std::stop_token st) {
  HttpTenantTransmitter* t = p->t;
  p->attempts++;
  if (p->attempts > 1) Inc(delivery_.httpTxRetries);
  // An empty name means a live batch on its first attempt, so b is not null where the name is
  // built. Replays bring their name, attempt count and compression choice from the spool.
  const bool first = p->fileName.empty();
  const PktsBatch* b = p->batch;
  const SpoolEntry* se = p->spooled ? &p->spooled->entry : nullptr;
  if (first) {
    p->compress = p_.Config->IsCompress;
    p->firstAttempt = std::chrono::steady_clock::now();
    p->fileName = FileName(t->postSeqNum, *b, p->compress);
  }
  // Dotted decimal for IPv4 (also in IPv4-mapped form), the C library's text for IPv6.
  const std::span<const uint8_t> ipBytes =
      b != nullptr ? b->deviceIP() : std::span<const uint8_t>(se->deviceIP.data(), se->deviceIPLen);
  const auto deviceIp = emu::IpAddress::FromBytes(ipBytes);
  const std::string ip = deviceIp ? deviceIp->ToString(emu::IpTextStyle::kCLibrary) : "";
  const std::span<const uint8_t> bytes = p->bytes();
  EMU_LOG_DEBUG(Log(),
                fmt::format("Sending pkts buff of length: {}, with filename: {}, to DST URL: {}",
                            bytes.size(), p->fileName, t->dstUrl));
  Inc(t->counters.HttpTxPosts);
  Inc(p_.counters->httpTxPosts);
  // A post that cannot even be sent fails as one without an answer, and is not retried.
  auto cannot = [&](const emu::Error& err) {
    Inc(t->counters.HttpTxPostsFailed);
    Inc(p_.counters->httpTxPostsFailed);
    EMU_LOG_INFO(Log(), "Failed to send packets buffer: " + err.What());
    // Can destroy the post, which is why each use of this helper returns immediately.
    onFailure(p, false, std::chrono::milliseconds(0));
  };

  const char* body = reinterpret_cast<const char*>(bytes.data());
  size_t bodyLen = bytes.size();
  if (p->compress) {
    // Checked before the size is narrowed to the int that LZ4 takes.
    if (bytes.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
      return cannot(emu::Error("lz4: input too large"));
    }
    const int src = static_cast<int>(bytes.size());
    const auto bound = static_cast<size_t>(LZ4_compressBound(src));
    if (!compBuffers_.empty()) {
      p->comp = std::move(compBuffers_.back());
      compBuffers_.pop_back();
    }
    // Buffers only grow and are reused, so comp may be larger than this batch needs; the length to
    // send is n, not comp.size().
    if (p->comp.size() < bound) p->comp.resize(bound);
    if (compressor_.empty()) compressor_.assign(static_cast<size_t>(LZ4_sizeofState()), 0);
    // The output has at least the bound LZ4 asks for, so it cannot run out of room. The state is
    // kept between batches to avoid allocating it for each one.
    const int n = LZ4_compress_fast_extState(compressor_.data(), body, p->comp.data(), src,
                                             static_cast<int>(p->comp.size()), 1);
    if (n <= 0) return cannot(emu::Error("lz4: compression failed"));
    EMU_LOG_DEBUG(Log(),
                  fmt::format("Pkts buff compressed succesffuly, size after compression: {}", n));
    body = p->comp.data();
    bodyLen = static_cast<size_t>(n);
  }
  // The number is used up only after compression has succeeded, and once per batch: retries keep
  // their name and leave the sequence alone.
  if (first) t->postSeqNum++;

  std::vector<std::string> hs;
  if (p->compress) {
    hs.push_back("Content-Encoding: gzip");
    hs.push_back(fmt::format("X-Uncompressed-Size: {}", bytes.size()));
  }
  hs.push_back("X-Exporter-Filename: " + p->fileName);
  hs.push_back("X-Exporter-Type: vexa-proxy");
  hs.push_back("X-Exporter-Version: 1");
  const ExporterMetadata meta{.name = b != nullptr ? b->deviceName : se->deviceName,
                              .ip = ip,
                              .info = b != nullptr ? b->opaqueInfo : se->opaqueInfo};
  hs.push_back("X-Exporter-Metadata: " + meta.ToString());
  // Sent from the second attempt on; together with the unchanged file name it shows that a batch
  // may have arrived before.
  if (p->attempts > 1) hs.push_back(fmt::format("X-Exporter-Attempt: {}", p->attempts));
  // Looked up for each attempt, so a retry carries the current token rather than the one from the
  // first try.
  if (auto info = t->GetTenantInfo()) hs.push_back("Authorization: Bearer " + info->JwtToken);
  // A header name with nothing after the colon makes libcurl leave out its own header: here the
  // default form content type, and below the Expect that would wait for a 100 answer.
  hs.push_back("Content-Type:");
  hs.push_back("Expect:");
  auto headers = std::make_unique<emu::CurlHeaders>();
  for (const std::string& h : hs) {
    if (emu::Error e = headers->Add(h); !e.ok()) {
      emu::Error err =
          emu::IsSafeHeaderValue(h) ? e : emu::Error("net/http: invalid header field value");
      EMU_LOG_ERROR(Log(), "Failed to create HTTP post request: " + err.What());
      return cannot(err);
    }
  }
  if (emu::Error e = httpClient_->Start(t->dstUrl, std::move(headers), body, bodyLen, p, st);
      !e.ok()) {
    return cannot(emu::Error(fmt::format("Post \"{}\": {}", t->dstUrl, e.What())));
  }
  // Only after a successful start, since on the error path the post may already be gone.
  p->inTransfer = true;
}

// Takes the end of one transfer: gives the compression buffer back, counts the result and decides
// between success and onFailure. The post may be destroyed on return.
void HttpTransmitter::onEnd(Post* p, CollectorPostEnd& e) {
  HttpTenantTransmitter* t = p->t;
  p->inTransfer = false;
  if (!p->comp.empty()) compBuffers_.push_back(std::move(p->comp));
  // Leaves the moved-from vector definitely empty, so finish does not put it back a second time.
  p->comp = {};
  if (e.code != CURLE_OK) {
    emu::Error err(fmt::format("Post \"{}\": {}", t->dstUrl, e.error));
    EMU_LOG_DEBUG(Log(), "Failed to send HTTP post request " + err.What());
    Inc(t->counters.HttpTxPostsFailed);
    Inc(p_.counters->httpTxPostsFailed);
    EMU_LOG_INFO(Log(), "Failed to send packets buffer: " + err.What());
    // A transfer cut by our own cancel says nothing about the collector, so it does not mark the
    // tenant as failing.
    onFailure(p, !e.cancelled && TransientCurlError(e.code), std::chrono::milliseconds(0));
    return;
  }
  const long status = e.status;
  EMU_LOG_DEBUG(Log(), fmt::format("Received HTTP response status:{}, response message:{}",
                                   e.statusText, e.body));
  if (status >= 200 && status < 300) {
    Inc(t->counters.HttpTxStatus2xx);
    Inc(p_.counters->httpTxStatus2xx);
  } else if (status >= 300 && status < 400) {
    Inc(t->counters.HttpTxStatus3xx);
    Inc(p_.counters->httpTxStatus3xx);
  } else if (status >= 400 && status < 500) {
    Inc(t->counters.HttpTxStatus4xx);
    Inc(p_.counters->httpTxStatus4xx);
  } else if (status >= 500 && status < 600) {
    Inc(t->counters.HttpTxStatus5xx);
    Inc(p_.counters->httpTxStatus5xx);
  }
  if (status >= 200 && status < 300) {
    // One success ends the failing state: full places make batches wait in the queue again, and
    // replays are no longer limited to single probes.
    t->failing = false;
    t->failStreak = 0;
    if (p->spooled) {
      // A replayed batch leaves the spool only now that the collector has accepted it.
      spool_->Remove(p->spooled->id);
      p->spooled.reset();
    }
    finish(p);
    return;
  }
  // Anything but 2xx lands here, even a status outside 200 to 599, which has no class counter of
  // its own.
  Inc(t->counters.HttpStatusFailed);
  Inc(p_.counters->httpStatusFailed);
  onFailure(p, TransientStatus(status), RetryAfterOf(e.retryAfter));
}

// Decides what becomes of a post without a 2xx answer: wait for a retry, go to the spool, or be
// counted as lost. Only the retry keeps the post alive; the other paths end in finish.
void HttpTransmitter::onFailure(Post* p, bool transient, std::chrono::milliseconds after) {
  HttpTenantTransmitter* t = p->t;
  const auto now = std::chrono::steady_clock::now();
  // A final error such as 404 concerns the request, so it does not mark the tenant as failing or
  // delay its replays.
  if (transient) {
    t->failing = true;
    t->failStreak++;
    t->probeAt = now + backoff(t->failStreak);
  }
  // Both are tested because a stop can be requested while the loop is still handling ends, before
  // stopping_ is set.
  if (stopping_ || workerStop_.stop_requested()) {
    // Cut by the stop: kept in the spool when there is one, otherwise abandoned.
    if (p->spooled) {
      spool_->Release(p->spooled->id);
      p->spooled.reset();
    } else if (spool_) {
      (void)spoolPost(p);
    } else {
      countAbandoned(p->records);
    }
    return finish(p);
  }
  if (p->spooled) {
    // A replay waits in the spool for the next one, or ends there when its answer is final.
    if (transient) {
      spool_->Release(p->spooled->id);
    } else {
      Inc(p_.counters->httpTxPktsFailed, p->records);
      spool_->Remove(p->spooled->id);
    }
    p->spooled.reset();
    return finish(p);
  }
  // At the graceful end a batch that would wait for its retry is kept in the spool at once.
  const bool draining = httpTxChan_->Closed() && spool_ != nullptr;
  // With MaxAttempts at 3, the first and second failures may wait for a retry and the third ends
  // the retries.
  if (transient && !draining && p->attempts < p_.Delivery.MaxAttempts) {
    // The collector's Retry-After can lengthen the wait but not shorten it.
    const auto wait = std::max(backoff(p->attempts), after);
    // Tests the age the batch will have at the retry, not its age now. With a limit of 60000 ms, a
    // batch first tried 50 s ago that would wait 15 s reaches 65 s, so it is not held any longer.
    if (now + wait - p->firstAttempt <= std::chrono::milliseconds(p_.Delivery.RetryMaxAgeMs)) {
      p->waiting = true;
      p->due = now + wait;
      return;
    }
  }
  if (transient && spool_) {
    (void)spoolPost(p);  // a failed write is counted by the spool
  } else {
    // Either the error is final or there is no spool to keep the batch: its datagrams are lost and
    // counted here.
    Inc(p_.counters->httpTxPktsFailed, p->records);
  }
  finish(p);
}

// The one place where a post ends: it frees the tenant's place, returns a live batch to the pool
// and destroys p. It must run once per post, after the transfer has ended and after any spool
// write that reads the batch.
void HttpTransmitter::finish(Post* p) {
  HttpTenantTransmitter* t = p->t;
  if (!p->comp.empty()) compBuffers_.push_back(std::move(p->comp));
  // Tested on batch, because callers have usually reset spooled by now.
  if (p->batch != nullptr) {
    t->held--;
    heldAll_--;
    delivery_.httpTxInFlight.fetch_sub(1, std::memory_order_relaxed);
    delivery_.httpTxPktsInFlight.fetch_sub(p->records, std::memory_order_relaxed);
    Inc(p_.counters->pktsBatchPuts);
    p_.pktsBatchPool->Put(p->batch);
    p->batch = nullptr;
  } else {
    t->replaying--;
    nextReplayTry_ = {};  // its place is free for the next one
  }
  auto it = std::find_if(posts_.begin(), posts_.end(), [&](auto& q) { return q.get() == p; });
  posts_.erase(it);
}

// Doubles the initial wait for each further failure up to the maximum, then picks a random point
// in the upper half. With 500 ms initially, 30000 ms at most and 3 failures, base goes 500, 1000,
// 2000 and the result lies between 1000 and 2000 ms. The random state must not start at 0, since
// xorshift would stay there.
std::chrono::milliseconds HttpTransmitter::backoff(uint32_t failures) {
  const DeliveryConfig& d = p_.Delivery;
  uint64_t base = d.RetryInitialMs;
  // Stops doubling once the maximum is reached, so a long streak of failures does not overflow
  // base.
  for (uint32_t i = 1; i < failures && base < d.RetryMaxMs; i++) base *= 2;
  base = std::min<uint64_t>(base, d.RetryMaxMs);
  // xorshift64: the jitter only needs to spread proxies that failed together.
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  const uint64_t half = base / 2;
  // The + 1 makes base itself reachable: for base 5, half is 2 and the remainder 0 to 3, giving 2
  // to 5 ms. A base of 0 or 1 gives no wait.
  return std::chrono::milliseconds(half + (half == 0 ? 0 : rng_ % (base - half + 1)));
}

// Starts as many spooled batches as the tenants' limits allow, at most every 100 ms unless finish
// or a newly made sender resets the time.
void HttpTransmitter::replayFromSpool(std::stop_token st) {
  const auto now = std::chrono::steady_clock::now();
  if (now < nextReplayTry_) return;
  nextReplayTry_ = now + std::chrono::milliseconds(100);
  const uint32_t cap = p_.Delivery.Spool.ReplayInFlight;
  std::vector<std::string> unknown;
  for (;;) {
    HttpTenantTransmitter* chosen = nullptr;
    // This thread is the only writer of the senders' table: it reads it without the lock.
    auto taken = spool_->Take([&](const std::string& tenant) {
      auto it = tenanatTransmitters_.find(tenant);
      if (it == tenanatTransmitters_.end()) {
        if (std::find(unknown.begin(), unknown.end(), tenant) == unknown.end()) {
          // Only noted here and created after the loop, so the table does not change while the
          // spool is asking about it.
          unknown.push_back(tenant);
        }
        return false;
      }
      HttpTenantTransmitter* t = it->second.get();
      // The limit is per tenant and separate from the places of live batches, so replays do not
      // take those.
      if (t->replaying >= cap) return false;
      // While the collector fails, one spooled batch probes it after each retry wait, when
      // nothing else of the tenant is on its way.
      if (t->failing && (t->held > 0 || t->replaying > 0 || now < t->probeAt)) return false;
      chosen = t;
      return true;
    });
    if (!taken) break;
    auto post = std::make_unique<Post>();
    post->t = chosen;
    post->records = taken->entry.records;
    post->fileName = taken->entry.fileName;
    post->compress = taken->entry.compress;
    post->attempts = taken->entry.attempts;
    // A replay's age starts afresh, while its attempt count goes on from the spool entry.
    post->firstAttempt = now;
    post->spooled = std::move(taken);
    // Raised before the attempt, because a failure to start runs finish, which lowers it again.
    chosen->replaying++;
    Post* p = post.get();
    posts_.push_back(std::move(post));
    startAttempt(p, st);
  }
  // Tenants seen only in the spool (spooled before a restart) get their sender for the next round.
  for (const std::string& tenant : unknown) {
    if (!tenantSender(tenant, st, /*onWorker=*/true).ok()) continue;
    // Lets the next round replay at once, now that the sender exists. A tenant whose sender could
    // not be made is skipped and tried again at a later round.
    nextReplayTry_ = now;
  }
}

// For a batch that was not attempted: it takes the next sequence number and is stored with 0
// attempts. The batch still belongs to the caller, whether or not the write succeeds.
bool HttpTransmitter::spoolBatch(PktsBatch* b, HttpTenantTransmitter* t) {
  const bool compress = p_.Config->IsCompress;
  return spoolWrite(*b, t, FileName(t->postSeqNum++, *b, compress), compress, 0,
                    CountRecords(b->buffer));
}

// For live posts only, as it reads p->batch. The stored name and attempt count let the replay
// continue where this post stopped; the caller still has to call finish.
bool HttpTransmitter::spoolPost(Post* p) {
  if (p->fileName.empty()) return spoolBatch(p->batch, p->t);  // never attempted
  return spoolWrite(*p->batch, p->t, p->fileName, p->compress, p->attempts, p->records);
}

// Copies the description of the batch but not its datagrams: body stays empty, and the writer is
// given the buffer separately.
SpoolEntry HttpTransmitter::EntryOf(const PktsBatch& b, HttpTenantTransmitter* t,
                                    std::string fileName, bool compress, uint32_t attempts,
                                    uint64_t records) {
  SpoolEntry e;
  e.tenant = t->Tenant;
  e.compress = compress;
  e.fileName = std::move(fileName);
  e.deviceName = b.deviceName;
  std::copy(b.deviceIP().begin(), b.deviceIP().end(), e.deviceIP.begin());
  e.deviceIPLen = b.deviceIPLen;
  e.opaqueInfo = b.opaqueInfo;
  e.creationTime = b.creationTime;
  e.attempts = attempts;
  e.records = static_cast<uint32_t>(records);
  return e;
}

bool HttpTransmitter::spoolWrite(const PktsBatch& b, HttpTenantTransmitter* t, std::string fileName,
                                 bool compress, uint32_t attempts, uint64_t records) {
  const SpoolEntry e = EntryOf(b, t, std::move(fileName), compress, attempts, records);
  if (emu::Error err = spool_->Write(e, b.buffer); !err.ok()) {
    EMU_LOG_ERROR(Log(), fmt::format("delivery spool: batch of {} datagrams lost: {}", e.records,
                                     err.What()));
    return false;
  }
  // Counted only after a successful write; Drain reports the growth of this number.
  Inc(spooledRecords_, e.records);
  return true;
}

void HttpTransmitter::spoolUpkeep() {
  // Ages use the system clock because batches may have been spooled before a restart; the next
  // upkeep is timed with the steady clock, which clock changes do not affect.
  const auto now = std::chrono::system_clock::now();
  nextUpkeep_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  if (const size_t n = spool_->Expire(now); n > 0) {
    EMU_LOG_WARN(Log(), fmt::format("delivery spool: {} batches older than {} s dropped", n,
                                    p_.Delivery.Spool.MaxAgeSec));
  }
  const auto oldest = spool_->Oldest();
  const auto age =
      oldest ? std::chrono::duration_cast<std::chrono::seconds>(now - *oldest).count() : 0;
  // If the system clock was set back, the oldest batch seems to come from the future; the negative
  // age becomes 0 before the cast to unsigned.
  delivery_.spoolOldestAgeSec.store(static_cast<uint64_t>(std::max<int64_t>(age, 0)),
                                    std::memory_order_relaxed);
}

// Finds the tenant's sender or creates it. Creation happens outside the lock, which holds because
// only one thread creates at a time: the worker, or the stopping thread after the join. The
// senders are held by pointer, so the result stays valid when the table grows.
emu::Result<HttpTenantTransmitter*> HttpTransmitter::tenantSender(const std::string& tenant,
                                                                  std::stop_token st,
                                                                  bool onWorker) {
  {
    std::lock_guard lk(mu_);
    auto it = tenanatTransmitters_.find(tenant);
    if (it != tenanatTransmitters_.end()) return it->second.get();
  }
  auto t = std::make_unique<HttpTenantTransmitter>(this, tenant);
  if (auto err = t->Init(); !err.ok()) {
    EMU_LOG_INFO(Log(), "Failed initializing tenant HTTP transmitter " + err.What());
    return err;
  }
  HttpTenantTransmitter* raw = t.get();
  {
    std::lock_guard lk(mu_);
    tenanatTransmitters_.emplace(tenant, std::move(t));
    // Queued under the same lock as the table entry, so whichever path registers next picks it up.
    pending_.push_back(raw);
    // Without a task loop there is nobody to hand the group to, so it is registered at once.
    if (p_.tasks == nullptr) registerPendingLocked();
  }
  if (p_.tasks != nullptr && onWorker) {
    // The counter tree is read by the main loop alone, so the group joins it there. A hand-over
    // withdrawn because the transmitter stops is completed by Stop.
    auto h = std::make_shared<emu::BasicTaskHandler>([this](std::any) {
      std::lock_guard lk(mu_);
      registerPendingLocked();
      return std::any();
    });
    (void)p_.tasks->TasksChannel().Send(emu::Task{std::move(h), {}, nullptr}, st);
  } else if (p_.tasks != nullptr) {
    std::lock_guard lk(mu_);
    registerPendingLocked();  // on the main loop already (a stop spooling the queue)
  }
  return raw;
}

}  // namespace vexa
