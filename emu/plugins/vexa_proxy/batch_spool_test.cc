// ctest-labels: unit
#include "emu/plugins/vexa_proxy/batch_spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace vexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A fixed instant with nanoseconds, so that a round trip that loses precision shows.
const Clock::time_point kT0 =
    Clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789));

// Fills every field with something other than its default, so that one lost on the way shows. With
// tenant "t1" the header has 44 + 2 + 17 + 14 + 14 = 91 bytes.
SpoolEntry Entry(std::string tenant, uint32_t records, Clock::time_point created = kT0) {
  SpoolEntry e;
  e.tenant = std::move(tenant);
  e.fileName = "exp-1_20240101.gz";
  e.deviceName = "edge-router-17";
  e.deviceIP = {10, 0, 0, 7};
  e.deviceIPLen = 4;
  // The explicit length keeps the zero byte and the 0xff at the end: 12 characters of text plus 2.
  // Code that treated the field as a C string would lose them.
  e.opaqueInfo = std::string("{\"site\":\"a\"}\0\xff", 14);
  e.creationTime = created;
  e.attempts = 3;
  e.records = records;
  e.compress = true;
  return e;
}

// The step of 7 makes neighbouring bytes differ, so shifted or swapped data does not compare
// equal; `seed` tells bodies apart.
std::vector<uint8_t> Body(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Takes the body separately because Write and EncodeSpoolFile ignore the one inside the entry.
void ExpectSameEntry(const SpoolEntry& got, const SpoolEntry& want,
                     const std::vector<uint8_t>& body) {
  EXPECT_EQ(got.tenant, want.tenant);
  EXPECT_EQ(got.fileName, want.fileName);
  EXPECT_EQ(got.deviceName, want.deviceName);
  EXPECT_EQ(got.deviceIPLen, want.deviceIPLen);
  // Compares only the bytes in use: the encoder zeroes the rest, whatever the entry held there.
  EXPECT_TRUE(std::equal(got.deviceIP.begin(), got.deviceIP.begin() + got.deviceIPLen,
                         want.deviceIP.begin()));
  EXPECT_EQ(got.opaqueInfo, want.opaqueInfo);
  EXPECT_EQ(got.creationTime, want.creationTime);
  EXPECT_EQ(got.attempts, want.attempts);
  EXPECT_EQ(got.records, want.records);
  EXPECT_EQ(got.compress, want.compress);
  EXPECT_EQ(got.body, body);
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Puts the CRC of everything after the prefix back, for bytes edited on purpose.
void FixCrc(std::vector<uint8_t>& b) {
  // 16 is the prefix length and 12 the offset of the CRC in it, written out here so that the test
  // does not lean on the constants of the code it checks.
  const uint32_t crc = static_cast<uint32_t>(crc32_z(0, b.data() + 16, b.size() - 16));
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// Builds the name by hand and not through the spool, so a change of the on-disk naming fails the
// tests. Id 2 gives 19 zeros, "2" and ".batch".
std::string Name(uint64_t id) {
  std::string digits = std::to_string(id);
  return std::string(20 - digits.size(), '0') + digits + ".batch";
}

bool AnyTenant(const std::string&) {
  return true;
}

// --- The file format ----------------------------------------------------------------------------

TEST(SpoolFile, RoundTripsEveryField) {
  // Five nanoseconds before the epoch and 0xFFFFFFFF records: the sign of the time and the top bit
  // of the counts both have to survive.
  SpoolEntry v6 = Entry("tenant-6", 0xFFFFFFFF, Clock::time_point(std::chrono::nanoseconds(-5)));
  for (size_t i = 0; i < 16; ++i) v6.deviceIP[i] = static_cast<uint8_t>(0xF0 + i);
  v6.deviceIPLen = 16;
  v6.compress = false;
  v6.attempts = 0xFFFFFFFF;
  SpoolEntry bare;  // no address, empty names, time 0
  // The longest name that a u16 length allows; with the 70000 bytes of opaque info the header
  // reaches 135610 bytes, so its own length needs the u32.
  SpoolEntry longNames = Entry(std::string(65535, 't'), 1);
  longNames.opaqueInfo = std::string(70000, 'o');  // longer than a u16 could say
  struct Case {
    const char* name;
    SpoolEntry e;
    std::vector<uint8_t> body;
  } cases[] = {
      {"ipv4", Entry("t1", 12), Body(3000, 1)},
      {"ipv6, negative time, maximal counts", v6, Body(1, 9)},
      {"bare, empty body", bare, {}},
      {"longest names", longNames, Body(10, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = EncodeSpoolFile(c.e, c.body);
    auto got = DecodeSpoolFile(bytes);
    ASSERT_TRUE(got.ok()) << got.error().What();
    ExpectSameEntry(*got, c.e, c.body);
    // Encoding the decoded entry must give the same bytes, which also covers what the field
    // comparison leaves out, such as the unused address bytes.
    EXPECT_EQ(EncodeSpoolFile(*got, got->body), bytes);
  }
}

TEST(SpoolFile, UnusedAddressBytesAreWrittenAsZero) {
  SpoolEntry e = Entry("t", 1);
  e.deviceIP = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};  // only 4 are the address
  auto got = DecodeSpoolFile(EncodeSpoolFile(e, Body(5, 0)));
  ASSERT_TRUE(got.ok()) << got.error().What();
  const std::array<uint8_t, 16> want = {1, 2, 3, 4};
  EXPECT_EQ(got->deviceIP, want);
}

// Every cut and every changed byte of a file is refused: the checksum covers all but the prefix,
// and the prefix's header length must match the fields exactly.
TEST(SpoolFile, RefusesEveryTruncationAndEveryChangedByte) {
  const std::vector<uint8_t> good = EncodeSpoolFile(Entry("t1", 2), Body(40, 3));
  ASSERT_TRUE(DecodeSpoolFile(good).ok());
  // The file has 147 bytes: below 16 the prefix is too short, below 107 the header does not fit,
  // and from there on the checksum fails.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(DecodeSpoolFile(std::span(good).first(n)).ok()) << "cut to " << n;
  }
  for (size_t i = 0; i < good.size(); ++i) {
    // The lowest and the highest bit of each byte. In the header length, 91 becomes 90, too short
    // for its fields, or 219, more than the file holds.
    for (uint8_t mask : {0x01, 0x80}) {
      std::vector<uint8_t> b = good;
      b[i] ^= mask;
      EXPECT_FALSE(DecodeSpoolFile(b).ok()) << "byte " << i << " ^ " << int{mask};
    }
  }
  // An appended byte counts as body, since the body runs to the end of the file, and so the
  // checksum no longer matches.
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  EXPECT_FALSE(DecodeSpoolFile(longer).ok());
}

// Header fields out of bounds under a checksum that holds (a foreign writer, not a torn file).
TEST(SpoolFile, RefusesHeaderFieldsOutOfBounds) {
  // A 147-byte file whose header takes bytes 16 to 106. Each case below changes one byte of a
  // fresh copy.
  const std::vector<uint8_t> good = EncodeSpoolFile(Entry("t1", 2), Body(40, 3));
  // Offsets: 16 time, 24 attempts, 28 records, 32 compress, 33 address length, 34 address,
  // 50 tenant length.
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"compress flag 2", 32, 2},
      {"address length 5", 33, 5},
      {"address length 17", 33, 17},
      {"byte past the address", 40, 1},
      {"tenant runs past the header", 50, 0xF0},
      {"header one byte longer than its fields", 8, static_cast<uint8_t>(good[8] + 1)},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    b[c.offset] = c.value;
    // Without this the checksum would refuse the file first and the field checks would not be
    // reached.
    FixCrc(b);
    EXPECT_FALSE(DecodeSpoolFile(b).ok()) << c.name;
  }
  std::vector<uint8_t> shortHeader = good;
  // The fixed fields alone take 44 bytes, so 43 is the largest length that is too small.
  shortHeader[8] = 43;  // below the fixed fields
  shortHeader[9] = 0;
  EXPECT_FALSE(DecodeSpoolFile(shortHeader).ok());
  std::vector<uint8_t> hugeHeader = good;
  // The top byte of the little-endian length, which makes it 0x7F00005B.
  hugeHeader[11] = 0x7F;  // past the end of the file
  EXPECT_FALSE(DecodeSpoolFile(hugeHeader).ok());
}

// --- The spool ----------------------------------------------------------------------------------

class BatchSpoolTest : public ::testing::Test {
 protected:
  BatchSpoolTest() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/batch_spool_test_XXXXXX";
    const char* p = ::mkdtemp(tmpl);
    EXPECT_NE(p, nullptr);
    // The fallback keeps root_ from being empty, as the destructor removes whatever it names.
    root_ = p != nullptr ? p : "/tmp/batch_spool_test_failed";
    dir_ = root_ + "/a/spool";  // created by Open
  }
  ~BatchSpoolTest() override {
    std::error_code ec;
    // The error_code overload does not throw on a file system error, which would end the process
    // from inside a destructor.
    fs::remove_all(root_, ec);
  }

  // Every spool of a test shares `c_`, so counts run on across a reopen unless the test resets
  // them. Returns null after a failure, which the callers check.
  std::unique_ptr<BatchSpool> Open(uint64_t maxBytes = 1 << 30, std::chrono::seconds maxAge = 0s) {
    auto s = BatchSpool::Open(SpoolOptions{dir_, maxBytes, maxAge}, &c_);
    EXPECT_TRUE(s.ok()) << s.error().What();
    return s.ok() ? std::move(*s) : nullptr;
  }
  // ASSERT_TRUE leaves only this helper, so a test goes on after a failed write and its later
  // checks may fail as well.
  void Write(BatchSpool& s, const SpoolEntry& e, const std::vector<uint8_t>& body) {
    emu::Error err = s.Write(e, body);
    ASSERT_TRUE(err.ok()) << err.What();
  }
  // The tenants Take gives, oldest first, each removed.
  std::vector<std::string> Drain(BatchSpool& s) {
    std::vector<std::string> got;
    // Ends when nothing untaken is left. A torn file met on the way is removed inside Take and
    // does not appear in the result.
    while (auto t = s.Take(AnyTenant)) {
      got.push_back(t->entry.tenant);
      s.Remove(t->id);
    }
    return got;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& f : fs::directory_iterator(dir_)) names.push_back(f.path().filename());
    // Directory order is unspecified; sorting also puts batch names in the order of their ids.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Sums whatever is in the directory, left-over temporary files included, so comparing it with
  // the gauge shows stray files too.
  uint64_t FileBytes() const {
    uint64_t n = 0;
    for (const auto& f : fs::directory_iterator(dir_)) n += f.file_size();
    return n;
  }
  void ExpectGauges(uint64_t batches, uint64_t bytes, uint64_t pkts) {
    EXPECT_EQ(c_.batches, batches);
    EXPECT_EQ(c_.bytes, bytes);
    EXPECT_EQ(c_.pkts, pkts);
  }
  // Asks the encoder for the exact size, which lets tests set budgets of a whole number of files.
  static uint64_t FileSize(const SpoolEntry& e, const std::vector<uint8_t>& body) {
    return EncodeSpoolFile(e, body).size();
  }

  std::string root_, dir_;
  SpoolCounters c_;
};

