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

HttpTenantTransmitterCounters HttpTenantTransmitterAtomicCounters::Copy() const {
  constexpr auto r = std::memory_order_relaxed;
  return {HttpTxPosts.load(r),     HttpTxPostsFailed.load(r), HttpStatusFailed.load(r),
          HttpTxStatus2xx.load(r), HttpTxStatus3xx.load(r),   HttpTxStatus4xx.load(r),
          HttpTxStatus5xx.load(r)};
}

// ---- Tenant sender ------------------------------------------------------------------------------

HttpTenantTransmitter::HttpTenantTransmitter(HttpTransmitter* base, std::string tenant)
    : Base(base), Tenant(std::move(tenant)) {}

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
  UrlScheme = Base->p_.Config->IsUseHttps ? "https" : "http";
  auto url = getDstUrl(Base->dstUrlFormatStr_);
  if (!url.ok()) return url.error();
  dstUrl = std::move(*url);
  return {};
}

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

std::optional<ControlPlaneTenantInfoConfig> HttpTenantTransmitter::GetTenantInfo() const {
  SharedTenantsInfo info = Base->GetTenantsInfo();
  if (!info) return std::nullopt;
  auto it = info->find(Tenant);
  if (it == info->end()) return std::nullopt;
  return it->second;
}

void HttpTenantTransmitter::Stop() {
  if (httpReqCancelFunc) httpReqCancelFunc();
}

// ---- Transmitter --------------------------------------------------------------------------------

HttpTransmitter::HttpTransmitter(HttpTransmitterParams params)
    : p_(std::move(params)), dstUrlFormatStr_(p_.UrlFormat), tenantsInfo_(p_.TenantsInfo) {}

HttpTransmitter::~HttpTransmitter() {
  (void)Stop();
}

void HttpTransmitter::SetTenantsInfo(SharedTenantsInfo info) {
  std::lock_guard lk(tenantsInfoMu_);
  tenantsInfo_ = std::move(info);
}

SharedTenantsInfo HttpTransmitter::GetTenantsInfo() const {
  std::lock_guard lk(tenantsInfoMu_);
  return tenantsInfo_;
}

emu::Error HttpTransmitter::Start() {
  if (started_) return {};
  const UdpProxyConfig& c = *p_.Config;
  if (c.IsCompress) {
    const int64_t n = std::max<int64_t>(c.PktsBatchMaxChunkSize * c.PktsBatchMaxChunks, 0);
    compBuffer_.assign(static_cast<size_t>(n + n / 255 + 16), 0);
    compressor_.assign(static_cast<size_t>(LZ4_sizeofState()), 0);
  }
  auto client = std::make_unique<CollectorClient>();
  if (emu::Error err = client->Init(); !err.ok()) return err;
  httpClient_ = std::move(client);
  httpTxChan_ =
      std::make_unique<HttpTxChan>(static_cast<size_t>(std::max<int64_t>(c.HttpTxChanSize, 0)));
  started_ = true;
  {
    std::lock_guard lk(doneMu_);
    workerDone_ = false;
  }
  worker_ = std::jthread([this](std::stop_token st) { Worker(std::move(st)); });
  return {};
}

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

HttpTransmitter::DrainResult HttpTransmitter::Drain(
    std::chrono::steady_clock::time_point deadline) {
  DrainResult r;
  if (!started_) return r;
  r.queued = httpTxChan_->Len();
  UdpProxyCounters& c = *p_.counters;
  const uint64_t ok0 = c.httpTxStatus2xx.load();
  const uint64_t failed0 = c.httpTxPostsFailed.load() + c.httpStatusFailed.load();
  // A closed queue still gives the worker what it holds; the worker ends once it is empty.
  httpTxChan_->Close();
  {
    std::unique_lock lk(doneMu_);
    r.deadlinePassed = !doneCv_.wait_until(lk, deadline, [&] { return workerDone_; });
  }
  const auto [batches, pkts] = stopWorker();
  r.abandonedBatches = batches;
  r.abandonedPkts = pkts;
  r.delivered = c.httpTxStatus2xx.load() - ok0;
  r.failed = c.httpTxPostsFailed.load() + c.httpStatusFailed.load() - failed0;
  return r;
}

