/*
 * Checks the compressed envelope from both sides: what Compress writes is read back by zlib
 * directly and by Uncompress, and damaged bodies are built by editing a good envelope or by hand.
 * Bodies that are no envelope or have a bad zlib header must come back unchanged, while later
 * stream damage and oversized output must be errors.
 */
#include "emu/rpccompress/rpc_compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace emu::rpccompress {
namespace {

// Repeatable text without randomness. The i / 13 term shifts the pattern, which would otherwise
// repeat every 26 letters: index 26 gives 'c', not the 'a' of index 0.
std::string Payload(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// The unsigned char casts prevent sign extension: the length 100000 is 00 01 86 A0, and its last
// two bytes could be negative as plain char.
uint32_t BE32(std::string_view b, size_t off) {
  return (uint32_t{static_cast<unsigned char>(b[off])} << 24) |
         (uint32_t{static_cast<unsigned char>(b[off + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[off + 2])} << 8) |
         uint32_t{static_cast<unsigned char>(b[off + 3])};
}

TEST(RpcCompress, RoundTripWritesMagicLengthAndZlibStream) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{100000}}) {
    std::string p = Payload(n);
    std::string c = Compress(p);
    ASSERT_GE(c.size(), kHeaderSize);
    EXPECT_EQ(c.substr(0, 4), std::string("\xAB\xE8\x5C\xEA"));
    EXPECT_EQ(BE32(c, 4), n);
    EXPECT_TRUE(IsCompressed(c));
    // The payload is a plain zlib stream that zlib itself inflates.
    std::string plain(n, '\0');
    // Holds the buffer's capacity on entry; uncompress replaces it with the length written.
    uLongf len = n;
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &len,
                         reinterpret_cast<const Bytef*>(c.data() + 8), c.size() - 8),
              Z_OK);
    EXPECT_EQ(plain, p);
    auto u = Uncompress(c);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u.value(), p);
  }
}

TEST(RpcCompress, NonEnvelopesPassUnchanged) {
  // Explicit lengths keep the embedded NULs. The cases include a bare magic, a header one byte
  // short, and a wrong last magic byte.
  for (std::string in :
       {std::string(""), std::string("{\"a\":1}"), std::string("\xAB\xE8\x5C\xEA", 4),
        std::string("\xAB\xE8\x5C\xEA\0\0\0", 7),
        std::string("\xAB\xE8\x5C\xEB\0\0\0\0x\x9c", 10)}) {
    EXPECT_FALSE(IsCompressed(in));
    auto u = Uncompress(in);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u.value(), in);
  }
}

TEST(RpcCompress, LengthFieldIsIgnoredOnReading) {
  std::string c = Compress("hello");
  // The field now claims 4294967295 bytes for a 5-byte payload.
  c[4] = c[5] = c[6] = c[7] = '\xFF';
  EXPECT_EQ(Uncompress(c).value(), "hello");
}

// The reader's message goes back to the caller; a broken header from a peer never reaches
// standard output.
TEST(RpcCompress, BrokenHeaderReportsReaderMessageAndReturnsInput) {
  // 0x789d is 30877, which leaves 1 when divided by 31. 0x78bb is 30907, a multiple of 31, so it
  // passes that check and is stopped by bit 0x20.
  struct Case {
    std::string zlib;
    std::string message;
  } cases[] = {
      {"", "unexpected EOF"},
      {"\x78", "unexpected EOF"},
      {std::string("\x00\x00garbage", 9), "zlib: invalid header"},
      {"\x78\x9d", "zlib: invalid header"},              // check bits wrong
      {"\x78\xbb\0\0\0\0", "zlib: invalid dictionary"},  // preset dictionary flag set
  };
  for (const auto& c : cases) {
    std::string body = std::string("\xAB\xE8\x5C\xEA\0\0\0\5", 8) + c.zlib;
    std::string message;
    testing::internal::CaptureStdout();
    auto u = Uncompress(body, kMaxInflatedSize, &message);
    auto quiet = Uncompress(body);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u.value(), body);
    ASSERT_TRUE(quiet.ok());
    EXPECT_EQ(quiet.value(), body);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(out, "");
  }
  std::string message;
  EXPECT_EQ(Uncompress(Compress("hi"), kMaxInflatedSize, &message).value(), "hi");
  EXPECT_EQ(message, "");
}

TEST(RpcCompress, StreamsFailingZlibsChecksAreRefused) {
  std::string p = Payload(50000);
  std::string c = Compress(p);
  std::string badSum = c;
  // The stream ends with its Adler-32 checksum, so this leaves the deflate data intact.
  badSum.back() ^= 0x55;
  std::string badData = c;
  badData[10] = static_cast<char>(0xff);  // the first deflate block header: an invalid type
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  } cases[] = {
      {"bad checksum", badSum, "zlib: invalid checksum"},
      {"checksum missing", c.substr(0, c.size() - 4), "unexpected EOF"},
      {"truncated", c.substr(0, c.size() / 2), "unexpected EOF"},
      {"corrupt deflate data", badData, "zlib: corrupt stream: invalid block type"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // These calls reuse the thread's inflate stream, so each failure must leave it fit to be
    // reset.
    auto u = Uncompress(k.body);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().Message(), k.message);
  }
}

TEST(RpcCompress, InflationIsCapped) {
  std::string p(10000, 'x');
  std::string c = Compress(p);
  EXPECT_EQ(Uncompress(c, 10000).value(), p);
  // The output buffer may grow to limit + 1, here 10000 bytes; filling it makes the size exceed
  // 9999.
  auto u = Uncompress(c, 9999);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().Message(), "compressed body inflates beyond 9999 bytes");
  // The cap is told first, however the stream ends.
  std::string cut = c.substr(0, c.size() - 4);  // checksum missing
  EXPECT_EQ(Uncompress(cut, 5000).error().Message(), "compressed body inflates beyond 5000 bytes");
  // With limit 0 the buffer still gets one byte, so inflate can run to the end marker and produce
  // nothing.
  EXPECT_EQ(Uncompress(Compress(""), 0).value(), "");
}

}  // namespace
}  // namespace emu::rpccompress