TEST_F(BatchSpoolTest, WriteThenTakeGivesBackEveryField) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  const SpoolEntry e = Entry("t1", 12);
  const std::vector<uint8_t> body = Body(5000, 4);
  SpoolEntry withJunkBody = e;
  withJunkBody.body = Body(9, 9);  // ignored: the batch argument is written
  Write(*s, withJunkBody, body);
  const uint64_t size = FileSize(e, body);
  EXPECT_EQ(c_.written, 1u);
  ExpectGauges(1, size, 12);
  EXPECT_EQ(Files(), std::vector<std::string>{Name(1)});
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ + "/" + Name(1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);

  auto t = s->Take(AnyTenant);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->id, 1u);
  ExpectSameEntry(t->entry, e, body);
  // The file is still on disk and indexed; only its mark keeps it from being given again.
  EXPECT_FALSE(s->Take(AnyTenant).has_value()) << "a taken file is given once";
  ExpectGauges(1, size, 12);  // still in the spool until removed

  s->Remove(t->id);
  EXPECT_EQ(c_.replayed, 1u);
  // Remove, not Take, is what lowers the gauges.
  ExpectGauges(0, 0, 0);
  EXPECT_TRUE(Files().empty());
  EXPECT_FALSE(s->Oldest().has_value());
}

