// The HTTP transmitter: posts closed batches to the collector of each batch's tenant.
//
// The main loop offers closed batches to a bounded queue (`Offer`); the transmitter's thread takes
// them in queue order, optionally compresses each into one LZ4 block and sends it as the body of an
// HTTP(S) POST to the tenant's collector URL. All posts run on that one thread, over one libcurl
// multi handle that keeps the connections alive between posts.
//
// Delivery settings ("delivery"; the defaults are the first value of each):
//   - posts in flight per tenant (max_in_flight): 1 posts one batch of a tenant at a time. The
//     queue is served in order: a batch whose tenant has all its posts in flight waits at the head
//     of the queue, and the batches behind it wait too. Batches of one exporter start their first
//     attempt in the order they were closed; with more than one in flight (or with retries, or the
//     spool) they may arrive in another order, and the sequence number in the file name, given at
//     the first attempt in queue order, restores it.
//   - attempts (max_attempts): 1 loses a failed post's batch (counted). More retry a transient
//     failure (no answer: refused, reset, time limit; or 5xx, 408, 429) after a wait that doubles
//     from retry_initial_ms up to retry_max_ms, drawn between half and all of it, or the answer's
//     Retry-After when longer; no attempt starts later than retry_max_age_ms after the first. A
//     batch waiting for its retry holds its tenant's place in flight. Every attempt carries the
//     first attempt's file name; the second and later ones say which they are in
//     X-Exporter-Attempt. Other answers (1xx, 3xx, other 4xx) are final.
//   - the spool (spool.dir, off by default; see BatchSpool): a batch whose transient failure is
//     final goes there instead of being lost, and so does, while the tenant's last post failed, a
//     batch that would have to wait for a place in flight; at a stop every batch not posted goes
//     there. Spooled batches are posted again oldest first, spool.replay_in_flight per tenant
//     beside the live posts, once the tenant's collector answers again (while it does not, one is
//     tried after each retry wait). A replay that fails transiently goes back to the spool.
//
// Every tenant has its own sender (`HttpTenantTransmitter`) with its URL (rendered once from the
// "url" template when the tenant's first batch arrives), a 16-bit post sequence number (wrapping)
// and its counters, a counter group named after the tenant in the "HTTPTransmitter" vector.
//
// Request: POST with a body of known length and the headers
//   Content-Encoding: gzip, X-Uncompressed-Size: <n>   only when compressing (the body is an LZ4
//                                                      block, not gzip data: collectors rely on it)
//   X-Exporter-Filename: nib_agg_<seq>.<created>-<first attempt>.ipfix[.gz]
//   X-Exporter-Type: vexa-proxy
//   X-Exporter-Version: 1
//   X-Exporter-Metadata: {"name":..,"ip":..,"info":..}
//   X-Exporter-Attempt: <n>                             only from the second attempt on
//   Authorization: Bearer <jwt>                         only when the tenant table has the tenant
// and no Content-Type. The client has a total limit of 12 s per post, connects directly (no
// proxy), keeps its connections for the next post, follows up to 10 redirects (the final status
// is the one counted) and verifies TLS peers against the system's trusted roots.
//
// Counting: every attempt is a post (httpTxPosts, its status class, httpTxPostsFailed or
// httpStatusFailed); the datagrams of a batch are counted once where the batch ends: delivered (a
// 2xx), lost (httpTxPktsFailed, abandoned at a stop, or in the spool's dropped, expired and failed
// writes), or held (in the queue, in httpTxPktsInFlight, or in the spool's spoolPkts).
//
// Threads: Start, Stop, Drain, Offer, Queued, SetTenantsInfo, GetTenantCounters, GetTenantsStats
// and GetCdbv run on the main loop. The transmitter's thread posts. The tenant senders' table is
// guarded by the transmitter's lock; the counters the thread writes are atomic; the tenant table is
// replaced as a whole.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emu/core/counters.h"
#include "emu/core/tasks_mgr.h"
#include "emu/plugins/vexa_proxy/batch_spool.h"
#include "emu/plugins/vexa_proxy/collector_client.h"
#include "emu/plugins/vexa_proxy/config.h"
#include "emu/plugins/vexa_proxy/control_plane_types.h"
#include "emu/plugins/vexa_proxy/pkts_batch.h"
#include "emu/plugins/vexa_proxy/proxy_stats.h"
#include "emu/plugins/vexa_proxy/udp_proxy_config.h"
#include "emu/util/error.h"

