/*
 * Writes a minidump when the process crashes or dump() is called, and passes it to a separate
 * uploader program. The constructor copies the fixed arguments into buffers allocated ahead of
 * time and registers the context with Breakpad. On a signal, filterCallback decides whether to go
 * on, Breakpad writes the file, and dumpCallback appends the per-dump arguments, forks, executes
 * the uploader and waits for a limited time. Annotations and URL changes must therefore come
 * before the dump they are meant for. SetupBreakpadHandler keeps one manager for the process,
 * while the timeout is shared by all managers.
 */
#include "mayday/exception_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "client/linux/handler/exception_handler.h"
#include "mayday/mayday.h"
#include "mayday/time_util.h"

namespace kiv::rc {

const char* const ExceptionManager::AGENT_ID_FIELD = "agentId";
const char* const ExceptionManager::kUploaderPrimary = "/usr/local/bin/kiv-minidump-uploader";
const char* const ExceptionManager::kUploaderFallback = "/usr/bin/kiv-minidump-uploader";

namespace {

constexpr const char* kDumpDirectory = "/tmp";
// Passed as argv[0] whichever of the two paths is executed.
constexpr const char* kUploaderName = "kiv-minidump-uploader";

// Writes a text to standard error without touching the heap or stdio locks.
void writeStderr(const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    // Any other error ends the attempt, as there is nowhere left to report it.
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// Writes v in decimal at out (room for 21 bytes and the NUL); async-signal-safe.
void formatDecimal(int64_t v, char* out) {
  char digits[24];
  int n = 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
  // counterpart does not fit the signed type.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    // Digits come out last first, so 300 is stored as 0, 0, 3 and copied back in reverse. The do
    // loop runs once even for zero and gives "0".
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *out++ = '-';
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

// Tests only that the primary file can be opened for reading. The fallback is returned unchecked,
// so a missing uploader shows up only when execv fails.
std::string chooseUploaderPath() {
  int fd = open(ExceptionManager::kUploaderPrimary, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return ExceptionManager::kUploaderPrimary;
  }
  return ExceptionManager::kUploaderFallback;
}

ExceptionManager* g_manager = nullptr;
// How long a crash waits for the uploader (SetMinidumpUploaderTimeoutMs).
std::atomic<int> g_uploaderTimeoutMs{10000};

}  // namespace

// Runs in the forked child before execv and leaves 0, 1 and 2 open, so the uploader can still
// write to standard error.
void closeFileDescriptors() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur <= 3) return;
  // A limit of 1024 gives 1023 as the last descriptor. Unlimited or very large values are capped
  // at the largest int, so the cast in the loop below cannot turn negative.
  unsigned int last = lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > 0x7fffffff
                          ? 0x7fffffffU
                          : static_cast<unsigned int>(lim.rlim_cur - 1);
  if (syscall(SYS_close_range, 3U, last, 0U) == 0) return;
  // Kernels before 5.9: one close per descriptor.
  for (unsigned int fd = 3; fd <= last; ++fd) close(static_cast<int>(fd));
}

// ---- MinidumpUploadArgs ----

ExceptionManager::MinidumpUploadArgs::MinidumpUploadArgs(std::string_view loggerText,
                                                         std::string_view url,
                                                         std::string_view product,
                                                         std::string_view version)
    : logger(loggerText), serviceUrl(url) {
  // Allocated here so that crash-time code only copies bytes: the heap may be locked or damaged
  // when dumpCallback runs.
  for (char*& b : buffers) {
    b = new char[kArgSize];
    b[0] = '\0';
  }
  addArg(kUploaderName);
  addArg("-p" + std::string(product));
  addArg("-v" + std::string(version));
}

ExceptionManager::MinidumpUploadArgs::~MinidumpUploadArgs() {
  for (char* b : buffers) delete[] b;
}

// This overload allocates nothing, so dumpCallback can use it. The last index it fills is kMaxArgs
// - 2, which keeps a slot free for the null that ends argv; further arguments are dropped
// silently.
void ExceptionManager::MinidumpUploadArgs::addArg(const char* text) {
  if (count > kMaxArgs - 2) return;
  size_t n = strnlen(text, kArgSize - 1);
  memcpy(buffers[count], text, n);
  buffers[count][n] = '\0';
  ++count;
}

void ExceptionManager::MinidumpUploadArgs::addArg(std::string_view text) {
  if (count > kMaxArgs - 2) return;
  // The view need not end in a NUL, so the length comes from size(), cut to leave room for the
  // terminator.
  size_t n = text.size() < kArgSize - 1 ? text.size() : kArgSize - 1;
  memcpy(buffers[count], text.data(), n);
  buffers[count][n] = '\0';
  ++count;
}

// ---- CallbackContext ----

ExceptionManager::CallbackContext::CallbackContext(bool enabledFlag, std::string_view logger,
                                                   std::string_view serviceUrl,
                                                   std::string_view product,
                                                   std::string_view version, std::string path)
    : enabled(enabledFlag),
      args(logger, serviceUrl, product, version),
      uploaderPath(std::move(path)) {}

// ---- ExceptionManager ----

ExceptionManager::ExceptionManager(bool enabled, bool withSix, std::string_view logger,
                                   std::string_view serviceUrl, std::string_view product,
                                   std::string_view version, std::string_view commit)
    : descriptor_(kDumpDirectory),
      context_(enabled, logger, serviceUrl, product, version, chooseUploaderPath()) {
  // Breakpad keeps the address of context_, so the manager must stay in place while the handler
  // exists. With server_fd at -1 the dump is made by this process without a crash server.
  handler_ = std::make_unique<google_breakpad::ExceptionHandler>(
      descriptor_, &ExceptionManager::filterCallback, &ExceptionManager::dumpCallback, &context_,
      /*install_handler=*/true, /*server_fd=*/-1);
  addAnnotation("git", commit);
  if (withSix) context_.args.addArg("-6");
}

ExceptionManager::~ExceptionManager() = default;

// Each call takes one more argument slot for good, and a repeated key is added again rather than
// replaced. "agentId" with "agent-7" becomes "-aagentId=agent-7".
void ExceptionManager::addAnnotation(std::string_view key, std::string_view value) {
  std::string arg = "-a";
  arg.append(key).append("=").append(value);
  context_.args.addArg(std::string_view(arg));
}

void ExceptionManager::setCrashReportUrl(std::string_view url) {
  if (!url.empty()) context_.args.serviceUrl.assign(url);
}

void ExceptionManager::dump() {
  // Takes the same route through the callbacks as a real crash but returns afterwards.
  handler_->SimulateSignalDelivery(SIGABRT);
  // Breakpad keeps the file name of the last dump for a simulated signal: a fresh descriptor
  // gives the next dump a file of its own.
  handler_->set_minidump_descriptor(descriptor_);
}

// Returning false makes Breakpad skip both the dump and dumpCallback.
bool ExceptionManager::filterCallback(void* context) {
  return static_cast<CallbackContext*>(context)->enabled;
}

// Runs inside the signal handler of a process that may be broken, so it stays with preallocated
// buffers, the stack and plain system calls.
bool ExceptionManager::dumpCallback(const google_breakpad::MinidumpDescriptor& descriptor,
                                    void* context, bool succeeded) {
  auto* ctx = static_cast<CallbackContext*>(context);
  MinidumpUploadArgs& args = ctx->args;
  const int32_t fixed = args.count;

  // The same bound as in addArg, repeated because the buffer is written directly. The prefix is 12
  // bytes long, so the number starts at b + 12 and brings the terminator.
  if (args.count <= MinidumpUploadArgs::kMaxArgs - 2) {
    char* b = args.buffers[args.count];
    memcpy(b, "-aCrashTime=", 12);
    formatDecimal(util::TimeUtil::getTimestampMs() / 1000, b + 12);
    ++args.count;
  }
  // A null path still takes up an argument, which keeps the URL and logger in their places.
  args.addArg(descriptor.path() != nullptr ? descriptor.path() : "");
  args.addArg(args.serviceUrl.c_str());
  args.addArg(args.logger.c_str());

  char* argv[MinidumpUploadArgs::kMaxArgs];
  for (int32_t i = 0; i < args.count; ++i) argv[i] = args.buffers[i];
  argv[args.count] = nullptr;

  // The raw system call skips the atfork handlers, which take the allocator's locks: a crash
  // inside malloc would otherwise hang here for good.
#ifdef SYS_fork
  pid_t child = static_cast<pid_t>(syscall(SYS_fork));
#else
  pid_t child = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#endif
  if (child < 0) {
    writeStderr("Forking to send minidump failed!\n");
    _exit(-1);
  }
  if (child == 0) {
    // Must precede execv, otherwise the uploader would inherit the program's open files and
    // sockets.
    closeFileDescriptors();
    // The program keeps its termination signals blocked in every thread (its main loop takes
    // them); the uploader starts with nothing blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(ctx->uploaderPath.c_str(), argv);
    // Reached only when execv fails. The error number becomes the exit status, so a missing file
    // is reported by the parent as exit code 2.
    _exit(errno);
  }

  // The uploader gets a bounded time: a crashed process that waits for good is never restarted.
  int status = 0;
  pid_t r = 0;
  const int limitMs = g_uploaderTimeoutMs.load(std::memory_order_relaxed);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    // Returns 0 while the uploader still runs. Errors other than EINTR leave the loop with r at
    // -1, and nothing is printed.
    r = waitpid(child, &status, WNOHANG);
    if (r == child || (r < 0 && errno != EINTR)) break;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 5.9 s to 6.2 s gives 1000 - 700 = 300 ms.
    const int64_t spentMs =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spentMs >= limitMs) {
      // SIGKILL cannot be caught or blocked, so the blocking wait that follows can collect the
      // child without leaving a zombie.
      kill(child, SIGKILL);
      do {
        r = waitpid(child, &status, 0);
      } while (r < 0 && errno == EINTR);
      char line[96] = "Minidump uploader did not end within ";
      size_t n = strlen(line);
      formatDecimal(limitMs, line + n);
      n = strlen(line);
      // Thirteen bytes are the twelve visible ones, newline included, and the NUL.
      memcpy(line + n, " ms; killed\n", 13);
      writeStderr(line);
      r = 0;  // reported
      break;
    }
    const timespec step{0, 10 * 1000 * 1000};
    nanosleep(&step, nullptr);
  }
  if (r == child) {
    if (WIFSIGNALED(status)) {
      writeStderr("Minidump uploader didn't exit in a proper way\n");
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      char line[96] = "Failed to run minidump uploader, exit code ";
      size_t n = strlen(line);
      formatDecimal(WEXITSTATUS(status), line + n);
      n = strlen(line);
      line[n] = '\n';
      line[n + 1] = '\0';
      writeStderr(line);
    }
  }

  // Drops the time, path, URL and logger again, so the next dump starts from the fixed arguments.
  args.count = fixed;
  return succeeded;
}

// Null until SetupBreakpadHandler has run.
ExceptionManager* exceptionManager() {
  return g_manager;
}

}  // namespace kiv::rc

// Zero and negative values are ignored and the earlier limit stays; the result is 0 either way.
extern "C" int SetMinidumpUploaderTimeoutMs(int ms) {
  if (ms > 0) kiv::rc::g_uploaderTimeoutMs.store(ms, std::memory_order_relaxed);
  return 0;
}

extern "C" int SetupBreakpadHandler(const char* logger, const char* serviceUrl, const char* product,
                                    const char* version, const char* commit) {
  using kiv::rc::ExceptionManager;
  // Only the first call takes effect. Later ones return 0 too, but their arguments are ignored.
  if (kiv::rc::g_manager != nullptr) return 0;
  // Null pointers become empty texts, since building a string_view from null is undefined.
  auto s = [](const char* p) { return std::string_view(p != nullptr ? p : ""); };
  // Never deleted, so the handler stays installed until the process ends.
  kiv::rc::g_manager = new ExceptionManager(/*enabled=*/true, /*withSix=*/true, s(logger),
                                            s(serviceUrl), s(product), s(version), s(commit));
  return 0;
}
