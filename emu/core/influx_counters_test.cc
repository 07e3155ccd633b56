/*
 * Walks one registerer through the life of a name: recorded, refused as a duplicate, removed,
 * removed again, then reused, checking errors, lookups and captured log lines along the way.
 */
#include "emu/core/influx_counters.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emu/log/log_test_util.h"
#include "emu/log/logger.h"

namespace emu {
namespace {

TEST(InfluxRegisterer, RecordsByName) {
  logtest::CaptureSink sink;
  Logger log("InfluxCounters", Level::Debug, &sink);
  InfluxRegisterer reg(&log);
  CCounterDbVec a("ctx"), b("ctx");
  ASSERT_TRUE(reg.Register(a).ok());
  EXPECT_EQ(reg.Find("ctx"), &a);
  Error e = reg.Register(b);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.What(), "influx cdbv 'ctx' already registered");
  // The refused call must leave the first tree in place, not swap in b.
  EXPECT_EQ(reg.Find("ctx"), &a);
  auto dup = sink.With("cdbv already registered");
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0]["level"], "error");
  EXPECT_EQ(dup[0]["name"], "ctx");

  reg.Unregister("ctx");
  EXPECT_EQ(reg.Find("ctx"), nullptr);
  ASSERT_EQ(sink.With("removing cdbv").size(), 1u);
  EXPECT_EQ(sink.With("removing cdbv")[0]["level"], "info");
  reg.Unregister("ctx");
  auto missing = sink.With("attempting to remove non existing cdbv");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["level"], "debug");
  // b was refused while a held the name; it succeeds now because the removal freed the name.
  ASSERT_TRUE(reg.Register(b).ok());
  EXPECT_EQ(reg.Names(), std::vector<std::string>{"ctx"});
}

}  // namespace
}  // namespace emu
