/*
 * Tests the batch decoder from three sides: a round trip through PktMsgHeader, hand-written byte
 * arrays with one fault apiece, and a batch whose last chunk is not closed yet. The tests go
 * through Decode, which turns the callback's records and the returned error into plain values that
 * can be compared.
 */
#include "emu/plugins/vexa_proxy/batch_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emu/plugins/vexa_proxy/pkt_msg_header.h"

namespace vexa {
namespace {

// Owns copies of a record's name and payload, since BatchRecord holds views and std::span has no
// equality operator.
struct Got {
  std::string name;
  std::vector<uint8_t> payload;
  size_t chunk;
  bool operator==(const Got&) const = default;
};

// Decodes `b`; the records read (also those before a fault) and the error text ("" when none).
std::pair<std::vector<Got>, std::string> Decode(const std::vector<uint8_t>& b, bool open = false) {
  std::vector<Got> got;
  emu::Error err = DecodeBatch(
      b,
      [&](const BatchRecord& r) {
        got.push_back({std::string(r.name), {r.payload.begin(), r.payload.end()}, r.chunk});
      },
      open);
  return {got, !err.ok() ? err.Message() : ""};
}

TEST(BatchDecoder, ReadsBackWhatTheWriterFramed) {
  PktMsgHeader h;
  BatchBuffer b;
  // Frames one record into b; with newChunk set, the preceding chunk gets its size filled in
  // before the next one starts. The lambda returns nothing because ASSERT_EQ needs a void
  // function.
  auto write = [&](bool newChunk, const std::string& name, std::vector<uint8_t> payload) {
    if (newChunk) h.UpdateChunkTotalSize(b);
    h.Init(newChunk, 0, nullptr, name, 0);
    ASSERT_EQ(h.AppendRecord(b, payload), PktFrameRc::Ok);
  };
  write(true, "r1", {1, 2, 3});
  write(false, "", {});
  write(true, std::string(300, 'n'), {9});  // the name is cut to 255 bytes
  // No later write closes the last chunk, so it is closed here; with a size field still 0, the
  // strict Decode below would report "bad chunk size".
  ASSERT_TRUE(h.UpdateChunkTotalSize(b));

  auto [got, err] = Decode(b);
  EXPECT_EQ(err, "");
  // The empty record shares chunk 0 with "r1" because it was written without a new chunk; the long
  // name opens chunk 1.
  const std::vector<Got> want = {
      {"r1", {1, 2, 3}, 0}, {"", {}, 0}, {std::string(255, 'n'), {9}, 1}};
  EXPECT_EQ(got, want);
}

TEST(BatchDecoder, NamesTheFirstFaultAndKeepsTheRecordsBeforeIt) {
  // One good chunk: the format's example, record "r1" with the payload 01 02 03.
  const std::vector<uint8_t> good = {0x00, 0x00, 0x00, 0x10, 0x5A, 0x4D, 0x00, 0x0A,
                                     0xBE, 0xEF, 0x02, 0x72, 0x31, 0x01, 0x02, 0x03};
  // Puts a faulty tail behind the good chunk, so such a case also shows that the good record was
  // delivered first.
  auto after = [&](std::vector<uint8_t> tail) {
    std::vector<uint8_t> b = good;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> batch;
    std::string err;
    size_t recordsBefore;
  };
  // Each case is valid up to the check it targets, as the decoder stops at the first fault. In
  // "length shorter than the name" the record says 6 but needs 5 + 2 = 7; in "second record
  // truncated" the chunk's 13 bytes leave 2 after the first record, fewer than the 5 of a header.
  const std::vector<Case> cases = {
      {"nothing", {}, "empty batch", 0},
      {"five header bytes", after({0, 0, 0, 6, 0x5A}), "truncated chunk header", 1},
      {"chunk marker", after({0, 0, 0, 11, 0x5A, 0x4E, 0, 5, 0xBE, 0xEF, 0}), "bad chunk marker",
       1},
      {"unclosed chunk (size 0)",
       {0, 0, 0, 0, 0x5A, 0x4D, 0, 5, 0xBE, 0xEF, 0},
       "bad chunk size",
       0},
      {"chunk past the end", {0, 0, 0, 12, 0x5A, 0x4D, 0, 5, 0xBE, 0xEF, 0}, "bad chunk size", 0},
      {"header-only chunk", after({0, 0, 0, 6, 0x5A, 0x4D}), "empty chunk", 1},
      {"four record bytes left",
       {0, 0, 0, 10, 0x5A, 0x4D, 0, 5, 0xBE, 0xEF},
       "truncated record header",
       0},
      {"record marker", {0, 0, 0, 11, 0x5A, 0x4D, 0, 5, 0xBE, 0xEE, 0}, "bad record marker", 0},
      {"length shorter than the name",
       {0, 0, 0, 13, 0x5A, 0x4D, 0, 6, 0xBE, 0xEF, 2, 'a', 'b'},
       "bad record length",
       0},
      {"length past the chunk",
       {0, 0, 0, 11, 0x5A, 0x4D, 0, 6, 0xBE, 0xEF, 0},
       "bad record length",
       0},
      {"length below the header",
       {0, 0, 0, 11, 0x5A, 0x4D, 0, 4, 0xBE, 0xEF, 0},
       "bad record length",
       0},
      {"second record truncated",
       {0, 0, 0, 13, 0x5A, 0x4D, 0, 5, 0xBE, 0xEF, 0, 0, 5},
       "truncated record header",
       1},
  };
  for (const Case& c : cases) {
    auto [got, err] = Decode(c.batch);
    EXPECT_EQ(err, c.err) << c.what;
    EXPECT_EQ(got.size(), c.recordsBefore) << c.what;
  }
}

// A batch still being filled: its last chunk's size field is 0 until the chunk is closed. Read as
// open, that chunk reaches to the end; a size-0 chunk before others takes their headers for
// records.
TEST(BatchDecoder, OpenBatchReadsItsLastChunkToTheEnd) {
  const std::vector<uint8_t> closed = {0, 0, 0, 11, 0x5A, 0x4D, 0, 5, 0xBE, 0xEF, 0};
  // 12 bytes with size 0: the record's length of 6 covers its 5 header bytes and the payload 7,
  // ending exactly at the end of the batch.
  const std::vector<uint8_t> openChunk = {0, 0, 0, 0, 0x5A, 0x4D, 0, 6, 0xBE, 0xEF, 0, 7};
  std::vector<uint8_t> b = closed;
  b.insert(b.end(), openChunk.begin(), openChunk.end());
  const std::vector<Got> want = {{"", {}, 0}, {"", {7}, 1}};
  EXPECT_EQ(Decode(b, true), std::make_pair(want, std::string()));
  // The same bytes read as a finished batch: size 0 is less than the 6 header bytes.
  EXPECT_EQ(Decode(b).second, "bad chunk size");

  std::vector<uint8_t> zeroFirst = openChunk;
  zeroFirst.insert(zeroFirst.end(), closed.begin(), closed.end());
  // The first chunk stretches over all 23 bytes. After its record ends at offset 12, the next
  // chunk's header is read as a record, and its bytes 0, 11 stand where the marker should be.
  EXPECT_EQ(Decode(zeroFirst, true).second, "bad record marker");  // the first chunk ate the rest
}

}  // namespace
}  // namespace vexa
