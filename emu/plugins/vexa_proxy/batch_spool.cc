/*
 * Turns each batch into one self-checking file and keeps an in-memory index of those files, from
 * which it picks what to hand out, drop or expire. A write reserves its size under the mutex, does
 * the disk work unlocked, then locks again to index the file. A take marks an item under the lock,
 * reads and checks its file unlocked, and leaves the mark for Remove or Release to settle. The
 * budget counts both bytes_ (indexed) and reserved_ (in flight), so concurrent writers cannot
 * claim the same room. Open reads headers alone, so a damaged body shows only in Take.
 */
#include "emu/plugins/vexa_proxy/batch_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

namespace vexa {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// An array of exactly 8 characters with no terminating zero, so sizeof gives the length that
// EncodeHead writes and HeaderLen compares.
constexpr char kMagic[8] = {'V', 'X', 'S', 'P', 'O', 'O', 'L', '1'};
// Magic, header length and CRC.
constexpr size_t kPrefixLen = 16;
// Creation time, attempts, records, compress, address length and bytes, then the four lengths.
constexpr size_t kHeaderMinLen = 8 + 4 + 4 + 1 + 1 + 16 + 2 + 2 + 2 + 4;
// 65535, the most a u16 length can say. EncodeHead cuts a name to this, while WriteGroup refuses a
// longer one first, so the spool itself stores no shortened name.
constexpr size_t kMaxNameLen = std::numeric_limits<uint16_t>::max();
// A batch is a few megabytes at most: a larger file is not one the spool wrote, and is never read
// whole (nor written).
constexpr uint64_t kMaxFileBytes = (uint64_t{64} << 20) + (uint64_t{64} << 10);
constexpr std::string_view kBatchSuffix = ".batch";
// Open unlinks whatever ends in this, whether or not the rest of the name is an id.
constexpr std::string_view kTmpSuffix = ".tmp";
// The largest uint64_t, 18446744073709551615, has 20 digits, so any id fits and padded names sort
// as their numbers do. The format string in nameOf has the same width and must change with this.
constexpr size_t kIdDigits = 20;

// Takes the error number by value, so the formatting done here cannot change what is reported.
emu::Error SysError(std::string_view what, const std::string& path, int err) {
  return emu::Error(fmt::format("spool: {} {}: {}", what, path, std::strerror(err)));
}

void PutU8(std::vector<uint8_t>& b, uint8_t v) {
  b.push_back(v);
}
// Shifting the low byte out first gives the same file on a host of either byte order: 0x0102 is
// written as 02 01.
void PutU16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void PutU32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutBytes(std::vector<uint8_t>& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
}
// Needs four readable bytes at `p`. Each is widened to uint32_t before its shift, because a top
// byte of 0x80 or more shifted by 24 would not fit an int.
uint32_t LoadU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Reads little-endian fields off a span; every read checks what is left.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  // Cannot wrap: Bytes is the one place that moves pos_, and it checks the distance first.
  size_t Left() const { return b_.size() - pos_; }
  // Compares `n` with what is left instead of adding it to pos_, so a huge length from the file
  // cannot overflow. On failure neither pos_ nor `*out` changes.
  bool Bytes(size_t n, std::span<const uint8_t>* out) {
    if (n > Left()) return false;
    *out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // Builds the value from the low byte up, so 02 01 read as a uint16_t gives 0x02 | 0x01 << 8 =
  // 0x0102. The cast undoes the promotion to int that a narrow T goes through in the shift.
  template <class T>
  bool Uint(T* v) {
    std::span<const uint8_t> s;
    if (!Bytes(sizeof(T), &s)) return false;
    T r = 0;
    for (size_t i = 0; i < sizeof(T); ++i) r |= static_cast<T>(T{s[i]} << (8 * i));
    *v = r;
    return true;
  }
  // `Len` is the width of the length field in front of the bytes. If the length reads but the
  // bytes do not, the reader stays past the length, so a caller has to give up at the first false.
  template <class Len>
  bool String(std::string* s) {
    Len n = 0;
    std::span<const uint8_t> b;
    if (!Uint(&n) || !Bytes(n, &b)) return false;
    s->assign(b.begin(), b.end());
    return true;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// The CRC continued over `b`. zlib restarts at its initial value when the buffer is null, as an
// empty vector's is: an empty piece leaves the CRC as it is.
uint32_t Crc(uint32_t crc, std::span<const uint8_t> b) {
  if (b.empty()) return crc;
  return static_cast<uint32_t>(crc32_z(crc, b.data(), b.size()));
}

// The prefix and header of a spool file holding `batch`, its CRC filled in.
std::vector<uint8_t> EncodeHead(const SpoolEntry& e, std::span<const uint8_t> batch) {
  // Gives views into the strings of `e`, cut but not copied; they are used only during this call,
  // while `e` is alive.
  const auto name = [](const std::string& s) { return std::string_view(s).substr(0, kMaxNameLen); };
  const std::string_view tenant = name(e.tenant), file = name(e.fileName), dev = name(e.deviceName);
  // With a 2-byte tenant, a 17-byte file name and a 14-byte device name this is 44 + 2 + 17 + 14 =
  // 77 bytes.
  const size_t fixed = kHeaderMinLen + tenant.size() + file.size() + dev.size();
  // The total header length is itself a u32, so the opaque info may take only what the other
  // fields leave of it.
  const std::string_view opaque =
      std::string_view(e.opaqueInfo).substr(0, std::numeric_limits<uint32_t>::max() - fixed);
  const size_t ipLen = e.deviceIPLen == 4 || e.deviceIPLen == 16 ? e.deviceIPLen : 0;

  std::vector<uint8_t> b;
  b.reserve(kPrefixLen + fixed + opaque.size());
  b.insert(b.end(), std::begin(kMagic), std::end(kMagic));
  PutU32(b, static_cast<uint32_t>(fixed + opaque.size()));
  PutU32(b, 0);  // the CRC, below
  // Stored as nanoseconds whatever the clock's own tick. A time before the epoch goes out in two's
  // complement and ParseHeader casts it back: -5 ns is written as 2^64 - 5.
  PutU64(b,
         static_cast<uint64_t>(
             std::chrono::duration_cast<nanoseconds>(e.creationTime.time_since_epoch()).count()));
  PutU32(b, e.attempts);
  PutU32(b, e.records);
  PutU8(b, e.compress ? 1 : 0);
  PutU8(b, static_cast<uint8_t>(ipLen));
  // All 16 bytes are written for any address length, which keeps the tenant length at a fixed
  // offset. Those past ipLen must be zero, or ParseHeader refuses the file.
  for (size_t i = 0; i < e.deviceIP.size(); ++i) PutU8(b, i < ipLen ? e.deviceIP[i] : 0);
  for (std::string_view s : {tenant, file, dev}) {
    PutU16(b, static_cast<uint16_t>(s.size()));
    PutBytes(b, s);
  }
  PutU32(b, static_cast<uint32_t>(opaque.size()));
  PutBytes(b, opaque);

  // Feeding the header and then the batch gives the same CRC as one pass over the joined bytes,
  // without copying the batch. The magic and the header length lie outside it and are checked by
  // HeaderLen and by ParseHeader's exact fit.
  uint32_t crc = Crc(0, std::span<const uint8_t>(b).subspan(kPrefixLen));
  crc = Crc(crc, batch);
  // Fills the placeholder at offset 12, after 8 bytes of magic and 4 of header length.
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(crc >> (8 * i));
  return b;
}

// The header length a file's prefix gives; an error when the prefix is not a spool file's or the
// header would not fit in `fileSize` bytes.
emu::Result<uint32_t> HeaderLen(std::span<const uint8_t> prefix, uint64_t fileSize) {
  // Besides refusing short files, the test on fileSize keeps the subtraction in the bounds check
  // below from wrapping.
  if (prefix.size() < kPrefixLen || fileSize < kPrefixLen) {
    return emu::Error(fmt::format("spool file: {} bytes, too short", fileSize));
  }
  if (std::memcmp(prefix.data(), kMagic, sizeof(kMagic)) != 0) {
    return emu::Error("spool file: not a spool file (magic)");
  }
  const uint32_t h = LoadU32(prefix.data() + 8);
  // The checksum does not cover this length, so it is bounded before a caller allocates or slices
  // by it. In a 147-byte file it may be 44 to 131.
  if (h < kHeaderMinLen || h > fileSize - kPrefixLen) {
    return emu::Error(fmt::format("spool file: header length {} out of bounds", h));
  }
  return h;
}

// Reads the header's fields into `e` (all but the body); they must fill the header exactly.
emu::Error ParseHeader(std::span<const uint8_t> h, SpoolEntry* e) {
  Reader r(h);
  uint64_t ns = 0;
  uint8_t compress = 0, ipLen = 0;
  std::span<const uint8_t> ip;
  // The order of these reads is the file format and must match the puts in EncodeHead. On an error
  // `e` may be partly filled, so callers discard it.
  if (!r.Uint(&ns) || !r.Uint(&e->attempts) || !r.Uint(&e->records) || !r.Uint(&compress) ||
      !r.Uint(&ipLen) || !r.Bytes(e->deviceIP.size(), &ip)) {
    return emu::Error("spool file: header too short");
  }
  // Accepting only 0 and 1 means that a decoded entry encodes back to the same bytes.
  if (compress > 1) return emu::Error(fmt::format("spool file: compress flag {}", compress));
  if (ipLen != 0 && ipLen != 4 && ipLen != 16) {
    return emu::Error(fmt::format("spool file: address length {}", ipLen));
  }
  // Relies on the check above: with ipLen at most 16, the start of this range stays inside `ip`.
  if (std::any_of(ip.begin() + ipLen, ip.end(), [](uint8_t b) { return b != 0; })) {
    return emu::Error("spool file: bytes past the address");
  }
  if (!r.String<uint16_t>(&e->tenant) || !r.String<uint16_t>(&e->fileName) ||
      !r.String<uint16_t>(&e->deviceName) || !r.String<uint32_t>(&e->opaqueInfo)) {
    return emu::Error("spool file: a name runs past the header");
  }
  // Catches a wrong header length that the checksum cannot: one too large only moves the first
  // body byte into the header, and the CRC over the same bytes in the same order still matches.
  if (r.Left() != 0) return emu::Error("spool file: header longer than its fields");
  e->creationTime = system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(nanoseconds(static_cast<int64_t>(ns))));
  e->compress = compress != 0;
  e->deviceIPLen = ipLen;
  std::copy(ip.begin(), ip.end(), e->deviceIP.begin());
  return {};
}

// Checks and decodes a file split into its prefix and header (whose length HeaderLen checked)
// and its body.
emu::Result<SpoolEntry> DecodeParts(std::span<const uint8_t> head, std::vector<uint8_t> body) {
  // Hashes in the order of writing, header then body, and before any field is parsed, so that
  // damaged bytes are reported as such and not as an odd field.
  if (Crc(Crc(0, head.subspan(kPrefixLen)), body) != LoadU32(head.data() + 12)) {
    return emu::Error("spool file: checksum does not match");
  }
  SpoolEntry e;
  if (emu::Error err = ParseHeader(head.subspan(kPrefixLen), &e); !err.ok()) return err;
  e.body = std::move(body);
  return e;
}

// Reads exactly `n` bytes at `off`; false with errno set on a failure, with errno 0 on a short
// file.
bool PreadAll(int fd, uint8_t* p, size_t n, off_t off) {
  // pread may return less than asked, so the loop goes on from where it stopped. With `n` 0, as
  // for an empty body, it succeeds without a call.
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      // End of file does not set errno; clearing it lets the caller tell a file that shrank from a
      // failed read.
      errno = 0;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
    off += r;
  }
  return true;
}

// Writes from the descriptor's current position, so WriteGroup can call it for the head and then
// for the batch. After an error the bytes already written stay in the file, and the caller unlinks
// it.
emu::Error WriteAll(int fd, std::span<const uint8_t> b, const std::string& path) {
  while (!b.empty()) {
    const ssize_t w = ::write(fd, b.data(), b.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    b = b.subspan(static_cast<size_t>(w));
  }
  return {};
}

// A file of the directory read whole or its header only.
struct FileRead {
  bool regular = true;     // false: not a regular file (left alone)
  bool transient = false;  // the process is out of descriptors or memory: try again later
  emu::Error err;          // set: the file is torn (or unreadable)
  uint64_t size = 0;
  std::vector<uint8_t> head;  // the prefix and the header, as the prefix gives its length
  std::vector<uint8_t> body;  // the rest, unless the header only was read
};

// Reports through separate fields because the callers react differently to a foreign file, a
// passing shortage and a torn file. With `headerOnly` the checksum is not tested, as it needs the
// body too.
FileRead ReadSpoolFile(int dirFd, const std::string& name, const std::string& path,
                       bool headerOnly) {
  FileRead f;
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, which is reported below as not regular, so
  // Open leaves the link where it is.
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    f.transient = errno == EMFILE || errno == ENFILE || errno == ENOMEM;
    f.regular = errno != ELOOP;
    f.err = SysError("open", path, errno);
    return f;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    f.err = SysError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    f.regular = false;
    f.err = emu::Error(fmt::format("spool: {} is not a regular file", path));
  } else if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    f.err = emu::Error(
        fmt::format("spool: {} has {} bytes, more than a batch file can have", path, st.st_size));
  } else {
    f.size = static_cast<uint64_t>(st.st_size);
    // The prefix gives the header's length; then the header, and the body into a buffer of its
    // own (it becomes the entry's).
    const auto readErr = [&] {
      return errno != 0 ? SysError("read", path, errno) : emu::Error("spool: file shrank");
    };
    // A file shorter than the prefix is read as far as it goes, say 10 bytes, and HeaderLen then
    // reports it as too short.
    f.head.resize(std::min<uint64_t>(f.size, kPrefixLen));
    if (!PreadAll(fd, f.head.data(), f.head.size(), 0)) {
      f.err = readErr();
    } else if (auto h = HeaderLen(f.head, f.size); !h.ok()) {
      f.err = h.error();
    } else {
      // Growing the vector keeps the 16 bytes already read, so only the header is read, from
      // offset 16 on.
      f.head.resize(kPrefixLen + *h);
      if (!PreadAll(fd, f.head.data() + kPrefixLen, *h, kPrefixLen)) {
        f.err = readErr();
      } else if (!headerOnly) {
        // Cannot go negative, as HeaderLen held the header to the size from fstat. A file with no
        // body gives 0.
        f.body.resize(f.size - f.head.size());
        if (!PreadAll(fd, f.body.data(), f.body.size(), static_cast<off_t>(f.head.size()))) {
          f.err = readErr();
        }
      }
    }
  }
  ::close(fd);
  return f;
}

