/*
 * Runs several HTTP posts at once over one libcurl multi handle. Start takes a transfer from idle_
 * or builds one, adds it to the multi handle and puts it in active_; Run drives libcurl, reports
 * transfers that finished or were cancelled and returns them to idle_ for reuse. Init must succeed
 * first. Cancel may come from another thread, so cancelMu_ covers the changes Start and Run make
 * to active_.
 */
#include "emu/plugins/vexa_proxy/collector_client.h"

#include <algorithm>
#include <utility>

namespace vexa {

// Easy handles leave the multi handle before clear() destroys them, and the multi handle is
// cleaned up last, the order libcurl asks for.
CollectorClient::~CollectorClient() {
  for (auto& t : active_) curl_multi_remove_handle(multi_, t->easy.get());
  active_.clear();
  idle_.clear();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

emu::Error CollectorClient::Init() {
  emu::CurlGlobalInit();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return emu::Error("failed to create HTTP client");
  // Each post is a request of its own on HTTP/1.1; over HTTP/2 they share the connection.
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  std::unique_ptr<Transfer> first;
  if (emu::Error e = newTransfer(&first); !e.ok()) return e;
  idle_.push_back(std::move(first));
  return {};
}

emu::Error CollectorClient::newTransfer(std::unique_ptr<Transfer>* out) {
  auto t = std::make_unique<Transfer>();
  emu::HttpClientOptions o;
  o.Timeout = kCollectorPostTimeout;
  o.Redirects = emu::RedirectPolicy::kFollowRepeatingPost;
  o.Direct = true;
  if (emu::Error e = t->easy.Init(o); !e.ok()) return emu::Error("failed to create HTTP client");
  curl_easy_setopt(t->easy.get(), CURLOPT_UPLOAD_BUFFERSIZE, kCollectorUploadBufferBytes);
  // A second post to a collector waits for the first one's connection where it can multiplex
  // instead of opening one more.
  curl_easy_setopt(t->easy.get(), CURLOPT_PIPEWAIT, 1L);
  t->answer.KeepBytes = kCollectorKeptAnswerBytes;
  t->easy.Capture(&t->answer);
  *out = std::move(t);
  return {};
}

// Marks the transfers and wakes the poll, but removes nothing: Run takes them off the multi handle
// on its own thread.
void CollectorClient::Cancel() {
  std::lock_guard lk(cancelMu_);
  for (auto& t : active_) t->easy.Cancel();
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

void CollectorClient::Wakeup() {
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

emu::Error CollectorClient::Start(const std::string& url, std::unique_ptr<emu::CurlHeaders> headers,
                                  const char* body, size_t len, void* tag, std::stop_token st) {
  std::unique_ptr<Transfer> t;
  if (!idle_.empty()) {
    t = std::move(idle_.back());
    idle_.pop_back();
  } else if (emu::Error e = newTransfer(&t); !e.ok()) {
    return e;
  }
  CURL* c = t->easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  t->easy.SetRequestBody(body, len);
  t->headers = std::move(headers);
  // libcurl keeps a pointer to the header list without copying it, so the transfer owns the list
  // until the post ends. Null clears the setting on a reused handle.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->headers ? t->headers->get() : nullptr);
  // Run gets back to the Transfer through this raw pointer, which stays valid as the unique_ptr
  // moves between the vectors.
  curl_easy_setopt(c, CURLOPT_PRIVATE, t.get());
  t->tag = tag;
  t->easy.Arm(std::move(st));
  if (CURLMcode mc = curl_multi_add_handle(multi_, c); mc != CURLM_OK) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    t->headers.reset();
    idle_.push_back(std::move(t));
    return emu::Error(curl_multi_strerror(mc));
  }
  std::lock_guard lk(cancelMu_);
  active_.push_back(std::move(t));
  return {};
}

std::vector<CollectorPostEnd> CollectorClient::Run(std::chrono::milliseconds wait) {
  std::vector<CollectorPostEnd> ended;
  auto finish = [&](Transfer* t, CURLcode rc) {
    CollectorPostEnd e;
    e.tag = t->tag;
    e.code = rc;
    if (rc == CURLE_ABORTED_BY_CALLBACK && t->easy.Cancelled()) {
      e.cancelled = true;
      e.error = "context canceled";
    } else if (rc != CURLE_OK) {
      e.error = t->easy.ErrorText(rc);
    } else {
      e.status = t->easy.Status();
      e.statusText = std::move(t->answer.StatusText);
      e.retryAfter = std::move(t->answer.RetryAfter);
      e.body = std::move(t->answer.Body);
    }
    curl_multi_remove_handle(multi_, t->easy.get());
    // The handle must let go of the list before it is freed, or the idle handle would keep a
    // dangling pointer.
    curl_easy_setopt(t->easy.get(), CURLOPT_HTTPHEADER, nullptr);
    t->headers.reset();
    std::lock_guard lk(cancelMu_);
    auto it = std::find_if(active_.begin(), active_.end(), [&](auto& p) { return p.get() == t; });
    // Moved out before the erase, which would otherwise destroy the transfer and its easy handle.
    idle_.push_back(std::move(*it));
    active_.erase(it);
    ended.push_back(std::move(e));
  };
  auto collect = [&] {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      // The result is passed by value because the message behind m does not survive the removal of
      // the handle in finish.
      finish(t, m->data.result);
    }
  };
  int running = 0;
  (void)curl_multi_perform(multi_, &running);
  collect();
  if (!ended.empty()) return ended;
  // A cancelled transfer ends at libcurl's next progress call; one that waits for a socket would
  // otherwise sleep until its timer.
  {
    std::lock_guard lk(cancelMu_);
    for (auto& t : active_) {
      if (t->easy.Cancelled()) wait = std::chrono::milliseconds(0);
    }
  }
  (void)curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  (void)curl_multi_perform(multi_, &running);
  collect();
  // Transfers cancelled while libcurl had nothing to do for them end here.
  std::vector<Transfer*> cut;
  {
    // Gather first and finish after the lock is released: finish locks cancelMu_ itself, which is
    // not recursive, and erases from active_, which would invalidate this loop.
    std::lock_guard lk(cancelMu_);
    for (auto& t : active_) {
      if (t->easy.Cancelled()) cut.push_back(t.get());
    }
  }
  for (Transfer* t : cut) finish(t, CURLE_ABORTED_BY_CALLBACK);
  return ended;
}

}  // namespace vexa