TEST_F(BatchSpoolTest, ReopenedSpoolSeesItsFilesAndContinuesTheIds) {
  const std::vector<uint8_t> body = Body(100, 1);
  {
    auto s = Open();
    ASSERT_NE(s, nullptr);
    // The creation times are out of step with the order of writing, so the checks below can tell
    // Take, which goes by id, from Oldest, which goes by time.
    Write(*s, Entry("a", 1, kT0 + 1s), body);
    Write(*s, Entry("b", 2, kT0), body);
    Write(*s, Entry("c", 3, kT0 + 2s), body);
    auto t = s->Take(AnyTenant);  // a file taken when the process ends is there at the next start
    ASSERT_TRUE(t.has_value());
  }
  // The counters outlive the first spool, so the gauges are zeroed to show that Open sets them
  // from the directory.
  c_.batches = c_.bytes = c_.pkts = 0;
  auto s = Open();
  ASSERT_NE(s, nullptr);
  // 1 + 2 + 3 records, read back from the headers.
  ExpectGauges(3, FileBytes(), 6);
  EXPECT_EQ(s->Oldest(), kT0);
  // The first file was taken before the reopen; its mark was in memory only.
  EXPECT_TRUE(s->HasWaiting("a"));
  Write(*s, Entry("d", 4), body);
  EXPECT_EQ(Files(), (std::vector<std::string>{Name(1), Name(2), Name(3), Name(4)}));
  for (const char* want : {"a", "b", "c"}) {
    auto t = s->Take(AnyTenant);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->entry.tenant, want);
    s->Remove(t->id);
  }

  // The ids continue from the highest one left, not from the number of files.
  s.reset();
  auto again = Open();
  ASSERT_NE(again, nullptr);
  Write(*again, Entry("e", 1), body);
  // Only file 4 was left, so the next id is 5; counting files would have given 2.
  EXPECT_EQ(Files(), (std::vector<std::string>{Name(4), Name(5)}));
  EXPECT_EQ(Drain(*again), (std::vector<std::string>{"d", "e"}));
}

