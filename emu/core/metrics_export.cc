/*
 * Fixes the two export switches once at start-up and routes counter trees accordingly.
 * InitMetricsExport stores the switches, then installs an observer that forwards trees to
 * whichever of the Prometheus and Influx registerers is switched on. RegisterPrometheusService
 * reads the stored switch, so calling it before initialisation registers no path.
 */
#include "emu/core/metrics_export.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "emu/core/http_cmds.h"
#include "emu/core/influx_counters.h"
#include "emu/core/prometheus.h"
#include "emu/core/utils.h"

namespace emu {

namespace {

std::atomic<bool> g_prometheus{false};
std::atomic<bool> g_influx{false};
std::once_flag g_init;

}  // namespace

MetricsSwitches ReadMetricsSwitches() {
  return MetricsSwitches{.Prometheus = GetEnvBool("ENABLE_PROMETHEUS", false),
                         .Influx = GetEnvBool("ENABLE_INFLUX", false)};
}

void InitMetricsExport() {
  // The environment is read on every call, but once initialisation has run, call_once ignores the
  // result.
  InitMetricsExport(ReadMetricsSwitches());
}

void InitMetricsExport(MetricsSwitches s) {
  std::call_once(g_init, [s] {
    g_prometheus.store(s.Prometheus);
    g_influx.store(s.Influx);
    GetPrometheusRegisterer();
    GetInfluxRegisterer();
    // The observer keeps its own copy of the switches instead of reading the atomics.
    AddCounterObserver(std::make_shared<MetricsObserver>(s));
    RegisterHttpCmds();
  });
}

MetricsSwitches GetMetricsSwitches() {
  return MetricsSwitches{.Prometheus = g_prometheus.load(), .Influx = g_influx.load()};
}
bool PrometheusEnabled() {
  return g_prometheus.load();
}
bool InfluxEnabled() {
  return g_influx.load();
}

std::string PrometheusServicePath(const std::string& name) {
  return fmt::format("/api/services/{}/metrics", name);
}

void RegisterPrometheusService(const std::string& name) {
  if (!PrometheusEnabled()) return;
  RegisterHttpCB(PrometheusServicePath(name), std::make_shared<PrometheusHttpHandler>());
}

Error MetricsObserver::Register(CCounterDbVec& tree) {
  if (s_.Prometheus) (void)GetPrometheusRegisterer().Register(tree, {});
  if (s_.Influx) {
    // With Influx off, this step is skipped and the caller gets success even if Prometheus refused
    // the tree.
    if (Error e = GetInfluxRegisterer().Register(tree); !e.ok()) return e;
  }
  return {};
}

void MetricsObserver::Unregister(const std::string& name) {
  if (s_.Prometheus) (void)GetPrometheusRegisterer().Unregister(name, {});
  if (s_.Influx) GetInfluxRegisterer().Unregister(name);
}

}  // namespace emu
