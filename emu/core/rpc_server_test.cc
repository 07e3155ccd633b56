// ctest-labels: unit;threads
#include "emu/core/rpc_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "emu/core/http_test_client.h"

namespace emu {
namespace {

using testing::Curl;
using testing::RawConn;
using namespace std::chrono_literals;
using nlohmann::json;

// Answers its parameters.
class EchoMethod : public jsonrpc::Handler {
 public:
  // Without parameters the answer is a JSON null.
  jsonrpc::Reply ServeJSONRPC(void*, const jsonrpc::RawParams& params) override {
    return jsonrpc::Reply::Ok(params ? jsonrpc::Json::parse(*params) : jsonrpc::Json());
  }
};

// Answers the context object it was given, as a number.
class CtxPath : public HttpHandler {
 public:
  // Runs on the connection thread, so it answers without the main loop and leaves taken_
  // unchanged.
  void ServeHTTP(void* ctx, HttpResponseWriter& w, HttpRequest& r) override {
    std::string body;
    (void)r.ReadAll(&body);
    (void)w.Respond(200, std::to_string(reinterpret_cast<uintptr_t>(ctx)) + " " + body);
  }
};

void RegisterOnce() {
  // Each test builds a new fixture, but the registries last for the whole process and a second
  // registration of a name is fatal.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCB("test_echo", std::make_shared<EchoMethod>(), false);
    RegisterCB("test_echo_noapi", std::make_shared<EchoMethod>(), true);
    RegisterHttpCB("/test-ctx", std::make_shared<CtxPath>());
  });
}

// Owns a server on a free port and a thread that plays the main loop: it waits on the request
// channel (and a quit channel) with a Select, as the real loop does, and serves each body.
class RpcServerTest : public ::testing::Test {
 protected:
  // The comma expression registers the methods before the server's constructor copies the
  // registry, then yields 0, which asks for any free port.
  RpcServerTest() : rpc_((RegisterOnce(), 0)) {}

  // Called from SetUp and not from the constructor, where a derived fixture's override would not
  // be used yet.
  virtual RpcListenOptions Opts() { return {}; }

  void SetUp() override {
    rpc_.SetCtx(reinterpret_cast<void*>(uintptr_t{4242}));
    rpc_.SetOptions(Opts());
    ASSERT_TRUE(rpc_.Start("127.0.0.1").ok());
    port_ = rpc_.GetPort();
    // Both channels signal the same Select, so one Wait reacts to a request as well as to the quit
    // channel.
    rpc_.GetC().SetWaker(sel_.waker());
    quit_.SetWaker(sel_.waker());
  }
  void TearDown() override {
    // Closing quit_ makes index 1 ready and ends the loop. The loop is joined before the server
    // stops; tests that never called StartLoop have nothing to join.
    quit_.Close();
    if (loop_.joinable()) loop_.join();
    rpc_.Stop(2s);
  }

  void StartLoop() {
    loop_ = std::jthread([this] {
      for (;;) {
        int i = sel_.Wait({&rpc_.GetC(), &quit_});
        // The index follows the order of the list passed to Wait: 0 is the request channel, 1 is
        // quit_.
        if (i == 1) return;
        auto body = rpc_.GetC().TryRecv();
        // A wake without a body is possible. A closed channel ends the loop, since it will bring
        // no more requests; otherwise the loop waits again.
        if (!body) {
          if (rpc_.GetC().Closed()) return;
          continue;
        }
        // Counted before serving, so once a client holds its answer, taken_ and last_size_ already
        // include its request and tests can check them directly.
        taken_.fetch_add(1);
        last_size_.store(body->size());
        rpc_.HandleReqToChan(std::move(*body));
      }
    });
  }

  RawConn::Resp Post(RawConn& c, const std::string& body, const char* method = "POST",
                     const char* path = "/rpc") {
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. The length comes from
    // the body, so an empty body sends Content-Length: 0.
    EXPECT_TRUE(c.Send(fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n",
                                   method, path, body.size()) +
                       body));
    return c.ReadResponse();
  }

  // Declared before the channels that hold its waker, so it is destroyed after them.
  Select sel_;
  Chan<int> quit_{0};
  CHttpJsonRPC2 rpc_;
  uint16_t port_ = 0;
  std::atomic<int> taken_{0};
  std::atomic<size_t> last_size_{0};
  // Declared last, so its destructor joins the thread before the server and the channels are
  // destroyed.
  std::jthread loop_;
};