TEST_F(BatchSpoolTest, TakesOldestFirstAmongTheTenantsWanted) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  const std::vector<uint8_t> body = Body(10, 1);
  Write(*s, Entry("t1", 1, kT0 + 5s), body);
  Write(*s, Entry("t2", 1, kT0 + 1s), body);  // created earlier, spooled later
  Write(*s, Entry("t1", 1, kT0), body);
  EXPECT_EQ(s->Oldest(), kT0);
  EXPECT_FALSE(s->HasWaiting("t3"));

  // Makes a filter that accepts one tenant. The pointer it captures is to a string literal, which
  // outlives the filter.
  const auto only = [](const char* want) {
    return [want](const std::string& tenant) { return tenant == want; };
  };
  EXPECT_FALSE(s->Take(only("t3")).has_value());
  auto t2 = s->Take(only("t2"));
  ASSERT_TRUE(t2.has_value());
  EXPECT_EQ(t2->id, 2u);
  // False although the file still exists: waiting means not taken.
  EXPECT_FALSE(s->HasWaiting("t2"));
  EXPECT_FALSE(s->Take(only("t2")).has_value());

  auto first = s->Take(only("t1"));
  auto second = s->Take(AnyTenant);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Id 1 comes before id 3 although the batch of id 3 was created earlier.
  EXPECT_EQ(first->id, 1u);
  EXPECT_EQ(second->id, 3u);
  EXPECT_FALSE(s->HasWaiting("t1"));
  EXPECT_EQ(s->Oldest(), kT0) << "taken files are still in the spool";
}

