#include "emu/plugins/vexa_proxy/http_proxy_stats.h"

#include <vector>

#include "emu/plugins/vexa_proxy/traffic_filter.h"

namespace vexa {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// `metric`: the member's name when the record is exported as part of the device family.
emu::CCounterRec Rec(emu::CounterRef c, const char* name, const char* help,
                     uint8_t info = emu::kCounterInfo, const char* metric = "") {
  return emu::CCounterRec{
      .Counter = c, .Name = name, .Help = help, .Unit = "num", .Info = info, .MetricName = metric};
}

// The records a device group and the proxy group share, in the group's order after
// PostsReceived (and PostsBlocked for the proxy).
template <class C>
std::vector<emu::CCounterRec> SharedRecs(C& c) {
  return {
      Rec(&c.UrlForamtError, "UrlForamtError", "Number erros while formatting proxy URL",
          emu::kCounterError, "url_format_errors"),
      Rec(&c.ServiceUnavailableError, "ServiceUnavailableError",
          "Number of HTTP posts failed due to service unavailable", emu::kCounterError,
          "service_unavailable_errors"),
      Rec(&c.HttpProxyRespStatus2xx, "HttpProxyRespStatus2xx",
          "Number of HTTP posts received 2xx status from server", emu::kCounterInfo,
          "http_status_2xx"),
      Rec(&c.HttpProxyRespStatus3xx, "HttpProxyRespStatus3xx",
          "Number of HTTP posts received 3xx status from server", emu::kCounterInfo,
          "http_status_3xx"),
      Rec(&c.HttpProxyRespStatus4xx, "HttpProxyRespStatus4xx",
          "Number of HTTP posts received 4xx status from server", emu::kCounterInfo,
          "http_status_4xx"),
      Rec(&c.HttpProxyRespStatus5xx, "HttpProxyRespStatus5xx",
          "Number of HTTP posts received 5xx status from server", emu::kCounterInfo,
          "http_status_5xx"),
  };
}

template <class C>
void CountStatusClass(C& c, int status) {
  switch (status / 100) {
    case 2:
      c.HttpProxyRespStatus2xx.fetch_add(1, kRelaxed);
      break;
    case 3:
      c.HttpProxyRespStatus3xx.fetch_add(1, kRelaxed);
      break;
    case 4:
      c.HttpProxyRespStatus4xx.fetch_add(1, kRelaxed);
      break;
    case 5:
      c.HttpProxyRespStatus5xx.fetch_add(1, kRelaxed);
      break;
    default:
      break;
  }
}

}  // namespace

HttpProxyDeviceCountersJson HttpProxyDeviceCounters::ToJson() const {
  HttpProxyDeviceCountersJson j;
  j.PostsReceived = PostsReceived.load(kRelaxed);
  j.UrlForamtError = UrlForamtError.load(kRelaxed);
  j.ServiceUnavailableError = ServiceUnavailableError.load(kRelaxed);
  j.HttpProxyRespStatus2xx = HttpProxyRespStatus2xx.load(kRelaxed);
  j.HttpProxyRespStatus3xx = HttpProxyRespStatus3xx.load(kRelaxed);
  j.HttpProxyRespStatus4xx = HttpProxyRespStatus4xx.load(kRelaxed);
  j.HttpProxyRespStatus5xx = HttpProxyRespStatus5xx.load(kRelaxed);
  return j;
}

void HttpProxyDeviceStats::CountStatus(int status) {
  CountStatusClass(Counters, status);
}

HttpProxyDeviceStatsJson HttpProxyDeviceStats::ToJson() const {
  HttpProxyDeviceStatsJson j;
  j.Tenant = Tenant;
  j.LastPostTime = UnixTimeText(LastPostTime.load(kRelaxed));
  j.Counters = Counters.ToJson();
  return j;
}