namespace vexa {

// What the UDP proxy hands over at creation. Pointers are not owned and outlive the transmitter.
struct HttpTransmitterParams {
  UdpProxyCounters* counters = nullptr;
  PktsBatchPool* pktsBatchPool = nullptr;
  std::string UrlScheme;  // left empty: the scheme used is the tenant sender's
  std::string TxHttpAddr;
  uint16_t TxHttpPort = 0;
  UdpProxyConfig* Config = nullptr;
  // The proxy's started state, read (relaxed) wherever a URL is rendered. Null: never started.
  const std::atomic<bool>* ProxyStarted = nullptr;
  std::string TxHttpLocation;
  std::string UrlFormat;  // the "url" template of the collector URL
  SharedTenantsInfo TenantsInfo;
  // The main loop's task queue: a new tenant's counter group is registered through it. Null (unit
  // tests without a loop): registered by the worker under the transmitter's lock.
  emu::TasksMgr* tasks = nullptr;
  DeliveryConfig Delivery;
};

// The transmitter's own counters beside the proxy-wide ones ("Delivery" group).
struct DeliveryCounters {
  std::atomic<uint64_t> httpTxInFlight{0};      // gauge: batches taken from the queue, not ended
  std::atomic<uint64_t> httpTxPktsInFlight{0};  // gauge: their datagrams
  std::atomic<uint64_t> httpTxRetries{0};       // attempts after the first
  std::atomic<uint64_t> spoolOldestAgeSec{0};   // gauge: age of the oldest spooled batch
  SpoolCounters spool;
};

// Atomic form of one tenant sender's counters (written by the worker, read by the main loop).
struct HttpTenantTransmitterAtomicCounters {
  std::atomic<uint64_t> HttpTxPosts{0};
  std::atomic<uint64_t> HttpTxPostsFailed{0};
  std::atomic<uint64_t> HttpStatusFailed{0};
  std::atomic<uint64_t> HttpTxStatus2xx{0};
  std::atomic<uint64_t> HttpTxStatus3xx{0};
  std::atomic<uint64_t> HttpTxStatus4xx{0};
  std::atomic<uint64_t> HttpTxStatus5xx{0};

  HttpTenantTransmitterCounters Copy() const;
};

class HttpTransmitter;

// Worker thread only, except the counters (atomic) and the cancel handle (under the
// transmitter's lock). One tenant's sender.
class HttpTenantTransmitter {
 public:
  HttpTenantTransmitter(HttpTransmitter* base, std::string tenant);

  // Builds the counter group and the URL; an error leaves the sender unusable.
  emu::Error Init();
  // Renders `tmpl` (named "url") over this record and checks that the result is a URL.
  emu::Result<std::string> getDstUrl(const std::string& tmpl) const;
  // The tenant's entry of the transmitter's current tenant table, or none.
  std::optional<ControlPlaneTenantInfoConfig> GetTenantInfo() const;
  HttpTransmitter* Base;
  std::string Tenant;
  std::string UrlScheme;  // "https" when Config.IsUseHttps was set at creation, else "http"
  std::string dstUrl;
  // Batches named so far (wraps). The transmitter's thread alone counts; atomic so that a test (or
  // a stop, after the thread ended) may set or read it without a lock.
  std::atomic<uint16_t> postSeqNum{0};
  HttpTenantTransmitterAtomicCounters counters;
  std::unique_ptr<emu::CCounterDb> cdb;

