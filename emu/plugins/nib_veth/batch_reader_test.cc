/*
 * Checks the parts of the batch receiver that can be tested without sending datagrams: the choice
 * of MTU, the drop count arithmetic and the parsing of addresses, together with the names and
 * errors of the result codes. The tests are mostly tables of inputs and expected results. The MTU
 * test also queries the interfaces of the machine it runs on, so it needs a loopback interface
 * there.
 */
#include "emu/plugins/nib_veth/batch_reader.h"

#include <gtest/gtest.h>

#include "emu/plugins/nib_veth/rc.h"

namespace emu {
namespace {

TEST(GetMaxMtu, LargestNonLoopbackNeverBelow1500) {
  struct Case {
    std::vector<IfMtu> ifs;
    int want;
  } cases[] = {
      {{}, 1500},
      {{{"lo", 65536, true}}, 1500},
      {{{"lo", 65536, true}, {"eth0", 1400, false}}, 1500},
      {{{"lo", 65536, true}, {"eth0", 9000, false}}, 9000},
      {{{"eth0", 1500, false}, {"eth1", 9216, false}, {"eth2", 4000, false}}, 9216},
  };
  for (const Case& c : cases) EXPECT_EQ(MaxMtuOf(c.ifs), c.want);

  // This host: the loopback interface is listed and left out.
  auto ifs = ListInterfaces();
  ASSERT_TRUE(ifs.ok()) << ifs.error().What();
  bool sawLoopback = false;
  for (const IfMtu& i : *ifs) sawLoopback |= i.Loopback;
  EXPECT_TRUE(sawLoopback);
  // GetMaxMtu lists the interfaces again, so this relies on the host's MTUs staying the same
  // between the two calls.
  EXPECT_EQ(GetMaxMtu(), MaxMtuOf(*ifs));
}

// The socket's drop count is a 32-bit number that wraps: each update adds the distance from the
// previous count, modulo 2^32.
TEST(KernelDropCount, IncrementsAcrossTheWrap) {
  struct Step {
    uint32_t count;
    uint64_t delta;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"from a new socket", {{0, 0}, {5, 5}, {5, 0}, {1000, 995}}},
      {"first count is all drops so far", {{0xFFFFFFF0u, 0xFFFFFFF0u}}},
      {"wraps past zero", {{0xFFFFFFF0u, 0xFFFFFFF0u}, {0x10u, 0x20u}, {0x11u, 1}}},
      {"wraps to exactly zero", {{0xFFFFFFFFu, 0xFFFFFFFFu}, {0u, 1u}, {3u, 3u}}},
      {"one short of a full turn", {{7u, 7u}, {6u, 0xFFFFFFFFu}}},
  };
  // The steps of a case share one counter, so their order matters. From 0xFFFFFFF0 to 0x10 the
  // count moves 16 to reach zero and 16 more, which gives 0x20; from 7 to 6 it goes nearly all the
  // way round.
  for (const Case& c : cases) {
    KernelDropCount k;
    for (const Step& s : c.steps) {
      EXPECT_EQ(k.Update(s.count), s.delta) << c.name << ": count " << s.count;
      EXPECT_EQ(k.Last(), s.count) << c.name;
    }
  }
  // Totals past 2^32 keep counting in 64 bits: three turns of the 32-bit count in steps.
  KernelDropCount k;
  uint64_t total = 0;
  uint32_t cur = 0;
  for (int i = 0; i < 12; i++) {
    // Each step adds 2^30, so cur is back at 0 after every fourth one, and twelve steps make three
    // full turns.
    cur += 0x40000000u;
    total += k.Update(cur);
  }
  EXPECT_EQ(total, 3 * (uint64_t{1} << 32));
}

TEST(PortFromAddr, SplitsHostAndPort) {
  struct Case {
    const char* addr;
    int port;  // -1: error
  } cases[] = {
      {"[::]:2055", 2055}, {"0.0.0.0:40000", 40000}, {"host:0", 0}, {"[::]:", -1}, {"no-port", -1},
      {"a:b:1", -1},       {"[::1:5", -1},           {"h:12x", -1}};
  // "[::1:5" is split at its last colon, which leaves the host "[::1" without a closing bracket.
  // Port 0 is accepted, but a missing one is an error.
  for (const Case& c : cases) {
    auto r = portFromAddr(c.addr);
    if (c.port < 0) {
      EXPECT_FALSE(r.ok()) << c.addr;
    } else {
      ASSERT_TRUE(r.ok()) << c.addr << ": " << r.error().What();
      EXPECT_EQ(*r, c.port) << c.addr;
    }
  }
}

TEST(RC, NamesAndErrors) {
  const char* names[] = {"RCOk",
                         "RCErrBadBr",
                         "RCErrBadFieldSize",
                         "RCErrBadLength",
                         "RCErrBadPen",
                         "RCErrBadTc",
                         "RCErrFlowSetId",
                         "RCErrNibVersion",
                         "RCErrNotEnoughData",
                         "RCErrShortHeader",
                         "RCErrV9TemplateInvalid",
                         "RCErrV9TemplateMissing",
                         "RCErrZeroFields",
                         ""};
  // The names are listed by numeric code, so i serves both as the code and as the index.
  for (int i = 0; i < 14; i++) {
    const RC rc = static_cast<RC>(i);
    EXPECT_EQ(RCString(rc), names[i]);
    Error e = RCToError(rc);
    // Code 13 counts as an error too; 0 is the one success.
    EXPECT_EQ(!e.ok(), i != 0);
    if (i != 0) {
      EXPECT_EQ(e.What(), names[i]);
    }
  }
  // 14 is the first value past the table. The call ends the process, so the check runs it in a
  // child process.
  EXPECT_EXIT((void)RCString(static_cast<RC>(14)), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace emu
