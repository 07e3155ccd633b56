// ctest-labels: unit;threads
#include "emu/util/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace emu {
namespace {

using namespace std::chrono_literals;

// A real HTTP/1.1 peer on 127.0.0.1 that answers each path with fixed bytes, one thread per
// connection. It records the method, path and body of every request. "/hang" is never answered.
class ScriptedPeer {
 public:
  // One parsed request. The body holds exactly the bytes that Content-Length declared, and is
  // empty when that header is missing.
  struct Seen {
    std::string method, path, body;
  };

  // Binding with port 0 lets the kernel pick a free port, which getsockname then reads back for
  // Url. The socket already listens before the acceptor thread starts, so a client may connect as
  // soon as the constructor returns.
  ScriptedPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // Shutting a socket down wakes the thread blocked on it, while the descriptors are closed only
  // after the joins, so no thread can end up using a number that has been reused.
  ~ScriptedPeer() {
    {
      // The flag and the shutdowns share one critical section. A connection accepted afterwards
      // sees stopping_ and is closed by Accept; otherwise its worker could block in recv for good
      // and the join below would hang.
      std::lock_guard lk(mu_);
      stopping_ = true;
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    ::shutdown(fd_, SHUT_RDWR);
    // The acceptor goes first because it is the thread that appends to workers_ and conns_. Once
    // it has ended, both can be walked without the lock.
    acceptor_.join();
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy made under the lock, since workers may still be appending.
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // False when fewer than `n` requests arrived within 10 s. Requests count once they are read in
  // full, before an answer is sent, so "/hang" counts too.
  bool WaitForRequests(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return seen_.size() >= n; });
  }

 private:
  // The whole answer for a path, head and body in one string. "/continue" holds two heads, an
  // interim one and the final one, and the relative Location values resolve against the same peer.
  static std::string Answer(const std::string& path) {
    if (path == "/ok") return "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    if (path == "/continue") {
      return "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nhi";
    }
    if (path == "/redirect") {
      return "HTTP/1.1 302 Found\r\nLocation: /ok\r\nContent-Length: 4\r\n\r\nmove";
    }
    if (path == "/loop")
      return "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n";
    if (path == "/big") {
      return "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'x');
    }
    // Chunk sizes are hexadecimal: 2710 is 10000, the length of the run of 'y'. Without a
    // Content-Length the client learns the size only while reading.
    if (path == "/big-chunked") {
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2710\r\n" +
             std::string(10000, 'y') + "\r\n0\r\n\r\n";
    }
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  }

