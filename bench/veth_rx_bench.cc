// Datagrams per second through the UDP batch receiver: a real socket on loopback, the reader
// thread's batch receives, the queue and the main loop's OnRxStream with a collector callback that
// only counts. A sender process sends as fast as it can with sendmmsg from 127.0.0.2.
//
// On 2 cores pin the receiving side and the sender to different cores: run the program under
// `taskset -c 0` (the reader thread and the benchmark's main loop); the sender, a child process,
// moves itself to the core in VETH_BENCH_SENDER_CPU (default 1). On loopback the sender's core
// also does the kernel's delivery work, so the rate is often the sender's: `recvCpuNsPerDgram`
// (CPU time of this process, reader and main loop together, per datagram handled) is the
// receiving side's own cost.
//
// Counters: dgramsPerBatch, recvCpuNsPerDgram, kernelDrops (the socket's own drop count, from
// /proc/net/udp6), queueDrops (ErrRxDrop), heapAllocsPerDgram (this process, both threads).
//
// BM_ReadBatch measures the reader's batch receive alone, on one thread (see there).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emu/plugins/nib_veth/veth_if_udp.h"

// Heap allocations made by this program. (GCC cannot see that the replaced operator new below
// returns malloc's memory.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<uint64_t> gHeapAllocs{0};

void* operator new(size_t n) {
  gHeapAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  gHeapAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}

namespace {

constexpr int kSendBatch = 64;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The drops column of the line of /proc/net/udp6 (or udp) whose local port is `port`.
uint64_t KernelDrops(int port) {
  for (const char* file : {"/proc/net/udp6", "/proc/net/udp"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, col, last;
      f >> sl >> local;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port)
        continue;
      while (f >> col) last = col;
      return std::stoull(last);
    }
  }
  return 0;
}

// Forks the sender: it moves to VETH_BENCH_SENDER_CPU (default 1) and sends datagrams of `size`
// bytes to 127.0.0.1:`port` until it is killed. Everything it needs is prepared before the fork.
pid_t StartSender(int port, size_t size) {
  std::vector<uint8_t> payload(size, 0x42);
  std::vector<mmsghdr> hdrs(kSendBatch);
  std::vector<iovec> iov(kSendBatch);
  for (int i = 0; i < kSendBatch; i++) {
    iov[i] = {payload.data(), payload.size()};
    hdrs[i] = {};
    hdrs[i].msg_hdr.msg_iov = &iov[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
  }
  const char* cpuEnv = std::getenv("VETH_BENCH_SENDER_CPU");
  const int cpu = cpuEnv != nullptr ? std::atoi(cpuEnv) : 1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Ends with the benchmark, however that ends.
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)sched_setaffinity(0, sizeof(set), &set);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0) {
    _exit(1);
  }
  for (;;) (void)sendmmsg(fd, hdrs.data(), kSendBatch, 0);
}

