/*
 * These tests pin down how request bytes are split into requests and how bodies are read into
 * memory. The framing tests hand a complete input to FrameHttpRequests under small limits, then
 * check the requests it yields, the status (0 when nothing is refused) and the cause.
 * ParseHttpDecimal is tested on its own at the edges of 64 bits. The ReadAll tests need no socket:
 * a counting body source stands behind an HttpRequest, so the buffer's size and capacity can be
 * checked against what was really delivered.
 */
#include "emu/core/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace emu {
namespace {

using namespace std::string_literals;

// The cases below are sized to these values: a 2000-byte header value overruns the head limit, and
// bodies of 1000 and 1001 bytes fall on either side of the body limit. Changing a number here
// means changing those cases too.
HttpServerLimits SmallLimits() {
  HttpServerLimits l;
  l.max_head_bytes = 1024;
  l.max_body_bytes = 1000;
  return l;
}

// The chunked body joins 3 and 2 bytes into "abcde", with the chunk extension and the trailer left
// out of it. The HTTP/1.0 request does not ask to stay open, so framing stops after it and /never
// is not among the three requests.
TEST(HttpFraming, FramesPipelinedRequestsWithBothBodyKinds) {
  std::string in =
      "POST /a?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
      "PUT /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n"
      "X-Trailer: t\r\n\r\n"
      "GET /c HTTP/1.0\r\n\r\n"
      "GET /never HTTP/1.1\r\n\r\n";  // after a request that closes the connection
  HttpFraming f = FrameHttpRequests(in, SmallLimits());
  EXPECT_EQ(f.status, 0) << f.cause;
  // An ASSERT, since the lines below index the vector up to 2.
  ASSERT_EQ(f.requests.size(), 3u);
  EXPECT_EQ(f.requests[0].head.method, "POST");
  EXPECT_EQ(f.requests[0].head.path, "/a");
  EXPECT_EQ(f.requests[0].head.query, "x=1");
  EXPECT_EQ(f.requests[0].head.Header("host"), "h");
  EXPECT_EQ(f.requests[0].body, "hello");
  EXPECT_TRUE(f.requests[1].head.chunked);
  EXPECT_EQ(f.requests[1].body, "abcde");
  // Major and minor version share one integer: 1.0 is 10.
  EXPECT_EQ(f.requests[2].head.version, 10);
  EXPECT_FALSE(f.requests[2].head.keep_alive);
}

TEST(HttpFraming, IncompleteInputEndsWithoutAnAnswer) {
  // One input breaks off inside a header line, the other after 3 of 9 announced body bytes.
  for (std::string in :
       {"GET /a HTTP/1.1\r\nHo"s, "POST /a HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"s}) {
    HttpFraming f = FrameHttpRequests(in, SmallLimits());
    EXPECT_TRUE(f.requests.empty());
    EXPECT_EQ(f.cause, "unexpected EOF") << in;
  }
  // Ending before any byte of a request is a normal end, so unlike the inputs above it leaves no
  // cause.
  HttpFraming none = FrameHttpRequests("", SmallLimits());
  EXPECT_TRUE(none.requests.empty());
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.cause, "");
}

// Heads and bodies the server refuses, with the answer it sends; and near misses it accepts.
TEST(HttpFraming, StrictHeadsAndNumbers) {
  // This prefix lacks the blank line that ends a head, so each case adds its own headers and that
  // line. The chunked prefix already has it, and its cases go on with chunk data.
  const std::string post = "POST / HTTP/1.1\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    // Inputs holding a NUL need the s suffix: a plain literal would be cut at the NUL and test a
    // truncated request instead.
    std::string in;
    int status;  // 0: accepted
    // Compared for accepted cases only.
    std::string body = {};
  } cases[] = {
      {"NUL in a value", "GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s, 400},
      {"NUL in a name", "GET / HTTP/1.1\r\nX\0A: ab\r\n\r\n"s, 400},
      {"NUL in the target", "GET /a\0b HTTP/1.1\r\n\r\n"s, 400},
      {"NUL in the method", "G\0T / HTTP/1.1\r\n\r\n"s, 400},
      {"NUL in a trailer", chunked + "1\r\na\r\n0\r\nX-T: a\0b\r\n\r\n"s, 400},
      {"control byte in a value", "GET / HTTP/1.1\r\nX-A: a\x01z\r\n\r\n", 400},
      {"bare CR in a value", "GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", 400},
      {"length with plus sign", post + "Content-Length: +5\r\n\r\nhello", 400},
      {"length with minus sign", post + "Content-Length: -5\r\n\r\nhello", 400},
      {"length with trailing bytes", post + "Content-Length: 5x\r\n\r\nhello", 400},
      {"length in hex", post + "Content-Length: 0x5\r\n\r\nhello", 400},
      {"length as a list", post + "Content-Length: 5, 5\r\n\r\nhello", 400},
      {"length twice", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"empty length", post + "Content-Length: \r\n\r\nhello", 400},
      {"length beyond 64 bits", post + "Content-Length: 18446744073709551616\r\n\r\n", 400},
      {"length with inner blank", post + "Content-Length: 5 5\r\n\r\nhello", 400},
      {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"coding not ending in chunked", post + "Transfer-Encoding: gzip\r\n\r\nhello", 400},
      {"coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunk size with sign", chunked + "+5\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk size with trailing bytes", chunked + "5x\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk size in 0x form", chunked + "0x5\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk size beyond 64 bits", chunked + "10000000000000005\r\nhello\r\n0\r\n\r\n", 400},
      {"head too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"announced body beyond the limit", post + "Content-Length: 1001\r\n\r\n", 413},
      {"announced 1 GiB", post + "Content-Length: 1073741824\r\n\r\n", 413},
      {"chunk beyond the limit", chunked + "3e9\r\n" + std::string(1001, 'a') + "\r\n0\r\n\r\n",
       413},
      {"chunks adding up beyond the limit",
       chunked + "1f4\r\n" + std::string(500, 'a') + "\r\n1f5\r\n" + std::string(501, 'a') +
           "\r\n0\r\n\r\n",
       413},
      {"HTTP/2.0 in a request line", "GET / HTTP/2.0\r\n\r\n", 400},
      {"HTTP/1.2 in a request line", "GET / HTTP/1.2\r\n\r\n", 400},
      // Accepted.
      {"length with leading zeros", post + "Content-Length: 0005\r\n\r\nhello", 0, "hello"},
      {"length with blanks around", post + "Content-Length:  5 \r\n\r\nhello", 0, "hello"},
      {"body at the limit", post + "Content-Length: 1000\r\n\r\n" + std::string(1000, 'b'), 0,
       std::string(1000, 'b')},
      {"chunked in capitals", post + "Transfer-Encoding: CHUNKED\r\n\r\n2\r\nok\r\n0\r\n\r\n", 0,
       "ok"},
      {"UTF-8 in a value", "GET / HTTP/1.1\r\nX-A: \xc3\xa9\r\n\r\n", 0},
  };
  // Sizes worth knowing: chunk size 3e9 is 1001, and 1f4 plus 1f5 is 500 + 501 = 1001, one byte
  // past the limit. Hex 10000000000000005 is 2^64 + 5, which would wrap to 5 and match "hello" if
  // overflow went unnoticed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFraming f = FrameHttpRequests(c.in, SmallLimits());
    EXPECT_EQ(f.status, c.status) << f.cause;
    if (c.status == 0) {
      ASSERT_EQ(f.requests.size(), 1u) << f.cause;
      EXPECT_EQ(f.requests[0].body, c.body);
    } else {
      // A refused request must not show up in the list, even when its head was well formed.
      EXPECT_TRUE(f.requests.empty());
      EXPECT_FALSE(f.cause.empty());
    }
  }
}

