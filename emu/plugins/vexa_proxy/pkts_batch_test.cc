// ctest-labels: unit
#include "emu/plugins/vexa_proxy/pkts_batch.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vexa {
namespace {

// A batch written the way a per-exporter receiver writes it: `chunks[i]` datagrams of `size` bytes
// in chunk i, every chunk closed except, with `lastOpen`, the last one.
BatchBuffer Batch(const std::vector<int>& chunks, size_t size, bool lastOpen = false) {
  PktMsgHeader h;
  h.netDeviceName = "exp";
  BatchBuffer b;
  const std::vector<uint8_t> payload(size, 0x42);
  for (size_t c = 0; c < chunks.size(); ++c) {
    if (c > 0) {
      EXPECT_TRUE(h.UpdateChunkTotalSize(b));
    }
    for (int i = 0; i < chunks[c]; ++i) {
      h.isNewChunk = i == 0;
      h.isInit = true;
      EXPECT_EQ(h.AppendRecord(b, payload), PktFrameRc::Ok);
    }
  }
  if (!lastOpen && !chunks.empty()) {
    EXPECT_TRUE(h.UpdateChunkTotalSize(b));
  }
  return b;
}

TEST(CountRecords, CountsTheDatagramsOfEveryChunk) {
  struct Case {
    const char* name;
    BatchBuffer batch;
    size_t want;
  } cases[] = {
      {"empty", {}, 0},
      {"one record", Batch({1}, 3), 1},
      {"three chunks", Batch({5, 1, 7}, 1400), 13},
      {"empty payloads", Batch({4}, 0), 4},
      {"last chunk still open", Batch({2, 3}, 10, true), 5},
  };
  for (const Case& c : cases) EXPECT_EQ(CountRecords(c.batch), c.want) << c.name;
}

TEST(CountRecords, StopsAtBytesThatDoNotFormARecord) {
  BatchBuffer b = Batch({3}, 20);
  BatchBuffer cut(b.begin(), b.end() - 5);  // the chunk claims more than there is
  EXPECT_EQ(CountRecords(cut), 0u);

  BatchBuffer tail = b;
  tail.insert(tail.end(), {0x00, 0x00, 0x00});  // too short for another chunk header
  EXPECT_EQ(CountRecords(tail), 3u);

  BatchBuffer zeroLen = Batch({2}, 4, true);
  zeroLen.insert(zeroLen.end(), {0x00, 0x00, 0xBE, 0xEF, 0x00});  // a record of length 0
  EXPECT_EQ(CountRecords(zeroLen), 2u);
}

// Batches of the default megabyte come from the heap, not as one mapping each: thousands of
// exporters must not run into the kernel's limit on mappings or pay a munmap per batch at the end.
TEST(PktsBatchPool, BatchesAreNotMappingsOfTheirOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no glibc mapping count";
#endif
  UdpProxyConfig config;
  uint64_t allocs = 0;
  PktsBatchPool pool(&config, &allocs);
  ASSERT_EQ(pool.BatchCapacity(), 1u << 20);
  const size_t mapped = mallinfo2().hblks;
  std::vector<std::unique_ptr<PktsBatch>> taken;
  for (int i = 0; i < 8; ++i) taken.push_back(pool.Get());
  EXPECT_EQ(allocs, 8u);
  EXPECT_GE(taken.back()->buffer.capacity(), 1u << 20);
  EXPECT_EQ(mallinfo2().hblks, mapped);
  for (auto& b : taken) pool.Put(std::move(b));
  EXPECT_EQ(pool.Size(), 8u);
}

// Whole pages inside [from, to) of `b`'s buffer: how many there are, and how many are backed.
std::pair<size_t, size_t> ResidentPages(const PktsBatch& b, size_t from, size_t to) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<uintptr_t>(b.buffer.data());
  const uintptr_t lo = (base + from + page - 1) & ~(page - 1);  // whole pages inside the range
  const uintptr_t hi = (base + to) & ~(page - 1);
  if (hi <= lo) return {0, 0};
  std::vector<unsigned char> v((hi - lo) / page);
  EXPECT_EQ(mincore(reinterpret_cast<void*>(lo), hi - lo, v.data()), 0);
  size_t n = 0;
  for (unsigned char c : v) n += c & 1;
  return {v.size(), n};
}

// A fresh batch gets its pages ahead of the writes, twice what is asked for and never beyond its
// capacity, and what was written stays as it was.
TEST(PktsBatch, PrefaultBacksPagesAheadOfTheWrites) {
  UdpProxyConfig config;
  uint64_t allocs = 0;
  PktsBatchPool pool(&config, &allocs);
  std::unique_ptr<PktsBatch> b = pool.Get();
  const size_t cap = b->buffer.capacity();
  ASSERT_GE(cap, 1u << 20);
  b->buffer.assign(1000, 0x5a);

  b->Prefault(100u << 10);
  EXPECT_EQ(b->resident, 200u << 10);
  auto [pages, backed] = ResidentPages(*b, 0, 200u << 10);
  EXPECT_GT(pages, 40u);
  EXPECT_EQ(backed, pages);
  std::tie(pages, backed) = ResidentPages(*b, 256u << 10, cap);
  EXPECT_GT(pages, 100u);
  EXPECT_EQ(backed, 0u);  // nothing far ahead
  EXPECT_EQ(b->buffer, BatchBuffer(1000, 0x5a));

  b->Prefault(cap);
  EXPECT_EQ(b->resident, cap);
  std::tie(pages, backed) = ResidentPages(*b, 0, cap);
  EXPECT_EQ(backed, pages);
  b->Prefault(10);  // already backed: nothing to do
  EXPECT_EQ(b->resident, cap);
}

}  // namespace
}  // namespace vexa
