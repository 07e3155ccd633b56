// The HTTP transmitter's cost against the bare tools it is built on, in the same run:
//   BM_TransmitterPost1MiB: posts/s of 1 MiB batches through vexa::HttpTransmitter (queue, worker,
//     headers, libcurl) to a local collector that reads and discards the body and answers 200,
//     against a plain libcurl easy-handle loop posting the same bodies to the same collector.
//   BM_TransmitterLz4: compression throughput of the transmitter's LZ4 path
//   (LZ4_compress_fast_extState
//     with a reused state, acceleration 1) against bare LZ4_compress_default on the same batch.
// The batch is 1 MiB of IPFIX datagrams (udpblast-like: one template, records with changing
// addresses, ports and counters) framed with PktMsgHeader into 32 KiB chunks, as the receiver
// frames them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <lz4.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emu/core/http_server.h"
#include "emu/plugins/vexa_proxy/config.h"
#include "emu/plugins/vexa_proxy/http_transmitter.h"
#include "emu/plugins/vexa_proxy/pkt_msg_header.h"
#include "emu/plugins/vexa_proxy/pkts_batch.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBatchBytes = 1 << 20;
constexpr size_t kChunkBytes = 32 << 10;
constexpr int kPostsPerRound = 8;

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// One IPFIX message (version 10) of `records` data records of template 256: src/dst IPv4, ports,
// protocol, octets, packets, start/end times, end reason (33 bytes per record).
std::vector<uint8_t> IpfixMessage(uint32_t seq, uint32_t& rng, int records) {
  auto next = [&rng] {
    rng = rng * 1664525u + 1013904223u;
    return rng;
  };
  std::vector<uint8_t> m;
  const uint16_t setLen = static_cast<uint16_t>(4 + records * 33);
  Put16(m, 10);
  Put16(m, static_cast<uint16_t>(16 + setLen));
  Put32(m, 1709294400 + seq / 100);  // export time
  Put32(m, seq);
  Put32(m, 1);  // observation domain
  Put16(m, 256);
  Put16(m, setLen);
  for (int r = 0; r < records; r++) {
    Put32(m, 0x0A000000u | (next() & 0xFFFF));  // 10.0.x.y
    Put32(m, 0xC0A80000u | (next() & 0xFF));    // 192.168.0.z
    Put16(m, static_cast<uint16_t>(1024 + (next() & 0x7FFF)));
    Put16(m, (next() & 1) ? 443 : 53);
    m.push_back((next() & 3) == 0 ? 17 : 6);
    Put32(m, 64 + (next() & 0xFFFF));  // octets
    Put32(m, 1 + (next() & 0xFF));     // packets
    const uint32_t start = 1709294400u * 1000u + (next() & 0xFFFFF);
    Put32(m, start);
    Put32(m, start + (next() & 0xFFF));
    Put32(m, next() & 0xFF);  // flow end reason + padding field
  }
  return m;
}

// 1 MiB (or just under) of framed IPFIX datagrams from exporter "r1".
const vexa::BatchBuffer& IpfixBatch() {
  static const vexa::BatchBuffer batch = [] {
    vexa::BatchBuffer b;
    b.reserve(kBatchBytes);
    vexa::PktMsgHeader h;
    const std::string name = "r1";
    const uint8_t ip[4] = {10, 0, 0, 1};
    uint32_t rng = 12345, seq = 0;
    size_t chunkStart = 0;
    bool open = false;
    for (;;) {
      const auto msg = IpfixMessage(seq, rng, 30 + static_cast<int>(seq % 8));
      seq++;
      const size_t rec = vexa::kRecordHeaderFixedSize + name.size() + msg.size();
      const bool newChunk = !open || (b.size() - chunkStart) + rec > kChunkBytes;
      const size_t need = rec + (newChunk ? vexa::kChunkHeaderSize : 0);
      if (b.size() + need > kBatchBytes) break;
      if (newChunk && open) h.UpdateChunkTotalSize(b);
      if (newChunk) chunkStart = b.size();
      h.Init(newChunk, static_cast<uint32_t>(msg.size()), ip, name, 4739);
      if (h.AppendRecord(b, msg) != vexa::PktFrameRc::Ok) std::abort();
      open = true;
    }
    h.UpdateChunkTotalSize(b);
    return b;
  }();
  return batch;
}