  // The transmitter's thread only.
  uint32_t held = 0;       // live batches in flight or waiting for their retry
  uint32_t replaying = 0;  // spooled batches in flight
  bool failing = false;    // the last post that ended failed transiently
  uint32_t failStreak = 0;
  std::chrono::steady_clock::time_point probeAt;  // while failing: the next replay may start
};

// Main loop only, except the thread it owns (see the file comment).
class HttpTransmitter : public BatchOutput {
 public:
  explicit HttpTransmitter(HttpTransmitterParams params);
  ~HttpTransmitter() override;  // Stop()
  HttpTransmitter(const HttpTransmitter&) = delete;
  HttpTransmitter& operator=(const HttpTransmitter&) = delete;

  // Creates the client, the queue (capacity Config.HttpTxChanSize) and the thread; opens the spool
  // at the first start when one is configured (an error when it cannot be opened). Nothing when
  // started.
  emu::Error Start();
  // Cancels the posts in flight, ends the thread and drops the queue. Tenant senders and their
  // counters stay. The batches it held (queued, waiting for a retry, or cut in flight) go to the
  // spool when there is one; otherwise they are deleted and counted with their datagrams in
  // httpTxBatchesAbandoned / httpTxPktsAbandoned and logged. Nothing when stopped; never fails.
  emu::Error Stop();

  // What Drain did: the batches queued when it began; the posts made meanwhile that the collector
  // took (2xx) and that failed (no answer, or another status: counted as usual); and the batches
  // abandoned at the deadline (still queued, or cut in flight: a cut post also counts as failed),
  // with their datagrams.
  struct DrainResult {
    uint64_t queued = 0;
    uint64_t delivered = 0;
    uint64_t failed = 0;
    uint64_t abandonedBatches = 0;
    uint64_t abandonedPkts = 0;
    uint64_t spooledBatches = 0;  // written to the spool meanwhile, to be posted after a start
    uint64_t spooledPkts = 0;
    bool deadlinePassed = false;
  };
  // The graceful end (main loop's thread, once the loop has ended and nothing offers batches any
  // more): closes the queue, lets the worker post every batch in it until `deadline`, then stops as
  // Stop does (counting, not logging, what is abandoned). Nothing when stopped.
  DrainResult Drain(std::chrono::steady_clock::time_point deadline);
  bool Started() const { return started_; }

  // Takes a closed batch without waiting; false (the caller keeps the batch) when the queue is
  // full or the transmitter stopped.
  bool Offer(PktsBatch* b) override;
  size_t Queued() const override {
    return httpTxChan_ ? httpTxChan_->Len() + headWaiting_.load(std::memory_order_relaxed) : 0;
  }
  // The queue while started, nullptr while stopped.
  HttpTxChan* GetHttpTxChan() { return httpTxChan_.get(); }
  // The "Delivery" group: posts in flight, retries, the spool.
  emu::CCounterDb* GetDeliveryCdb() { return deliveryCdb_.get(); }
  const DeliveryCounters& GetDeliveryCounters() const { return delivery_; }

  // Replaces the tenant table (tokens) as a whole; the next post of every tenant reads the new one.
  // Thread-safe.
  void SetTenantsInfo(SharedTenantsInfo info);
  SharedTenantsInfo GetTenantsInfo() const;

  // A copy of a tenant sender's counters, or none when the tenant has no sender.
  std::optional<HttpTenantTransmitterCounters> GetTenantCounters(const std::string& tenant);
  // Sets the entry of every tenant sender to its counters (keeping the entry's exporters).
  void GetTenantsStats(TenantsStatsMap& out);
  // The "HTTPTransmitter" vector: one group per tenant.
  emu::CCounterDbVec* GetCdbv() { return &cdbv_; }

  const HttpTransmitterParams& Params() const { return p_; }

 private:
  friend class HttpTenantTransmitter;
  friend class HttpTransmitterTestPeer;