HttpProxyStats::HttpProxyStats()
    : cdb_(std::make_unique<emu::CCounterDb>("Proxy")),
      tenantsCdbv_(std::make_unique<emu::CCounterDbVec>("Tenants")) {
  cdb_->Add(Rec(&PostsReceived, "PostsReceived", "Number of Post requests received"));
  cdb_->Add(Rec(&PostsBlocked, "PostsBlocked", "Number Post requests blocked"));
  cdb_->Add(SharedRecs(*this));
  cdb_->Add(Rec(&BadRequests, "BadRequests",
                "Number of requests refused for their framing (Transfer-Encoding, Content-Length)",
                emu::kCounterError));
  cdb_->Add(Rec(&UpstreamTimeouts, "UpstreamTimeouts",
                "Number of requests the collector did not answer in time", emu::kCounterError));
  cdb_->Add(Rec(&Devices, "Devices", "Number of devices with counters of their own"));
  cdb_->Vec.back()->Gauge = true;
  cdb_->Add(Rec(&DevicesEvicted, "DevicesEvicted",
                "Number of devices whose counters were removed after they were idle"));
  cdb_->Add(Rec(&DevicesRefused, "DevicesRefused",
                "Number of new devices served without counters of their own: too many devices"));
}

void HttpProxyStats::SetDeviceLimits(size_t maxDevices, int64_t idleSec) {
  maxDevices_ = maxDevices;
  idleSec_ = idleSec;
}

void HttpProxyStats::sweep(int64_t now) {
  if (idleSec_ <= 0 || now == lastSweep_) return;
  lastSweep_ = now;
  for (auto t = Tenants.begin(); t != Tenants.end();) {
    auto& devices = t->second->Devices;
    for (auto d = devices.begin(); d != devices.end();) {
      if (now - d->second->LastPostTime.load(kRelaxed) < idleSec_) {
        ++d;
        continue;
      }
      t->second->cdbv->Remove(d->first);
      d = devices.erase(d);
      Devices--;
      DevicesEvicted++;
    }
    if (devices.empty()) {
      tenantsCdbv_->RemoveVec(t->first);
      t = Tenants.erase(t);
    } else {
      ++t;
    }
  }
}

std::shared_ptr<HttpProxyDeviceStats> HttpProxyStats::GetOrAddDevice(const std::string& name,
                                                                     const std::string& tenant,
                                                                     int64_t now) {
  sweep(now);
  if (auto t = Tenants.find(tenant); t != Tenants.end()) {
    if (auto d = t->second->Devices.find(name); d != t->second->Devices.end()) return d->second;
  }
  if (Devices >= maxDevices_) {
    DevicesRefused++;
    return nullptr;
  }
  auto& t = Tenants[tenant];
  if (!t) {
    t = std::make_unique<HttpProxyTenantStats>();
    t->cdbv = std::make_unique<emu::CCounterDbVec>(tenant);
    tenantsCdbv_->AddVec(t->cdbv.get());
  }
  auto& d = t->Devices[name];
  if (!d) {
    d = std::make_shared<HttpProxyDeviceStats>();
    d->Tenant = tenant;
    d->LastPostTime.store(now, kRelaxed);  // its idle time starts now
    Devices++;
    d->cdb = std::make_unique<emu::CCounterDb>(name);
    d->cdb->Add(Rec(&d->Counters.PostsReceived, "PostsReceived", "Number of Post requests received",
                    emu::kCounterInfo, "posts_received"));
    d->cdb->Add(SharedRecs(d->Counters));
    // Exported as one instance of the device family.
    d->cdb->MetricFamily = "device";
    d->cdb->MetricLabels = {{"device", name}, {"tenant", tenant}};
    t->cdbv->Add(d->cdb.get());
  }
  return d;
}

void HttpProxyStats::CountStatus(int status) {
  CountStatusClass(*this, status);
}

HttpProxyStatsJson HttpProxyStats::ToJson() const {
  HttpProxyStatsJson j;
  j.PostsReceived = PostsReceived.load(kRelaxed);
  j.PostsBlocked = PostsBlocked.load(kRelaxed);
  j.UrlForamtError = UrlForamtError.load(kRelaxed);
  j.ServiceUnavailableError = ServiceUnavailableError.load(kRelaxed);
  j.HttpProxyRespStatus2xx = HttpProxyRespStatus2xx.load(kRelaxed);
  j.HttpProxyRespStatus3xx = HttpProxyRespStatus3xx.load(kRelaxed);
  j.HttpProxyRespStatus4xx = HttpProxyRespStatus4xx.load(kRelaxed);
  j.HttpProxyRespStatus5xx = HttpProxyRespStatus5xx.load(kRelaxed);
  for (const auto& [tenant, ts] : Tenants) {
    auto& tj = j.Tenants[tenant];
    for (const auto& [dev, ds] : ts->Devices) tj.Devices[dev] = ds->ToJson();
  }
  return j;
}

}  // namespace vexa
