// JSON-RPC round trips through the real server: an HTTP client posts a small request to "/rpc", a
// thread playing the main loop takes the body from the request channel, serves it with the method
// table and hands the answer back. Reports round trips per second over one keep-alive connection
// and with several concurrent clients (one connection each).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "emu/core/http_test_client.h"
#include "emu/core/rpc_server.h"

namespace {

class BenchPing : public jsonrpc::Handler {
 public:
  jsonrpc::Reply ServeJSONRPC(void*, const jsonrpc::RawParams&) override {
    return jsonrpc::Reply::Ok(jsonrpc::Json{{"pong", true}});
  }
};

// The server and its main-loop thread, shared by every benchmark of the program.
struct Rig {
  Rig() {
    emu::RegisterCB("bench_ping", std::make_shared<BenchPing>(), true);
    rpc = std::make_unique<emu::CHttpJsonRPC2>(0);
    if (auto e = rpc->Start("127.0.0.1"); !e.ok()) {
      fmt::print(stderr, "listen: {}\n", e.What());
      std::exit(1);
    }
    rpc->GetC().SetWaker(sel.waker());
    quit.SetWaker(sel.waker());
    loop = std::jthread([this] {
      for (;;) {
        if (sel.Wait({&rpc->GetC(), &quit}) == 1) return;
        if (auto body = rpc->GetC().TryRecv())
          rpc->HandleReqToChan(std::move(*body));
        else if (rpc->GetC().Closed())
          return;
      }
    });
  }
  ~Rig() {
    quit.Close();
    loop.join();
    rpc->Stop(std::chrono::seconds(2));
  }
  emu::Select sel;
  emu::Chan<int> quit{0};
  std::unique_ptr<emu::CHttpJsonRPC2> rpc;
  std::jthread loop;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

const std::string& Request() {
  static const std::string body = R"({"jsonrpc":"2.0","method":"bench_ping","params":{},"id":1})";
  static const std::string req = fmt::format(
      "POST /rpc HTTP/1.1\r\nHost: bench\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  return req;
}

void RoundTrips(benchmark::State& state) {
  uint16_t port = TheRig().rpc->GetPort();
  emu::testing::RawConn c(port);
  if (!c.Connected()) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (!c.Send(Request())) {
      state.SkipWithError("send failed");
      break;
    }
    auto r = c.ReadResponse();
    if (!r.ok || r.status != 200) {
      state.SkipWithError("bad answer");
      break;
    }
    benchmark::DoNotOptimize(r.body.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RpcPingOneConnection(benchmark::State& state) {
  RoundTrips(state);
}
BENCHMARK(BM_RpcPingOneConnection)->UseRealTime()->MinTime(2.0);

// Every benchmark thread is one client with its own connection; "rps" adds up over the clients.
void BM_RpcPingConcurrentClients(benchmark::State& state) {
  RoundTrips(state);
}
BENCHMARK(BM_RpcPingConcurrentClients)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