TEST_F(BatchSpoolTest, ReleasedFileIsTakenAgain) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  const std::vector<uint8_t> body = Body(10, 1);
  Write(*s, Entry("t1", 1), body);
  Write(*s, Entry("t1", 2), body);
  auto t = s->Take(AnyTenant);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->id, 1u);
  // The mark is cleared without touching the file, so the next Take finds id 1 ahead of id 2
  // again.
  s->Release(t->id);
  EXPECT_TRUE(s->HasWaiting("t1"));
  auto again = s->Take(AnyTenant);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, 1u);
  ExpectSameEntry(again->entry, Entry("t1", 1), body);
  EXPECT_EQ(c_.replayed, 0u);
  // Both files are still there with 1 + 2 records; taking and releasing leaves the gauges alone.
  ExpectGauges(2, FileBytes(), 3);
}

// A file torn by a crash is counted, removed and never given; the files around it are.
TEST_F(BatchSpoolTest, TornFilesAreCountedRemovedAndSkipped) {
  struct Case {
    const char* name;
    // A plain function pointer, which works because none of the lambdas below captures anything.
    void (*damage)(const std::string& dir);  // applied to file 2 while no spool is open
    uint64_t tornAtOpen;                     // found by Open; else by Take
  } cases[] = {
      {"left-over tmp",
       [](const std::string& dir) {
         fs::rename(dir + "/" + Name(2), dir + "/00000000000000000002.tmp");
       },
       1},
      {"truncated in the header",
       [](const std::string& dir) { fs::resize_file(dir + "/" + Name(2), 40); }, 1},
      {"truncated in the body",
       [](const std::string& dir) {
         // The header is whole, so Open indexes the file; only Take reads the body and sees that
         // the checksum fails.
         fs::resize_file(dir + "/" + Name(2), fs::file_size(dir + "/" + Name(2)) - 1);
       },
       0},
      {"one body byte flipped",
       [](const std::string& dir) {
         std::vector<uint8_t> b = ReadAll(dir + "/" + Name(2));
         // Ten bytes from the end lies well inside the 200-byte body, so the header still reads
         // well at open.
         b[b.size() - 10] ^= 0x04;
         WriteAll(dir + "/" + Name(2), b);
       },
       0},
      {"grown past the size of any batch file",
       [](const std::string& dir) {
         // One byte past the limit of 67174400, so the file is refused by its size before its
         // contents are read.
         fs::resize_file(dir + "/" + Name(2), (64 << 20) + (64 << 10) + 1);  // sparse
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty directory makes the ids start at 1 again, so that file 2 is "two" in every case.
    fs::remove_all(dir_);
    c_.torn = 0;
    const std::vector<uint8_t> body = Body(200, 5);
    {
      auto s = Open();
      ASSERT_NE(s, nullptr);
      Write(*s, Entry("one", 1), body);
      Write(*s, Entry("two", 2), body);
      Write(*s, Entry("three", 3), body);
    }
    c.damage(dir_);
    auto s = Open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(c_.torn, c.tornAtOpen);
    // A file that Open finds torn is gone at once; the others are still on disk until Drain
    // reaches them.
    EXPECT_EQ(Files().size(), 3 - c.tornAtOpen);
    EXPECT_EQ(Drain(*s), (std::vector<std::string>{"one", "three"}));
    // One in either case, whether Open or Take found it: the same file is not counted twice.
    EXPECT_EQ(c_.torn, 1u);
    EXPECT_TRUE(Files().empty()) << "the torn file is removed";
    ExpectGauges(0, 0, 0);
  }
}

TEST_F(BatchSpoolTest, FileTornWhileIndexedIsFoundByTake) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  const std::vector<uint8_t> body = Body(200, 5);
  Write(*s, Entry("one", 1), body);
  Write(*s, Entry("two", 2), body);
  // Shorter than the 16-byte prefix. The index still says that the file is whole, so Take is the
  // first to notice.
  fs::resize_file(dir_ + "/" + Name(1), 10);
  auto t = s->Take(AnyTenant);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->entry.tenant, "two");
  EXPECT_EQ(c_.torn, 1u);
  ExpectGauges(1, FileSize(Entry("two", 2), body), 2);
  EXPECT_EQ(Files(), std::vector<std::string>{Name(2)});
}

