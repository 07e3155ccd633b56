// The collector of the process tests: a real HTTP server that decodes every batch posted to it
// with the proxy's own batch reader and keeps the records. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "emu/core/http_server.h"
#include "emu/util/error.h"

namespace vexatest {

// One record of a posted batch: the path it was posted to, the exporter name and the datagram.
struct PostedRecord {
  std::string path;
  std::string name;
  std::string payload;
};

class DecodingCollector {
 public:
  // Listens on `addr` at a free port; sockets belong to the network namespace of the calling
  // thread. A post whose body never arrives whole (its sender stopped or gave up mid-body) is
  // answered 500 and nothing of it is kept; a body that is not a well-formed batch counts as bad
  // (the records before its fault are kept) and is answered 200 like the others.
  explicit DecodingCollector(const std::string& addr = "127.0.0.1");
  ~DecodingCollector();
  DecodingCollector(const DecodingCollector&) = delete;
  DecodingCollector& operator=(const DecodingCollector&) = delete;

  const emu::Error& StartError() const { return startErr_; }
  uint16_t Port() const { return srv_.Port(); }
  std::vector<PostedRecord> Records();
  size_t Count();
  int Bad();
  // What each bad body broke, and its size.
  std::string BadWhy();

 private:
  std::mutex mu_;
  std::vector<PostedRecord> recs_;
  int bad_ = 0;
  std::string badWhy_;
  emu::Error startErr_;
  // Last: it goes first, its connections ended, before what its handler writes.
  emu::HttpServer srv_;
};

}  // namespace vexatest
