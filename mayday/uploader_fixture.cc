/*
 * Gives the crash tests a fake uploader, forked children and a dump reader. FakeUploader copies
 * the fake binary to the installed path and names a record file in the environment; a child
 * started afterwards inherits that variable, and runs() decodes what the fake appended. The
 * results of children and dump readings come back as plain structs.
 */
#include "mayday/uploader_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kiv::rc::testing {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tempPath(const char* stem) {
  std::string p = std::string("/tmp/") + stem + "XXXXXX";
  const int fd = mkstemp(p.data());
  if (fd >= 0) close(fd);
  return p;
}

}  // namespace

const char* fakeUploaderBinary() {
  return MAYDAY_FAKE_UPLOADER;
}

std::string FakeUploader::whyNotInstallable() {
  if (geteuid() != 0) return "needs root to install a file under /usr/local/bin";
  struct stat st {};
  // A file identical to the fake, such as one left by an interrupted test, doesn't count as a real
  // uploader and may be replaced.
  if (stat(kPath, &st) == 0 && readFile(kPath) != readFile(fakeUploaderBinary())) {
    return std::string("a real uploader is installed at ") + kPath;
  }
  return "";
}

FakeUploader::FakeUploader() : record_(tempPath("mayday-uploader-runs.")) {
  // The copy is written beside the target, made executable and then renamed, so the final path
  // doesn't show a half-written program.
  const std::string tmp = std::string(kPath) + ".installing";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << readFile(fakeUploaderBinary());
  }
  chmod(tmp.c_str(), 0755);
  rename(tmp.c_str(), kPath);
  setenv("MAYDAY_FAKE_OUT", record_.c_str(), 1);
}

FakeUploader::~FakeUploader() {
  unlink(kPath);
  unlink(record_.c_str());
  unsetenv("MAYDAY_FAKE_OUT");
}

std::vector<UploaderRun> FakeUploader::runs() const {
  const std::string data = readFile(record_);
  std::vector<std::string> fields;
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t end = data.find('\0', pos);
    if (end == std::string::npos) break;
    fields.push_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  std::vector<UploaderRun> runs;
  size_t i = 0;
  while (i < fields.size()) {
    // For example, the fields "2", "up", "-px", "" give argv {"up", "-px"} and an empty openFds.
    const size_t n = std::stoul(fields[i++]);
    UploaderRun r;
    for (size_t k = 0; k < n && i < fields.size(); ++k) r.argv.push_back(fields[i++]);
    if (i < fields.size()) r.openFds = fields[i++];
    runs.push_back(std::move(r));
  }
  return runs;
}

ChildResult runInChild(const std::function<void()>& fn) {
  const std::string errPath = tempPath("mayday-child-stderr.");
  // Text still buffered at the fork would exist in both processes and could be written twice.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(errPath.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) _exit(120);
    dup2(fd, STDERR_FILENO);
    close(fd);
    fn();
    _exit(0);
  }
  ChildResult r;
  if (pid > 0) waitpid(pid, &r.status, 0);
  r.err = readFile(errPath);
  unlink(errPath.c_str());
  return r;
}

Stackwalk stackwalk(const std::string& dumpPath) {
  Stackwalk r;
  const std::string cmd = std::string("'") + MAYDAY_STACKWALK + "' '" + dumpPath + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  // A reader ended by a signal has no exit code and is reported as -1.
  r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace kiv::rc::testing