// Other files of the directory are neither indexed nor removed.
TEST_F(BatchSpoolTest, OpenIgnoresForeignNames) {
  fs::create_directories(dir_);
  // In turn: too few digits, a character that is no digit, 20 digits that pass 64 bits, and an
  // ending that is not the batch suffix.
  for (const char* n : {"notes.txt", "1.batch", "0000000000000000000x.batch",
                        "99999999999999999999.batch", "00000000000000000001.batch.old"}) {
    WriteAll(dir_ + "/" + n, {1, 2, 3});
  }
  auto s = Open();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(c_.torn, 0u);
  ExpectGauges(0, 0, 0);
  EXPECT_EQ(Files().size(), 5u);
  Write(*s, Entry("t", 1), Body(10, 1));
  // None of those names raised the highest id, so the first write gets id 1.
  EXPECT_TRUE(fs::exists(dir_ + "/" + Name(1)));
}

TEST_F(BatchSpoolTest, BudgetDropsTheOldestFilesNotTaken) {
  const std::vector<uint8_t> body = Body(1000, 7);
  const uint64_t size = FileSize(Entry("t", 1), body);
  auto s = Open(3 * size);
  ASSERT_NE(s, nullptr);
  // The record counts are powers of two, so a sum tells exactly which files it covers.
  Write(*s, Entry("t", 1), body);
  Write(*s, Entry("t", 2), body);
  Write(*s, Entry("t", 4), body);
  EXPECT_EQ(c_.dropped, 0u);
  auto taken = s->Take(AnyTenant);  // id 1
  ASSERT_TRUE(taken.has_value());

  Write(*s, Entry("t", 8), body);  // drops id 2, the oldest not taken
  EXPECT_EQ(c_.dropped, 1u);
  EXPECT_EQ(c_.droppedPkts, 2u);
  // Ids 1, 3 and 4 remain; the taken id 1 counts towards the budget although it cannot be dropped.
  ExpectGauges(3, 3 * size, 1 + 4 + 8);
  EXPECT_EQ(Files(), (std::vector<std::string>{Name(1), Name(3), Name(4)}));

  // Two files at once: the next two oldest not taken go.
  const std::vector<uint8_t> big = Body(2 * size - (size - body.size()), 1);
  // The head takes size - 1000 bytes, so a body of size + 1000 makes a file of exactly two budget
  // units.
  ASSERT_EQ(FileSize(Entry("t", 16), big), 2 * size);
  // The taken file pins one unit of three, leaving exactly the two needed, so ids 3 and 4 both
  // have to go.
  Write(*s, Entry("t", 16), big);
  EXPECT_EQ(c_.dropped, 3u);
  EXPECT_EQ(c_.droppedPkts, 2u + 4 + 8);
  ExpectGauges(2, 3 * size, 1 + 16);
  EXPECT_EQ(Files(), (std::vector<std::string>{Name(1), Name(5)}));
  EXPECT_EQ(c_.writeFailed, 0u);
  EXPECT_EQ(FileBytes(), c_.bytes);
}

