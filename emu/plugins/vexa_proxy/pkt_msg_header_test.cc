#include "emu/plugins/vexa_proxy/pkt_msg_header.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa {
namespace {

using ::testing::ElementsAreArray;

uint32_t U32At(const BatchBuffer& b, size_t off) {
  return uint32_t{b[off]} << 24 | uint32_t{b[off + 1]} << 16 | uint32_t{b[off + 2]} << 8 |
         b[off + 3];
}
uint16_t U16At(const BatchBuffer& b, size_t off) {
  return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}

// Writes one record the way a per-exporter receiver does: set the fields, Marshal, append payload.
PktFrameRc Write(PktMsgHeader& h, BatchBuffer& b, bool newChunk, const std::string& name,
                 const std::vector<uint8_t>& payload) {
  h.Init(newChunk, static_cast<uint32_t>(payload.size()), nullptr, name, 4739);
  PktFrameRc rc = h.Marshal(b);
  if (rc == PktFrameRc::Ok) b.insert(b.end(), payload.begin(), payload.end());
  return rc;
}

TEST(PktMsgHeader, OneRecordChunkIsByteExact) {
  PktMsgHeader h;
  BatchBuffer b;
  ASSERT_EQ(Write(h, b, true, "r1", {1, 2, 3}), PktFrameRc::Ok);
  // The size field stays 0 until the chunk is closed.
  EXPECT_EQ(U32At(b, 0), 0u);
  ASSERT_TRUE(h.UpdateChunkTotalSize(b));
  const std::vector<uint8_t> want = {0x00, 0x00, 0x00, 0x10, 0x5A, 0x4D, 0x00, 0x0A,
                                     0xBE, 0xEF, 0x02, 0x72, 0x31, 0x01, 0x02, 0x03};
  EXPECT_THAT(b, ElementsAreArray(want));
}

TEST(PktMsgHeader, ChunksCarryTheirSizesAcrossBufferGrowth) {
  PktMsgHeader h;
  BatchBuffer b;
  b.shrink_to_fit();  // no reserve: appends reallocate, the size must still land in place
  std::vector<uint8_t> p1(100, 0xAA), p2(3000, 0xBB), p3(7, 0xCC);
  ASSERT_EQ(Write(h, b, true, "exporter-a", p1), PktFrameRc::Ok);
  ASSERT_EQ(Write(h, b, false, "exporter-a", p2), PktFrameRc::Ok);
  const uint32_t l1 = 5 + 10 + 100, l2 = 5 + 10 + 3000;
  EXPECT_EQ(h.GetChunkTotalSize(b), 6 + l1 + l2);
  ASSERT_TRUE(h.UpdateChunkTotalSize(b));
  EXPECT_EQ(U32At(b, 0), 6 + l1 + l2);
  EXPECT_EQ(U16At(b, 6), l1);
  EXPECT_EQ(U16At(b, 6 + l1), l2);

  // A second chunk opens at the current end; the first keeps its size.
  const size_t second = b.size();
  ASSERT_EQ(Write(h, b, true, "exporter-a", p3), PktFrameRc::Ok);
  EXPECT_EQ(h.chunkHeaderOffset, static_cast<int64_t>(second));
  ASSERT_TRUE(h.UpdateChunkTotalSize(b));
  EXPECT_EQ(U32At(b, 0), 6 + l1 + l2);
  EXPECT_EQ(U32At(b, second), 6u + 5 + 10 + 7);
  EXPECT_EQ(b[second + 4], 0x5A);
  EXPECT_EQ(b[second + 5], 0x4D);
  EXPECT_EQ(b.size(), second + 6 + 5 + 10 + 7);
}

TEST(PktMsgHeader, EmptyNameAndSizesAndDeInit) {
  PktMsgHeader h;
  BatchBuffer b;
  EXPECT_EQ(h.GetHeaderSize(), 0);
  EXPECT_EQ(h.GetChunkTotalSize(b), 0u);
  EXPECT_EQ(h.Marshal(b), PktFrameRc::Ok);  // nothing described: nothing written
  EXPECT_TRUE(b.empty());

  ASSERT_EQ(Write(h, b, true, "", {9, 9}), PktFrameRc::Ok);
  EXPECT_EQ(U16At(b, 6), 7);  // L = 5 + 0 + 2
  EXPECT_EQ(b[10], 0);        // N = 0
  EXPECT_EQ(b.size(), 6u + 7u);

  h.Init(true, 10, nullptr, "0123456789", 1);
  EXPECT_EQ(h.GetHeaderSize(), 21);
  h.isNewChunk = false;
  EXPECT_EQ(h.GetHeaderSize(), 15);
  EXPECT_EQ(PktMsgHeader::GetHeaderMaxSize(), 28);

  h.DeInit();
  const BatchBuffer before = b;
  EXPECT_FALSE(h.UpdateChunkTotalSize(b));
  EXPECT_EQ(b, before);
  EXPECT_EQ(h.chunkHeaderOffset, 0);
  EXPECT_FALSE(h.isChunkHeaderSet);
}

TEST(PktMsgHeader, FirstRecordOfABatchAlwaysOpensAChunk) {
  PktMsgHeader h;
  BatchBuffer b;
  h.DeInit();
  ASSERT_EQ(Write(h, b, false, "r", {1}), PktFrameRc::Ok);
  ASSERT_GE(b.size(), 6u);
  EXPECT_EQ(b[4], 0x5A);
  EXPECT_EQ(b[5], 0x4D);
  EXPECT_TRUE(h.UpdateChunkTotalSize(b));
  EXPECT_EQ(U32At(b, 0), b.size());
}

// Names longer than the 8-bit length field are cut to 255 bytes.
TEST(PktMsgHeader, LongNameIsCutTo255Bytes) {
  PktMsgHeader h;
  BatchBuffer b;
  const std::string name(300, 'n');
  ASSERT_EQ(Write(h, b, true, name, {7}), PktFrameRc::Ok);
  EXPECT_EQ(b[10], 255);
  EXPECT_EQ(U16At(b, 6), 5 + 255 + 1);
  EXPECT_EQ(b.size(), 6u + 5 + 255 + 1);
  EXPECT_EQ(b.back(), 7);
  EXPECT_EQ(h.GetHeaderSize(), 255 + 11);
}

// A record whose 16-bit length would wrap is refused whole; the batch stays well formed and the
// next record still opens the chunk the refused one was to open.
TEST(PktMsgHeader, OverlongRecordIsRefusedAndBatchStaysWellFormed) {
  struct Case {
    const char* what;
    size_t nameLen;
    size_t payloadLen;
    PktFrameRc want;
  };
  const Case cases[] = {
      {"largest record", 2, 65535 - 5 - 2, PktFrameRc::Ok},
      {"one byte over", 2, 65535 - 5 - 2 + 1, PktFrameRc::ErrBadLength},
      {"cut name, largest", 300, 65535 - 5 - 255, PktFrameRc::Ok},
      {"cut name, over", 300, 65535 - 5 - 255 + 1, PktFrameRc::ErrBadLength},
      {"payload over 64 KiB", 0, 70000, PktFrameRc::ErrBadLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PktMsgHeader h;
    h.netDeviceName = std::string(c.nameLen, 'x');
    h.isNewChunk = true;
    BatchBuffer b;
    std::vector<uint8_t> payload(c.payloadLen, 0x11);
    EXPECT_EQ(h.AppendRecord(b, payload), c.want);
    if (c.want == PktFrameRc::Ok) {
      EXPECT_EQ(U16At(b, 6), 65535);
      continue;
    }
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(PktFrameRcName(PktFrameRc::ErrBadLength), "RCErrBadLength");
    // The caller goes on with a normal datagram that does not ask for a new chunk.
    h.isNewChunk = false;
    const uint8_t small[] = {1, 2};
    ASSERT_EQ(h.AppendRecord(b, small), PktFrameRc::Ok);
    ASSERT_TRUE(h.UpdateChunkTotalSize(b));
    EXPECT_EQ(U32At(b, 0), b.size());
    EXPECT_EQ(b[4], 0x5A);
    EXPECT_EQ(U16At(b, 6), b.size() - 6);
  }
}

TEST(PktMsgHeader, RefusedChunkOpenerLeavesClosedChunkIntact) {
  PktMsgHeader h;
  h.netDeviceName = "e";
  BatchBuffer b;
  const uint8_t p[] = {5};
  h.isNewChunk = true;
  ASSERT_EQ(h.AppendRecord(b, p), PktFrameRc::Ok);
  ASSERT_TRUE(h.UpdateChunkTotalSize(b));  // the caller closes chunk 1
  const size_t chunk1 = b.size();
  std::vector<uint8_t> big(65535, 0);
  h.isNewChunk = true;
  EXPECT_EQ(h.AppendRecord(b, big), PktFrameRc::ErrBadLength);
  h.isNewChunk = false;
  ASSERT_EQ(h.AppendRecord(b, p), PktFrameRc::Ok);
  ASSERT_TRUE(h.UpdateChunkTotalSize(b));
  EXPECT_EQ(U32At(b, 0), chunk1);
  EXPECT_EQ(U32At(b, chunk1), b.size() - chunk1);
  EXPECT_EQ(b[chunk1 + 4], 0x5A);
}

}  // namespace
}  // namespace vexa
