// The HTTP transmitter's libcurl client: posts batches to collectors, several at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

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

// The end of one post.
struct CollectorPostEnd {
  void* tag = nullptr;       // as given to Start
  CURLcode code = CURLE_OK;  // CURLE_OK: an answer came (status below)
  bool cancelled = false;    // ended by Cancel or the stop token
  std::string error;         // libcurl's reason when no answer came
  long status = 0;           // the final answer's status
  std::string statusText;    // "200 OK"
  std::string retryAfter;    // the answer's Retry-After value, "" when none
  std::string body;          // the kept part of the answer's body
};

// The transmitter's thread only, except Cancel and Wakeup (thread-safe). One multi handle drives
// every post; easy handles are made as posts need them and kept for the next ones, and the multi
// handle keeps the connections alive between posts (with HTTP/2 over TLS, posts to one collector
// share a connection where it offers that). Posts connect directly (no proxy), follow up to 10
// redirects repeating the post (the final answer's status is the one returned) and verify TLS
// peers against the system's trusted roots.
class CollectorClient {
 public:
  CollectorClient() = default;
  ~CollectorClient();
  CollectorClient(const CollectorClient&) = delete;
  CollectorClient& operator=(const CollectorClient&) = delete;

  emu::Error Init();
  // Starts a post of `len` bytes at `body` (which stay until the post ends) to `url` with
  // `headers`. Its end is returned by a later Run with `tag`. `st` stopped ends it as cancelled.
  emu::Error Start(const std::string& url, std::unique_ptr<emu::CurlHeaders> headers,
                   const char* body, size_t len, void* tag, std::stop_token st);
  // Drives the posts; waits at most `wait` for something to happen (a socket, libcurl's own timer,
  // Wakeup). Returns the posts that ended.
  std::vector<CollectorPostEnd> Run(std::chrono::milliseconds wait);
  // Posts started and not yet returned by Run.
  size_t InFlight() const { return active_.size(); }
  // Thread-safe. Ends every post in flight (as cancelled) and wakes Run.
  void Cancel();
  // Thread-safe. Wakes a Run that waits.
  void Wakeup();

 private:
  struct Transfer {
    emu::CurlEasy easy;
    emu::HttpAnswerCapture answer;
    std::unique_ptr<emu::CurlHeaders> headers;
    void* tag = nullptr;
  };
  emu::Error newTransfer(std::unique_ptr<Transfer>* out);

  CURLM* multi_ = nullptr;
  std::vector<std::unique_ptr<Transfer>> idle_;
  std::vector<std::unique_ptr<Transfer>> active_;  // guarded by being this thread's, see Cancel
  std::mutex cancelMu_;                            // active_'s membership against Cancel
};

}  // namespace vexa
