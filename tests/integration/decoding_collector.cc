/*
 * Decodes each posted body inside the HTTP handler and appends the records to one list guarded by
 * mu_. The accessors take the same lock and return copies, so a test can poll them while posts
 * still arrive.
 */
#include "tests/integration/decoding_collector.h"

#include <fmt/format.h>

#include <chrono>
#include <span>

#include "emu/plugins/vexa_proxy/batch_decoder.h"

namespace vexatest {

DecodingCollector::DecodingCollector(const std::string& addr) {
  srv_.SetDefault([this](emu::HttpRequest& r, emu::HttpResponseWriter& w) {
    std::string body;
    if (!r.ReadAll(&body).ok()) {
      (void)w.Respond(500, "incomplete body");
      return;
    }
    std::vector<PostedRecord> got;
    const emu::Error err = vexa::DecodeBatch(
        std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
        [&](const vexa::BatchRecord& rec) {
          got.push_back(
              {r.path, std::string(rec.name),
               std::string(reinterpret_cast<const char*>(rec.payload.data()), rec.payload.size())});
        });
    {
      // Decoding ran without the lock; it is held only to merge, which keeps the records of one
      // body next to each other.
      std::lock_guard lk(mu_);
      if (!err.ok()) {
        ++bad_;
        badWhy_ += fmt::format("{} ({} bytes); ", err.Message(), body.size());
      }
      for (auto& rec : got) recs_.push_back(std::move(rec));
    }
    (void)w.Respond(200, "ok");
  });
  // The handler is set before the server starts. A failed start is kept for StartError(), since a
  // constructor returns nothing.
  startErr_ = srv_.Start(addr, 0);
}

DecodingCollector::~DecodingCollector() {
  // The handler uses this object's members, so the server is stopped before they are destroyed.
  srv_.Stop(std::chrono::seconds(2));
}

std::vector<PostedRecord> DecodingCollector::Records() {
  std::lock_guard lk(mu_);
  return recs_;
}

size_t DecodingCollector::Count() {
  std::lock_guard lk(mu_);
  return recs_.size();
}

int DecodingCollector::Bad() {
  std::lock_guard lk(mu_);
  return bad_;
}

std::string DecodingCollector::BadWhy() {
  std::lock_guard lk(mu_);
  return badWhy_;
}

}  // namespace vexatest
