// ctest-labels: unit;threads
#include "emu/core/http_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "emu/core/http_test_client.h"

namespace emu {
namespace {

using testing::Curl;
using testing::RawConn;
using namespace std::chrono_literals;

// Drives a real HttpServer over loopback sockets and checks what a client sees against what the
// server counts. Tests on the shared fixtures start the server on a free port and register
// handlers that stream, hold or break off a request; the rest build their own servers, for
// listening, eviction and stopping. Raw connections send exact bytes, so a head or body can be cut
// at any point. Handlers run on the server's connection threads, so what they record reaches the
// test through a mutex or an atomic. Counters and connection ends that may lag behind an answer
// are polled with a deadline instead of being read once.
template <class Pred>
bool WaitFor(Pred p, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is evaluated at least once even with a zero
  // limit, and once more after each sleep before giving up.
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Server with default limits and one handler per behaviour under test. Every handler is registered
// before Start, because Handle fails afterwards. Each test gets a fresh fixture, so the counters
// begin at zero.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv_.Handle("/hello",
                            [](HttpRequest&, HttpResponseWriter& w) {
                              (void)w.Respond(200, "Hello World!", "text/plain");
                            })
                    .ok());
    // Echoes the body back piece by piece as it arrives, chunked.
    ASSERT_TRUE(srv_.Handle("/echo",
                            [](HttpRequest& r, HttpResponseWriter& w) {
                              char buf[4096];
                              for (;;) {
                                auto n = r.ReadBody(buf, sizeof buf);
                                // A failure on the first read, such as an unreadable chunk size,
                                // comes before any head and can still be answered with 400. Once
                                // the head is out the status can't change, so the handler just
                                // returns.
                                if (!n.ok()) {
                                  if (!w.HeadWritten()) (void)w.Respond(400, n.error().What());
                                  return;
                                }
                                if (*n == 0) break;
                                // The head waits for the first piece of body and carries no
                                // content_length, so an HTTP/1.1 client gets the answer chunked
                                // and an HTTP/1.0 client gets it ended by the close.
                                if (!w.HeadWritten()) {
                                  HttpResponseHead h;
                                  h.headers.push_back({"X-Method", r.method});
                                  (void)w.WriteHead(h);
                                }
                                if (!w.Write(std::string_view(buf, *n)).ok()) return;
                              }
                              // Reached without a head only when the body was empty. Write then
                              // sends a 200 head by itself before the text.
                              if (!w.HeadWritten()) (void)w.Write("empty");
                            })
                    .ok());
    // Counts the body without keeping it.
    ASSERT_TRUE(srv_.Handle("/count",
                            [this](HttpRequest& r, HttpResponseWriter& w) {
                              std::vector<char> buf(1 << 16);
                              uint64_t total = 0;
                              for (;;) {
                                auto n = r.ReadBody(buf.data(), buf.size());
                                // Returns without writing an answer: the error text is kept for
                                // LastReadError and the server is left to answer the broken
                                // request, which the tests see as a 400.
                                if (!n.ok()) {
                                  std::lock_guard lk(mu_);
                                  last_read_error_ = n.error().What();
                                  return;
                                }
                                if (*n == 0) break;
                                total += *n;
                              }
                              (void)w.Respond(200, std::to_string(total));
                            })
                    .ok());
    // Lets an exception leave the handler, to check that the server turns it into a 500 and does
    // not lose the process.
    ASSERT_TRUE(srv_.Handle("/throw", [](HttpRequest&,
                                         HttpResponseWriter&) { throw std::runtime_error("boom"); })
                    .ok());
    ASSERT_TRUE(
        srv_.Handle("/peer", [](HttpRequest& r,
                                HttpResponseWriter& w) { (void)w.Respond(200, r.remote_ip); })
            .ok());
    // Holds its answer until the client closes its side (or 10 s pass) and records what it saw.
    ASSERT_TRUE(srv_.Handle("/hold",
                            [this](HttpRequest& r, HttpResponseWriter& w) {
                              std::string body;
                              (void)r.ReadAll(&body);
                              // Sampled before hold_entered_ is set. The test closes its side only
                              // after seeing that flag, so this first sample must be false, and a
                              // true here would mean that a live client was taken for a gone one.
                              const bool closedAtOnce = r.PeerClosed();
                              hold_entered_.store(true);
                              const bool closedLater = WaitFor([&] { return r.PeerClosed(); }, 10s);
                              {
                                std::lock_guard lk(mu_);
                                hold_seen_ = {closedAtOnce, closedLater};
                              }
                              (void)w.Respond(200, "late");
                            })
                    .ok());
    // Port 0 lets the kernel choose a free port, so test processes running in parallel do not
    // collide; the clients read the number back through Port().
    ASSERT_TRUE(srv_.Start("127.0.0.1", 0).ok());
    port_ = srv_.Port();
    ASSERT_NE(port_, 0);
  }

  std::string LastReadError() {
    std::lock_guard lk(mu_);
    return last_read_error_;
  }

  std::optional<std::pair<bool, bool>> HoldSeen() {
    std::lock_guard lk(mu_);
    return hold_seen_;
  }

  HttpServer srv_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::string last_read_error_;
  // Empty until the /hold handler has finished watching, which is how a test tells "not yet" from
  // a recorded pair of false values.
  std::optional<std::pair<bool, bool>> hold_seen_;  // PeerClosed at once, and within 10 s
  std::atomic<bool> hold_entered_{false};
};

