// A stand-in for kiv-minidump-uploader, used by the tests: appends one record of how it was run to
// the file named by MAYDAY_FAKE_OUT, then exits with MAYDAY_FAKE_EXIT (default 0) or, when
// MAYDAY_FAKE_SIGNAL is set, kills itself with that signal; with MAYDAY_FAKE_HANG set it never
// ends.
//
// Record: NUL-terminated fields: the argument count N, the N arguments (argv[0] first), then the
// open descriptors above 2, comma-separated.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const int fd = atoi(e->d_name);
      if (fd <= 2 || fd == own) continue;
      if (!fds.empty()) fds += ',';
      fds += e->d_name;
    }
    closedir(d);
  }
  std::string rec = std::to_string(argc);
  rec += '\0';
  for (int i = 0; i < argc; ++i) {
    rec += argv[i];
    rec += '\0';
  }
  rec += fds;
  rec += '\0';
  if (const char* out = getenv("MAYDAY_FAKE_OUT")) {
    const int fd = open(out, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 100;
    if (write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) return 101;
    close(fd);
  }
  if (getenv("MAYDAY_FAKE_HANG") != nullptr) {
    for (;;) pause();  // an uploader that never returns
  }
  if (const char* sig = getenv("MAYDAY_FAKE_SIGNAL")) raise(atoi(sig));
  if (const char* code = getenv("MAYDAY_FAKE_EXIT")) return atoi(code);
  return 0;
}