TEST_F(RpcServerTest, ServesRequestsAndRegisteredPaths) {
  StartLoop();
  RawConn c(port_);
  auto r = Post(c, R"({"jsonrpc":"2.0","method":"test_echo","params":{"x":1},"id":7})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","result":{"x":1},"id":7})");
  EXPECT_EQ(r.headers.count("content-type"), 0u);
  // An empty body is an invalid request, answered with 200.
  r = Post(c, "");
  EXPECT_EQ(r.status, 200);
  // The answer has no id member, as the empty body supplied none.
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})");
  // Any method carries a request.
  r = Post(c, R"({"jsonrpc":"2.0","method":"test_echo","params":{},"id":"g"})", "GET");
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","result":{},"id":"g"})");
  // Registered paths get the server's context object; others get 404.
  r = Post(c, "abc", "PUT", "/test-ctx");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "4242 abc");
  // Routes match the exact path: the trailing slash makes this a different, unknown one.
  r = Post(c, "", "GET", "/rpc/");
  EXPECT_EQ(r.status, 404);
  // The three "/rpc" requests: echo, empty body and GET. "/test-ctx" and the 404 never enter the
  // request channel.
  EXPECT_EQ(taken_.load(), 3);
  // A real client.
  EXPECT_EQ(
      Curl(fmt::format(
          "-d '{{\"jsonrpc\":\"2.0\",\"method\":\"test_echo_noapi\",\"params\":[1],\"id\":1}}' "
          "http://127.0.0.1:{}/rpc",
          port_)),
      R"({"jsonrpc":"2.0","result":[1],"id":1})");
}

