// Test fixture of the metrics HTTP tests: a real thread context whose JSON-RPC listener runs on a
// free port of 127.0.0.1 and whose main loop runs on a thread of the fixture. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "emu/core/counter_observers.h"
#include "emu/core/http_test_client.h"
#include "emu/core/thread_ctx.h"

namespace emu::testing {

class LiveCtx : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = NewThreadCtx(0, 0);
    ASSERT_TRUE(ctx->GetRpc().Start("127.0.0.1").ok());
    port = ctx->GetRpcPort();
    loop = std::jthread([this] { ctx->MainLoop(); });
  }
  void TearDown() override {
    if (loop.joinable()) {
      auto r = ctx->GetTasksMgr()->RunFuncWithResult([this](std::any) {
        ctx->Shutdown(std::chrono::nanoseconds(0));
        return std::any();
      });
      EXPECT_TRUE(r.ok());
      loop.join();
    }
    // The exporters read the tree's counters: withdraw it before the context goes.
    UnregisterObserversCounters("ctx");
    ctx->GetRpc().Stop(std::chrono::seconds(2));
    ctx->Delete();
    ctx.reset();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // One request on a fresh connection.
  RawConn::Resp Request(const std::string& method, const std::string& path,
                        const std::string& body = "", bool sendLength = true) {
    RawConn c(port);
    EXPECT_TRUE(c.Connected());
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (sendLength) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    EXPECT_TRUE(c.Send(req));
    return c.ReadResponse(method == "HEAD");
  }

  std::unique_ptr<CThreadCtx> ctx;
  uint16_t port = 0;
  std::jthread loop;
};

}  // namespace emu::testing