// A collector on 127.0.0.1 that reads every body into a scratch buffer, drops it and answers 200.
class DiscardCollector {
 public:
  DiscardCollector() {
    srv_.SetDefault([this](emu::HttpRequest& r, emu::HttpResponseWriter& w) {
      std::vector<char> buf(64 << 10);
      for (;;) {
        auto n = r.ReadBody(buf.data(), buf.size());
        if (!n.ok()) return;
        if (n.value() == 0) break;
        bytes_.fetch_add(n.value(), std::memory_order_relaxed);
      }
      (void)w.Respond(200, "ok");
    });
    ok_ = srv_.Start("127.0.0.1", 0).ok();
  }
  ~DiscardCollector() { srv_.Stop(std::chrono::milliseconds(1000)); }
  bool ok() const { return ok_; }
  uint16_t Port() const { return srv_.Port(); }
  uint64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  emu::HttpServer srv_;
  bool ok_ = false;
  std::atomic<uint64_t> bytes_{0};
};

size_t Discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

// A plain libcurl client: one easy handle reused for every post, no "Expect: 100-continue".
class PlainCurl {
 public:
  explicit PlainCurl(const std::string& url) {
    h_ = curl_easy_init();
    hdrs_ = curl_slist_append(nullptr, "Expect:");
    hdrs_ = curl_slist_append(hdrs_, "Content-Type:");
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, hdrs_);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
  }
  ~PlainCurl() {
    curl_slist_free_all(hdrs_);
    curl_easy_cleanup(h_);
  }
  bool Post(const vexa::BatchBuffer& body) {
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (curl_easy_perform(h_) != CURLE_OK) return false;
    long code = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &code);
    return code == 200;
  }

 private:
  CURL* h_ = nullptr;
  curl_slist* hdrs_ = nullptr;
};