TEST_F(RpcServerTest, ConcurrentClientsEachGetTheirOwnAnswer) {
  StartLoop();
  constexpr int kClients = 8, kEach = 40;
  std::atomic<int> wrong{0};
  {
    // The inner scope joins all clients before the counters are read.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; i++) {
      clients.emplace_back([&, i] {
        RawConn c(port_);
        for (int k = 0; k < kEach; k++) {
          // The tag, such as "c3-17", is unique per request and sent both as parameter and as id,
          // so an answer delivered to the wrong client shows up in either place.
          std::string tag = fmt::format("c{}-{}", i, k);
          auto r = Post(
              c, fmt::format(
                     R"({{"jsonrpc":"2.0","method":"test_echo","params":{{"t":"{}"}},"id":"{}"}})",
                     tag, tag));
          if (r.body !=
              fmt::format(R"({{"jsonrpc":"2.0","result":{{"t":"{}"}},"id":"{}"}})", tag, tag))
            wrong++;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  // 8 clients with 40 requests each: 320 bodies, every one taken once.
  EXPECT_EQ(taken_.load(), kClients * kEach);
}

// A body limit of 1 MiB and a token.
class RpcServerBoundsTest : public RpcServerTest {
 protected:
  RpcListenOptions Opts() override {
    RpcListenOptions o;
    o.limits.max_body_bytes = 1 << 20;
    o.token = "tok-1";
    return o;
  }
  static constexpr const char* kAuth = "Authorization: Bearer tok-1\r\n";
};

TEST_F(RpcServerBoundsTest, BodiesBeyondTheLimitNeverReachTheLoop) {
  StartLoop();
  {
    // At the limit: read whole and served.
    RawConn c(port_);
    // Exactly 1048576 bytes, which the limit still admits. The letters are not JSON, so the method
    // table answers parse error -32700 under HTTP status 200.
    ASSERT_TRUE(
        c.Send(fmt::format("POST /rpc HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n", kAuth, 1 << 20) +
               std::string(1 << 20, 'a')));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["error"]["code"], -32700);
    EXPECT_EQ(last_size_.load(), size_t{1} << 20);
  }
  {
    RawConn c(port_);
    // Declares 1 GiB and sends no body at all, so the 413 must come from the header alone.
    ASSERT_TRUE(
        c.Send(fmt::format("POST /rpc HTTP/1.1\r\n{}Content-Length: 1073741824\r\n\r\n", kAuth)));
    EXPECT_EQ(c.ReadResponse().status, 413);
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    RawConn c(port_);
    ASSERT_TRUE(
        c.Send(fmt::format("POST /rpc HTTP/1.1\r\n{}Transfer-Encoding: chunked\r\n\r\n", kAuth)));
    std::string piece = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";  // 64 KiB
    // Sixteen pieces of 65536 bytes make exactly 1 MiB; the seventeenth goes over. No final chunk
    // is sent, so the server has to refuse before the body ends.
    for (int i = 0; i < 17; i++) ASSERT_TRUE(c.Send(piece));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(c.PeerClosed());
  }
  // Only the body at the limit reached the loop; the other two were refused and counted by the
  // server.
  EXPECT_EQ(taken_.load(), 1);
  EXPECT_EQ(rpc_.Server().BodiesTooLarge(), 2u);
}

TEST_F(RpcServerBoundsTest, TheTokenGuardsRpcAndEveryRegisteredPath) {
  StartLoop();
  const std::string body = R"({"jsonrpc":"2.0","method":"test_echo","params":{},"id":1})";
  for (const char* path : {"/rpc", "/test-ctx"}) {
    SCOPED_TRACE(path);
    RawConn c(port_);
    EXPECT_EQ(Post(c, body, "POST", path).status, 401);
    // A new connection, so the accepted request does not depend on what the server did with the
    // refused one.
    RawConn ok(port_);
    ASSERT_TRUE(ok.Send(fmt::format("POST {} HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n{}", path,
                                    kAuth, body.size(), body)));
    EXPECT_EQ(ok.ReadResponse().status, 200);
  }
  // One and not two: the refused request never got to the loop, and "/test-ctx" is answered on its
  // connection thread.
  EXPECT_EQ(taken_.load(), 1);
}

TEST(RpcServerListen, LoopbackByDefault) {
  // No options are set and Start gets no host, so the address is the default one; port 0 is
  // replaced by the bound port in GetPort.
  CHttpJsonRPC2 rpc(0);
  ASSERT_TRUE(rpc.Start().ok());
  EXPECT_EQ(rpc.GetListenAddr(), fmt::format("127.0.0.1:{}", rpc.GetPort()));
  rpc.Stop(1s);
}

TEST_F(RpcServerTest, AClientThatLeavesWhileWaitingDoesNotBlockTheLoop) {
  // The loop is not running yet: the body waits in the hand-over while its client goes away.
  {
    RawConn c(port_);
    // The JSON is 57 bytes long and two trailing blanks bring it to the declared 59, so the body
    // counts as complete.
    ASSERT_TRUE(
        c.Send("POST /rpc HTTP/1.1\r\nContent-Length: 59\r\n\r\n"
               R"({"jsonrpc":"2.0","method":"test_echo","params":{},"id":1}  )"));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // With capacity 0, Len becomes 1 while a sender is waiting, which shows that the connection
    // thread has reached the hand-over. The deadline keeps a failure from hanging the test.
    while (rpc_.GetC().Len() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(rpc_.GetC().Len(), 1u);
    c.Abort();
  }
  // A half-sent body never reaches the loop; its thread answers 400 into the void.
  {
    RawConn c(port_);
    // Promises 100 bytes and sends 10, so reading the body fails before the hand-over.
    ASSERT_TRUE(c.Send("POST /rpc HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\""));
    c.Abort();
  }
  StartLoop();
  RawConn c(port_);
  auto r = Post(c, R"({"jsonrpc":"2.0","method":"test_echo","params":{"after":true},"id":2})");
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","result":{"after":true},"id":2})");
  // The abandoned but complete body is still served, then the new request; the half-sent one is
  // not counted.
  EXPECT_EQ(taken_.load(), 2);
}

TEST_F(RpcServerTest, StopReleasesRequestsWaitingForTheLoop) {
  // No loop: the request waits in the hand-over until the stop's time limit releases it.
  RawConn c(port_);
  ASSERT_TRUE(c.Send("POST /rpc HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (rpc_.GetC().Len() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  // False because the waiting request had to be cut after 100 ms. That is also the case in which
  // the channels are closed, as checked next.
  EXPECT_FALSE(rpc_.Stop(100ms));
  EXPECT_TRUE(rpc_.GetC().Closed());
  auto r = c.ReadResponse();
  if (r.ok) {
    EXPECT_EQ(r.status, 503);  // or the connection was already cut
  }
  EXPECT_TRUE(c.PeerClosed());
}

TEST_F(RpcServerTest, RunnersBlankTheApiHandleWhileTheyRun) {
  StartLoop();
  // test_echo is registered with noApi false and the requests below carry no handle, so they rely
  // on the blanking. Each GetAPI check confirms that the value came back.
  rpc_.Mr().SetAPI("abcdefghij");
  // Through the main loop, from another thread.
  auto one = rpc_.RunRpcChanNoApiValidate(
      R"({"jsonrpc":"2.0","method":"test_echo","params":{"a":1},"id":1})");
  ASSERT_TRUE(one.ok()) << one.error().What();
  EXPECT_EQ(one->Result->dump(), R"({"a":1})");
  EXPECT_EQ(rpc_.Mr().GetAPI(), "abcdefghij");
  // An empty batch gives the runner no single response to decode, so it reports an error.
  auto batch_answer = rpc_.RunRpcChanNoApiValidate("[]");
  EXPECT_FALSE(batch_answer.ok());

  // On the calling thread: absent parameters become {} and an empty version 2.0.
  auto many = rpc_.RunRpcsNoApiValidate(
      R"([{"method":"test_echo","id":1},{"jsonrpc":"2.0","method":"test_echo","params":{"b":2}}])");
  ASSERT_TRUE(many.ok()) << many.error().What();
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ((*many)[0].Result->dump(), "{}");
  EXPECT_EQ((*many)[1].Result->dump(), R"({"b":2})");
  EXPECT_EQ(rpc_.Mr().GetAPI(), "abcdefghij");

  // The valid second request does not save the call, as the first failure ends it. The message
  // shows params {} although none were sent, because they are filled in before the method is
  // invoked.
  auto bad =
      rpc_.RunRpcsNoApiValidate(R"([{"jsonrpc":"2.0","method":"nope"},{"method":"test_echo"}])");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "invoking RPC nope with params: {}, resulted in error: jsonrpc: code: -32601, message: "
            "Method not "
            "found, data: <nil>");
  auto unparsable = rpc_.RunRpcsNoApiValidate("xx");
  ASSERT_FALSE(unparsable.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // parser's own detail text open.
  EXPECT_EQ(
      unparsable.error().Message().rfind("error parsing JSON RPC 'xx': jsonrpc: code: -32700", 0),
      0u)
      << unparsable.error().Message();
  EXPECT_EQ(rpc_.Mr().GetAPI(), "abcdefghij");
}

TEST(RpcRegistryDeathTest, DuplicateNamesAreFatal) {
  // The threadsafe style runs the test binary afresh for the child instead of continuing from a
  // plain fork, which matters in a process that has used threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The registrations happen in the child process, so this process's registry never holds
  // dup_method. The pattern is matched against the child's standard error, hence the dup2.
  EXPECT_EXIT(
      {
        dup2(2, 1);  // the fatal path prints on standard output
        RegisterCB("dup_method", std::make_shared<EchoMethod>(), false);
        RegisterCB("dup_method", std::make_shared<EchoMethod>(), true);
      },
      ::testing::ExitedWithCode(1), "method dup_method already registered");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        RegisterHttpCB("/dup", std::make_shared<CtxPath>());
        RegisterHttpCB("/dup", std::make_shared<CtxPath>());
      },
      ::testing::ExitedWithCode(1), "http path /dup already registered");
}

}  // namespace
}  // namespace emu
