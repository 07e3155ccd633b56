#include "emu/plugins/vexa_proxy/control_plane_answer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <type_traits>
#include <utility>

#include "emu/util/http_client.h"
#include "emu/util/json_text.h"

namespace vexa {
namespace {

// Builds the answer's JSON value from the parser's events. nlohmann's own builder inserts each
// member of an ordered object with a linear search for its key, which makes an object of n keys
// cost n^2/2 comparisons (a million tenants: hours). Here the members of an open object are
// gathered in a plain vector, duplicates are resolved once when the object closes, and the
// members then move into the object in one go.
class AnswerBuilder {
 public:
  AnswerBuilder(const ControlPlaneAnswerLimits& limits, std::stop_token stop)
      : limits_(limits), stop_(std::move(stop)) {}

  emu::OJson& Root() { return root_; }
  const std::string& Refusal() const { return refusal_; }

  bool null() { return Place(nullptr) != nullptr; }
  bool boolean(bool v) { return Place(v) != nullptr; }
  bool number_integer(emu::OJson::number_integer_t v) { return Place(v) != nullptr; }
  bool number_unsigned(emu::OJson::number_unsigned_t v) { return Place(v) != nullptr; }
  bool number_float(emu::OJson::number_float_t v, const std::string&) {
    return Place(v) != nullptr;
  }
  bool string(std::string& v) { return Place(std::move(v)) != nullptr; }
  bool binary(emu::OJson::binary_t&) { return Refuse("json: binary values are not JSON"); }

