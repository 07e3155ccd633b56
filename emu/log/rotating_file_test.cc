/*
 * Checks RotatingFile against real files in temporary directories. The input is mostly numbered
 * 100-byte lines, so the point of a rotation follows from the byte limit and the expected content
 * can be given as a range of line numbers. Tests that write entries and then look at backups call
 * WaitIdle in between. Joining the decompressed backups, oldest first, with the active file must
 * give back the written sequence, so a lost, repeated or reordered entry shows as a mismatch.
 */
#include "emu/log/rotating_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "emu/log/log_entry.h"
#include "emu/log/log_test_util.h"

namespace emu {
namespace {

using logtest::ReadFile;
using logtest::ReadGz;
using logtest::TempDir;
using namespace std::chrono_literals;

// Line i, exactly 100 bytes with its newline.
std::string Line(int i) {
  std::string s = fmt::format("line {:06} ", i);
  // The prefix takes 12 characters for i below 1,000,000, so 87 fill characters follow. Ten lines
  // then meet a limit of 1000 exactly.
  s.resize(99, 'x');
  return s + "\n";
}

std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += Line(i);
  return s;
}

// Everything on disk for `path`, oldest first: rotated files (decompressed) then the file itself.
std::string AllContent(const std::string& path, size_t* backups = nullptr) {
  std::string all;
  auto list = RotatingFile::ListBackups(path);
  if (backups) *backups = list.size();
  for (const auto& b : list) {
    bool ok = false;
    std::string body = ReadGz(b, &ok);
    EXPECT_TRUE(ok) << b;
    all += body;
  }
  // The active file holds the newest entries, so it goes last.
  return all + ReadFile(path);
}

TEST(RotatingFile, RotatesGzipsAndKeepsEveryEntry) {
  TempDir dir;
  std::string path = dir / "app.log";
  auto before = std::chrono::system_clock::now();
  {
    RotatingFile f({.filename = path, .max_bytes = 1000});
    for (int i = 0; i < 25; ++i) f.Write(Line(i));
    ASSERT_TRUE(f.WaitIdle(10s));
    // The extra second is slack for the upper bound of the file name stamps.
    auto after = std::chrono::system_clock::now() + 1s;

    auto backups = RotatingFile::ListBackups(path);
    ASSERT_EQ(backups.size(), 2u);
    std::regex name(R"(app-(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3})\.log\.gz)");
    for (const auto& b : backups) {
      std::smatch m;
      std::string n = std::filesystem::path(b).filename().string();
      ASSERT_TRUE(std::regex_match(n, m, name)) << n;
      // Stamped with the UTC rotation time.
      EXPECT_LE(FormatFileTime(before, true), m[1].str());
      EXPECT_GE(FormatFileTime(after, true), m[1].str());
      EXPECT_FALSE(std::filesystem::exists(b.substr(0, b.size() - 3)));  // plain file replaced
    }
    // Each file holds at most the limit; nothing lost, nothing repeated, in order.
    EXPECT_EQ(ReadGz(backups[0]), Lines(0, 10));
    EXPECT_EQ(ReadGz(backups[1]), Lines(10, 20));
    EXPECT_EQ(ReadFile(path), Lines(20, 25));
  }
}

TEST(RotatingFile, KeepsFiveNewestRotatedFiles) {
  TempDir dir;
  std::string path = dir / "app.log";
  RotatingFile f({.filename = path, .max_bytes = 1000});
  for (int i = 0; i < 55; ++i) f.Write(Line(i));  // 5 rotations
  ASSERT_TRUE(f.WaitIdle(10s));
  size_t n = 0;
  EXPECT_EQ(AllContent(path, &n), Lines(0, 55));
  EXPECT_EQ(n, 5u);
  for (int i = 55; i < 65; ++i) f.Write(Line(i));  // the sixth rotation drops the oldest
  ASSERT_TRUE(f.WaitIdle(10s));
  EXPECT_EQ(AllContent(path, &n), Lines(10, 65));
  EXPECT_EQ(n, 5u);
  for (int i = 65; i < 200; ++i) f.Write(Line(i));
  ASSERT_TRUE(f.WaitIdle(10s));
  EXPECT_EQ(AllContent(path, &n), Lines(140, 200));
  EXPECT_EQ(n, 5u);
}

TEST(RotatingFile, AppendsToAnExistingFile) {
  TempDir dir;
  std::string path = dir / "app.log";
  {
    RotatingFile f({.filename = path, .max_bytes = 1000});
    f.Write(Line(0));
  }
  {
    // The first writer is destroyed before this one opens the same path, so its line must already
    // be there to append to.
    RotatingFile f({.filename = path, .max_bytes = 1000});
    f.Write(Line(1));
    f.Write(Line(2));
    ASSERT_TRUE(f.WaitIdle(1s));
  }
  EXPECT_EQ(ReadFile(path), Lines(0, 3));
  EXPECT_TRUE(RotatingFile::ListBackups(path).empty());
}

TEST(RotatingFile, ExistingFileNearTheLimitIsRotatedFirst) {
  TempDir dir;
  std::string path = dir / "app.log";
  {
    std::ofstream out(path);
    out << Lines(0, 9);  // 900 bytes
  }
  RotatingFile f({.filename = path, .max_bytes = 950});
  f.Write(Line(9));
  ASSERT_TRUE(f.WaitIdle(10s));
  auto backups = RotatingFile::ListBackups(path);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadGz(backups[0]), Lines(0, 9));
  EXPECT_EQ(ReadFile(path), Line(9));
}