void HttpTransmitter::countAbandoned(const PktsBatch& b) {
  Inc(p_.counters->httpTxBatchesAbandoned);
  Inc(p_.counters->httpTxPktsAbandoned, CountRecords(b.buffer));
}

std::pair<uint64_t, uint64_t> HttpTransmitter::stopWorker() {
  const uint64_t b0 = p_.counters->httpTxBatchesAbandoned.load();
  const uint64_t p0 = p_.counters->httpTxPktsAbandoned.load();
  worker_.request_stop();
  {
    std::lock_guard lk(mu_);
    for (auto& [_, t] : tenanatTransmitters_) t->Stop();
  }
  httpClient_->Cancel();  // wakes the worker also between posts
  worker_.join();
  worker_ = std::jthread();
  // The batches still queued were never posted: they belong to whoever drains the queue.
  httpTxChan_->Close();
  while (auto b = httpTxChan_->TryRecv()) {
    countAbandoned(**b);
    delete *b;
  }
  httpTxChan_.reset();
  httpClient_.reset();
  compBuffer_ = {};
  compressor_ = {};
  {
    std::lock_guard lk(mu_);
    registerPendingLocked();
  }
  started_ = false;
  return {p_.counters->httpTxBatchesAbandoned.load() - b0,
          p_.counters->httpTxPktsAbandoned.load() - p0};
}

void HttpTransmitter::registerPendingLocked() {
  for (HttpTenantTransmitter* t : pending_) cdbv_.Add(t->cdb.get());
  pending_.clear();
}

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

void HttpTransmitter::Worker(std::stop_token st) {
  HttpTxChan* ch = httpTxChan_.get();
  for (;;) {
    std::optional<PktsBatch*> got = ch->Recv(st);
    if (!got) {
      EMU_LOG_DEBUG(Log(), "Shutting down HTTP exporter commands thread");
      std::lock_guard lk(doneMu_);
      workerDone_ = true;
      doneCv_.notify_all();
      return;
    }
    PktsBatch* b = *got;
    auto sender = tenantSender(b->tenant, st);
    emu::Error err = sender.ok() ? sendPktsBatch(*sender, *b, st) : sender.error();
    if (!err.ok()) {
      Inc(p_.counters->httpTxPostsFailed);
      EMU_LOG_INFO(Log(), "Failed to send packets buffer: " + err.What());
      // A post cut because the transmitter stops is not the collector's failure: the stop's, which
      // counts it as abandoned.
      if (!st.stop_requested()) {
        Inc(p_.counters->httpTxPktsFailed, CountRecords(b->buffer));
      } else {
        countAbandoned(*b);
      }
    }
    Inc(p_.counters->pktsBatchPuts);
    p_.pktsBatchPool->Put(b);
  }
}

emu::Result<HttpTenantTransmitter*> HttpTransmitter::tenantSender(const std::string& tenant,
                                                                  std::stop_token st) {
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
    pending_.push_back(raw);
    if (p_.tasks == nullptr) registerPendingLocked();
  }
  if (p_.tasks != nullptr) {
    // The counter tree is read by the main loop alone, so the group joins it there. A hand-over
    // withdrawn because the transmitter stops is completed by Stop.
    auto h = std::make_shared<emu::BasicTaskHandler>([this](std::any) {
      std::lock_guard lk(mu_);
      registerPendingLocked();
      return std::any();
    });
    (void)p_.tasks->TasksChannel().Send(emu::Task{std::move(h), {}, nullptr}, st);
  }
  return raw;
}

emu::Error HttpTransmitter::sendPktsBatch(HttpTenantTransmitter* t, const PktsBatch& b,
                                          std::stop_token st) {
  emu::Error err = sendPktsBuff(t, b, st);
  if (!err.ok()) Inc(t->counters.HttpTxPostsFailed);
  return err;
}