TEST_F(BatchSpoolTest, WriteThatCannotFitFailsWithoutDropping) {
  const std::vector<uint8_t> body = Body(1000, 7);
  const uint64_t size = FileSize(Entry("t", 1), body);
  auto s = Open(2 * size);
  ASSERT_NE(s, nullptr);
  Write(*s, Entry("t", 1), body);
  Write(*s, Entry("t", 2), body);

  // Larger than the whole budget.
  EXPECT_FALSE(s->Write(Entry("t", 5), Body(2 * size, 1)).ok());
  // A refused batch counts as failed together with its records, although no file was ever created
  // for it.
  EXPECT_EQ(c_.writeFailed, 1u);
  EXPECT_EQ(c_.writeFailedPkts, 5u);
  EXPECT_EQ(c_.dropped, 0u);

  // Everything that could make room is taken.
  auto a = s->Take(AnyTenant);
  auto b = s->Take(AnyTenant);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Two units are pinned and one is asked for within a budget of two, so the write is refused
  // before anything is dropped.
  EXPECT_FALSE(s->Write(Entry("t", 7), body).ok());
  EXPECT_EQ(c_.writeFailed, 2u);
  // 5 + 7 records from the two refused writes.
  EXPECT_EQ(c_.writeFailedPkts, 12u);
  EXPECT_EQ(c_.dropped, 0u);
  ExpectGauges(2, 2 * size, 3);
  EXPECT_EQ(Files(), (std::vector<std::string>{Name(1), Name(2)}));

  // Once one is replayed there is room again (a failed write keeps no bytes reserved).
  s->Remove(a->id);
  Write(*s, Entry("t", 7), body);
  // 2 records of the file still taken plus 7 of the new one.
  ExpectGauges(2, 2 * size, 9);
}

TEST_F(BatchSpoolTest, FailedWriteIsCountedAndLeavesNothingBehind) {
  const std::vector<uint8_t> body = Body(100, 7);
  // Room for exactly one file, so a reservation left behind by the failure would make the next
  // write fail.
  auto s = Open(FileSize(Entry("t", 1), body));
  ASSERT_NE(s, nullptr);
  // Put there after Open, which would have removed it. The write creates its file with O_EXCL, so
  // it fails instead of overwriting this one.
  WriteAll(dir_ + "/" + "00000000000000000001.tmp", {0});  // the next write's file is in the way
  const emu::Error err = s->Write(Entry("t", 3), body);
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.What().find("00000000000000000001.tmp"), std::string::npos) << err.What();
  EXPECT_EQ(c_.writeFailed, 1u);
  EXPECT_EQ(c_.writeFailedPkts, 3u);
  EXPECT_EQ(c_.written, 0u);
  ExpectGauges(0, 0, 0);

  // The budget holds exactly one file: the failed write gave its room back.
  Write(*s, Entry("t", 1), body);
  // The failed write used up id 1, so this one has id 2 and does not meet the file in its way.
  ExpectGauges(1, FileSize(Entry("t", 1), body), 1);
  EXPECT_EQ(c_.written, 1u);

  SpoolEntry badAddress = Entry("t", 1);
  // This entry and the one with a 65536-byte tenant are refused before room is sought, so the full
  // budget does not cost the stored file.
  badAddress.deviceIPLen = 6;
  EXPECT_FALSE(s->Write(badAddress, body).ok());
  EXPECT_FALSE(s->Write(Entry(std::string(65536, 't'), 1), body).ok());
  EXPECT_EQ(c_.writeFailed, 3u);
}

TEST_F(BatchSpoolTest, ExpireRemovesOldFilesNotTaken) {
  const Clock::time_point now = kT0 + 1h;
  const std::vector<uint8_t> body = Body(10, 1);
  auto s = Open(1 << 30, 60s);
  ASSERT_NE(s, nullptr);
  Write(*s, Entry("taken", 1, now - 120s), body);
  // One second past the 60 s limit; the youngest batch that must go.
  Write(*s, Entry("old", 2, now - 61s), body);
  Write(*s, Entry("young", 4, now - 30s), body);
  // Written after the young one, so a scan that stopped at the first young file would miss it.
  Write(*s, Entry("old too", 8, now - 10min), body);
  auto taken = s->Take(AnyTenant);
  ASSERT_TRUE(taken.has_value());

  EXPECT_EQ(s->Expire(now), 2u);
  EXPECT_EQ(c_.expired, 2u);
  EXPECT_EQ(c_.expiredPkts, 2u + 8);
  // The taken file, 1 record, and the young one, 4 records.
  ExpectGauges(2, FileBytes(), 1 + 4);
  EXPECT_EQ(Files(), (std::vector<std::string>{Name(1), Name(3)}));
  // Oldest still sees the taken file, which Expire passed over at twice the limit.
  EXPECT_EQ(s->Oldest(), now - 120s);
  EXPECT_EQ(s->Expire(now), 0u);

  // Released, the taken one expires as well.
  s->Release(taken->id);
  EXPECT_EQ(s->Expire(now), 1u);
  EXPECT_EQ(s->Oldest(), now - 30s);

  // No age limit: nothing expires.
  s.reset();
  auto unlimited = Open(1 << 30, 0s);
  ASSERT_NE(unlimited, nullptr);
  // A year past the creation time, yet a limit of 0 returns before the index is looked at.
  EXPECT_EQ(unlimited->Expire(now + 24h * 365), 0u);
  EXPECT_EQ(Files().size(), 1u);
}

