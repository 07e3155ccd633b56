// docs/configuration.md against the program: every key of -dump-default-config is documented,
// and every documented key the dump leaves out (optional keys, list and map members) is one the
// program knows, so neither can drift from the other.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/integration/process.h"

namespace vexatest {
namespace {

using nlohmann::ordered_json;

// The backticked first cells of the table rows under `heading`, up to the next heading.
std::set<std::string> DocumentedKeys(const std::string& doc, const std::string& heading) {
  std::set<std::string> keys;
  std::istringstream lines(doc.substr(doc.find(heading) + heading.size()));
  const std::regex row(R"(^\| `([^`]+)` \|)");
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("## ", 0) == 0) break;
    std::smatch m;
    if (std::regex_search(line, m, row)) keys.insert(m[1]);
  }
  return keys;
}

// Key paths of `j`: objects are walked into, anything else (lists and empty objects included) is
// a key of its own.
void Flatten(const ordered_json& j, const std::string& path, std::set<std::string>& out) {
  if (j.is_object() && !j.empty()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      Flatten(it.value(), path.empty() ? it.key() : path + "." + it.key(), out);
    }
  } else {
    out.insert(path);
  }
}

// A configuration holding `key` (a documented path, with "[]" for list elements and "<name>" for
// map entries) set to null, which every kind of value accepts.
void SetNull(ordered_json& root, const std::string& key) {
  ordered_json* at = &root;
  std::istringstream parts(key);
  std::string part;
  std::vector<std::string> path;
  while (std::getline(parts, part, '.')) path.push_back(part);
  for (std::size_t i = 0; i < path.size(); ++i) {
    std::string name = path[i];
    const bool element = name.size() > 2 && name.substr(name.size() - 2) == "[]";
    if (element) name.resize(name.size() - 2);
    if (name == "<name>") name = "acme";
    if (i + 1 == path.size()) {
      (*at)[name] = nullptr;
    } else if (element) {
      if (!(*at)[name].is_array()) (*at)[name] = ordered_json::array({ordered_json::object()});
      at = &(*at)[name][0];
    } else {
      if (!(*at)[name].is_object()) (*at)[name] = ordered_json::object();
      at = &(*at)[name];
    }
  }
}

TEST(ConfigReference, KeysMatchTheProgram) {
  const std::string doc = ReadFile(std::string(VEXA_SOURCE_DIR) + "/docs/configuration.md");
  ASSERT_FALSE(doc.empty());
  const std::set<std::string> documented = DocumentedKeys(doc, "## Keys");
  const std::set<std::string> agentDocumented = DocumentedKeys(doc, "## The agent file");

  ProcessResult dump = RunProcess({VEXA_PROXY_BIN, "-dump-default-config"});
  const std::string agentHead = "---- Kiv Agent Config File ----\n";
  const std::size_t split = dump.out.find(agentHead);
  ASSERT_NE(split, std::string::npos) << dump.out;
  const std::string head = "---- Config File ----\n";
  std::set<std::string> dumped, agentDumped;
  Flatten(ordered_json::parse(dump.out.substr(head.size(), split - head.size())), "", dumped);
  ordered_json agentTemplate;
  agentTemplate["agent_id"] = 0;
  agentTemplate["agent_token"] = "";
  agentTemplate["control_plane"] = ordered_json::parse(dump.out.substr(split + agentHead.size()));
  Flatten(agentTemplate, "", agentDumped);

  for (const std::string& k : dumped) EXPECT_TRUE(documented.contains(k)) << "undocumented: " << k;
  EXPECT_EQ(agentDocumented, agentDumped);

  // Documented keys the dump does not show must be known to the program: -check-config warns of
  // every key it does not know.
  ordered_json cfg = ordered_json::object();
  int extra = 0;
  for (const std::string& k : documented) {
    if (dumped.contains(k)) continue;
    SetNull(cfg, k);
    ++extra;
  }
  EXPECT_GT(extra, 0);
  TempDir dir;
  const std::string path = dir.Write("c.json", cfg.dump());
  ProcessResult r = RunProcess({VEXA_PROXY_BIN, "-check-config", "-config-file", path});
  EXPECT_EQ(r.out.find("unknown key"), std::string::npos) << r.out << "\n" << cfg.dump();
  // The probe itself sees a key the program does not know.
  SetNull(cfg, "udp_proxy.no_such_key");
  r = RunProcess(
      {VEXA_PROXY_BIN, "-check-config", "-config-file", dir.Write("c.json", cfg.dump())});
  EXPECT_NE(r.out.find("unknown key \"udp_proxy.no_such_key\""), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vexatest
