// ctest-labels: unit;threads
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "emu/log/log_test_util.h"
#include "emu/log/logger.h"
#include "emu/log/logger_registry.h"

namespace emu {
namespace {

using logtest::ReadFile;
using logtest::ReadGz;
using logtest::SplitLines;
using logtest::TempDir;
using namespace std::chrono_literals;

constexpr int kThreads = 8;
constexpr int kPerThread = 2000;

// Every line of the file and its rotated files must be one whole entry; together they hold each
// (thread, seq) exactly once.
void CheckWholeLines(const std::string& path, int want_entries) {
  std::string all;
  for (const auto& b : RotatingFile::ListBackups(path)) {
    bool ok = false;
    all += ReadGz(b, &ok);
    EXPECT_TRUE(ok) << b;
  }
  all += ReadFile(path);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), '\n');
  std::set<std::pair<int, int>> seen;
  for (const auto& line : SplitLines(all)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "torn line: " << line;
    ASSERT_EQ(j["msg"], "entry from a writer thread") << line;
    EXPECT_TRUE(seen.insert({j["thread"].get<int>(), j["seq"].get<int>()}).second) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(want_entries));
}

TEST(LoggerThreads, ConcurrentWritersProduceWholeLinesAcrossRotations) {
  TempDir dir;
  std::string path = dir / "app.log";
  // Small files and every rotated file kept, so that all entries can be counted.
  RotatingFile file({.filename = path, .max_bytes = 64 * 1024, .max_backups = 1000});
  Logger shared("shared", Level::Info, &file);
  std::vector<std::unique_ptr<Logger>> own;
  for (int t = 0; t < kThreads; ++t) {
    own.push_back(std::make_unique<Logger>("own" + std::to_string(t), Level::Info, &file));
  }
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // Half of the threads share one logger, the others have their own.
      Logger& log = t % 2 ? shared : *own[t];
      writers.emplace_back([&log, t] {
        std::string pad(t * 13, 'p');
        for (int i = 0; i < kPerThread; ++i) {
          EMU_LOG_INFO(log, "entry from a writer thread", {"thread", t}, {"seq", i}, {"pad", pad});
          log.Debug("filtered");
        }
      });
    }
    // Levels change and the file is flushed while the writers run; info stays enabled.
    std::jthread levels([&](std::stop_token st) {
      while (!st.stop_requested()) {
        shared.SetLevel(Level::Info);
        for (auto& l : own) l->SetLevel(l->GetLevel());
        file.Sync();
      }
    });
    for (auto& w : writers) w.join();
  }
  ASSERT_TRUE(file.WaitIdle(60s));
  EXPECT_GT(RotatingFile::ListBackups(path).size(), 10u);
  CheckWholeLines(path, kThreads * kPerThread);
}

TEST(LoggerThreads, RegistryHandsOutOneLoggerPerName) {
  TempDir dir;
  LoggerRegistry reg({.default_dir = dir.path()});
  std::vector<Logger*> got(kThreads * 50);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          Logger& l = reg.GetOrCreate("svc" + std::to_string(i), Level::Warn);
          l.Warn("hello", {{"t", t}});
          got[t * 50 + i] = &l;
          (void)reg.Info();
        }
      });
    }
  }
  EXPECT_EQ(reg.Info().size(), 50u);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[t * 50 + i], reg.Find("svc" + std::to_string(i)));
  }
  reg.Sync();
  ASSERT_NE(reg.File(), nullptr);
  EXPECT_EQ(SplitLines(ReadFile(reg.File()->Filename())).size(),
            static_cast<size_t>(kThreads * 50));
}

}  // namespace
}  // namespace emu