void BM_VethRx(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  ::unsetenv("VELTRO_NIB_COL_UDP_RX_BUFF_CHUNKS");
  ::unsetenv("VELTRO_NIB_COL_UDP_SOCKET_RCVBUF");
  auto r = emu::NewVethIFUdp(0, nullptr);
  if (!r.ok()) {
    state.SkipWithError(r.error().What().c_str());
    return;
  }
  std::unique_ptr<emu::VethIFUdp> v = std::move(r.value());
  uint64_t dgrams = 0;
  uint64_t bytes = 0;
  v->SetNibCb([&](emu::UdpDataForCb& d) {
    dgrams++;
    bytes += d.NibData.size();
    return emu::RC::RCOk;
  });
  const int port = v->GetListenPort();
  const pid_t sender = StartSender(port, size);
  v->StartRxThread();
  emu::VethChan* ch = v->GetC();
  // The first batch within a bound: a sender that could not start must not leave the benchmark
  // waiting for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<emu::VethRxItem*> first;
  while (!(first = ch->TryRecv()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!first) {
    kill(sender, SIGKILL);
    waitpid(sender, nullptr, 0);
    state.SkipWithError("no datagram from the sender within 10 s");
    return;
  }
  v->OnRxStream(std::move(*first));
  // Warm-up: the ring goes round a few times.
  for (int i = 0; i < 200; i++) {
    auto item = ch->Recv();
    if (item) v->OnRxStream(std::move(*item));
  }
  const uint64_t d0 = dgrams, b0 = bytes, drops0 = KernelDrops(port);
  const uint64_t qd0 = v->GetStats().ErrRxDrop.load(), allocs0 = gHeapAllocs.load();
  const double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    auto item = ch->Recv();
    if (item) v->OnRxStream(std::move(*item));
  }
  const double cpu = ProcessCpuSeconds() - cpu0;
  const uint64_t allocs = gHeapAllocs.load() - allocs0;
  const uint64_t n = dgrams - d0;
  const uint64_t drops = KernelDrops(port) - drops0;
  const uint64_t queueDrops = v->GetStats().ErrRxDrop.load() - qd0;
  kill(sender, SIGKILL);
  waitpid(sender, nullptr, 0);
  v->OnRemove();
  if (bytes - b0 != n * size) state.SkipWithError("a datagram arrived with another length");
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.SetBytesProcessed(static_cast<int64_t>(bytes - b0));
  state.counters["dgramsPerBatch"] =
      static_cast<double>(n) / static_cast<double>(state.iterations());
  state.counters["recvCpuNsPerDgram"] = n ? cpu * 1e9 / static_cast<double>(n) : 0;
  state.counters["kernelDrops"] = static_cast<double>(drops);
  state.counters["queueDrops"] = static_cast<double>(queueDrops);
  state.counters["heapAllocsPerDgram"] =
      n ? static_cast<double>(allocs) / static_cast<double>(n) : 0;
}
BENCHMARK(BM_VethRx)->Arg(100)->Arg(1400)->Arg(9000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The reader's own work alone, on one thread: the socket is filled with 4096 datagrams of
// range(0) bytes (outside the timing), then batch receives into one batch take them until none is
// left. With range(1) = 1 the socket has dropped datagrams before, so that every datagram
// carries the kernel's drop count. Needs root for a receive buffer that holds 4096 datagrams
// (SO_RCVBUFFORCE); without it the buffer is net.core.rmem_max and part of each fill is dropped.
void BM_ReadBatch(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  emu::BatchReader r;
  if (emu::Error e = r.listenUDP(0); !e.ok()) {
    state.SkipWithError(e.What().c_str());
    return;
  }
  const int port = emu::portFromAddr(r.LocalAddr()).value();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  (void)connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst));
  std::vector<uint8_t> payload(size, 0x42);
  std::vector<mmsghdr> hdrs(kSendBatch);
  std::vector<iovec> iov(kSendBatch);
  for (int i = 0; i < kSendBatch; i++) {
    iov[i] = {payload.data(), payload.size()};
    hdrs[i] = {};
    hdrs[i].msg_hdr.msg_iov = &iov[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
  }
  auto fill = [&](int n) {
    for (int i = 0; i < n; i += kSendBatch) (void)sendmmsg(fd, hdrs.data(), kSendBatch, 0);
  };
  emu::VethIFUdpRxData batch(&r, 1500);
  auto drain = [&] {
    uint64_t n = 0;
    for (;;) {
      auto got = r.ReadBatch(batch, 0);
      if (!got.ok() || *got == 0) return n;
      n += static_cast<uint64_t>(*got);
    }
  };
  if (state.range(1) != 0) {
    const int small = 4096;
    (void)setsockopt(r.Fd(), SOL_SOCKET, SO_RCVBUFFORCE, &small, sizeof(small));
    fill(1024);
    (void)drain();
  }
  const int big = 64 << 20;
  (void)setsockopt(r.Fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
  const uint64_t drops0 = KernelDrops(port);
  uint64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fill(4096);
    state.ResumeTiming();
    total += drain();
  }
  close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["dgramsPerFill"] =
      static_cast<double>(total) / static_cast<double>(state.iterations());
  state.counters["kernelDropsDuringRun"] = static_cast<double>(KernelDrops(port) - drops0);
}
BENCHMARK(BM_ReadBatch)->Args({1400, 0})->Args({1400, 1})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
