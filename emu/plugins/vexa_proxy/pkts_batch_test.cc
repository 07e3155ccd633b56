// ctest-labels: unit
#include "emu/plugins/vexa_proxy/pkts_batch.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <memory>
#include <string>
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

}  // namespace
}  // namespace vexa
