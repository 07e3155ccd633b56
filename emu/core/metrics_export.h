// The metrics switches and the start-up of the metric exporters.
//
//   variable            default  effect
//   ENABLE_PROMETHEUS   false    counter trees handed to RegisterObserversCounters are exported to
//                                Prometheus; RegisterPrometheusService adds the metrics path
//   ENABLE_INFLUX       false    counter trees are recorded by the Influx registerer
//
// Start-up, before the thread context exists:
//   InitMetricsExport();                        // switches, registerers, observer, "/ping",
//   "/helloworld" if (PrometheusEnabled()) GetPrometheusRegisterer().SetNamespace("vexa", "Proxy");
//   RegisterPrometheusService("vexa-proxy");    // the metrics path, only with ENABLE_PROMETHEUS
// The thread context then hands its tree "ctx" over with RegisterObserversCounters.
#pragma once

#include <memory>
#include <string>

#include "emu/core/counter_observers.h"
#include "emu/core/counters.h"

namespace emu {

struct MetricsSwitches {
  bool Prometheus = false;  // ENABLE_PROMETHEUS
  bool Influx = false;      // ENABLE_INFLUX
};

// Reads ENABLE_PROMETHEUS and ENABLE_INFLUX with GetEnvBool (unset, empty or unparseable: false).
MetricsSwitches ReadMetricsSwitches();

// Start-up only. The first call fixes the switches (read from the environment, or given), creates
// both registerers, adds the counter observer (`MetricsObserver`) and registers "/helloworld" and
// "/ping"; later calls do nothing.
void InitMetricsExport();
void InitMetricsExport(MetricsSwitches s);

// The switches fixed by InitMetricsExport (both false before it). Thread-safe.
MetricsSwitches GetMetricsSwitches();
bool PrometheusEnabled();
bool InfluxEnabled();

// The metrics path of a service: "/api/services/<name>/metrics".
std::string PrometheusServicePath(const std::string& name);
// Start-up only. With Prometheus export on, registers the metrics path of `name` with
// PrometheusHttpHandler; otherwise does nothing.
void RegisterPrometheusService(const std::string& name);

// Thread-safe. The counter observer: Register exports the tree to Prometheus with no labels (a
// failure is logged by the registerer and otherwise ignored) when that export is on, and records
// it with the Influx registerer (whose failure is returned) when that export is on. Unregister
// undoes both.
class MetricsObserver : public ICounterObserver {
 public:
  explicit MetricsObserver(MetricsSwitches s) : s_(s) {}
  Error Register(CCounterDbVec& tree) override;
  void Unregister(const std::string& name) override;

 private:
  const MetricsSwitches s_;
};

}  // namespace emu