  bool start_object(std::size_t) {
    const bool isTenants = tenantsNext_;
    if (!Open(emu::OJson::value_t::object)) return false;
    stack_.back().tenants = isTenants;
    return true;
  }
  bool key(std::string& k) {
    if (!Tick()) return false;
    Container& obj = stack_.back();
    tenantsNext_ = stack_.size() == 1 && emu::json_detail::KeyEqualFold(k, "tenants");
    if (obj.tenants && ++tenantCount_ > limits_.MaxTenants) {
      return Refuse(fmt::format("json: more than {} tenants", limits_.MaxTenants));
    }
    obj.members.emplace_back(std::move(k), nullptr);
    return true;
  }
  bool end_object() {
    Container& obj = stack_.back();
    ResolveDuplicates(obj.members);
    auto& items =
        static_cast<emu::OJson::object_t::Container&>(obj.value->get_ref<emu::OJson::object_t&>());
    items.reserve(obj.members.size());
    for (auto& [k, v] : obj.members) items.emplace_back(std::move(k), std::move(v));
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return Open(emu::OJson::value_t::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (refusal_.empty()) refusal_ = "json: " + emu::JsonErrorText(e.what());
    return false;
  }

 private:
  using Members = std::vector<std::pair<std::string, emu::OJson>>;
  // An open array or object: its value, and for an object the members gathered so far.
  struct Container {
    emu::OJson* value = nullptr;
    Members members;
    bool tenants = false;  // the top-level "tenants"
  };

  // Puts a value where the parser is: the root, the next element of an array, or the member
  // whose key came last. Pointers to open values stay valid: nothing is added to a container
  // while one of its children is open, and moving a Container keeps its members' storage.
  template <class V>
  emu::OJson* Place(V&& v) {
    if (!Tick()) return nullptr;
    tenantsNext_ = tenantsNext_ && std::is_same_v<std::decay_t<V>, emu::OJson::value_t>;
    if (stack_.empty()) {
      root_ = emu::OJson(std::forward<V>(v));
      return &root_;
    }
    Container& top = stack_.back();
    if (top.value->is_array()) {
      auto& a = top.value->get_ref<emu::OJson::array_t&>();
      a.emplace_back(std::forward<V>(v));
      return &a.back();
    }
    emu::OJson* member = &top.members.back().second;
    *member = emu::OJson(std::forward<V>(v));
    return member;
  }
  bool Open(emu::OJson::value_t t) {
    if (stack_.size() >= limits_.MaxDepth) {
      return Refuse(fmt::format("json: nested deeper than {} levels", limits_.MaxDepth));
    }
    emu::OJson* c = Place(t);
    tenantsNext_ = false;
    if (c == nullptr) return false;
    stack_.push_back(Container{c, {}, false});
    return true;
  }
  // Every few thousand events: has the owner asked us to stop?
  bool Tick() {
    if ((++events_ & 0xFFF) == 0 && stop_.stop_requested()) return Refuse("json: decoding stopped");
    return true;
  }
  bool Refuse(std::string why) {
    if (refusal_.empty()) refusal_ = std::move(why);
    return false;
  }
  // A key given twice keeps its first place and its last value, as a map assigned in document
  // order would. Keys are compared in one sorted array of views (no allocation per key).
  static void ResolveDuplicates(Members& members) {
    const size_t n = members.size();
    if (n < 2) return;
    std::vector<std::pair<std::string_view, size_t>> keys;
    keys.reserve(n);
    for (size_t i = 0; i < n; i++) keys.emplace_back(members[i].first, i);
    std::sort(keys.begin(), keys.end());
    bool dup = false;
    for (size_t i = 1; i < n && !dup; i++) dup = keys[i].first == keys[i - 1].first;
    if (!dup) return;
    // source[i]: where the value of the member kept at i comes from; n: the member is dropped.
    std::vector<size_t> source(n, n);
    for (size_t g = 0; g < n;) {
      size_t e = g + 1;
      while (e < n && keys[e].first == keys[g].first) e++;
      source[keys[g].second] = keys[e - 1].second;  // first place, last value
      g = e;
    }
    Members out;
    for (size_t i = 0; i < n; i++) {
      if (source[i] != n)
        out.emplace_back(std::move(members[i].first), std::move(members[source[i]].second));
    }
    members.swap(out);
  }

  const ControlPlaneAnswerLimits& limits_;
  std::stop_token stop_;
  emu::OJson root_;
  std::vector<Container> stack_;  // the open containers, outermost first
  bool tenantsNext_ = false;      // the next value is that of the top-level "tenants"
  uint64_t tenantCount_ = 0;
  uint64_t events_ = 0;
  std::string refusal_;
};

}  // namespace

emu::Result<ControlPlaneResponseJSON> DecodeControlPlaneResponse(
    std::string_view body, const ControlPlaneAnswerLimits& limits, std::stop_token stop) {
  ControlPlaneResponseJSON resp;
  size_t i = 0;
  while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i])) != 0) i++;
  if (i == body.size()) return emu::Error("EOF");
  if (emu::Error e = emu::JsonCheckDocument(body, "control-plane answer", limits.MaxDepth); !e.ok())
    return e;
  AnswerBuilder b(limits, std::move(stop));
  // Not strict: the first JSON value is read, anything after it is not.
  if (!emu::OJson::sax_parse(body.begin(), body.end(), &b, nlohmann::json::input_format_t::json,
                             false)) {
    return emu::Error(b.Refusal().empty() ? std::string("json: invalid answer") : b.Refusal());
  }
  if (emu::Error e = emu::JsonDecodeOver(b.Root(), resp); !e.ok()) return e;
  return resp;
}

std::string UnsendableTokenReason(std::string_view token) {
  if (!emu::IsSafeHeaderValue(token)) return "it holds CR, LF or NUL";
  if (token.size() > kMaxTokenBytes) {
    return fmt::format("it is longer than {} bytes ({})", kMaxTokenBytes, token.size());
  }
  return "";
}

std::vector<std::string> RefuseUnsafeTenantTokens(TenantsInfoMap& tenants,
                                                  const TenantsInfoMap* previous,
                                                  std::vector<std::string>* reasons) {
  std::vector<std::string> refused;
  for (auto it = tenants.begin(); it != tenants.end();) {
    std::string why = UnsendableTokenReason(it->second.JwtToken);
    if (why.empty()) {
      ++it;
      continue;
    }
    refused.push_back(it->first);
    if (reasons != nullptr) reasons->push_back(std::move(why));
    const auto old =
        previous != nullptr ? previous->find(it->first) : TenantsInfoMap::const_iterator();
    if (previous != nullptr && old != previous->end()) {
      it->second = old->second;
      ++it;
    } else {
      it = tenants.erase(it);
    }
  }
  return refused;
}

}  // namespace vexa