  void Accept() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Held across the check and both appends, so the destructor either finds the connection in
      // conns_ or has already set stopping_.
      std::lock_guard lk(mu_);
      if (stopping_) {
        ::close(c);
        return;
      }
      conns_.push_back(c);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }

  // Serves one connection until it ends, request after request, so a client may reuse it. Bytes
  // read past the current request stay in `buf` for the next round. The descriptor is left open on
  // return, because the destructor closes it.
  void Serve(int c) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      const std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      Seen s;
      s.method = head.substr(0, head.find(' '));
      // For "POST /ok HTTP/1.1" the first space is at 4, so p0 is 5; the next space is at 8, and
      // the 3 characters between them are "/ok".
      const size_t p0 = head.find(' ') + 1;
      s.path = head.substr(p0, head.find(' ', p0) - p0);
      size_t clen = 0;
      // The match is case-sensitive, and 16 is the length of "Content-Length: ". A request without
      // the header, such as a GET, keeps a length of 0.
      if (const size_t at = head.find("Content-Length: "); at != std::string::npos) {
        clen = std::strtoul(head.c_str() + at + 16, nullptr, 10);
      }
      while (buf.size() < clen) {
        const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      s.body = buf.substr(0, clen);
      buf.erase(0, clen);
      // Copied because `s` is moved into seen_ before the answer is chosen.
      const std::string path = s.path;
      {
        // Recorded before the answer is sent, so a test that has received its answer is sure to
        // find the request in Requests().
        std::lock_guard lk(mu_);
        seen_.push_back(std::move(s));
      }
      cv_.notify_all();
      if (path == "/hang") continue;  // the next read ends when the peer stops
      const std::string a = Answer(path);
      // The client may have closed the connection, as it does when it gives up on a large body.
      // MSG_NOSIGNAL turns that into an error return instead of a SIGPIPE that would kill the test
      // process.
      if (::send(c, a.data(), a.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(a.size())) return;
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  // Guards stopping_, conns_ and seen_, and the appends to workers_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
};

// A client as the three product clients build theirs: common options, a capture, direct.
struct Client {
  // Init comes before Capture because it creates the handle the capture is attached to. By default
  // up to 1 MiB of body is kept and no length ends the transfer.
  explicit Client(HttpClientOptions o = {}, uint64_t keep = 1 << 20,
                  uint64_t failPast = std::numeric_limits<uint64_t>::max()) {
    o.Direct = true;
    EXPECT_TRUE(easy.Init(o).ok());
    cap.KeepBytes = keep;
    cap.FailPastBytes = failPast;
    easy.Capture(&cap);
  }
  // Arm comes after the settings and right before Perform. It also resets the capture, so `cap`
  // describes this request alone.
  CURLcode Get(const std::string& url, std::stop_token st = {}) {
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    easy.SetRequestBody(nullptr, 0);
    easy.Arm(std::move(st));
    return easy.Perform();
  }
  // `body` is not copied by SetRequestBody. That is fine here because Perform returns only when
  // the transfer is over, while the caller's string is still alive.
  CURLcode Post(const std::string& url, const std::string& body) {
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    easy.SetRequestBody(body.data(), body.size());
    easy.Arm();
    return easy.Perform();
  }
  CurlEasy easy;
  HttpAnswerCapture cap;
};

TEST(HttpClientHeaders, LinesWithLineBreaksOrNulAreRefused) {
  struct Case {
    std::string line;
    bool ok;
  };
  // The last case passes its length explicitly, as a plain literal would stop at the NUL: 23
  // characters up to "a", the NUL and "b" make 25.
  const Case cases[] = {
      {"Authorization: Bearer abc", true},
      {"X_agent_token;", true},
      {"Content-Type:", true},
      {"Authorization: Bearer a\r\nX-Evil: 1", false},
      {"Authorization: Bearer a\nb", false},
      {std::string("Authorization: Bearer a\0b", 25), false},
  };
  for (const Case& c : cases) {
    CurlHeaders h;
    const Error e = h.Add(c.line);
    EXPECT_EQ(e.ok(), c.ok) << c.line;
    EXPECT_EQ(h.get() != nullptr, c.ok) << "a refused line must not be appended: " << c.line;
    if (!c.ok) {
      EXPECT_EQ(e.What(), "invalid header field value for \"Authorization\"");
    }
  }
}

// The shortened name checks that a mere prefix does not count as equal, and 299 stands for the
// codes without a phrase.
TEST(HttpClientHeaders, EqualFoldAndReasonPhrases) {
  EXPECT_TRUE(EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFold("Content-Length", "Content-Lengt"));
  EXPECT_FALSE(EqualFold("a", "b"));
  EXPECT_STREQ(HttpReasonPhrase(404), "Not Found");
  EXPECT_STREQ(HttpReasonPhrase(299), "");
}

// The peer sends the 100 and 201 heads back to back, so a capture that kept the first head would
// show "100 Continue" here.
TEST(HttpClientCapture, StatusTextAndBodyAreThoseOfTheLastAnswerHead) {
  ScriptedPeer peer;
  Client c;
  ASSERT_EQ(c.Get(peer.Url("/continue")), CURLE_OK);
  EXPECT_EQ(c.easy.Status(), 201);
  EXPECT_EQ(c.cap.StatusText, "201 Created");
  EXPECT_EQ(c.cap.Body, "hi");
  // The same handle again: nothing of the last answer is left.
  ASSERT_EQ(c.Get(peer.Url("/ok")), CURLE_OK);
  EXPECT_EQ(c.cap.StatusText, "200 OK");
  EXPECT_EQ(c.cap.Body, "hello");
}

// Received counts all 10000 bytes although only 100 are kept, and dropping the rest is no failure.
TEST(HttpClientCapture, BodyPastTheKeptPartIsReadAndDropped) {
  ScriptedPeer peer;
  Client c({}, /*keep=*/100);
  ASSERT_EQ(c.Get(peer.Url("/big")), CURLE_OK);
  EXPECT_EQ(c.cap.Body, std::string(100, 'x'));
  EXPECT_EQ(c.cap.Received, 10000u);
  EXPECT_FALSE(c.cap.TooLarge);
}

TEST(HttpClientCapture, BodyPastTheFailBoundEndsTheTransfer) {
  ScriptedPeer peer;
  // Declared length: refused before the body is read.
  Client declared({}, 1 << 20, /*failPast=*/4096);
  EXPECT_EQ(declared.Get(peer.Url("/big")), CURLE_FILESIZE_EXCEEDED);
  // No declared length: ended by the body callback.
  Client chunked({}, 1 << 20, /*failPast=*/4096);
  // libcurl reports CURLE_WRITE_ERROR when a write callback accepts fewer bytes than it was
  // handed.
  EXPECT_EQ(chunked.Get(peer.Url("/big-chunked")), CURLE_WRITE_ERROR);
  EXPECT_TRUE(chunked.cap.TooLarge);
  EXPECT_LE(chunked.cap.Body.size(), 4096u);
}

TEST(HttpClientRedirects, WithoutFollowingThe3xxIsTheAnswer) {
  ScriptedPeer peer;
  Client c;
  ASSERT_EQ(c.Post(peer.Url("/redirect"), "batch"), CURLE_OK);
  EXPECT_EQ(c.easy.Status(), 302);
  EXPECT_EQ(c.cap.Body, "move");
  ASSERT_EQ(peer.Requests().size(), 1u);
}

// By default libcurl turns a POST into a GET after a 302, so the method and body of the second
// request are what shows that the policy took effect.
TEST(HttpClientRedirects, FollowingRepeatsThePostWithItsBody) {
  ScriptedPeer peer;
  HttpClientOptions o;
  o.Redirects = RedirectPolicy::kFollowRepeatingPost;
  Client c(o);
  ASSERT_EQ(c.Post(peer.Url("/redirect"), "batch"), CURLE_OK);
  EXPECT_EQ(c.easy.Status(), 200);
  EXPECT_EQ(c.cap.StatusText, "200 OK");
  EXPECT_EQ(c.cap.Body, "hello");  // the final answer's body alone
  const auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].path, "/ok");
  EXPECT_EQ(seen[1].body, "batch");
}

