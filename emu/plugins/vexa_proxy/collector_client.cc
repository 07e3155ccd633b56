#include "emu/plugins/vexa_proxy/collector_client.h"

#include <utility>

namespace vexa {

CollectorClient::~CollectorClient() {
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

emu::Error CollectorClient::Init() {
  emu::HttpClientOptions o;
  o.Timeout = kCollectorPostTimeout;
  o.Redirects = emu::RedirectPolicy::kFollowRepeatingPost;
  o.Direct = true;
  if (emu::Error e = easy_.Init(o); !e.ok()) return emu::Error("failed to create HTTP client");
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return emu::Error("failed to create HTTP client");
  curl_easy_setopt(easy_.get(), CURLOPT_UPLOAD_BUFFERSIZE, kCollectorUploadBufferBytes);
  answer_.KeepBytes = kCollectorKeptAnswerBytes;
  easy_.Capture(&answer_);
  return {};
}

void CollectorClient::Cancel() {
  easy_.Cancel();
  curl_multi_wakeup(multi_);
}

emu::Result<long> CollectorClient::Post(const std::string& url, const emu::CurlHeaders& headers,
                                        const char* body, size_t len, std::stop_token st) {
  CURL* c = easy_.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  easy_.SetRequestBody(body, len);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  emu::Error err = perform(std::move(st));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (!err.ok()) return err;
  return easy_.Status();
}

emu::Error CollectorClient::perform(std::stop_token st) {
  easy_.Arm(st);
  CURLMcode mc = curl_multi_add_handle(multi_, easy_.get());
  if (mc != CURLM_OK) return emu::Error(curl_multi_strerror(mc));
  emu::Error err;
  bool done = false;
  while (!done) {
    int running = 0;
    mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      err = emu::Error(curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      done = true;
      if (m->data.result == CURLE_ABORTED_BY_CALLBACK && easy_.Cancelled()) {
        err = emu::Error("context canceled");
      } else if (m->data.result != CURLE_OK) {
        err = emu::Error(easy_.ErrorText(m->data.result));
      }
    }
    if (done) break;
    if (easy_.Cancelled()) {
      err = emu::Error("context canceled");
      break;
    }
    mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      err = emu::Error(curl_multi_strerror(mc));
      break;
    }
  }
  curl_multi_remove_handle(multi_, easy_.get());
  return err;
}

}  // namespace vexa