// The id of a "<20 digits>.batch" name; none for any other name.
std::optional<uint64_t> BatchId(std::string_view name) {
  if (name.size() != kIdDigits + kBatchSuffix.size() || !name.ends_with(kBatchSuffix)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(0, kIdDigits);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t id = 0;
  // Twenty digits can pass 64 bits: 99999999999999999999 gives an out-of-range code and so no id.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The highest id would leave no next one.
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      id == std::numeric_limits<uint64_t>::max()) {
    return std::nullopt;
  }
  return id;
}

// mkdir -p with mode 0700 for the directories it creates.
emu::Error MakeDirs(const std::string& dir) {
  // Searching from pos + 1 skips a leading slash: "/a/spool" makes "/a", then "/a/spool". For the
  // last part find returns npos, substr takes the whole string, and the loop ends after that
  // mkdir.
  for (size_t pos = 0; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    // EEXIST also comes back for a plain file of that name; the O_DIRECTORY open in Open reports
    // that case.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", part, errno);
  }
  return {};
}

}  // namespace

// Joins both parts in one buffer; WriteGroup writes them one after the other instead and gets the
// same bytes without a second copy of the batch.
std::vector<uint8_t> EncodeSpoolFile(const SpoolEntry& e, std::span<const uint8_t> batch) {
  std::vector<uint8_t> b = EncodeHead(e, batch);
  b.insert(b.end(), batch.begin(), batch.end());
  return b;
}

