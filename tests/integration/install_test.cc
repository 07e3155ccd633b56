// `cmake --install` into a temporary DESTDIR: every path the installed systemd unit names is
// there, and the installed service finds its library and runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/process.h"

namespace vexatest {
namespace {

bool Executable(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}
bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST(Install, UnitNamesInstalledPaths) {
  TempDir dest;
  ProcessResult r = RunProcess({"/usr/bin/env", "DESTDIR=" + dest.path(), CMAKE_COMMAND,
                                "--install", VEXA_BINARY_DIR, "--component", "service"},
                               "", std::chrono::seconds(60));
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // The unit lies under the prefix's systemd directory; find it by its name.
  ProcessResult found = RunProcess({"/usr/bin/find", dest.path(), "-name", "vexa-proxy.service"});
  std::istringstream lines(found.out);
  std::string unitPath;
  std::getline(lines, unitPath);
  ASSERT_NE(unitPath.find("/lib/systemd/system/vexa-proxy.service"), std::string::npos)
      << found.out;
  const std::string unit = ReadFile(unitPath);
  const std::string prefix = unitPath.substr(
      dest.path().size(), unitPath.find("/lib/systemd/system/") - dest.path().size());

  // ExecStart: the service itself, and beside it the operator's client and under lib the library.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(unit, m, std::regex("ExecStart=(\\S+)"))) << unit;
  const std::string exec = m[1];
  EXPECT_EQ(exec, prefix + "/bin/vexa-proxy");
  EXPECT_TRUE(Executable(dest.path() + exec)) << exec;
  EXPECT_TRUE(Executable(dest.path() + prefix + "/bin/vexa-ctl"));
  EXPECT_TRUE(IsFile(dest.path() + prefix + "/lib/libmayday.so"));
  // Documentation: every file:// path the unit names.
  ASSERT_TRUE(std::regex_search(unit, m, std::regex("Documentation=(.*)"))) << unit;
  std::istringstream docs(m[1].str());
  int named = 0;
  for (std::string url; docs >> url; ++named) {
    ASSERT_EQ(url.rfind("file://", 0), 0u) << url;
    EXPECT_TRUE(IsFile(dest.path() + url.substr(7))) << url;
  }
  EXPECT_EQ(named, 2);
  EXPECT_TRUE(IsFile(dest.path() + prefix + "/share/doc/vexa-proxy/examples/production.json"));
  // The scale-out recipes, their scripts still executable.
  for (const char* script : {"nftables/vexa-lb-nft", "ipvs/vexa-lb-ipvs"}) {
    const std::string path =
        dest.path() + prefix + "/share/doc/vexa-proxy/examples/scale-out/" + script;
    EXPECT_EQ(access(path.c_str(), X_OK), 0) << path;
  }

  // The installed program finds libmayday.so where it was installed, not in the build tree.
  r = RunProcess({dest.path() + exec, "-version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Build Version: ", 0), 0u) << r.out;
  r = RunProcess({"/usr/bin/ldd", dest.path() + exec});
  EXPECT_NE(r.out.find(dest.path() + prefix + "/bin/../lib/libmayday.so"), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace vexatest