// Each iteration: kPostsPerRound batches through the transmitter (the queue kept full, the
// benchmark thread playing the main loop), then as many through the plain client.
void BM_TransmitterPost1MiB(benchmark::State& state) {
  DiscardCollector col;
  if (!col.ok()) {
    state.SkipWithError("collector did not start");
    return;
  }
  vexa::UdpProxyConfig cfg;
  cfg.DeviceId = "dev1";
  cfg.IsCompress = false;
  cfg.HttpTxChanSize = 4;
  cfg.PktsBatchMaxChunkSize = kChunkBytes;
  cfg.PktsBatchMaxChunks = kBatchBytes / kChunkBytes;
  vexa::UdpProxyCounters counters;
  uint64_t allocs = 0;
  vexa::PktsBatchPool pool{&cfg, &allocs};
  vexa::HttpTransmitterParams p;
  p.counters = &counters;
  p.pktsBatchPool = &pool;
  p.TxHttpAddr = "127.0.0.1";
  p.TxHttpPort = col.Port();
  p.Config = &cfg;
  p.TxHttpLocation = "loc";
  p.UrlFormat = vexa::kDefaultUdpUrlFormat;
  vexa::HttpTransmitter tx(std::move(p));
  if (!tx.Start().ok()) {
    state.SkipWithError("transmitter did not start");
    return;
  }
  const vexa::BatchBuffer& bytes = IpfixBatch();
  PlainCurl plain("http://127.0.0.1:" + std::to_string(col.Port()) +
                  "/api/ipfixfilecollector/udp_proxy/acme/0/dev1/post_file");

  auto fill = [&](vexa::PktsBatch& b) {
    b.buffer.assign(bytes.begin(), bytes.end());
    b.creationTime = std::chrono::system_clock::now();
    b.deviceName = "r1";
    const uint8_t ip[4] = {10, 0, 0, 1};
    b.setDeviceIP(ip);
    b.tenant = "acme";
    b.opaqueInfo = R"({"site":"a"})";
  };
  auto waitPuts = [&](uint64_t n) {
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (counters.pktsBatchPuts.load() < n) {
      if (Clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
  };

  // Warm-up: the tenant's sender and the connections exist before timing.
  {
    auto b = pool.Get();
    fill(*b);
    if (!tx.GetHttpTxChan()->Offer(b.get())) std::abort();
    (void)b.release();
    if (!waitPuts(1) || !plain.Post(bytes)) {
      state.SkipWithError("warm-up post failed");
      return;
    }
  }

  uint64_t offered = 1;
  Clock::duration txTime{}, curlTime{};
  int64_t txPosts = 0, curlPosts = 0;
  bool failed = false;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kPostsPerRound; i++) {
      auto b = pool.Get();
      fill(*b);
      // Keep at most the queue's capacity waiting.
      if (!waitPuts(offered > 4 ? offered - 4 : 0)) failed = true;
      while (!tx.GetHttpTxChan()->Offer(b.get()))
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      (void)b.release();
      offered++;
    }
    if (!waitPuts(offered)) failed = true;
    const auto t1 = Clock::now();
    for (int i = 0; i < kPostsPerRound; i++) {
      if (!plain.Post(bytes)) failed = true;
    }
    const auto t2 = Clock::now();
    txTime += t1 - t0;
    curlTime += t2 - t1;
    txPosts += kPostsPerRound;
    curlPosts += kPostsPerRound;
    if (failed) break;
  }
  const auto txFailed =
      tx.GetTenantCounters("acme").value_or(vexa::HttpTenantTransmitterCounters{});
  (void)tx.Stop();
  if (failed || txFailed.HttpTxPostsFailed != 0 || txFailed.HttpTxStatus2xx != offered) {
    state.SkipWithError("a post failed or timed out");
    return;
  }
  const double txRate = txPosts / std::chrono::duration<double>(txTime).count();
  const double curlRate = curlPosts / std::chrono::duration<double>(curlTime).count();
  state.counters["tx_posts_per_s"] = txRate;
  state.counters["curl_posts_per_s"] = curlRate;
  state.counters["tx_over_curl"] = txRate / curlRate;
  state.counters["batch_bytes"] = static_cast<double>(bytes.size());
  state.SetBytesProcessed(static_cast<int64_t>((txPosts + curlPosts) * bytes.size()));
}
BENCHMARK(BM_TransmitterPost1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration compresses the batch once each way; both get their own time total.
void BM_TransmitterLz4(benchmark::State& state) {
  const vexa::BatchBuffer& bytes = IpfixBatch();
  const int src = static_cast<int>(bytes.size());
  const char* in = reinterpret_cast<const char*>(bytes.data());
  // As the transmitter sizes them at start.
  std::vector<char> out(static_cast<size_t>(LZ4_compressBound(src)));
  std::vector<char> lz4State(static_cast<size_t>(LZ4_sizeofState()));
  Clock::duration extTime{}, defTime{};
  int64_t rounds = 0;
  int extSize = 0, defSize = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    extSize = LZ4_compress_fast_extState(lz4State.data(), in, out.data(), src,
                                         static_cast<int>(out.size()), 1);
    benchmark::DoNotOptimize(out.data());
    const auto t1 = Clock::now();
    defSize = LZ4_compress_default(in, out.data(), src, static_cast<int>(out.size()));
    benchmark::DoNotOptimize(out.data());
    const auto t2 = Clock::now();
    extTime += t1 - t0;
    defTime += t2 - t1;
    rounds++;
  }
  if (extSize <= 0 || defSize <= 0) {
    state.SkipWithError("lz4 failed");
    return;
  }
  const double total = static_cast<double>(rounds) * static_cast<double>(src);
  const double extRate = total / std::chrono::duration<double>(extTime).count();
  const double defRate = total / std::chrono::duration<double>(defTime).count();
  state.counters["tx_path_MBps"] = extRate / 1e6;
  state.counters["default_MBps"] = defRate / 1e6;
  state.counters["tx_over_default"] = extRate / defRate;
  state.counters["ratio_in_over_out"] = static_cast<double>(src) / extSize;
  state.SetBytesProcessed(static_cast<int64_t>(2 * total));
}
BENCHMARK(BM_TransmitterLz4)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