emu::Result<SpoolEntry> DecodeSpoolFile(std::span<const uint8_t> bytes) {
  // The whole buffer stands in for the prefix, of which HeaderLen reads the first 16 bytes. Its
  // bound on the length keeps both slices below in range.
  auto h = HeaderLen(bytes, bytes.size());
  if (!h.ok()) return h.error();
  const auto body = bytes.subspan(kPrefixLen + *h);
  return DecodeParts(bytes.first(kPrefixLen + *h), std::vector<uint8_t>(body.begin(), body.end()));
}

std::string BatchSpool::nameOf(uint64_t id, bool tmp) {
  // Id 7 becomes "00000000000000000007.batch".
  return fmt::format("{:020}{}", id, tmp ? kTmpSuffix : kBatchSuffix);
}

// Gathers all names before touching a file, so the directory is not changed while it is being
// read. The spool keeps the `counters` pointer, which therefore has to outlive it.
emu::Result<std::unique_ptr<BatchSpool>> BatchSpool::Open(SpoolOptions o, SpoolCounters* counters) {
  if (o.dir.empty()) return emu::Error("spool: no directory");
  if (emu::Error err = MakeDirs(o.dir); !err.ok()) return err;
  // From here on an early return destroys the spool, and its destructor closes the directory if it
  // was opened.
  std::unique_ptr<BatchSpool> s(new BatchSpool(std::move(o), counters));
  const std::string& dir = s->o_.dir;
  s->dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s->dirFd_ < 0) return SysError("open", dir, errno);

  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return SysError("read", dir, errno);
  for (;;) {
    // readdir returns null both at the end and on a failure, and only errno tells them apart. It
    // is cleared before each call and saved before closedir can change it.
    errno = 0;
    const dirent* de = ::readdir(d);
    if (de == nullptr) break;
    names.emplace_back(de->d_name);
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return SysError("read", dir, readErr);

  emu::MutexLock l(s->mu_);
  uint64_t highest = 0;
  for (const std::string& name : names) {
    if (name.ends_with(kTmpSuffix)) {
      // A write that never reached its rename.
      if (::unlinkat(s->dirFd_, name.c_str(), 0) == 0) s->c_->torn++;
      continue;
    }
    const std::optional<uint64_t> id = BatchId(name);
    if (!id) continue;
    FileRead f = ReadSpoolFile(s->dirFd_, name, dir + "/" + name, /*headerOnly=*/true);
    if (!f.regular) continue;
    SpoolEntry e;
    // Parsed only after a good read, when the head holds at least the 16 bytes skipped here.
    if (f.err.ok()) f.err = ParseHeader(std::span<const uint8_t>(f.head).subspan(kPrefixLen), &e);
    if (!f.err.ok()) {
      ::unlinkat(s->dirFd_, name.c_str(), 0);
      s->c_->torn++;
      continue;
    }
    // The totals may start above maxBytes, for example after the limit was lowered; files are
    // dropped only once a write asks for room.
    s->items_[*id] = Item{std::move(e.tenant), f.size, e.records, e.creationTime, false};
    s->bytes_ += f.size;
    s->pkts_ += e.records;
    highest = std::max(highest, *id);
  }
  // Only indexed files raise `highest`, so an empty directory starts at id 1.
  s->nextId_ = highest + 1;
  s->setGaugesLocked();
  return s;
}