TEST(RotatingFile, CreatesTheDirectory) {
  TempDir dir;
  std::string path = dir / "a/b/c/app.log";
  RotatingFile f({.filename = path});
  f.Write(Line(0));
  f.Sync();
  EXPECT_EQ(ReadFile(path), Line(0));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 0077 selects the permission bits of group and others.
  EXPECT_EQ(st.st_mode & 0077, 0u);  // the log is readable by its owner only
}

TEST(RotatingFile, EntryLargerThanTheLimitIsKeptWhole) {
  TempDir dir;
  std::string path = dir / "app.log";
  RotatingFile f({.filename = path, .max_bytes = 150});
  std::string big(400, 'b');
  big += "\n";
  f.Write(Line(0));
  f.Write(big);
  f.Write(Line(1));
  ASSERT_TRUE(f.WaitIdle(10s));
  EXPECT_EQ(AllContent(path), Line(0) + big + Line(1));
  EXPECT_EQ(ReadFile(path), Line(1));
}

TEST(RotatingFile, BackupNamesAndListing) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1710339735123LL));
  // The stamp goes in front of the last extension only, so dots earlier in the name stay as they
  // are; a name without an extension gets it at the end.
  EXPECT_EQ(RotatingFile::BackupName("/var/log/app.log", t),
            "/var/log/app-2024-03-13T14-22-15.123.log");
  EXPECT_EQ(RotatingFile::BackupName("/tmp/veltro/2024-03-13T14-22-15.000.log", t),
            "/tmp/veltro/2024-03-13T14-22-15.000-2024-03-13T14-22-15.123.log");
  EXPECT_EQ(RotatingFile::BackupName("noext", t), "noext-2024-03-13T14-22-15.123");

  TempDir dir;
  for (const char* n : {"app.log", "app-2024-03-13T14-22-15.123.log.gz",
                        "app-2024-01-01T00-00-00.000.log", "app-2024-13-xxT00-00-00.000.log",
                        "other-2024-03-13T14-22-15.123.log", "app-2024-03-13T14-22-15.123.txt"}) {
    std::ofstream(dir / n) << "x";
  }
  auto list = RotatingFile::ListBackups(dir / "app.log");
  // Left out are the active file, the malformed date, the other prefix and the .txt extension.
  // Plain and gzipped backups both count, sorted by stamp and not by creation order.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], dir / "app-2024-01-01T00-00-00.000.log");
  EXPECT_EQ(list[1], dir / "app-2024-03-13T14-22-15.123.log.gz");
}

TEST(RotatingFile, UnwritableDestinationDropsEntriesQuietly) {
  TempDir dir;
  std::string blocker = dir / "file";
  std::ofstream(blocker) << "x";
  // Write and Sync must still return normally, and the blocking file must keep its content.
  RotatingFile f({.filename = blocker + "/app.log"});  // its directory cannot exist
  f.Write(Line(0));
  f.Sync();
  EXPECT_EQ(ReadFile(blocker), "x");
}

}  // namespace
}  // namespace emu