  struct Post;
  void Worker(std::stop_token st);
  // The worker's steps (its thread only).
  void takeFromQueue(std::stop_token st);
  // Puts the batch waiting at the head back into the pool.
  void releaseHead();
  void startAttempt(Post* p, std::stop_token st);
  void onEnd(Post* p, CollectorPostEnd& e);
  // A failed attempt: retried, spooled or lost. `after` is the answer's Retry-After, if any.
  void onFailure(Post* p, bool transient, std::chrono::milliseconds after);
  void finish(Post* p);
  void replayFromSpool(std::stop_token st);
  // Writes a batch the transmitter holds to the spool; false when it could not (counted lost by
  // the spool).
  bool spoolPost(Post* p);
  bool spoolBatch(PktsBatch* b, HttpTenantTransmitter* t);
  bool spoolWrite(const PktsBatch& b, HttpTenantTransmitter* t, std::string fileName, bool compress,
                  uint32_t attempts, uint64_t records);
  // What the spool keeps of a batch.
  static SpoolEntry EntryOf(const PktsBatch& b, HttpTenantTransmitter* t, std::string fileName,
                            bool compress, uint32_t attempts, uint64_t records);
  // The file name of a batch whose first attempt is now: nib_agg_<seq>.<created>-<now>.ipfix[.gz].
  static std::string FileName(uint16_t seq, const PktsBatch& b, bool compress);
  void spoolUpkeep();
  std::chrono::milliseconds backoff(uint32_t failures);
  // Ends the thread and empties the queue; returns the batches (and datagrams) abandoned.
  std::pair<uint64_t, uint64_t> stopWorker();
  void countAbandoned(uint64_t pkts);
  // Finds or creates the tenant's sender; an error when it cannot be created. On the worker
  // (`onWorker`) a new sender's counter group is handed to the main loop (a hand-over that `st`
  // withdraws, Stop then completing it); on the main loop it is added at once.
  emu::Result<HttpTenantTransmitter*> tenantSender(const std::string& tenant, std::stop_token st,
                                                   bool onWorker);
  // Adds the counter groups of new senders to the vector. Main loop (or the worker under the
  // lock when there is no task queue).
  void registerPendingLocked();
  void initDeliveryCdb();

  HttpTransmitterParams p_;
  std::string dstUrlFormatStr_;
  std::unique_ptr<HttpTxChan> httpTxChan_;
  bool started_ = false;
  std::unique_ptr<CollectorClient> httpClient_;
  std::jthread worker_;
  std::mutex doneMu_;  // workerDone_
  std::condition_variable doneCv_;
  bool workerDone_ = false;  // the worker of the current start has ended
  std::unique_ptr<BatchSpool> spool_;
  std::atomic<uint64_t> spooledRecords_{0};  // datagrams written to the spool by this transmitter
  DeliveryCounters delivery_;
  std::unique_ptr<emu::CCounterDb> deliveryCdb_;

  // The worker's own state (its thread only; reset at each start).
  std::vector<std::unique_ptr<Post>> posts_;  // every batch taken from the queue and not ended
  PktsBatch* head_ = nullptr;                 // taken from the queue, waiting for a place in flight
  uint64_t headRecords_ = 0;
  std::atomic<size_t> headWaiting_{0};  // 1 while head_ is set (read by Queued)
  uint32_t heldAll_ = 0;                // live batches in flight or waiting, all tenants
  bool stopping_ = false;               // the thread is ending: what ends now is kept or abandoned
  std::stop_token workerStop_;
  std::vector<char> compressor_;                // LZ4 block compressor state
  std::vector<std::vector<char>> compBuffers_;  // compression buffers not in use
  std::chrono::steady_clock::time_point nextReplayTry_;
  std::chrono::steady_clock::time_point nextUpkeep_;
  uint64_t rng_ = 0x9E3779B97F4A7C15ull;

  mutable std::mutex tenantsInfoMu_;
  SharedTenantsInfo tenantsInfo_;

  std::mutex mu_;  // tenanatTransmitters_, pending_
  std::map<std::string, std::unique_ptr<HttpTenantTransmitter>> tenanatTransmitters_;
  std::vector<HttpTenantTransmitter*> pending_;  // senders whose group is not in cdbv_ yet
  emu::CCounterDbVec cdbv_{"HTTPTransmitter"};
};

}  // namespace vexa
