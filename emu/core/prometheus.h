// Prometheus export of counter trees.
//
// `PrometheusRegisterer` exports every numeric counter of the registered counter trees and serves
// them, beside the standard process metrics, in the text exposition format (version 0.0.4) on an
// extra path of the JSON-RPC listener. The trees are walked at every scrape: groups added after the
// registration (a tenant's transmitter, an exporter's receiver, a device of the device proxy)
// appear at the next scrape, groups removed (an evicted exporter) are gone from it.
//
// Metric names. Every part of a name is put in camel case (`CamelCase`). A group G without a
// family, reached from the registered root R through the sub-trees A1 ... An, has the subsystem
//     camel(R) ":" camel(A1) "_" ... camel(An) "_" camel(G)
// and each counter C of G becomes the metric
//     namespace "_" subsystem "_" camel(C)
// (an empty namespace is left out with its "_"). With the namespace "VexaProxy", the thread
// context's tree "ctx" gives VexaProxy_Ctx:Timerw_ActiveTimer and
// VexaProxy_Ctx:AsyncHandler_AsyncHandlerMgr_SentToMain.
//
// Families. A group with a `MetricFamily` is one instance of it (one exporter, one tenant): its
// counter C is a sample of
//     prefix "_" family "_" member ["_total" for counters]
// labelled with the group's `MetricLabels`, where the prefix is the namespace in snake case
// ("vexa_proxy") and the member is C's `MetricName` (or snake(camel(C's name))). So every
// exporter's receiver gives vexa_proxy_exporter_rx_datagrams_total{exporter="r1",tenant="t1"}. The
// registration's constant labels follow the group's labels. Label values are escaped as the text
// format wants (backslash, double quote, line feed) and bytes that are not UTF-8 become U+FFFD.
//
// A counter marked `Gauge` (it may go down) is typed gauge, any other counter. A counter without a
// help text takes its `MetricHelp`, else its name, so that no metric goes without one. A group
// marked `NoMetrics` is left out. A group that hangs in several registered trees is exported once,
// under the tree registered last (the plugin's tree holds the datagram source's groups that the
// thread context's tree lists too).
//
// The registry also holds the standard process metrics (process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds) and the scrape metrics of the
// metrics handler (promhttp_metric_handler_requests_total{code},
// promhttp_metric_handler_requests_in_flight).
//
// Threads. The counter trees belong to the main loop, which adds and removes groups: a scrape
// hands the walk to the main loop of the thread context whose listener serves it (a task, as a
// JSON-RPC request does) and formats the process metrics on its own HTTP thread. `Register` and
// `Unregister` run on the main loop or at start-up; once `Unregister` has returned, no scrape reads
// the tree any more.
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
#include "emu/core/tasks_mgr.h"
#include "emu/util/error.h"
#include "emu/util/mutex.h"

namespace emu {

class Logger;

// Thread-safe (pure). The camel-case form of one part of a metric name: leading and trailing white
// space trimmed; letters after a start, a digit, "_", " ", "-" or "." upper-cased; an upper-case
// letter that follows another upper-case letter lower-cased (unless it starts a word); every byte
// that is not a letter or a digit dropped. activeTimer -> ActiveTimer, "Async Handler Mgr" ->
// AsyncHandlerMgr, errRemoveIPv4tbl -> ErrRemoveIpv4Tbl.
std::string CamelCase(std::string_view s);

// Thread-safe (pure). The snake case of a camel-case name: "VexaProxy" -> "vexa_proxy",
// "UdpRxPkts" -> "udp_rx_pkts", "HttpTxStatus2Xx" -> "http_tx_status2_xx".
std::string SnakeCase(std::string_view camel);

// Thread-safe (pure). Appends a label value as the text format writes it between its quotes:
// backslash, double quote and line feed escaped, bytes that are not UTF-8 replaced by U+FFFD.
void AppendLabelValue(std::string& out, std::string_view v);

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
  mutable Mutex mu_;
  std::map<std::string, Family> families_ VEXA_GUARDED_BY(mu_);
  std::vector<std::function<void()>> preGather_ VEXA_GUARDED_BY(mu_);
};

// The Content-Type of the text exposition format.
inline constexpr std::string_view kPromTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Thread-safe, except TreesText and Gather (see there). One per process
// (`GetPrometheusRegisterer`); tests may build their own.
class PrometheusRegisterer {
 public:
  // `logger` (not owned) is for tests; by default the logger "Prometheus" at level debug, created
  // on first use.
  explicit PrometheusRegisterer(Logger* logger = nullptr);
  PrometheusRegisterer(const PrometheusRegisterer&) = delete;
  PrometheusRegisterer& operator=(const PrometheusRegisterer&) = delete;

  // Sets the namespace to CamelCase(first + "_" + second): ("vexa", "Proxy") -> "VexaProxy", and
  // the families' prefix to its snake case, "vexa_proxy". Registrations made before keep theirs.
  void SetNamespace(std::string_view first, std::string_view second);
  std::string Namespace() const;

  // Exports the tree, read at every scrape, with `labels` as constant labels. Fails with
  // "prometheus cdbv '<name>' (with same labels) already registered" when the tree's name with
  // these labels is registered. Two counters of one group whose names meet in camel case (or two
  // groups whose names do) are fatal. Main loop or start-up.
  Error Register(CCounterDbVec& vec, const PromLabels& labels);
  // Withdraws that registration; fails with "un-registering counters that don't exist" when there
  // is none. Main loop or start-up.
  Error Unregister(const std::string& name, const PromLabels& labels);

  // The metrics handler: the counter trees, read on `loop`'s main loop (a 503 when that loop no
  // longer takes tasks, or is absent), then the process metrics, counting its own scrapes. HTTP
  // threads.
  void ServeHTTP(HttpRequest& r, HttpResponseWriter& w, TasksMgr* loop);
  // The counter trees' families in the text format. On the thread that owns the trees (the main
  // loop, or a test's thread).
  std::string TreesText();
  // The whole page, as a scrape would answer it (without counting a scrape). Same thread rule as
  // TreesText.
  std::string Gather() {
    std::string page = TreesText();
    page += registry_.Gather();
    return page;
  }
  PromRegistry& Registry() { return registry_; }

  // One registered tree (prometheus.cc).
  struct Registration;

 private:
  Logger& Log();

  mutable Mutex mutex_;
  std::vector<std::shared_ptr<const Registration>> regs_ VEXA_GUARDED_BY(mutex_);  // in order
  std::atomic<Logger*> logger_{nullptr};
  std::string namespace_ VEXA_GUARDED_BY(mutex_);
  std::string prefix_ VEXA_GUARDED_BY(mutex_);  // the families' prefix: the namespace in snake case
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

// HTTP threads. Serves the process-wide registerer's page; the counter trees are read on the main
// loop of the thread context the listener passes as `ctx`.
class PrometheusHttpHandler : public HttpHandler {
 public:
  void ServeHTTP(void* ctx, HttpResponseWriter& w, HttpRequest& r) override;
};

}  // namespace emu