// The files stay on disk. Taken marks live in memory alone, so a file taken now is waiting again
// after the next Open.
BatchSpool::~BatchSpool() {
  if (dirFd_ >= 0) ::close(dirFd_);
}

void BatchSpool::setGaugesLocked() {
  c_->batches = items_.size();
  c_->bytes = bytes_;
  c_->pkts = pkts_;
}

// Invalidates `it`, which is why the loops pass `it++`: their own iterator has moved on before the
// item goes.
void BatchSpool::eraseLocked(std::map<uint64_t, Item>::iterator it) {
  ::unlinkat(dirFd_, nameOf(it->first, false).c_str(), 0);
  bytes_ -= it->second.bytes;
  pkts_ -= it->second.records;
  items_.erase(it);
  setGaugesLocked();
}

void BatchSpool::unlinkQuiet(const std::string& name) const {
  ::unlinkat(dirFd_, name.c_str(), 0);
}

bool BatchSpool::reserveLocked(uint64_t size) {
  if (bytes_ + reserved_ + size > o_.maxBytes) {
    // What no drop can free: the files taken and those being written.
    uint64_t pinned = reserved_;
    for (const auto& [id, it] : items_) {
      if (it.taken) pinned += it.bytes;
    }
    // Testing `size` first keeps the subtraction from wrapping. With maxBytes 300 and size 100,
    // 200 pinned bytes still pass and 201 fail, before any file is dropped.
    if (size > o_.maxBytes || pinned > o_.maxBytes - size) return false;
    auto it = items_.begin();
    while (bytes_ + reserved_ + size > o_.maxBytes) {
      while (it->second.taken) ++it;  // the pinned test above leaves an untaken one
      c_->dropped++;
      c_->droppedPkts += it->second.records;
      eraseLocked(it++);
    }
  }
  // Holds the room while the file is written without the lock. WriteGroup gives it back in its
  // last loop, whether the write succeeded or not.
  reserved_ += size;
  return true;
}

