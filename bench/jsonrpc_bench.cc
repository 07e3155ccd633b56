// Serving JSON-RPC bodies through the method table: a "ping"-like request, plain and compressed,
// and a batch of them.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "emu/rpccompress/rpc_compress.h"
#include "jsonrpc/method_repository.h"

namespace {

// Times ServeBytesCompress on one shared repository whose only registered method returns a
// constant, so the handler itself adds little to the figures. Each request body is ready before
// the timed loop starts and is reused by every iteration.
class PingLike : public jsonrpc::Handler {
 public:
  jsonrpc::Reply ServeJSONRPC(void*, const jsonrpc::RawParams&) override {
    return jsonrpc::Reply::Ok(jsonrpc::Json{{"ts", 42.0}});
  }
};

jsonrpc::MethodRepository& Repo() {
  // Built on the first call and never deleted, so no destructor runs at exit.
  static jsonrpc::MethodRepository* r = [] {
    auto* repo = new jsonrpc::MethodRepository();
    (void)repo->RegisterMethod("ping", std::make_shared<PingLike>(), false);
    // kPing sends this same string as "api_h"; change the two together.
    repo->SetAPI("AbCdEfGhIj");
    return repo;
  }();
  return *r;
}

const std::string kPing =
    R"({"jsonrpc":"2.0","method":"ping","params":{"api_h":"AbCdEfGhIj"},"id":12345})";

void BM_ServePing(benchmark::State& state) {
  auto& repo = Repo();
  for (auto _ : state) {
    std::string answer = repo.ServeBytesCompress(kPing);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ServePing);

void BM_ServePingCompressed(benchmark::State& state) {
  auto& repo = Repo();
  // Compressed once, outside the loop, so the sender's compression cost is not timed.
  std::string body = emu::rpccompress::Compress(kPing);
  for (auto _ : state) {
    std::string answer = repo.ServeBytesCompress(body);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ServePingCompressed);

void BM_ServePingBatch(benchmark::State& state) {
  auto& repo = Repo();
  std::string body = "[";
  // The comma goes before every element but the first: a range of 3 gives [p,p,p].
  for (int64_t i = 0; i < state.range(0); ++i) body += (i ? "," : "") + kPing;
  body += "]";
  for (auto _ : state) {
    std::string answer = repo.ServeBytesCompress(body);
    benchmark::DoNotOptimize(answer);
  }
  // Counts requests, not batches: 10 iterations at Arg 16 report 160 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ServePingBatch)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
