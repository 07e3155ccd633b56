/*
 * Starts programs with fork and execv, gathers what they print, and gives tests their ports,
 * datagrams and scratch directories. RunProcess blocks and drains two pipes into memory, while
 * BackgroundProcess sends the output to files, so a test can read it through Out and Err while the
 * program still runs. Running also does the reaping: it collects the child's end and stores its
 * exit status or signal, and Wait polls it. ExitStatus and TermSignal therefore mean something
 * only after Running has returned false or Wait true.
 */
#include "tests/integration/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vexatest {

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         std::chrono::milliseconds limit) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC closes these descriptors at execv. The copies dup2 puts on 1 and 2 do not inherit
  // the flag, so the program keeps its output.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // execv needs a null-terminated array. The pointers refer to the strings in argv, which outlive
  // the call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execv(args[0], args.data());
    _exit(127);
  }
  // Unless the parent drops its write ends, read never reports end of file, even after the child
  // is gone.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  // Both pipes are drained together: a child blocked on a full error pipe would never finish its
  // standard output.
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast truncates, so 0.4 ms left becomes 0 and counts as expired.
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      r.timedOut = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can come without POLLIN, and the read returning 0 then closes the slot. poll
      // ignores negative descriptors, hence the -1 for a finished one.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::string& outFile, const std::string& errFile,
                                     const std::vector<std::string>& env)
    : outFile_(outFile), errFile_(errFile) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child opens the files, so the constructor can return before they exist; Out and Err give
    // "" until then.
    int o = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    // This changes the child's copy of the environment only, and execv passes it on.
    for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
    execv(args[0], args.data());
    _exit(127);
  }
}

BackgroundProcess::~BackgroundProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

void BackgroundProcess::Signal(int sig) const {
  // Once the child is reaped its number may belong to another process, so nothing is sent.
  if (!reaped_) kill(pid_, sig);
}

bool BackgroundProcess::Running() {
  if (reaped_) return false;
  int st = 0;
  // WNOHANG makes this return 0 at once while the child runs. An ended child can be collected just
  // once, which is why reaped_ remembers it.
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    if (WIFEXITED(st)) exitStatus_ = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) termSignal_ = WTERMSIG(st);
    return false;
  }
  return true;
}

bool BackgroundProcess::Wait(std::chrono::milliseconds limit) {
  return WaitUntil([&] { return !Running(); }, limit);
}

std::string BackgroundProcess::Out() const {
  return ReadFile(outFile_);
}
std::string BackgroundProcess::Err() const {
  return ReadFile(errFile_);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

uint16_t FreePort(int type) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is 0, so the system picks a free one and getsockname reads it back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  close(fd);
  return ntohs(a.sin_port);
}

bool SendUdpFrom(const char* src, uint16_t port, const std::string& payload, int n) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  bool ok = inet_pton(AF_INET, src, &a.sin_addr) == 1 &&
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The first failed send ends the loop. With n = 0 the result tells only whether the bind worked.
  for (int i = 0; ok && i < n; i++) {
    ok = sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                sizeof to) == static_cast<ssize_t>(payload.size());
  }
  close(fd);
  return ok;
}

bool SendUdpAs(int fd, const sockaddr_in& to, in_addr src, std::string_view payload) {
  iovec iov{const_cast<char*>(payload.data()), payload.size()};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr m{};
  m.msg_name = const_cast<sockaddr_in*>(&to);
  m.msg_namelen = sizeof to;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo pi{};
  // For an outgoing datagram ipi_spec_dst is the source address; the interface index stays 0,
  // which leaves the interface to routing.
  pi.ipi_spec_dst = src;
  std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
  return sendmsg(fd, &m, 0) == static_cast<ssize_t>(payload.size());
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
  // the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vexa-it-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  // The temporary stream is closed at the end of this statement, so a program started next finds
  // the content written out.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

}  // namespace vexatest
