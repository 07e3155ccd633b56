/*
 * Gives fuzz targets loggers that share one discarding sink and a single in-memory file, all kept
 * in function statics until the process ends. The logger map has no lock, so calls must stay on
 * one thread.
 */
#include "fuzz/fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

namespace fuzz {
namespace {

class NullSink : public emu::LogSink {
 public:
  void Write(std::string_view) override {}
  void Sync() override {}
};

}  // namespace

emu::Logger& QuietLogger(std::string_view service) {
  static NullSink sink;
  static std::map<std::string, std::unique_ptr<emu::Logger>, std::less<>> loggers;
  auto it = loggers.find(service);
  if (it == loggers.end()) {
    it = loggers
             .emplace(std::string(service),
                      std::make_unique<emu::Logger>(std::string(service), emu::Level::Debug, &sink))
             .first;
  }
  return *it->second;
}

std::string InputFile(std::string_view data) {
  static const int fd = memfd_create("fuzz-input", 0);
  // Emptying the file first drops the previous input's tail: 3 bytes after 10 leave a file of 3,
  // not 10.
  if (fd < 0 || ftruncate(fd, 0) != 0) Fail("memfd");
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n <= 0) Fail("memfd write");
    done += static_cast<size_t>(n);
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace fuzz