TEST(HttpFraming, ParseHttpDecimal) {
  // Starts at a value that neither successful parse yields, so a result left unwritten would show.
  uint64_t v = 7;
  EXPECT_TRUE(ParseHttpDecimal("18446744073709551615", &v));
  EXPECT_EQ(v, UINT64_MAX);
  EXPECT_TRUE(ParseHttpDecimal("0", &v));
  EXPECT_EQ(v, 0u);
  // The second entry is 2^64, one more than the largest value accepted above.
  for (const char* bad :
       {"", "18446744073709551616", "99999999999999999999", "+1", "-1", "1 ", "1.0"}) {
    EXPECT_FALSE(ParseHttpDecimal(bad, &v)) << bad;
  }
}

// A body source that hands out `total` bytes in pieces of `piece`.
class PieceBody : public HttpBodySource {
 public:
  PieceBody(size_t total, size_t piece) : left_(total), piece_(piece) {}
  // Returns the smallest of the room offered, the bytes left and the piece size; 0 means the end,
  // and it never fails.
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, left_, piece_});
    std::fill_n(buf, k, 'x');
    left_ -= k;
    return k;
  }
  bool Done() const override { return left_ == 0; }

 private:
  size_t left_, piece_;
};

TEST(HttpReadAll, MemoryFollowsWhatArrivesNotWhatWasAnnounced) {
  HttpRequest r;
  // ReadAll must succeed with the 1024 bytes that come, and the capacity check shows that the 1
  // GiB announced was not reserved.
  r.content_length = uint64_t{1} << 30;  // announced, never sent
  PieceBody body(1024, 1024);
  r.SetBody(&body);
  std::string out;
  ASSERT_TRUE(r.ReadAll(&out).ok());
  EXPECT_EQ(out.size(), 1024u);
  EXPECT_LE(out.capacity(), 256u * 1024);

  // A long body arriving in small pieces: room doubles with it, no more.
  HttpRequest big;
  // 3 MiB is 3145728 bytes, so at 1000 a read it takes at least 3146 reads.
  PieceBody pieces(3 << 20, 1000);
  big.SetBody(&pieces);
  std::string all;
  ASSERT_TRUE(big.ReadAll(&all).ok());
  EXPECT_EQ(all.size(), size_t{3} << 20);
  EXPECT_LE(all.capacity(), size_t{8} << 20);
}

TEST(HttpReadAll, StopsPastTheLimit) {
  HttpRequest r;
  PieceBody body(5000, 700);
  r.SetBody(&body);
  std::string out = "kept";
  // Five pieces of 700 make 3500 bytes, and the sixth would pass 4000. The text already in the
  // string must survive, as ReadAll appends.
  Error e = r.ReadAll(&out, 4000);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.Message(), "http: request body too large");
  EXPECT_EQ(out.substr(0, 4), "kept");
  EXPECT_LE(out.size(), 4u + 4001u);  // never a byte read beyond the one that tells

  HttpRequest exact;
  // Exactly the limit is accepted, so reaching 4000 bytes alone must not count as too large.
  PieceBody four(4000, 700);
  exact.SetBody(&four);
  std::string got;
  EXPECT_TRUE(exact.ReadAll(&got, 4000).ok());
  EXPECT_EQ(got.size(), 4000u);
}

}  // namespace
}  // namespace emu
