// Runs a program to its end for process-level tests: captures standard output and standard error
// and the exit status. Thread-safe (no shared state).
#pragma once

#include <netinet/in.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexatest {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;        // exit status, or -1 when the process did not exit normally
  bool timedOut = false;  // killed at the deadline
};

// Runs argv[0] with the arguments argv[1..] in `cwd` (empty: the current directory). A process
// still running after `limit` is killed.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd = "",
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// A program started in the background with its standard output and error written to files;
// killed (SIGKILL) and reaped by the destructor if still running. Main thread only.
class BackgroundProcess {
 public:
  // Starts argv with its output in `outFile` and its errors in `errFile` (both created anew) and
  // with extra environment entries "NAME=value".
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& outFile,
                    const std::string& errFile, const std::vector<std::string>& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int Pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the end; false on timeout. Then ExitStatus() (-1 if killed by a signal) and
  // TermSignal() (0 if it exited).
  bool Wait(std::chrono::milliseconds limit);
  bool Running();
  int ExitStatus() const { return exitStatus_; }
  int TermSignal() const { return termSignal_; }
  std::string Out() const;
  std::string Err() const;

 private:
  int pid_ = -1;
  bool reaped_ = false;
  int exitStatus_ = -1;
  int termSignal_ = 0;
  std::string outFile_, errFile_;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// A TCP or UDP port that was free a moment ago on 127.0.0.1 (type SOCK_STREAM or SOCK_DGRAM).
uint16_t FreePort(int type);

// Sends `payload` `n` times to 127.0.0.1:`port` from a socket bound to the IPv4 address `src`
// (an exporter on a loopback address); false when a step fails.
bool SendUdpFrom(const char* src, uint16_t port, const std::string& payload, int n = 1);

// Sends one datagram on the UDP socket `fd` to `to` with the source address `src` (a local address
// of the sender's host, chosen per datagram with IP_PKTINFO, so one socket stands for many
// exporters); false when the send fails.
bool SendUdpAs(int fd, const sockaddr_in& to, in_addr src, std::string_view payload);

// Waits until `f()` is true or `limit` has passed; returns the last `f()`.
template <class F>
bool WaitUntil(F f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return f();
}

// A fresh empty directory under the system's temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to the file `name` inside the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace vexatest
