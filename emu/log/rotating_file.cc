/*
 * Appends entries to a file and, when the next one would pass the size limit, renames the file and
 * opens a new one. Write does this under mu_, then bumps a counter under mill_mu_ to wake the
 * background thread, which prunes and compresses what ListBackups finds on disk. The lock order is
 * mu_ before mill_mu_; the background thread never takes mu_ and holds no lock while it works on
 * files, so writers don't wait for gzip. The file names alone carry the state of rotated files, so
 * a pass also picks up those left by an earlier run.
 */
#include "emu/log/rotating_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>

#include "emu/log/log_entry.h"

namespace emu {
namespace fs = std::filesystem;

namespace {

constexpr size_t kStampLen = 23;  // 2024-03-13T14-22-15.123

// Base name without extension, and the extension, of a file name.
void SplitName(const std::string& filename, std::string* dir, std::string* stem, std::string* ext) {
  fs::path p(filename);
  *dir = p.parent_path().string();
  *stem = p.stem().string();
  *ext = p.extension().string();
}

// Checks the shape only, not the ranges: digits everywhere except dashes at 4, 7, 13 and 16, 'T'
// at 10 and '.' at 19.
bool IsStamp(std::string_view s) {
  if (s.size() != kStampLen) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok;
    switch (i) {
      case 4:
      case 7:
      case 13:
      case 16:
        ok = c == '-';
        break;
      case 10:
        ok = c == 'T';
        break;
      case 19:
        ok = c == '.';
        break;
      default:
        ok = c >= '0' && c <= '9';
    }
    if (!ok) return false;
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// write may accept only part of the data, so the loop goes on with the rest; an interrupted call
// is simply repeated.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // dropped: the destination does not report write errors
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Compresses `src` into `src`.gz and removes `src`; on failure removes the partial .gz instead.
void CompressFile(const std::string& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  struct stat st {};
  // The .gz is created with the source's permission bits, or owner-only when they can't be read.
  mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 0777) : 0600;
  std::string dst = src + ".gz";
  // O_TRUNC discards a partial .gz left by an interrupted run.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return;
  }
  gzFile gz = gzdopen(out, "wb");
  bool ok = gz != nullptr;
  // gzdopen takes over the descriptor only on success, after which gzclose closes it.
  if (!ok) ::close(out);
  std::vector<char> buf(1 << 16);
  while (ok) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) ok = false;
  }
  // gzclose writes out the remaining compressed data, so its result must be known before the
  // source is deleted.
  if (gz && gzclose(gz) != Z_OK) ok = false;
  ::close(in);
  if (ok) {
    ::unlink(src.c_str());
  } else {
    ::unlink(dst.c_str());
  }
}

}  // namespace

RotatingFile::RotatingFile(Options opts) : opts_(std::move(opts)) {
  // Started in the body, when all members MillLoop uses are initialized.
  mill_ = std::jthread([this](std::stop_token st) { MillLoop(st); });
}

