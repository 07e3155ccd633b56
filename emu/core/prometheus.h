// Prometheus export of counter trees.
//
// `PrometheusRegisterer` turns every numeric counter of a registered counter tree into a Prometheus
// counter whose value is read when the registry is scraped, and serves the registry in the text
// exposition format (version 0.0.4) on an extra path of the JSON-RPC listener.
//
// Metric names. Every part of a name is put in camel case (`CamelCase`). A group G reached from the
// registered root R through the sub-trees A1 ... An has the subsystem
//     camel(R) ":" camel(A1) "_" ... camel(An) "_" camel(G)
// and each counter C of G becomes the metric
//     namespace "_" subsystem "_" camel(C)
// (an empty namespace is left out with its "_"). With the namespace "VexaProxy", the thread
// context's tree "ctx" gives VexaProxy_Ctx:Timerw_ActiveTimer and
// VexaProxy_Ctx:AsyncHandler_AsyncHandlerMgr_SentToMain.
//
// The registry also holds the standard process metrics (process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds) and the scrape metrics of the
// metrics handler (promhttp_metric_handler_requests_total{code},
// promhttp_metric_handler_requests_in_flight).
//
// Scrapes run on HTTP threads while the main loop keeps counting: every counter is read with one
// tear-free load (`CCounterRec::ReadNumber`). Values are read under the registry's mutex, so once
// `Unregister` has returned no scrape reads the tree's variables any more.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "emu/core/counters.h"
#include "emu/core/rpc_server.h"
#include "emu/util/error.h"

namespace emu {

class Logger;

// Thread-safe (pure). The camel-case form of one part of a metric name: leading and trailing white
// space trimmed; letters after a start, a digit, "_", " ", "-" or "." upper-cased; an upper-case
// letter that follows another upper-case letter lower-cased (unless it starts a word); every byte
// that is not a letter or a digit dropped. activeTimer -> ActiveTimer, "Async Handler Mgr" ->
// AsyncHandlerMgr, errRemoveIPv4tbl -> ErrRemoveIpv4Tbl.
std::string CamelCase(std::string_view s);

// Constant labels of a registration: label name -> value.
using PromLabels = std::map<std::string, std::string>;

enum class PromType { kCounter, kGauge };

// One metric of the registry; its value is read at every scrape.
struct PromMetric {
  std::string Name{};
  std::string Help{};
  PromType Type = PromType::kCounter;
  PromLabels Labels{};
  std::function<double()> Value{};
};

// Thread-safe. The metrics registry: metrics by name and labels, written out in the text exposition
// format with names sorted, one HELP and TYPE line per name.
class PromRegistry {
 public:
  using Handle = std::shared_ptr<const PromMetric>;

  // Adds a metric. Refused: an invalid metric or label name, a label value that is not UTF-8, a
  // metric with the same name and labels, a name already registered with another help text or type.
  Result<Handle> Register(PromMetric m);
  // Removes that metric; false when it is not registered.
  bool Unregister(const Handle& h);
  // Runs before the values of a scrape are read (under the registry's mutex), e.g. to read
  // /proc once for all process metrics.
  void AddPreGather(std::function<void()> fn);
  // The whole registry in the text exposition format.
  std::string Gather();
  size_t Size() const;

 private:
  struct Family {
    std::string help;
    PromType type;
    std::map<PromLabels, Handle> metrics;
  };
  mutable std::mutex mu_;
  std::map<std::string, Family> families_;
  std::vector<std::function<void()>> preGather_;
};

// The Content-Type of the text exposition format.
inline constexpr std::string_view kPromTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Thread-safe. One per process (`GetPrometheusRegisterer`); tests may build their own.
class PrometheusRegisterer {
 public:
  // `logger` (not owned) is for tests; by default the logger "Prometheus" at level debug, created
  // on first use.
  explicit PrometheusRegisterer(Logger* logger = nullptr);
  PrometheusRegisterer(const PrometheusRegisterer&) = delete;
  PrometheusRegisterer& operator=(const PrometheusRegisterer&) = delete;

  // Sets the namespace to CamelCase(first + "_" + second): ("vexa", "Proxy") -> "VexaProxy".
  // Registrations made before keep their names.
  void SetNamespace(std::string_view first, std::string_view second);
  std::string Namespace() const;

  // Exports every numeric counter of the tree as it is now (groups added later are not seen),
  // with `labels` as constant labels. Fails with "prometheus cdbv '<name>' (with same labels)
  // already registered" when the tree's name with these labels is registered. A metric the
  // registry refuses is fatal. Main loop or start-up.
  Error Register(CCounterDbVec& vec, const PromLabels& labels);
  // Removes the metrics of that registration; fails with "un-registering counters that don't
  // exist" when there is none.
  Error Unregister(const std::string& name, const PromLabels& labels);

  // The metrics handler: the registry in the text format, counting its own scrapes. HTTP threads.
  void ServeHTTP(HttpRequest& r, HttpResponseWriter& w);
  // The registry's text, as a scrape would answer it (without counting a scrape).
  std::string Gather() { return registry_.Gather(); }
  PromRegistry& Registry() { return registry_; }

 private:
  Logger& Log();
  void RegisterCounter(const std::string& subsystem, const CCounterRec& rec,
                       const PromLabels& labels, std::vector<PromRegistry::Handle>& out);

  mutable std::mutex mutex_;                                        // guards cntrs_ and namespace_
  std::map<std::string, std::vector<PromRegistry::Handle>> cntrs_;  // key -> its metrics
  std::atomic<Logger*> logger_{nullptr};
  std::string namespace_;
  PromRegistry registry_;

  // Scrape metrics of the handler.
  std::atomic<uint64_t> scrapes200_{0}, scrapes500_{0}, scrapes503_{0};
  std::atomic<int64_t> inFlight_{0};
};

// The process-wide registerer, created on first use (the program creates it at start-up).
PrometheusRegisterer& GetPrometheusRegisterer();

// Registration with labels given as alternating names and values: {"tenant", "a", "dc", "b"}.
// Both fail with "label keys and values should be of even number" for an odd count.
Error registerPrometheusCounters(CCounterDbVec& vec, const std::vector<std::string>& labelPairs);
Error unregisterPrometheusCounters(const std::string& name,
                                   const std::vector<std::string>& labelPairs);

// HTTP threads. Serves the process-wide registerer's registry.
class PrometheusHttpHandler : public HttpHandler {
 public:
  void ServeHTTP(void* ctx, HttpResponseWriter& w, HttpRequest& r) override;
};

}  // namespace emu