TEST_F(HttpServerTest, RoutesExactPathsOverOneKeptAliveConnection) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/hello", 200, "Hello World!"},
      {"POST", "/hello", 200, "Hello World!"},
      {"GET", "/hello?x=1&y=2", 200, "Hello World!"},
      {"GET", "/nothere", 404, "404 page not found\n"},
      {"GET", "/hello/", 404, "404 page not found\n"},
      {"DELETE", "/", 404, "404 page not found\n"},
  };
  // One connection carries all six requests, so each answer must be framed exactly: a byte too
  // many or too few would spoil the parsing of the next one.
  RawConn c(port_);
  ASSERT_TRUE(c.Connected());
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.target);
    ASSERT_TRUE(c.Send(fmt::format("{} {} HTTP/1.1\r\nHost: x\r\n\r\n", k.method, k.target)));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
  }
  EXPECT_EQ(srv_.ConnectionsAccepted(), 1u);
  // Polled, since the connection's thread may count the last request only after the client has
  // already read its answer.
  EXPECT_TRUE(WaitFor([&] { return srv_.RequestsServed() == std::size(cases); }))
      << srv_.RequestsServed();
}

TEST_F(HttpServerTest, StreamsBodiesBothWays) {
  RawConn c(port_);
  ASSERT_TRUE(
      c.Send("PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"));
  // The first piece of the answer arrives while the request body is still open.
  ASSERT_TRUE(WaitFor([&] { return c.Buffered().find("abc") != std::string::npos || !c.Fill(); }));
  // The wait above also ends when Fill returns false, so these checks are what prove that the head
  // really arrived, and that it did so before the request body was finished.
  ASSERT_NE(c.Buffered().find("Transfer-Encoding: chunked"), std::string::npos);
  ASSERT_NE(c.Buffered().find("X-Method: PUT"), std::string::npos);
  // The second chunk and the zero-size chunk end the request body. The whole answer is then 3 + 4
  // = 7 bytes, "abc" from the early piece included.
  ASSERT_TRUE(c.Send("4\r\ndefg\r\n0\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "abcdefg");

  // The same connection serves the next request, with a Content-Length body this time.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  r = c.ReadResponse();
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(srv_.ConnectionsAccepted(), 1u);
}

TEST_F(HttpServerTest, MalformedRequestsGetAnAnswerAndTheConnectionCloses) {
  struct Case {
    const char* name;
    // A std::string and not a C string, because the "tls hello" case holds zero bytes. It is built
    // with its explicit length of 15: 11 bytes of binary and the 4 of the blank line.
    std::string bytes;
    int status;
  } cases[] = {
      {"no target", "GET\r\n\r\n", 400},
      {"header without colon", "GET /hello HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"bad version", "GET /hello HTTP/x.y\r\n\r\n", 400},
      {"bad content length", "POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"two content lengths",
       "POST /echo HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 400},
      {"tls hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
      {"huge head", "GET /hello HTTP/1.1\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n", 431},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case needs its own connection, as the server closes it after the refusal.
    RawConn c(port_);
    ASSERT_TRUE(c.Send(k.bytes));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, k.status);
    EXPECT_TRUE(c.PeerClosed());
  }
  // Eight cases, of which at least seven are refused by the server itself. The lower bound leaves
  // open whether the eighth is counted too.
  EXPECT_GE(srv_.BadRequests(), std::size(cases) - 1);  // the bad chunk is the handler's to answer
  // After all the refusals a fresh connection must still be served, so no malformed head has
  // harmed the listener.
  RawConn c(port_);
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse().status, 200);
}

TEST_F(HttpServerTest, ClientsThatGoAwayMidRequestEndOnlyTheirOwnConnection) {
  {
    RawConn c(port_);
    ASSERT_TRUE(c.Send("GET /hel"));
    c.Abort();
  }
  {
    RawConn c(port_);
    ASSERT_TRUE(
        c.Send("POST /count HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x')));
    // Only the sending side is closed, so the client can still read the answer to its cut body:
    // 1000 of the 1000000 announced bytes.
    c.ShutdownWrite();  // an orderly close with most of the body missing
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(c.PeerClosed());
  }
  // No wait is needed: the handler stores the error before it returns, and the server writes the
  // 400 read above only after that.
  EXPECT_EQ(LastReadError(), "unexpected EOF");
  {
    RawConn c(port_);
    ASSERT_TRUE(
        c.Send("POST /count HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x')));
    ASSERT_TRUE(WaitFor([&] { return srv_.OpenConnections() == 1; }));
    c.Abort();
  }
  // The threads notice the lost clients in their own time, so the count is polled. Reaching 0
  // shows that neither a cut head, a half-closed body nor a reset leaves a connection behind.
  ASSERT_TRUE(WaitFor([&] { return srv_.OpenConnections() == 0; }));
  RawConn c(port_);
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse().status, 200);
}

TEST_F(HttpServerTest, AHandlerHoldingItsAnswerSeesTheClientGiveUp) {
  for (const bool abort : {false, true}) {
    {
      std::lock_guard lk(mu_);
      // Clears the previous round's result, otherwise the wait for HoldSeen below would be
      // satisfied at once by the old pair.
      hold_seen_.reset();
    }
    hold_entered_.store(false);
    RawConn c(port_);
    ASSERT_TRUE(c.Send("POST /hold HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"));
    // The handler has read the body and sees a client that is still there.
    ASSERT_TRUE(WaitFor([&] { return hold_entered_.load(); }));
    if (abort) {
      c.Abort();  // a reset, as from a client that gave up with data unread
    } else {
      c.ShutdownWrite();  // an orderly close, as from a client whose time limit passed
    }
    // The limit is longer than the handler's own 10 s, so a close that goes unnoticed shows up as
    // a recorded (false, false) in the next check and not as a bare timeout here.
    ASSERT_TRUE(WaitFor([&] { return HoldSeen().has_value(); }, 15s));
    EXPECT_EQ(HoldSeen(), std::make_pair(false, true)) << "abort=" << abort;
    ASSERT_TRUE(WaitFor([&] { return srv_.OpenConnections() == 0; }));
  }
}

TEST_F(HttpServerTest, ASlowClientHoldsOnlyItsOwnThread) {
  RawConn slow(port_);
  ASSERT_TRUE(slow.Send("GET /hel"));
  // Makes sure that the unfinished request already occupies its connection before the quick client
  // arrives; otherwise the quick one might simply be served first.
  ASSERT_TRUE(WaitFor([&] { return srv_.ConnectionsAccepted() == 1; }));
  RawConn quick(port_);
  ASSERT_TRUE(quick.Send("GET /hello HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(quick.ReadResponse().status, 200);
  // The pieces split the request inside the path ("/hel" + "lo") and inside a header name ("Ho" +
  // "st"), so the head parser must carry partial text across reads.
  ASSERT_TRUE(slow.Send("lo HTTP/1.1\r\nHo"));
  ASSERT_TRUE(slow.Send("st: x\r\n\r\n"));
  auto r = slow.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Hello World!");
}

TEST_F(HttpServerTest, BodiesOfHundredsOfMegabytesStreamThrough) {
  // 300 MiB, which is 314572800 bytes. It must stay a multiple of the 1 MiB piece below, as the
  // loop sends whole pieces and would otherwise overrun the announced length.
  constexpr uint64_t kSize = 300ull << 20;
  RawConn c(port_);
  ASSERT_TRUE(c.Send(fmt::format("POST /count HTTP/1.1\r\nContent-Length: {}\r\n\r\n", kSize)));
  std::string piece(1 << 20, 'z');
  for (uint64_t sent = 0; sent < kSize; sent += piece.size()) ASSERT_TRUE(c.Send(piece));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(kSize));
}

TEST_F(HttpServerTest, ProtocolDetails) {
  RawConn c(port_);
  // Expect: 100-continue is answered when the handler starts reading the body.
  ASSERT_TRUE(c.Send("POST /count HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // The interim 100 is read as an answer of its own. The body is sent only afterwards, so a server
  // that waited for the body first would stall here.
  EXPECT_EQ(c.ReadResponse().status, 100);
  ASSERT_TRUE(c.Send("hello"));
  EXPECT_EQ(c.ReadResponse().body, "5");
  // HEAD: the head with the length, no body; the connection stays usable.
  ASSERT_TRUE(c.Send("HEAD /hello HTTP/1.1\r\n\r\n"));
  // The flag tells the client not to wait for the 12 announced bytes of "Hello World!", since an
  // answer to HEAD has the length but no body.
  auto r = c.ReadResponse(/*head_request=*/true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-length"], "12");
  // A small body the handler never read is skipped to reach the next request.
  ASSERT_TRUE(
      c.Send("POST /hello HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'q')));
  EXPECT_EQ(c.ReadResponse().body, "Hello World!");
  // A handler that throws gets its request answered with 500, and the connection ends.
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse().status, 500);
  EXPECT_TRUE(c.PeerClosed());

  // HTTP/1.0 without keep-alive: a streamed answer ends with the connection.
  RawConn c10(port_);
  ASSERT_TRUE(c10.Send("POST /echo HTTP/1.0\r\nContent-Length: 3\r\n\r\nxyz"));
  r = c10.ReadResponse();
  // The handler gives no length and HTTP/1.0 has no chunks, so the close is the only thing that
  // marks the end of the body.
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_EQ(r.body, "xyz");

  // A large unread body costs the keep-alive instead of being read.
  RawConn big(port_);
  // Only the head is sent. The server has to answer and close without waiting for the 10000000
  // bytes, which never come.
  ASSERT_TRUE(big.Send("POST /hello HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n"));
  EXPECT_EQ(big.ReadResponse().status, 200);
  EXPECT_TRUE(big.PeerClosed());
  ASSERT_TRUE(WaitFor([&] { return srv_.OpenConnections() == 0; }));
}

TEST_F(HttpServerTest, CurlReusesTheConnectionAndUploads) {
  std::string base = fmt::format("http://127.0.0.1:{}", port_);
  std::string out = Curl("-o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\\n' " + base +
                         "/hello " + base + "/nope");
  // The second field is the number of new connections curl opened for each transfer: one for the
  // first, none for the second, which reused it. The 404 therefore kept the connection alive.
  EXPECT_EQ(out, "200 1\n404 0\n");
  // A 3 MiB upload: curl asks for 100-continue first.
  std::string file = ::testing::TempDir() + "/http_server_upload.bin";
  {
    std::ofstream f(file, std::ios::binary);
    f << std::string(3 << 20, 'u');
  }
  EXPECT_EQ(Curl("--data-binary @" + file + " " + base + "/count"), std::to_string(3 << 20));
  EXPECT_EQ(Curl(base + "/peer"), "127.0.0.1");
  std::remove(file.c_str());
}

TEST(HttpServer, RegistrationAndListening) {
  HttpServer a;
  auto h = [](HttpRequest&, HttpResponseWriter& w) { (void)w.Respond(200, "a"); };
  ASSERT_TRUE(a.Handle("/x", h).ok());
  // A second handler for a path is refused, not swapped in, so a clash between two registrations
  // shows up at once.
  Error dup = a.Handle("/x", h);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.Message(), "http path /x already registered");
  ASSERT_TRUE(a.Start("", 0).ok());  // every address, IPv6 and IPv4
  EXPECT_EQ(a.ListenAddr(), fmt::format("[::]:{}", a.Port()));
  EXPECT_FALSE(a.Handle("/late", h).ok());
  // Both address families must reach the one socket bound to the empty host.
  for (bool v6 : {false, true}) {
    RawConn c(a.Port(), v6);
    ASSERT_TRUE(c.Connected()) << v6;
    ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(c.ReadResponse().body, "a");
  }
  HttpServer b;
  Error busy = b.Start("127.0.0.1", a.Port());
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.Message().find("bind"), std::string::npos) << busy.Message();
  HttpServer c6;
  ASSERT_TRUE(c6.Start("::1", 0).ok());
  EXPECT_EQ(c6.ListenAddr(), fmt::format("[::1]:{}", c6.Port()));
}

// A server with bounds of its own: /hello answers at once, /count reads the body through, /echo
// streams it back.
class HttpServerLimitsTest : public ::testing::Test {
 protected:
  // Sets limits, token and refusal callback before registering and starting, as the server
  // requires. An empty token leaves the bearer check off.
  void Start(const HttpServerLimits& l, const std::string& token = "") {
    srv_.SetLimits(l);
    srv_.SetBearerToken(token);
    srv_.SetOnRefused([this](int status) { refused_.fetch_add(status); });
    ASSERT_TRUE(
        srv_.Handle("/hello", [](HttpRequest&,
                                 HttpResponseWriter& w) { (void)w.Respond(200, "Hello World!"); })
            .ok());
    ASSERT_TRUE(srv_.Handle("/count",
                            [](HttpRequest& r, HttpResponseWriter& w) {
                              char buf[4096];
                              uint64_t total = 0;
                              for (;;) {
                                auto n = r.ReadBody(buf, sizeof buf);
                                if (!n.ok()) return;  // the server answers
                                if (*n == 0) break;
                                total += *n;
                              }
                              (void)w.Respond(200, std::to_string(total));
                            })
                    .ok());
    ASSERT_TRUE(srv_.Start("127.0.0.1", 0).ok());
    port_ = srv_.Port();
  }

  HttpServer srv_;
  uint16_t port_ = 0;
  // A sum checks number and kind together: two refusals with 413 give 826, and a stray 400 would
  // change the total.
  std::atomic<int> refused_{0};  // the sum of the statuses the owner was told of
};

TEST_F(HttpServerLimitsTest, BodiesBeyondTheLimitGet413AndTheConnectionCloses) {
  HttpServerLimits l;
  l.max_body_bytes = 1000;
  Start(l);
  {
    // Announced: refused from the head alone, before a byte of the body is read.
    RawConn c(port_);
    ASSERT_TRUE(c.Send("POST /count HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n"));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    // Chunked: refused once the pieces add up beyond the limit.
    RawConn c(port_);
    ASSERT_TRUE(c.Send("POST /count HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // The chunk size is hexadecimal: 190 is 400 bytes. Two pieces add up to 800 and pass; the
    // third makes 1200 and crosses the limit of 1000.
    std::string piece = "190\r\n" + std::string(400, 'a') + "\r\n";
    for (int i = 0; i < 3; i++) ASSERT_TRUE(c.Send(piece));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    RawConn c(port_);
    // A body of exactly the limit is still accepted, so the bound is inclusive.
    ASSERT_TRUE(
        c.Send("POST /count HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b')));
    EXPECT_EQ(c.ReadResponse().body, "1000");
  }
  EXPECT_EQ(srv_.BodiesTooLarge(), 2u);
  EXPECT_EQ(refused_.load(), 2 * 413);
}

TEST_F(HttpServerLimitsTest, HeadIdleAndIoDeadlinesCloseTheConnection) {
  HttpServerLimits l;
  l.head_timeout = 200ms;
  l.idle_timeout = 200ms;
  l.io_timeout = 200ms;
  Start(l);
  RawConn silent(port_);   // never sends a byte
  RawConn partial(port_);  // starts a head, never ends it
  ASSERT_TRUE(partial.Send("GET /hello HTTP/1.1\r\nHost"));
  RawConn kept(port_);  // one request, then idle
  ASSERT_TRUE(kept.Send("GET /hello HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(kept.ReadResponse().status, 200);
  RawConn stalled(port_);  // a body that stops coming
  // Sends 10 of 100 announced bytes. The head is complete, so the i/o timeout applies here and not
  // the head timeout.
  ASSERT_TRUE(stalled.Send("POST /count HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789"));
  EXPECT_TRUE(silent.PeerClosed());
  EXPECT_TRUE(partial.PeerClosed());
  EXPECT_TRUE(kept.PeerClosed());
  auto r = stalled.ReadResponse();  // the server answers the broken body
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(stalled.PeerClosed());
  // The silent and the partial connection both count here: one that has not yet had a request is
  // waiting for its head, even if no byte came. Only the kept one, already answered once, counts
  // as idle.
  EXPECT_EQ(srv_.HeadTimeouts(), 2u);
  EXPECT_EQ(srv_.IdleTimeouts(), 1u);
  EXPECT_TRUE(WaitFor([&] { return srv_.OpenConnections() == 0; }));
}

// With eviction, a cap makes room by closing the oldest connection still waiting for its head (of
// the same peer for the peer's cap); a connection busy with a request is never closed for it, and
// when every one is busy the new one is refused.
TEST_F(HttpServerLimitsTest, AtTheCapTheOldestIdleConnectionMakesRoom) {
  for (bool perPeer : {false, true}) {
    SCOPED_TRACE(perPeer ? "the peer's cap" : "the listener's cap");
    HttpServer srv;
    HttpServerLimits l;
    l.max_connections = perPeer ? 10 : 2;
    l.max_connections_per_peer = perPeer ? 2 : 0;
    l.evict_idle_at_cap = true;
    srv.SetLimits(l);
    std::atomic<bool> release{false};
    std::atomic<int> holding{0};
    ASSERT_TRUE(srv.Handle("/hold",
                           [&](HttpRequest&, HttpResponseWriter& w) {
                             holding++;
                             while (!release.load()) std::this_thread::sleep_for(1ms);
                             (void)w.Respond(200, "held");
                           })
                    .ok());
    ASSERT_TRUE(srv.Start("127.0.0.1", 0).ok());
    RawConn oldest(srv.Port());
    ASSERT_TRUE(oldest.Send("GET /hel"));  // a head begun and never finished
    RawConn silent(srv.Port());
    // Both slots must be taken before the next client connects, or there would be no need to
    // evict.
    ASSERT_TRUE(WaitFor([&] { return srv.OpenConnections() == 2; }));
    RawConn next(srv.Port());
    EXPECT_TRUE(oldest.PeerClosed()) << "the oldest idle one made room";
    ASSERT_TRUE(next.Send("GET /hold HTTP/1.1\r\n\r\n"));
    // The silent connection is older than "next", so it is the one closed even if the server has
    // not yet read the head of "next".
    RawConn last(srv.Port());
    EXPECT_TRUE(silent.PeerClosed());
    ASSERT_TRUE(last.Send("GET /hold HTTP/1.1\r\n\r\n"));
    // Both requests must be inside the handler first. A connection still waiting for its head
    // could be evicted, and the client below would then get in instead of being refused.
    ASSERT_TRUE(WaitFor([&] { return holding.load() == 2; }));
    // Both busy: nothing to close, the new one is refused.
    RawConn refused(srv.Port());
    EXPECT_TRUE(refused.PeerClosed());
    EXPECT_EQ(srv.ConnectionsEvicted(), 2u);
    EXPECT_EQ(srv.ConnectionsRejected(), 1u);
    release = true;
    EXPECT_EQ(next.ReadResponse().status, 200);
    EXPECT_EQ(last.ReadResponse().status, 200);
    // Ends the connection threads while release and holding still exist. The handler refers to
    // both, and as later locals they are destroyed before srv.
    srv.Stop(std::chrono::milliseconds(500));
  }
}

TEST_F(HttpServerLimitsTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  HttpServerLimits l;
  l.max_connections = 2;
  Start(l);
  // Held by pointer so that this one client can be closed in the middle of the test.
  auto a = std::make_unique<RawConn>(port_);
  RawConn b(port_);
  ASSERT_TRUE(a->Send("GET /hel"));
  ASSERT_TRUE(b.Send("GET /hel"));
  // The extra clients must find both slots taken. Eviction is not switched on here, so the two
  // unfinished heads keep their places.
  ASSERT_TRUE(WaitFor([&] { return srv_.OpenConnections() == 2; }));
  for (int i = 0; i < 5; i++) {
    RawConn extra(port_);
    ASSERT_TRUE(extra.Connected());  // the kernel accepts; the server closes it
    EXPECT_TRUE(extra.PeerClosed());
  }
  EXPECT_EQ(srv_.ConnectionsRejected(), 5u);
  EXPECT_EQ(srv_.OpenConnections(), 2u);
  // A slot freed is a slot for the next client.
  a.reset();
  // The slot is free only once the server has noticed the close; connecting earlier could still be
  // refused.
  ASSERT_TRUE(WaitFor([&] { return srv_.OpenConnections() == 1; }));
  RawConn next(port_);
  ASSERT_TRUE(next.Send("GET /hello HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(next.ReadResponse().status, 200);
  // Completes the head begun before the cap was hit, which shows that the refusals did not disturb
  // a connection already held.
  ASSERT_TRUE(b.Send("lo HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(b.ReadResponse().status, 200);
}

TEST_F(HttpServerLimitsTest, BearerTokenGuardsEveryPath) {
  Start(HttpServerLimits{}, "s3cret-T0ken");
  // The wrong tokens include one a character short and one a character long, so a comparison of
  // prefixes would not pass. The accepted variants show that the scheme ignores case and that
  // extra spaces before the token are allowed.
  struct Case {
    const char* target;
    std::string auth;
    int status;
  } cases[] = {
      {"/hello", "", 401},
      {"/nothere", "", 401},  // no hint of which paths exist
      {"/hello", "Authorization: Bearer wrong\r\n", 401},
      {"/hello", "Authorization: Bearer s3cret-T0ke\r\n", 401},
      {"/hello", "Authorization: Bearer s3cret-T0ken2\r\n", 401},
      {"/hello", "Authorization: Basic s3cret-T0ken\r\n", 401},
      {"/hello", "Authorization: Bearers3cret-T0ken\r\n", 401},
      {"/hello", "Authorization: Bearer s3cret-T0ken\r\n", 200},
      {"/hello", "Authorization: bearer  s3cret-T0ken\r\n", 200},
      {"/nothere", "Authorization: Bearer s3cret-T0ken\r\n", 404},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.target) + " " + k.auth);
    RawConn c(port_);
    ASSERT_TRUE(c.Send(
        fmt::format("POST {} HTTP/1.1\r\n{}Content-Length: 3\r\n\r\nabc", k.target, k.auth)));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, k.status);
    if (k.status == 401) {
      EXPECT_EQ(r.headers["www-authenticate"], "Bearer");
      EXPECT_TRUE(c.PeerClosed());
    }
  }
  // Seven of the ten cases lack a valid header. The 404 is not among them: its token was right and
  // the request went on to the default handler.
  EXPECT_EQ(srv_.Unauthorized(), 7u);
}

TEST(HttpServerStop, ClosesIdleConnectionsAtOnceAndLetsRequestsFinish) {
  HttpServer srv;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  ASSERT_TRUE(
      srv.Handle("/hello", [](HttpRequest&, HttpResponseWriter& w) { (void)w.Respond(200, "hi"); })
          .ok());
  ASSERT_TRUE(srv.Handle("/gate",
                         [&](HttpRequest&, HttpResponseWriter& w) {
                           // A promise can be set only once, so this handler serves a single
                           // request per test.
                           entered.set_value();
                           released.wait();
                           (void)w.Respond(200, "done");
                         })
                  .ok());
  ASSERT_TRUE(srv.Start("127.0.0.1", 0).ok());
  RawConn idle(srv.Port());
  ASSERT_TRUE(idle.Send("GET /hello HTTP/1.1\r\n\r\n"));
  // Reading the whole answer leaves this connection kept alive between requests, the state that
  // Stop must close at once.
  ASSERT_EQ(idle.ReadResponse().status, 200);
  RawConn busy(srv.Port());
  ASSERT_TRUE(busy.Send("GET /gate HTTP/1.1\r\n\r\n"));
  // Stop may begin only when the request is in progress; before that the connection would still be
  // waiting for its head and be closed as idle.
  entered.get_future().wait();

  // Stop blocks until the held request ends, so it runs on another thread while this one watches
  // and then releases the handler.
  auto stopped = std::async(std::launch::async, [&] { return srv.Stop(30s); });
  EXPECT_TRUE(idle.PeerClosed());  // at once, while /gate still runs
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  release.set_value();
  auto r = busy.ReadResponse();
  EXPECT_EQ(r.body, "done");
  // The client asked for keep-alive by default, but the head is written while the server is
  // stopping and so announces the close.
  EXPECT_EQ(r.headers["connection"], "close");
  // True because the request ended within the 30 s and no connection had to be cut.
  EXPECT_TRUE(stopped.get());
  EXPECT_FALSE(srv.Running());
  RawConn after(srv.Port());
  EXPECT_FALSE(after.Connected());
}

TEST(HttpServerStop, CutsRequestsStillRunningAtTheLimit) {
  HttpServer srv;
  std::atomic<bool> saw_stop{false};
  std::promise<void> entered;
  ASSERT_TRUE(srv.Handle("/block",
                         [&](HttpRequest& r, HttpResponseWriter& w) {
                           entered.set_value();
                           std::mutex m;
                           std::condition_variable_any cv;
                           std::unique_lock lk(m);
                           // The predicate stays false, so only the stop request can end this
                           // wait. Without it the handler would block for good and Stop could not
                           // join its thread.
                           cv.wait(lk, r.StopToken(), [] { return false; });
                           saw_stop = r.StopToken().stop_requested();
                           (void)w.Respond(503, "stopping");
                         })
                  .ok());
  ASSERT_TRUE(srv.Start("127.0.0.1", 0).ok());
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send("GET /block HTTP/1.1\r\n\r\n"));
  entered.get_future().wait();
  EXPECT_FALSE(srv.Stop(100ms));
  // Can be read without waiting, since Stop returns only after joining the handler's thread.
  EXPECT_TRUE(saw_stop);
  EXPECT_TRUE(c.PeerClosed());
  EXPECT_EQ(srv.OpenConnections(), 0u);
  EXPECT_TRUE(srv.Stop(100ms));  // a second stop has nothing to do
}

}  // namespace
}  // namespace emu