// Writers side by side stay within the budget, and the gauges match the directory.
TEST_F(BatchSpoolTest, ConcurrentWritersKeepTheBudget) {
  const std::vector<uint8_t> body = Body(500, 3);
  const uint64_t size = FileSize(Entry("t", 1), body);
  // Four files of room for three writers: at most two other files are in flight when one asks for
  // room, so it is not refused.
  auto s = Open(4 * size);
  ASSERT_NE(s, nullptr);
  constexpr int kThreads = 3, kEach = 20;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // EXPECT and not ASSERT, because an ASSERT would only leave this thread's lambda.
      for (int j = 0; j < kEach; ++j) EXPECT_TRUE(s->Write(Entry("t", 1), body).ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c_.written, uint64_t{kThreads * kEach});
  // Every file written is either still indexed or was dropped for room; nothing was taken or
  // expired here.
  EXPECT_EQ(c_.written - c_.dropped, c_.batches);
  // Once four files are indexed or in flight, each new one drops just one, so the spool ends up
  // full.
  ExpectGauges(4, 4 * size, 4);
  EXPECT_EQ(Files().size(), 4u);
  EXPECT_EQ(FileBytes(), 4 * size);
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

// A group is written as its batches one by one would be: in order, each with its own outcome, a
// bad one failing alone; nothing is left under a temporary name.
TEST_F(BatchSpoolTest, AGroupWritesEachBatchWithItsOwnOutcome) {
  const std::vector<uint8_t> body = Body(1000, 3);
  const uint64_t size = FileSize(Entry("a", 1), body);
  // Room for two of the four batches, so the last has to fail even though it is well formed.
  auto s = Open(2 * size);
  ASSERT_NE(s, nullptr);
  SpoolEntry badAddr = Entry("b", 2);
  // Not 0, 4 or 16, so this batch is refused before it takes an id or any room.
  badAddr.deviceIPLen = 5;
  const SpoolEntry a = Entry("a", 1), c = Entry("c", 4), d = Entry("d", 8);
  // Holds pointers to the entries and a view of `body`, so all of them have to live until
  // WriteGroup returns.
  const BatchSpool::GroupItem group[] = {{&a, body}, {&badAddr, body}, {&c, body}, {&d, body}};
  const std::vector<emu::Error> errs = s->WriteGroup(group);
  ASSERT_EQ(errs.size(), 4u);
  EXPECT_TRUE(errs[0].ok());
  EXPECT_FALSE(errs[1].ok());
  EXPECT_TRUE(errs[2].ok());
  // The files of a and c are not indexed until the end of the group, so they count as reserved and
  // cannot be dropped for d.
  EXPECT_FALSE(errs[3].ok()) << "past max_bytes: a, c and their reservations fill it";
  EXPECT_EQ(c_.written, 2u);
  EXPECT_EQ(c_.writeFailed, 2u);
  // 2 records of the bad address and 8 of the batch that found no room.
  EXPECT_EQ(c_.writeFailedPkts, 2u + 8);
  ExpectGauges(2, 2 * size, 1 + 4);
  // The bad batch took no id, so c got id 2 and not 3.
  EXPECT_EQ(Files(), (std::vector<std::string>{Name(1), Name(2)}));
  EXPECT_EQ(Drain(*s), (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace vexa
