// A real HTTP server for the integration tests, standing in for a collector or a control plane.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "emu/core/http_server.h"

namespace vexatest {

// Records every request and answers 200 with what `answer` returns for it ("ok" without one).
// Thread-safe: the server's connection threads record, the test reads.
class RecordingPeer {
 public:
  struct Req {
    std::string method, target, path;
    std::vector<emu::HttpHeader> headers;
    std::string body;
    std::string Header(const std::string& n) const {
      for (const auto& h : headers) {
        if (strcasecmp(h.name.c_str(), n.c_str()) == 0) return h.value;
      }
      return "";
    }
  };
  // `index`: how many requests of the same method came before this one.
  using Answer = std::function<std::string(const Req&, size_t index)>;

  explicit RecordingPeer(Answer answer = nullptr) : answer_(std::move(answer)) {
    srv_.SetDefault([this](emu::HttpRequest& r, emu::HttpResponseWriter& w) {
      Req q{r.method, r.target, r.path, r.headers, {}};
      (void)r.ReadAll(&q.body);
      size_t index = 0;
      {
        std::lock_guard lk(mu_);
        for (const auto& x : reqs_) index += x.method == q.method;
      }
      std::string body = answer_ ? answer_(q, index) : "ok";
      {
        std::lock_guard lk(mu_);
        reqs_.push_back(std::move(q));
      }
      (void)w.Respond(200, body, "application/json");
    });
    EXPECT_TRUE(srv_.Start("127.0.0.1", 0).ok());
  }
  uint16_t Port() const { return srv_.Port(); }
  // The requests so far, in order; only those of `method` when one is given.
  std::vector<Req> Reqs(const std::string& method = "") {
    std::lock_guard lk(mu_);
    std::vector<Req> out;
    for (const auto& r : reqs_) {
      if (method.empty() || r.method == method) out.push_back(r);
    }
    return out;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<Req> reqs_;
  // Last: it goes first, its connections ended, before what its handler writes.
  emu::HttpServer srv_;
};

}  // namespace vexatest
