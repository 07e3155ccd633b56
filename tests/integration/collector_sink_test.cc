// The collector-sink tool as a real process: real framed batches posted to it with libcurl,
// plain and as LZ4 blocks, its statistics read back, and its fault modes switched at run time.
#include <gtest/gtest.h>
#include <lz4.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "emu/util/http_client.h"
#include "tests/integration/process.h"

namespace vexatest {
namespace {

using namespace std::chrono_literals;

const std::string kSink = COLLECTOR_SINK_BIN;

// One chunk per list of payloads, records from exporter `name`.
std::string Batch(const std::string& name, const std::vector<std::vector<std::string>>& chunks) {
  std::string b;
  for (const auto& payloads : chunks) {
    const size_t start = b.size();
    b.append({0, 0, 0, 0, 0x5A, 0x4D});
    for (const auto& p : payloads) {
      const size_t l = 5 + name.size() + p.size();
      b.push_back(static_cast<char>(l >> 8));
      b.push_back(static_cast<char>(l & 0xff));
      b.append({'\xBE', '\xEF', static_cast<char>(name.size())});
      b += name + p;
    }
    const uint32_t size = static_cast<uint32_t>(b.size() - start);
    for (int i = 0; i < 4; i++) b[start + i] = static_cast<char>(size >> (24 - 8 * i));
  }
  return b;
}

struct Reply {
  long status = 0;
  std::string body;
};

// POSTs `body` (as an LZ4 block when `compress`) with the transmitter's headers; `seq` is the
// sequence number in the file name, `timeoutMs` the client's time limit.
Reply PostBatch(uint16_t port, const std::string& path, const std::string& batch, bool compress,
                bool withHeaders = true, bool corruptLz4 = false, int seq = 0,
                long timeoutMs = 10000) {
  std::string body = batch;
  std::vector<std::string> hs;
  if (compress) {
    body.resize(LZ4_compressBound(static_cast<int>(batch.size())));
    const int n = LZ4_compress_default(batch.data(), body.data(), static_cast<int>(batch.size()),
                                       static_cast<int>(body.size()));
    body.resize(n > 0 ? n : 0);
    if (corruptLz4) body.assign(64, '\xff');
    hs.push_back("Content-Encoding: gzip");
    hs.push_back("X-Uncompressed-Size: " + std::to_string(batch.size()));
  }
  if (withHeaders) {
    hs.push_back("X-Exporter-Filename: nib_agg_" + std::to_string(seq) +
                 ".20240301120000-20240301120001.ipfix" + (compress ? ".gz" : ""));
    hs.push_back("X-Exporter-Type: vexa-proxy");
    hs.push_back("X-Exporter-Version: 1");
    hs.push_back(R"(X-Exporter-Metadata: {"name":"r1","ip":"10.0.0.1"})");
  }
  hs.push_back("Content-Type:");
  emu::HttpReply got = emu::HttpFetch("http://127.0.0.1:" + std::to_string(port) + path, &body, hs,
                                      std::chrono::milliseconds(timeoutMs));
  return Reply{got.Status, std::move(got.Body)};
}

// POSTs a control body to the control listener.
Reply Control(uint16_t port, const std::string& body) {
  emu::HttpReply got =
      emu::HttpFetch("http://127.0.0.1:" + std::to_string(port) + "/control", &body, {}, 10s);
  return Reply{got.Status, std::move(got.Body)};
}

nlohmann::json Stats(uint16_t port) {
  emu::HttpReply got =
      emu::HttpFetch("http://127.0.0.1:" + std::to_string(port) + "/stats", nullptr, {}, 10s);
  EXPECT_EQ(got.Code, CURLE_OK);
  return nlohmann::json::parse(got.Body, nullptr, false);
}

class Sink {
 public:
  explicit Sink(std::vector<std::string> extra = {}, bool control = false) {
    std::vector<std::string> argv = {kSink, "--port", "0", "--port-file", dir_.path() + "/port"};
    if (control) {
      argv.insert(argv.end(), {"--control-port", "0", "--control-port-file", dir_.path() + "/ctl"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<BackgroundProcess>(argv, dir_.path() + "/out", dir_.path() + "/err");
    EXPECT_TRUE(WaitUntil([&] { return !ReadFile(dir_.path() + "/port").empty(); }, 10s))
        << proc_->Err();
    port_ = static_cast<uint16_t>(std::stoi(ReadFile(dir_.path() + "/port")));
    std::string expect = "listening on " + std::to_string(port_) + "\n";
    if (control) {
      EXPECT_TRUE(WaitUntil([&] { return !ReadFile(dir_.path() + "/ctl").empty(); }, 10s));
      ctlPort_ = static_cast<uint16_t>(std::stoi(ReadFile(dir_.path() + "/ctl")));
      expect += "control on " + std::to_string(ctlPort_) + "\n";
    }
    EXPECT_TRUE(WaitUntil([&] { return proc_->Out() == expect; }, 10s)) << proc_->Out();
  }
  ~Sink() {
    proc_->Signal(SIGTERM);
    EXPECT_TRUE(proc_->Wait(5s));
    EXPECT_EQ(proc_->ExitStatus(), 0);
  }
  uint16_t Port() const { return port_; }
  uint16_t ControlPort() const { return ctlPort_; }

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> proc_;
  uint16_t port_ = 0;
  uint16_t ctlPort_ = 0;
};

TEST(CollectorSink, CountsRecordsPerTenantAndExporter) {
  Sink sink;
  const std::string path = "/api/ipfixfilecollector/udp_proxy/acme/0/dev1/post_file";
  // 2 chunks, 3 records, 3 + 5 + 300 payload bytes.
  const std::string b1 = Batch("r1", {{"abc", "defgh"}, {std::string(300, 'x')}});
  EXPECT_EQ(PostBatch(sink.Port(), path, b1, false).status, 200);
  EXPECT_EQ(PostBatch(sink.Port(), path, b1, true).status, 200);
  const std::string b2 = Batch("", {{"12"}});  // an exporter name of 0 bytes
  EXPECT_EQ(PostBatch(sink.Port(), "/api/ipfixfilecollector/udp_proxy/beta/0/d/post_file", b2, true)
                .status,
            200);

  // Malformed: a record length past its chunk, a bad chunk marker, a body that is not LZ4, missing
  // headers.
  std::string badLen = Batch("r1", {{"abc"}});
  badLen[7] = 100;
  std::string badMarker = b1;
  badMarker[4] = 0;
  EXPECT_EQ(PostBatch(sink.Port(), path, badLen, false).status, 400);
  EXPECT_EQ(PostBatch(sink.Port(), path, badMarker, false).status, 400);
  const Reply notLz4 = PostBatch(sink.Port(), path, b1, true, true, /*corruptLz4=*/true);
  EXPECT_EQ(notLz4.status, 400);
  EXPECT_NE(notLz4.body.find("LZ4"), std::string::npos) << notLz4.body;
  EXPECT_EQ(PostBatch(sink.Port(), path, b1, false, /*withHeaders=*/false).status, 400);

  const auto s = Stats(sink.Port());
  ASSERT_TRUE(s.is_object()) << s;
  EXPECT_EQ(s["posts"], 7);
  EXPECT_EQ(s["bad_posts"], 4);
  EXPECT_EQ(s["records"], 7);
  EXPECT_EQ(s["tenants"]["acme"]["r1"]["records"], 6);
  EXPECT_EQ(s["tenants"]["acme"]["r1"]["bytes"], 2 * 308);
  EXPECT_EQ(s["tenants"]["beta"][""]["records"], 1);
  EXPECT_EQ(s["tenants"]["beta"][""]["bytes"], 2);
}

TEST(CollectorSink, AnswersWithTheStatusItIsGiven) {
  Sink sink({"--status", "503", "--delay-ms", "50"});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(PostBatch(sink.Port(), "/x/udp_proxy/t/", Batch("r1", {{"a"}}), false).status, 503);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  const auto s = Stats(sink.Port());
  EXPECT_EQ(s["tenants"]["t"]["r1"]["records"], 1);
  EXPECT_EQ(s["tenants"]["t"]["r1"]["delivered"], 0);
  EXPECT_EQ(s["rejected_records"], 1);
  EXPECT_EQ(s["delivered_records"], 0);
}

// The outcome counters of the collector, in one record for comparison.
struct Outcomes {
  int delivered, rejected, late, duplicate;
  bool operator==(const Outcomes&) const = default;
};
Outcomes OutcomesOf(const nlohmann::json& s) {
  return {s.value("delivered_records", -1), s.value("rejected_records", -1),
          s.value("late_records", -1), s.value("duplicate_records", -1)};
}
std::ostream& operator<<(std::ostream& os, const Outcomes& o) {
  return os << "{delivered " << o.delivered << ", rejected " << o.rejected << ", late " << o.late
            << ", duplicate " << o.duplicate << "}";
}

TEST(CollectorSink, ControlSwitchesStatusAndDownAtRunTime) {
  Sink sink({}, /*control=*/true);
  const std::string path = "/api/ipfixfilecollector/udp_proxy/acme/0/dev1/post_file";
  const std::string two = Batch("r1", {{"a", "b"}});
  EXPECT_EQ(PostBatch(sink.Port(), path, two, false, true, false, 1).status, 200);

  auto rep = Control(sink.ControlPort(), R"({"status":503})");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(nlohmann::json::parse(rep.body, nullptr, false),
            nlohmann::json::parse(R"({"status":503,"delay_ms":0,"down":false})"));
  EXPECT_EQ(PostBatch(sink.Port(), path, two, false, true, false, 2).status, 503);

  // Down: the listening socket is closed, connections are refused; statistics stay on the control
  // listener.
  EXPECT_EQ(Control(sink.ControlPort(), R"({"down":true,"status":200})").status, 200);
  EXPECT_EQ(PostBatch(sink.Port(), path, two, false, true, false, 3).status, 0);
  const auto down = Stats(sink.ControlPort());
  EXPECT_EQ(down["mode"]["down"], true);
  EXPECT_EQ(down["downs"], 1);

  // Up again on the same port.
  EXPECT_EQ(Control(sink.ControlPort(), R"({"down":false})").status, 200);
  EXPECT_EQ(PostBatch(sink.Port(), path, two, false, true, false, 4).status, 200);
  const auto s = Stats(sink.Port());
  EXPECT_EQ(OutcomesOf(s), (Outcomes{4, 2, 0, 0})) << s;
  EXPECT_EQ(s["posts"], 3);
  EXPECT_EQ(s["records"], 6);

  // Bad control bodies change nothing.
  for (const char* bad : {"[1]", "{\"status\":99}", "{\"status\":\"503\"}", "{\"delay_ms\":-1}",
                          "{\"down\":\"yes\"}", "{\"bogus\":1}", "{\"status\":500,\"x\":1}", "{"}) {
    EXPECT_EQ(Control(sink.ControlPort(), bad).status, 400) << bad;
  }
  EXPECT_EQ(Stats(sink.ControlPort())["mode"],
            nlohmann::json::parse(R"({"status":200,"delay_ms":0,"down":false})"));
}

TEST(CollectorSink, HeldAnswersTheClientGaveUpOnAreLateAndResentBatchesDuplicates) {
  Sink sink({}, /*control=*/true);
  const std::string path = "/x/udp_proxy/t/";
  const std::string three = Batch("r1", {{"a", "b", "c"}});
  // A client whose time limit passes before the held answer: late as soon as it has gone, well
  // before the hold ends.
  ASSERT_EQ(Control(sink.ControlPort(), R"({"delay_ms":60000})").status, 200);
  EXPECT_EQ(PostBatch(sink.Port(), path, three, false, true, false, 1, /*timeoutMs=*/300).status,
            0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto s = Stats(sink.ControlPort());
        return s["late_records"] == 3 && s["in_progress"] == 0;
      },
      10s))
      << Stats(sink.ControlPort());
  // A patient client gets the held answer when the delay is lowered: delivered.
  std::thread patient(
      [&] { EXPECT_EQ(PostBatch(sink.Port(), path, three, true, true, false, 2).status, 200); });
  EXPECT_TRUE(WaitUntil([&] { return Stats(sink.ControlPort())["in_progress"] == 1; }, 10s));
  ASSERT_EQ(Control(sink.ControlPort(), R"({"delay_ms":0})").status, 200);
  patient.join();
  // The same batch again (same tenant, file name and metadata): answered, not delivered twice; the
  // late one's file name sent again is delivered (it never was).
  EXPECT_EQ(PostBatch(sink.Port(), path, three, true, true, false, 2).status, 200);
  EXPECT_EQ(PostBatch(sink.Port(), path, three, false, true, false, 1).status, 200);
  // Taken down while holding an answer: the post is cut, late.
  ASSERT_EQ(Control(sink.ControlPort(), R"({"delay_ms":60000})").status, 200);
  std::thread poster(
      [&] { EXPECT_EQ(PostBatch(sink.Port(), path, three, false, true, false, 5).status, 0); });
  EXPECT_TRUE(WaitUntil([&] { return Stats(sink.ControlPort())["in_progress"] == 1; }, 10s));
  EXPECT_EQ(Control(sink.ControlPort(), R"({"down":true})").status, 200);
  poster.join();
  const auto s = Stats(sink.ControlPort());
  EXPECT_EQ(OutcomesOf(s), (Outcomes{6, 0, 6, 3})) << s;
  EXPECT_EQ(s["in_progress"], 0);
  EXPECT_EQ(s["tenants"]["t"]["r1"]["delivered"], 6);
}

TEST(CollectorSink, RefusesBadArguments) {
  for (auto args : std::vector<std::vector<std::string>>{{},
                                                         {"--port", "70000"},
                                                         {"--bogus", "1"},
                                                         {"--port", "0", "--status", "x"},
                                                         {"--port", "0", "--control-port", "-1"}}) {
    args.insert(args.begin(), kSink);
    const ProcessResult r = RunProcess(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: collector-sink"), std::string::npos);
  }
}

}  // namespace
}  // namespace vexatest