emu::Error BatchSpool::Write(const SpoolEntry& e, std::span<const uint8_t> batch) {
  const GroupItem one{&e, batch};
  return std::move(WriteGroup(std::span<const GroupItem>(&one, 1))[0]);
}

// Runs in three passes tied together by `errs`: once a batch has an error, later passes only clean
// up after it. The entries and bytes that `group` points to must live until the return.
std::vector<emu::Error> BatchSpool::WriteGroup(std::span<const GroupItem> group) {
  std::vector<emu::Error> errs(group.size());
  struct File {
    uint64_t id = 0;
    uint64_t size = 0;
    int fd = -1;
    bool reserved = false;
  };
  std::vector<File> files(group.size());
  // Each file under its temporary name, its write-back started at once so that the disk works on
  // all of them while the next is written.
  for (size_t i = 0; i < group.size(); i++) {
    const SpoolEntry& e = *group[i].entry;
    const std::span<const uint8_t> batch = group[i].batch;
    // Refused before an id or any room is taken. The untouched File, with fd -1 and nothing
    // reserved, makes the later passes skip it except for the failure count.
    if (e.tenant.size() > kMaxNameLen || e.fileName.size() > kMaxNameLen ||
        e.deviceName.size() > kMaxNameLen) {
      errs[i] = emu::Error("spool: a name of the batch is longer than 65535 bytes");
      continue;
    }
    if (e.deviceIPLen != 0 && e.deviceIPLen != 4 && e.deviceIPLen != 16) {
      errs[i] = emu::Error(fmt::format("spool: address length {}", e.deviceIPLen));
      continue;
    }
    const std::vector<uint8_t> head = EncodeHead(e, batch);
    File& f = files[i];
    f.size = head.size() + batch.size();
    if (f.size > kMaxFileBytes) {
      errs[i] = emu::Error(fmt::format("spool: a batch file of {} bytes is too large", f.size));
      continue;
    }
    {
      // Locked per file, not for the group. Earlier files of the group are still reservations and
      // not in the index, so a later one cannot drop them. A refused file uses up its id, which
      // leaves a harmless gap.
      emu::MutexLock l(mu_);
      f.id = nextId_++;
      f.reserved = reserveLocked(f.size);
    }
    if (!f.reserved) {
      errs[i] = emu::Error(
          fmt::format("spool: no room for {} bytes within {} bytes", f.size, o_.maxBytes));
      continue;
    }
    const std::string tmp = nameOf(f.id, true);
    f.fd = ::openat(dirFd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f.fd < 0) {
      errs[i] = SysError("create", pathOf(f.id, true), errno);
      continue;
    }
    errs[i] = WriteAll(f.fd, head, pathOf(f.id, true));
    if (errs[i].ok()) errs[i] = WriteAll(f.fd, batch, pathOf(f.id, true));
    // Only a head start for the disk; the result is ignored because the fdatasync below waits for
    // the data and reports failures.
    if (errs[i].ok()) (void)::sync_file_range(f.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  // Synced, closed and renamed; the renames made durable by one sync of the directory.
  bool renamed = false;
  for (size_t i = 0; i < group.size(); i++) {
    File& f = files[i];
    if (f.fd < 0) continue;
    // The data must be on disk before the rename: otherwise a power loss could leave a ".batch"
    // name on missing contents.
    if (errs[i].ok() && ::fdatasync(f.fd) != 0)
      errs[i] = SysError("sync", pathOf(f.id, true), errno);
    // Closed even after an earlier error, which is then kept as the one reported.
    if (::close(f.fd) != 0 && errs[i].ok()) errs[i] = SysError("close", pathOf(f.id, true), errno);
    f.fd = -1;
    const std::string tmp = nameOf(f.id, true);
    if (!errs[i].ok()) {
      unlinkQuiet(tmp);
    } else if (::renameat(dirFd_, tmp.c_str(), dirFd_, nameOf(f.id, false).c_str()) != 0) {
      errs[i] = SysError("rename", pathOf(f.id, true), errno);
      unlinkQuiet(tmp);
    } else {
      renamed = true;
    }
  }
  if (renamed && ::fsync(dirFd_) != 0) {
    const emu::Error err = SysError("sync", o_.dir, errno);
    for (size_t i = 0; i < group.size(); i++) {
      // One sync stands for all the renames, so when it fails each file that had gone well is
      // failed too and removed under its final name.
      if (!errs[i].ok() || !files[i].reserved) continue;
      errs[i] = err;
      unlinkQuiet(nameOf(files[i].id, false));
    }
  }

  emu::MutexLock l(mu_);
  for (size_t i = 0; i < group.size(); i++) {
    const SpoolEntry& e = *group[i].entry;
    const File& f = files[i];
    // The reservation ends and bytes_ grows under one lock, so no other writer sees this room as
    // free in between. Indexing last also means that Take finds only finished files.
    if (f.reserved) reserved_ -= f.size;
    if (!errs[i].ok()) {
      c_->writeFailed++;
      c_->writeFailedPkts += e.records;
      continue;
    }
    items_[f.id] = Item{e.tenant, f.size, e.records, e.creationTime, false};
    bytes_ += f.size;
    pkts_ += e.records;
    c_->written++;
  }
  setGaugesLocked();
  return errs;
}

std::optional<BatchSpool::Taken> BatchSpool::Take(
    const std::function<bool(const std::string& tenant)>& want) {
  for (;;) {
    uint64_t id = 0;
    {
      emu::MutexLock l(mu_);
      // The map is ordered by id, so the first match is the one spooled first, not the one with
      // the earliest creation time.
      auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& kv) {
        return !kv.second.taken && want(kv.second.tenant);
      });
      if (it == items_.end()) return std::nullopt;
      // The mark keeps other takes, budget drops and Expire away from the file while it is read
      // without the lock.
      it->second.taken = true;
      id = it->first;
    }
    FileRead f = ReadSpoolFile(dirFd_, nameOf(id, false), pathOf(id, false), /*headerOnly=*/false);
    if (f.err.ok()) {
      auto e = DecodeParts(f.head, std::move(f.body));
      if (e.ok()) return Taken{id, std::move(e).value()};
      f.err = e.error();
    }
    emu::MutexLock l(mu_);
    // Looked up again because the lock was released during the read and the item may be gone.
    auto it = items_.find(id);
    if (it == items_.end()) continue;
    if (f.transient) {
      // Every other file would fail the same way now; this one stays for a later Take.
      it->second.taken = false;
      return std::nullopt;
    }
    c_->torn++;
    // The loop then tries the next match; each such round removes one item, so it comes to an end.
    eraseLocked(it);
  }
}

