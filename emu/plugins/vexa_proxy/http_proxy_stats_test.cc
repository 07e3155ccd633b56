// ctest-labels: unit
#include "emu/plugins/vexa_proxy/http_proxy_stats.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

std::vector<std::string> Names(const emu::CCounterDbVec& v) {
  std::vector<std::string> out;
  for (const emu::CCounterDbVec* t : v.DbVVec) {
    for (const emu::CCounterDb* d : t->Vec) out.push_back(t->Name + "/" + d->Name);
  }
  return out;
}

// Devices keep a record of their own up to the cap; a silent one loses it after the idle time
// (its tenant's vector with its last device), making room for a new one; a request that still holds
// a removed record counts into it harmlessly.
TEST(HttpProxyStats, DevicesAreBoundedAndIdleOnesGo) {
  HttpProxyStats s;
  s.SetDeviceLimits(2, 10);
  auto d1 = s.GetOrAddDevice("d1", "ta", 100);
  auto d2 = s.GetOrAddDevice("d2", "tb", 100);
  ASSERT_NE(d1, nullptr);
  ASSERT_NE(d2, nullptr);
  EXPECT_EQ(s.GetOrAddDevice("d1", "ta", 100), d1) << "the same record again";
  EXPECT_EQ(s.GetOrAddDevice("d3", "ta", 101), nullptr) << "past the cap";
  EXPECT_EQ(s.DevicesRefused, 1u);
  EXPECT_EQ(Names(*s.GetTenantsCdbv()), (std::vector<std::string>{"ta/d1", "tb/d2"}));

  d1->LastPostTime = 105;  // d1 posted since; d2 is silent
  auto d3 = s.GetOrAddDevice("d3", "ta", 110);
  ASSERT_NE(d3, nullptr);
  EXPECT_EQ(s.Devices, 2u);
  EXPECT_EQ(s.DevicesEvicted, 1u);
  EXPECT_EQ(Names(*s.GetTenantsCdbv()), (std::vector<std::string>{"ta/d1", "ta/d3"}));
  EXPECT_EQ(s.ToJson().Tenants.count("tb"), 0u);
  d2->CountStatus(200);  // a request that took it before it went
  EXPECT_EQ(d2->Counters.HttpProxyRespStatus2xx.load(), 1u);

  // A device back after its record went starts a new one; d1 and d3 went silent meanwhile.
  auto later = s.GetOrAddDevice("d2", "tb", 200);
  ASSERT_NE(later, nullptr);
  EXPECT_NE(later, d2);
  EXPECT_EQ(later->Counters.HttpProxyRespStatus2xx.load(), 0u);
  EXPECT_EQ(s.DevicesEvicted, 3u);
  EXPECT_EQ(Names(*s.GetTenantsCdbv()), (std::vector<std::string>{"tb/d2"}));
}

}  // namespace
}  // namespace vexa
