// The HTTP transmitter's libcurl client: posts one batch at a time to a collector.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

#include "emu/util/error.h"
#include "emu/util/http_client.h"

namespace vexa {

// The limit of one post, connecting included.
inline constexpr std::chrono::milliseconds kCollectorPostTimeout{12000};
// The part of a collector's answer body kept for the debug log; the rest is read and dropped.
inline constexpr uint64_t kCollectorKeptAnswerBytes = 64 * 1024;
// libcurl's upload buffer, which a body passes through on its way to the socket: a whole batch of
// the default size (1 MiB) goes in one copy and one send instead of sixteen rounds of 64 KiB.
inline constexpr long kCollectorUploadBufferBytes = 1 << 20;

// Worker thread only, except Cancel (thread-safe). One easy handle (its connections are kept for
// the next post), driven by a multi handle so that Cancel wakes the worker out of a post at once.
// Posts connect directly (no proxy), follow up to 10 redirects repeating the post (the final
// answer's status is the one returned) and verify TLS peers against the system's trusted roots.
class CollectorClient {
 public:
  CollectorClient() = default;
  ~CollectorClient();
  CollectorClient(const CollectorClient&) = delete;
  CollectorClient& operator=(const CollectorClient&) = delete;

  emu::Error Init();
  // Posts `len` bytes at `body` to `url` with `headers`; returns the final answer's status. Ends
  // with "context canceled" when `st` is stopped or Cancel is called, and with libcurl's reason
  // when no answer came.
  emu::Result<long> Post(const std::string& url, const emu::CurlHeaders& headers, const char* body,
                         size_t len, std::stop_token st);
  // Thread-safe. Ends the post in flight (and wakes the worker's wait at once).
  void Cancel();
  // The last answer: its status text ("200 OK") and the kept part of its body.
  const emu::HttpAnswerCapture& Answer() const { return answer_; }

 private:
  emu::Error perform(std::stop_token st);

  emu::CurlEasy easy_;
  CURLM* multi_ = nullptr;
  emu::HttpAnswerCapture answer_;
};

}  // namespace vexa