// The fourth answer is a 302 as well; following it would be a fourth redirect, past the limit of
// 3, so no fifth request is sent.
TEST(HttpClientRedirects, FollowingGivesUpPastTheLimit) {
  ScriptedPeer peer;
  HttpClientOptions o;
  o.Redirects = RedirectPolicy::kFollowRepeatingPost;
  o.MaxRedirects = 3;
  Client c(o);
  EXPECT_EQ(c.Post(peer.Url("/loop"), "x"), CURLE_TOO_MANY_REDIRECTS);
  EXPECT_EQ(peer.Requests().size(), 4u);  // the first and three redirects
}

TEST(HttpClientCancel, TimeoutEndsAnUnansweredRequest) {
  ScriptedPeer peer;
  HttpClientOptions o;
  o.Timeout = 200ms;
  Client c(o);
  const CURLcode rc = c.Get(peer.Url("/hang"));
  EXPECT_EQ(rc, CURLE_OPERATION_TIMEDOUT) << c.easy.ErrorText(rc);
  // Tells a timeout apart from a stop: only the latter makes Cancelled true.
  EXPECT_FALSE(c.easy.Cancelled());
}

TEST(HttpClientCancel, StopOrCancelFromAnotherThreadEndsTheTransfer) {
  for (const bool useStop : {true, false}) {
    ScriptedPeer peer;
    Client c;
    std::stop_source src;
    std::thread canceller([&] {
      // Waiting until the peer has the request ensures that Arm has already run. A Cancel made
      // earlier would be cleared by Arm, and the transfer would then never end.
      ASSERT_TRUE(peer.WaitForRequests(1));
      if (useStop) {
        src.request_stop();
      } else {
        c.easy.Cancel();
      }
    });
    const CURLcode rc = c.Get(peer.Url("/hang"), src.get_token());
    canceller.join();
    EXPECT_EQ(rc, CURLE_ABORTED_BY_CALLBACK) << c.easy.ErrorText(rc);
    EXPECT_TRUE(c.easy.Cancelled());
    // Armed again, the handle works: a past cancel is forgotten.
    EXPECT_EQ(c.Get(peer.Url("/ok")), CURLE_OK);
  }
}

