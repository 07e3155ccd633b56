// ctest-labels: unit;threads
// The metrics switches off for Prometheus (an unparseable value) and on for Influx: no metrics
// path, nothing exported to Prometheus, the context's tree recorded for Influx.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "emu/core/counter_observers.h"
#include "emu/core/influx_counters.h"
#include "emu/core/metrics_export.h"
#include "emu/core/metrics_test_util.h"
#include "emu/core/prometheus.h"
#include "emu/log/logger.h"

namespace emu {
namespace {

class MetricsOff : public testing::LiveCtx {
 protected:
  static void SetUpTestSuite() {
    static bool done = [] {
      SetLoggerOutput("stdout");
      ::setenv("ENABLE_PROMETHEUS", "yes please", 1);  // not a boolean: the default
      ::setenv("ENABLE_INFLUX", "1", 1);
      InitMetricsExport();
      if (PrometheusEnabled()) GetPrometheusRegisterer().SetNamespace("vexa", "Proxy");
      RegisterPrometheusService("vexa-proxy");
      return true;
    }();
    (void)done;
  }
};

TEST_F(MetricsOff, MetricsPathIs404AndNothingIsExported) {
  EXPECT_FALSE(PrometheusEnabled());
  EXPECT_TRUE(InfluxEnabled());
  auto r = Request("GET", "/api/services/vexa-proxy/metrics");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(GetPrometheusRegisterer().Namespace(), "");
  EXPECT_EQ(GetPrometheusRegisterer().Gather().find("Ctx:"), std::string::npos);
  // "/ping" and "/helloworld" are there all the same.
  EXPECT_EQ(Request("POST", "/ping", R"({"ping":1})").status, 200);
  EXPECT_EQ(Request("GET", "/helloworld").body, "Hello World!");
}

TEST_F(MetricsOff, InfluxRecordsTheContextTreeAndRefusesASecondOne) {
  EXPECT_EQ(GetInfluxRegisterer().Find("ctx"), ctx->GetCounterDbVec());
  CCounterDbVec other("ctx");
  Error e = RegisterObserversCounters(other);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.What(), "influx cdbv 'ctx' already registered");
  UnregisterObserversCounters("ctx");
  EXPECT_EQ(GetInfluxRegisterer().Find("ctx"), nullptr);
}

}  // namespace
}  // namespace emu
