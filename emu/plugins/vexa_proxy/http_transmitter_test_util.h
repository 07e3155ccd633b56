// Test code only: a real HTTP collector for the transmitter's tests, and a fixture that owns the
// transmitter's surroundings (settings, counters, pool).
#pragma once

#include <gtest/gtest.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emu/core/http_server.h"
#include "emu/plugins/vexa_proxy/config.h"
#include "emu/plugins/vexa_proxy/http_transmitter.h"

namespace vexa {

// Reaches the transmitter's internals that a test must set up.
class HttpTransmitterTestPeer {
 public:
  // Call while the worker is idle (after the pool got the last batch back).
  static void SetPostSeqNum(HttpTransmitter& tx, const std::string& tenant, uint16_t v) {
    std::lock_guard lk(tx.mu_);
    tx.tenanatTransmitters_.at(tenant)->postSeqNum = v;
  }
  // Call before the first batch: where the tenants' URLs point.
  static void SetPort(HttpTransmitter& tx, uint16_t port) { tx.p_.TxHttpPort = port; }
};

namespace txtest {

using namespace std::chrono_literals;

template <class Pred>
bool WaitFor(Pred p, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One request as the collector saw it.
struct Got {
  std::string method;
  std::string path;
  std::vector<emu::HttpHeader> headers;  // names as sent
  std::string body;

  const emu::HttpHeader* Find(const std::string& name) const {
    for (const auto& h : headers) {
      if (h.name == name) return &h;
    }
    return nullptr;
  }
  std::string Value(const std::string& name) const {
    const auto* h = Find(name);
    return h != nullptr ? h->value : std::string();
  }
  // True when a header of that name is there in any letter case.
  bool HasAnyCase(const std::string& name) const {
    for (const auto& h : headers) {
      if (strcasecmp(h.name.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
};

// A collector on 127.0.0.1: records every request, answers `status` (200 by default). Paths:
// "/redirect" answers 302 to "/final"; "/loop" redirects to itself; "/hang" (and the requests
// that HangNext asks for) waits until Release() or the server stops.
class Collector {
 public:
  Collector() {
    srv_.SetDefault([this](emu::HttpRequest& r, emu::HttpResponseWriter& w) { Serve(r, w); });
    EXPECT_TRUE(srv_.Start("127.0.0.1", 0).ok());
  }
  ~Collector() {
    Release();
    srv_.Stop(std::chrono::milliseconds(500));
  }

  uint16_t Port() const { return srv_.Port(); }
  void SetStatus(int s) {
    std::lock_guard lk(mu_);
    status_ = s;
  }
  // Every answer waits `d` after its request arrived whole (a collector across a WAN).
  void SetDelay(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    delay_ = d;
  }
  // The next answers get these statuses, in order, then `status` again; with a Retry-After value
  // when `retryAfter` is not empty.
  void AnswerNext(std::vector<int> statuses, std::string retryAfter = "") {
    std::lock_guard lk(mu_);
    next_.assign(statuses.begin(), statuses.end());
    retryAfter_ = std::move(retryAfter);
  }
  // The most requests the collector held at once.
  int MaxConcurrent() {
    std::lock_guard lk(mu_);
    return maxConcurrent_;
  }
  // The next `n` requests get no answer (until Release or the server stops).
  void HangNext(int n) {
    std::lock_guard lk(mu_);
    hangNext_ = n;
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    hangNext_ = 0;
    cv_.notify_all();
  }
  std::vector<Got> Requests() {
    std::lock_guard lk(mu_);
    return got_;
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return got_.size();
  }
  size_t Arrived() {
    std::lock_guard lk(mu_);
    return arrived_;
  }

 private:
  void Serve(emu::HttpRequest& r, emu::HttpResponseWriter& w) {
    Got g{r.method, r.path, r.headers, {}};
    if (auto err = r.ReadAll(&g.body); !err.ok()) return;
    int status = 0;
    bool hang = false;
    std::chrono::milliseconds delay{0};
    std::string retryAfter;
    {
      std::lock_guard lk(mu_);
      arrived_++;
      hang = hangNext_ > 0 || r.path == "/hang";
      if (hangNext_ > 0) hangNext_--;
      status = status_;
      if (!next_.empty()) {
        status = next_.front();
        next_.pop_front();
        retryAfter = retryAfter_;
      }
      delay = delay_;
      maxConcurrent_ = std::max(maxConcurrent_, ++concurrent_);
    }
    struct Leave {
      Collector* c;
      ~Leave() {
        std::lock_guard lk(c->mu_);
        c->concurrent_--;
      }
    } leave{this};
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (hang) {
      std::unique_lock lk(mu_);
      std::stop_token st = r.StopToken();
      while (!released_ && !st.stop_requested()) cv_.wait_for(lk, 20ms);
      return;
    }
    {
      std::lock_guard lk(mu_);
      got_.push_back(g);
    }
    if (r.path == "/redirect" || r.path == "/loop") {
      emu::HttpResponseHead h;
      h.status = 302;
      h.headers.push_back({"Location", r.path == "/loop" ? "/loop" : "/final"});
      h.content_length = 0;
      (void)w.WriteHead(h);
      return;
    }
    if (!retryAfter.empty()) {
      emu::HttpResponseHead h;
      h.status = status;
      h.headers.push_back({"Retry-After", retryAfter});
      h.content_length = 0;
      (void)w.WriteHead(h);
      return;
    }
    (void)w.Respond(status, "collector says hi");
  }

  emu::HttpServer srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 200;
  int hangNext_ = 0;
  bool released_ = false;
  size_t arrived_ = 0;
  std::vector<Got> got_;
  std::chrono::milliseconds delay_{0};
  std::deque<int> next_;
  std::string retryAfter_;
  int concurrent_ = 0;
  int maxConcurrent_ = 0;
};

// 2024-03-01 12:00:00 UTC.
inline std::chrono::system_clock::time_point BatchTime() {
  return std::chrono::system_clock::from_time_t(1709294400);
}

class TxFixture : public ::testing::Test {
 protected:
  TxFixture() {
    cfg_.DeviceId = "dev1";
    cfg_.HttpTxChanSize = 8;
    cfg_.PktsBatchMaxChunkSize = 4096;
    cfg_.PktsBatchMaxChunks = 4;
  }
  ~TxFixture() override {
    if (tx_) (void)tx_->Stop();
  }

  HttpTransmitter& MakeTx(std::string urlFormat = kDefaultUdpUrlFormat, SharedTenantsInfo info = {},
                          emu::TasksMgr* tasks = nullptr, DeliveryConfig delivery = {}) {
    HttpTransmitterParams p;
    p.counters = &counters_;
    p.pktsBatchPool = &pool_;
    p.TxHttpAddr = "127.0.0.1";
    p.TxHttpPort = col_.Port();
    p.Config = &cfg_;
    p.ProxyStarted = &proxyStarted_;
    p.TxHttpLocation = "loc";
    p.UrlFormat = std::move(urlFormat);
    p.TenantsInfo = std::move(info);
    p.tasks = tasks;
    p.Delivery = std::move(delivery);
    tx_ = std::make_unique<HttpTransmitter>(std::move(p));
    return *tx_;
  }

  // One chunk with one record per payload, from exporter "r1" at 10.0.0.1.
  std::unique_ptr<PktsBatch> MakeBatch(const std::string& tenant,
                                       const std::vector<std::string>& payloads) {
    auto b = pool_.Get();
    b->buffer.clear();
    const std::string name = "r1";
    b->buffer.insert(b->buffer.end(), {0, 0, 0, 0, 0x5A, 0x4D});
    for (const auto& p : payloads) {
      const size_t l = 5 + name.size() + p.size();
      b->buffer.insert(b->buffer.end(), {static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l),
                                         0xBE, 0xEF, static_cast<uint8_t>(name.size())});
      b->buffer.insert(b->buffer.end(), name.begin(), name.end());
      b->buffer.insert(b->buffer.end(), p.begin(), p.end());
    }
    const uint32_t total = static_cast<uint32_t>(b->buffer.size());
    for (int i = 0; i < 4; i++) b->buffer[i] = static_cast<uint8_t>(total >> (24 - 8 * i));
    b->creationTime = BatchTime();
    b->deviceName = name;
    const uint8_t ip[4] = {10, 0, 0, 1};
    b->setDeviceIP(ip);
    b->tenant = tenant;
    b->opaqueInfo = R"({"site": "a<b"})";
    return b;
  }

  // Offers a batch; true when the queue took it.
  bool Post(std::unique_ptr<PktsBatch> b) {
    if (!tx_->Offer(b.get())) return false;
    (void)b.release();  // the transmitter owns it now
    return true;
  }

  // Waits until `n` batches went back to the pool.
  bool WaitPuts(uint64_t n) {
    return WaitFor([&] { return counters_.pktsBatchPuts.load() >= n; });
  }

  HttpTenantTransmitterCounters Tenant(const std::string& t) {
    return tx_->GetTenantCounters(t).value_or(HttpTenantTransmitterCounters{});
  }

  Collector col_;
  UdpProxyConfig cfg_;
  std::atomic<bool> proxyStarted_{false};
  UdpProxyCounters counters_;
  uint64_t allocs_ = 0;
  PktsBatchPool pool_{&cfg_, &allocs_};
  std::unique_ptr<HttpTransmitter> tx_;
};

}  // namespace txtest
}  // namespace vexa
