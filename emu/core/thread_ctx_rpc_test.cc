// ctest-labels: unit;threads
// The start-up sequence of the program, in process: thread context, plugin "Proxy" at thread
// level, JSON-RPC thread, main loop, and a "shutdown" request over real HTTP that ends the loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "emu/core/base_cmds.h"
#include "emu/core/thread_ctx.h"
#include "emu/util/http_client.h"

namespace emu {
namespace {

using namespace std::chrono_literals;

// Stands in for the proxy plugin: a thread-level plugin named "Proxy".
class FakeProxy : public PluginBase {};
int g_proxyCreated = 0;
const PluginRegistrar kProxy(
    "Proxy", nullptr, nullptr,
    std::make_shared<FuncPluginRegister>([](PluginCtx* ctx, std::string_view) {
      auto p = std::make_unique<FakeProxy>();
      p->InitPluginBase(ctx, p.get());
      g_proxyCreated++;
      return Result<std::unique_ptr<PluginBase>>(std::unique_ptr<PluginBase>(std::move(p)));
    }));

// POSTs `body` to http://127.0.0.1:port/rpc; returns the HTTP status and fills `answer`.
long PostRpc(uint16_t port, const std::string& body, std::string& answer) {
  emu::HttpReply r = emu::HttpFetch("http://127.0.0.1:" + std::to_string(port) + "/rpc", &body, {},
                                    std::chrono::seconds(20));
  answer += r.Body;
  return r.Status;
}

TEST(StartUp, ProxyPluginRpcThreadMainLoopAndShutdownOverHttp) {
  RegisterBaseCommands();
  auto ctx = NewThreadCtx(0, 0);  // port 0: any free port
  const int createdBefore = g_proxyCreated;
  PluginBase* proxy = ctx->PluginCtx->GetOrCreate("Proxy");
  ASSERT_NE(proxy, nullptr);
  ASSERT_NE(proxy->GetExt<FakeProxy>(), nullptr);
  EXPECT_EQ(ctx->PluginCtx->GetOrCreate("Proxy"), proxy);
  EXPECT_EQ(g_proxyCreated, createdBefore + 1);
  ctx->SetRpcParams(false, false);
  ctx->StartRpcThread();

  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (ctx->GetRpcPort() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the JSON-RPC server never listened";
    std::this_thread::sleep_for(5ms);
  }
  const uint16_t port = ctx->GetRpcPort();

  std::string pingAnswer, shutdownAnswer;
  long pingStatus = 0, shutdownStatus = 0;
  std::jthread client([&] {
    pingStatus =
        PostRpc(port, R"({"jsonrpc":"2.0","method":"ping","params":{},"id":1})", pingAnswer);
    shutdownStatus =
        PostRpc(port, R"({"jsonrpc":"2.0","method":"shutdown","params":{"time":0},"id":2})",
                shutdownAnswer);
  });
  ctx->MainLoop();  // returns only because of the shutdown request
  client.join();
  ctx->Delete();

  EXPECT_EQ(pingStatus, 200);
  EXPECT_EQ(nlohmann::json::parse(pingAnswer).value("id", 0), 1) << pingAnswer;
  // The loop ended after that request, and its answer had already reached the client.
  EXPECT_EQ(shutdownStatus, 200);
  auto j = nlohmann::json::parse(shutdownAnswer);
  EXPECT_EQ(j.value("id", 0), 2) << shutdownAnswer;
  EXPECT_FALSE(j.contains("error")) << shutdownAnswer;
  EXPECT_TRUE(ctx->IsMarkedForShutdown());
}

TEST(StartUpDeath, MissingProxyPluginIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Another name: this program registered "Proxy" itself.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        auto ctx = NewThreadCtx(0, 0);
        ctx->PluginCtx->GetOrCreate("NoSuchProxy");
      },
      testing::ExitedWithCode(1), "plugin NoSuchProxy does not exist");
}

}  // namespace
}  // namespace emu
