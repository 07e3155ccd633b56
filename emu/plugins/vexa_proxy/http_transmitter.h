// The HTTP transmitter: posts closed batches to the collector of each batch's tenant.
//
// The main loop offers closed batches to a bounded queue (`GetHttpTxChan`); one worker thread takes
// them in queue order, one at a time, optionally compresses each into one LZ4 block and sends it
// as the body of an HTTP(S) POST to the tenant's collector URL. Whatever the outcome, the batch
// goes back to the pool afterwards; there is no retry (a failed post loses its batch and is
// counted).
//
// Every tenant has its own sender (`HttpTenantTransmitter`) with its URL (rendered once from the
// "url" template when the tenant's first batch arrives), a 16-bit post sequence number (wrapping)
// and its counters, a counter group named after the tenant in the "HTTPTransmitter" vector.
//
// Request: POST with a body of known length and the headers
//   Content-Encoding: gzip, X-Uncompressed-Size: <n>   only when compressing (the body is an LZ4
//                                                      block, not gzip data: collectors rely on it)
//   X-Exporter-Filename: nib_agg_<seq>.<created>-<now>.ipfix[.gz]
//   X-Exporter-Type: vexa-proxy
//   X-Exporter-Version: 1
//   X-Exporter-Metadata: {"name":..,"ip":..,"info":..}
//   Authorization: Bearer <jwt>                         only when the tenant table has the tenant
// and no Content-Type. The client has a total limit of 12 s per post, connects directly (no
// proxy), keeps its connections for the next post, follows up to 10 redirects (the final status
// is the one counted) and verifies TLS peers against the system's trusted roots.
//
// Threads: Start, Stop, GetHttpTxChan, SetTenantsInfo, GetTenantCounters, GetTenantsStats and
// GetCdbv run on the main loop. The worker thread posts. The tenant senders' table and the cancel
// handles of posts in flight are guarded by the transmitter's lock; the counters the worker writes
// are atomic; the tenant table is replaced as a whole.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
#include "emu/plugins/vexa_proxy/collector_client.h"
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
  // Cancels the post in flight, if any. Call with the transmitter's lock held.
  void Stop();

  HttpTransmitter* Base;
  std::string Tenant;
  std::string UrlScheme;  // "https" when Config.IsUseHttps was set at creation, else "http"
  std::string dstUrl;
  uint16_t postSeqNum = 0;                  // posts built so far (wraps)
  std::function<void()> httpReqCancelFunc;  // guarded by the transmitter's lock
  HttpTenantTransmitterAtomicCounters counters;
  std::unique_ptr<emu::CCounterDb> cdb;
};

// Main loop only, except the worker thread it owns (see the file comment).
class HttpTransmitter : public BatchSink {
 public:
  explicit HttpTransmitter(HttpTransmitterParams params);
  ~HttpTransmitter() override;  // Stop()
  HttpTransmitter(const HttpTransmitter&) = delete;
  HttpTransmitter& operator=(const HttpTransmitter&) = delete;

  // Creates the client, the queue (capacity Config.HttpTxChanSize) and the worker; nothing when
  // started.
  emu::Error Start();
  // Cancels the post in flight, ends the worker, deletes the batches still queued and drops the
  // queue. Tenant senders and their counters stay. The batches abandoned so (queued, or cut in
  // flight) are counted with their datagrams in httpTxBatchesAbandoned / httpTxPktsAbandoned and
  // logged. Nothing when stopped; never fails.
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
    bool deadlinePassed = false;
  };
  // The graceful end (main loop's thread, once the loop has ended and nothing offers batches any
  // more): closes the queue, lets the worker post every batch in it until `deadline`, then stops as
  // Stop does (counting, not logging, what is abandoned). Nothing when stopped.
  DrainResult Drain(std::chrono::steady_clock::time_point deadline);
  bool Started() const { return started_; }

  // The queue while started, nullptr while stopped.
  HttpTxChan* GetHttpTxChan() override { return httpTxChan_.get(); }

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

  void Worker(std::stop_token st);
  // Ends the worker and empties the queue; returns the batches (and datagrams) abandoned.
  std::pair<uint64_t, uint64_t> stopWorker();
  void countAbandoned(const PktsBatch& b);
  // Finds or creates the tenant's sender; an error when it cannot be created.
  emu::Result<HttpTenantTransmitter*> tenantSender(const std::string& tenant, std::stop_token st);
  // Adds the counter groups of new senders to the vector. Main loop (or the worker under the
  // lock when there is no task queue).
  void registerPendingLocked();
  emu::Error sendPktsBatch(HttpTenantTransmitter* t, const PktsBatch& b, std::stop_token st);
  emu::Error sendPktsBuff(HttpTenantTransmitter* t, const PktsBatch& b, std::stop_token st);

  HttpTransmitterParams p_;
  std::string dstUrlFormatStr_;
  std::unique_ptr<HttpTxChan> httpTxChan_;
  bool started_ = false;
  std::unique_ptr<CollectorClient> httpClient_;
  std::vector<char> compBuffer_;
  std::vector<char> compressor_;  // LZ4 block compressor state
  std::jthread worker_;
  std::mutex doneMu_;  // workerDone_
  std::condition_variable doneCv_;
  bool workerDone_ = false;  // the worker of the current start has ended

  mutable std::mutex tenantsInfoMu_;
  SharedTenantsInfo tenantsInfo_;

  std::mutex mu_;  // tenanatTransmitters_, pending_, httpReqCancelFunc of the senders
  std::map<std::string, std::unique_ptr<HttpTenantTransmitter>> tenanatTransmitters_;
  std::vector<HttpTenantTransmitter*> pending_;  // senders whose group is not in cdbv_ yet
  emu::CCounterDbVec cdbv_{"HTTPTransmitter"};
};

}  // namespace vexa