emu::Error HttpTransmitter::sendPktsBuff(HttpTenantTransmitter* t, const PktsBatch& b,
                                         std::stop_token st) {
  const bool compress = p_.Config->IsCompress && !compressor_.empty();
  const std::string fileName =
      fmt::format("nib_agg_{}.{}-{}.ipfix{}", t->postSeqNum, FileTimeText(b.creationTime),
                  FileTimeText(std::chrono::system_clock::now()), compress ? ".gz" : "");
  // Dotted decimal for IPv4 (also in IPv4-mapped form), the C library's text for IPv6.
  const auto deviceIp = emu::IpAddress::FromBytes(b.deviceIP());
  const std::string ip = deviceIp ? deviceIp->ToString(emu::IpTextStyle::kCLibrary) : "";
  EMU_LOG_DEBUG(Log(),
                fmt::format("Sending pkts buff of length: {}, with filename: {}, to DST URL: {}",
                            b.buffer.size(), fileName, t->dstUrl));
  Inc(t->counters.HttpTxPosts);
  Inc(p_.counters->httpTxPosts);

  const char* body = reinterpret_cast<const char*>(b.buffer.data());
  size_t bodyLen = b.buffer.size();
  if (compress) {
    if (b.buffer.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
      return emu::Error("lz4: input too large");
    }
    const int src = static_cast<int>(b.buffer.size());
    const auto bound = static_cast<size_t>(LZ4_compressBound(src));
    if (compBuffer_.size() < bound) compBuffer_.resize(bound);  // a batch above its usual size
    const int n = LZ4_compress_fast_extState(compressor_.data(), body, compBuffer_.data(), src,
                                             static_cast<int>(compBuffer_.size()), 1);
    if (n <= 0) return emu::Error("lz4: compression failed");
    EMU_LOG_DEBUG(Log(),
                  fmt::format("Pkts buff compressed succesffuly, size after compression: {}", n));
    body = compBuffer_.data();
    bodyLen = static_cast<size_t>(n);
  }

  // The request.
  t->postSeqNum++;
  std::vector<std::string> hs;
  if (compress) {
    hs.push_back("Content-Encoding: gzip");
    hs.push_back(fmt::format("X-Uncompressed-Size: {}", b.buffer.size()));
  }
  hs.push_back("X-Exporter-Filename: " + fileName);
  hs.push_back("X-Exporter-Type: vexa-proxy");
  hs.push_back("X-Exporter-Version: 1");
  hs.push_back("X-Exporter-Metadata: " +
               ExporterMetadata{.name = b.deviceName, .ip = ip, .info = b.opaqueInfo}.ToString());
  if (auto info = t->GetTenantInfo()) hs.push_back("Authorization: Bearer " + info->JwtToken);
  hs.push_back("Content-Type:");
  hs.push_back("Expect:");
  emu::CurlHeaders headers;
  for (const std::string& h : hs) {
    if (emu::Error e = headers.Add(h); !e.ok()) {
      emu::Error err =
          emu::IsSafeHeaderValue(h) ? e : emu::Error("net/http: invalid header field value");
      EMU_LOG_ERROR(Log(), "Failed to create HTTP post request: " + err.What());
      return err;
    }
  }
  CollectorClient& c = *httpClient_;
  {
    std::lock_guard lk(mu_);
    t->httpReqCancelFunc = [&c] { c.Cancel(); };
  }
  emu::Result<long> posted = c.Post(t->dstUrl, headers, body, bodyLen, st);
  {
    std::lock_guard lk(mu_);
    t->httpReqCancelFunc = nullptr;
  }
  if (!posted.ok()) {
    emu::Error err(fmt::format("Post \"{}\": {}", t->dstUrl, posted.error().What()));
    EMU_LOG_DEBUG(Log(), "Failed to send HTTP post request " + err.What());
    return err;
  }

  const long status = *posted;
  EMU_LOG_DEBUG(Log(), fmt::format("Received HTTP response status:{}, response message:{}",
                                   c.Answer().StatusText, c.Answer().Body));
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
  if (status < 200 || status >= 300) {
    Inc(t->counters.HttpStatusFailed);
    Inc(p_.counters->httpStatusFailed);
    Inc(p_.counters->httpTxPktsFailed, CountRecords(b.buffer));
  }
  return {};
}

}  // namespace vexa