TEST(HttpClientFetch, OneShotExchanges) {
  ScriptedPeer peer;
  const std::string body = "ping";
  HttpReply r = HttpFetch(peer.Url("/ok"), &body, {"Content-Type: application/json"}, 10s);
  ASSERT_TRUE(r.ok()) << curl_easy_strerror(r.Code);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "hello");
  r = HttpFetch(peer.Url("/redirect"), nullptr, {}, 10s);  // no redirect followed
  EXPECT_EQ(r.Status, 302);
  EXPECT_EQ(r.Body, "move");
  // Two requests for two exchanges: the 302 was returned without a visit to its Location.
  ASSERT_EQ(peer.Requests().size(), 2u);
  EXPECT_EQ(peer.Requests()[0].method, "POST");
  EXPECT_EQ(peer.Requests()[0].body, "ping");
  EXPECT_EQ(peer.Requests()[1].method, "GET");

  // Refused before anything is sent.
  r = HttpFetch(peer.Url("/ok"), nullptr, {"Authorization: Bearer a\r\nX: 1"}, 10s);
  EXPECT_EQ(r.Code, CURLE_BAD_FUNCTION_ARGUMENT);
  // An answer past the body bound fails the exchange.
  r = HttpFetch(peer.Url("/big-chunked"), nullptr, {}, 10s, /*maxBody=*/100);
  EXPECT_FALSE(r.ok());
  // "/ok", "/redirect" and "/big-chunked" make three; the exchange with the refused header never
  // reached the peer.
  EXPECT_EQ(peer.Requests().size(), 3u);
}

TEST(HttpClientProxyEnv, ProxyEnvironmentInEitherCase) {
  const char* names[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                         "https_proxy", "NO_PROXY",   "no_proxy"};
  // All six names are cleared first, so proxy settings of the machine running the test cannot leak
  // in.
  for (const char* n : names) unsetenv(n);
  setenv("HTTP_PROXY", "http://up:1", 1);
  setenv("https_proxy", "http://low:2", 1);
  setenv("no_proxy", "skip.example", 1);
  ProxyEnv e = ProxyEnv::FromEnvironment();
  EXPECT_EQ(e.HttpProxy, "http://up:1");
  EXPECT_EQ(e.HttpsProxy, "http://low:2");
  EXPECT_EQ(e.NoProxy, "skip.example");
  setenv("http_proxy", "http://low:3", 1);  // upper case wins
  EXPECT_EQ(ProxyEnv::FromEnvironment().HttpProxy, "http://up:1");
  for (const char* n : names) unsetenv(n);

  // `e` holds copies of the values, so it still answers after the variables are gone. The scheme
  // of the URL picks the proxy.
  EXPECT_EQ(e.ProxyFor("http://cp.example:80/x"), "http://up:1");
  EXPECT_EQ(e.ProxyFor("https://cp.example/x"), "http://low:2");
  EXPECT_EQ(e.ProxyFor("http://127.0.0.5:80/x"), "") << "loopback is always direct";
  EXPECT_EQ(e.ProxyFor("http://[::1]:80/x"), "");
  EXPECT_EQ(e.ProxyFor("https://LocalHost/x"), "");
}

}  // namespace
}  // namespace emu