RotatingFile::~RotatingFile() {
  mill_.request_stop();
  mill_cv_.notify_all();
  // The join must come before the members go away, since the thread uses the options, mutex and
  // counters.
  if (mill_.joinable()) mill_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFile::BackupName(const std::string& filename,
                                     std::chrono::system_clock::time_point t) {
  std::string dir, stem, ext;
  SplitName(filename, &dir, &stem, &ext);
  std::string name = stem + "-" + FormatFileTime(t, true) + ext;
  return dir.empty() ? name : (fs::path(dir) / name).string();
}

std::vector<std::string> RotatingFile::ListBackups(const std::string& filename) {
  std::string dir, stem, ext;
  SplitName(filename, &dir, &stem, &ext);
  std::string prefix = stem + "-";
  std::vector<std::pair<std::string, std::string>> found;  // stamp, path
  std::error_code ec;
  // With `ec`, a directory that can't be opened gives an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(dir.empty() ? "." : dir, ec)) {
    std::string n = e.path().filename().string();
    // The length check keeps the substr calls below in range. For app.log the minimum is 4 + 23 +
    // 4 = 31 characters.
    if (n.size() < prefix.size() + kStampLen + ext.size() ||
        n.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    std::string_view rest = std::string_view(n).substr(prefix.size() + kStampLen);
    if (rest != ext && rest != ext + ".gz") continue;
    std::string stamp = n.substr(prefix.size(), kStampLen);
    if (!IsStamp(stamp)) continue;
    found.emplace_back(stamp, e.path().string());
  }
  // Stamps have fixed width, so text order is time order. For equal stamps the path decides,
  // putting the plain file before its .gz.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

void RotatingFile::OpenLocked(size_t next_write) {
  fs::path p(opts_.filename);
  if (p.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
  }
  struct stat st;
  // With a limit of 1000, a 900-byte file and a 200-byte entry rotate at once, as 1100 > 1000. An
  // empty file is never rotated.
  if (::stat(opts_.filename.c_str(), &st) == 0 && st.st_size > 0 &&
      st.st_size + static_cast<int64_t>(next_write) > opts_.max_bytes) {
    RotateLocked();  // opens the new file
    return;
  }
  fd_ = ::open(opts_.filename.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
}

// The caller holds mu_. On return fd_ is the newly opened file, or -1 if opening failed.
void RotatingFile::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  struct stat st;
  mode_t mode = 0600;
  if (::stat(opts_.filename.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    // Rotated names must be unique: a name already used (plain or compressed) moves on by 1 ms.
    auto t =
        std::max(std::chrono::system_clock::now(), last_rotation_ + std::chrono::milliseconds(1));
    std::string name = BackupName(opts_.filename, t);
    // Both forms are checked because compression replaces the plain name with the .gz, and rename
    // would silently overwrite an existing file.
    while (Exists(name) || Exists(name + ".gz")) {
      t += std::chrono::milliseconds(1);
      name = BackupName(opts_.filename, t);
    }
    last_rotation_ = t;
    // The background thread is woken only if there is a new rotated file to handle.
    if (::rename(opts_.filename.c_str(), name.c_str()) == 0) {
      std::lock_guard lk(mill_mu_);
      ++mill_requested_;
      mill_cv_.notify_all();
    }
  }
  fd_ = ::open(opts_.filename.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  size_ = 0;
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = st.st_size;  // rename failed: still the old file
}

void RotatingFile::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  if (fd_ < 0) OpenLocked(line.size());
  // size_ > 0 lets an oversized entry into an empty file; without it, each such entry would rotate
  // an empty file first.
  if (fd_ >= 0 && size_ > 0 && size_ + static_cast<int64_t>(line.size()) > opts_.max_bytes) {
    RotateLocked();
  }
  if (fd_ < 0) return;
  WriteAll(fd_, line);
  size_ += static_cast<int64_t>(line.size());
}

void RotatingFile::Sync() {
  // Entries go to the file with one write each: nothing is buffered in the process.
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::fdatasync(fd_);
}

bool RotatingFile::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mill_mu_);
  return mill_cv_.wait_for(lk, timeout, [&] { return mill_done_ == mill_requested_; });
}

void RotatingFile::MillLoop(std::stop_token st) {
  uint64_t seen = 0;
  while (true) {
    {
      std::unique_lock lk(mill_mu_);
      // On a stop request, wait returns the predicate's value, so a rotation still pending gets
      // its pass before the thread ends.
      if (!mill_cv_.wait(lk, st, [&] { return mill_requested_ != seen; })) return;
      // Read before the pass starts. If the count goes from 3 to 4 during MillOnce, mill_done_
      // becomes 3 and the loop runs again; several rotations before a pass are covered by one, as
      // it lists the directory afresh.
      seen = mill_requested_;
    }
    MillOnce();
    std::lock_guard lk(mill_mu_);
    mill_done_ = seen;
    mill_cv_.notify_all();
  }
}

void RotatingFile::MillOnce() {
  std::vector<std::string> backups = ListBackups(opts_.filename);
  // Prune first: a plain file and its .gz (an interrupted compression) count once.
  std::vector<std::string> keep;
  std::vector<std::string> stamps;
  std::string dir, stem, ext;
  SplitName(opts_.filename, &dir, &stem, &ext);
  size_t stamp_pos = stem.size() + 1;
  // Goes from newest to oldest, so the first max_backups distinct stamps survive. With 5 allowed
  // and 7 present, files of the sixth and seventh are deleted; a limit of 0 or less deletes none.
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
    std::string stamp = fs::path(*it).filename().string().substr(stamp_pos, kStampLen);
    if (std::find(stamps.begin(), stamps.end(), stamp) == stamps.end()) stamps.push_back(stamp);
    if (opts_.max_backups > 0 && stamps.size() > static_cast<size_t>(opts_.max_backups)) {
      ::unlink(it->c_str());
    } else {
      keep.push_back(*it);
    }
  }
  if (!opts_.compress) return;
  for (const auto& b : keep) {
    // The size test keeps b.size() - 3 from wrapping around.
    if (b.size() < 3 || b.compare(b.size() - 3, 3, ".gz") != 0) CompressFile(b);
  }
}

}  // namespace emu