// An unknown id, such as one already removed, changes nothing and is not counted.
void BatchSpool::Remove(uint64_t id) {
  emu::MutexLock l(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return;
  eraseLocked(it);
  c_->replayed++;
}

// Clears only the mark. The file keeps its id and so its place ahead of those spooled later.
void BatchSpool::Release(uint64_t id) {
  emu::MutexLock l(mu_);
  if (auto it = items_.find(id); it != items_.end()) it->second.taken = false;
}

size_t BatchSpool::Expire(system_clock::time_point now) {
  if (o_.maxAge.count() <= 0) return 0;
  const system_clock::time_point cutoff = now - o_.maxAge;
  emu::MutexLock l(mu_);
  size_t n = 0;
  for (auto it = items_.begin(); it != items_.end();) {
    // The age test is strict: with a limit of 60 s, a batch exactly 60 s old stays and one of 61 s
    // goes. Ids do not follow creation time, so the scan cannot stop at the first young file.
    if (it->second.taken || it->second.creationTime >= cutoff) {
      ++it;
      continue;
    }
    c_->expired++;
    c_->expiredPkts += it->second.records;
    eraseLocked(it++);
    ++n;
  }
  return n;
}

// Looks at every item, taken ones included, since the order of ids says nothing about creation
// times.
std::optional<system_clock::time_point> BatchSpool::Oldest() const {
  emu::MutexLock l(mu_);
  std::optional<system_clock::time_point> oldest;
  for (const auto& [id, it] : items_) {
    if (!oldest || it.creationTime < *oldest) oldest = it.creationTime;
  }
  return oldest;
}

// The answer holds only while the lock is held; another thread may take the file right after.
bool BatchSpool::HasWaiting(const std::string& tenant) const {
  emu::MutexLock l(mu_);
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) {
    return !kv.second.taken && kv.second.tenant == tenant;
  });
}

}  // namespace vexa
