// The namespace key: a virtual port and up to two VLAN tags packed into 12 bytes, with its packed
// (`CTunnelData`) and JSON (`CTunnelDataJson`) forms and the JSON-RPC parameter records that carry
// tunnels.
//
// Layout of the key (multi-byte fields little-endian):
//
//   bytes  | field      | content
//   -------+------------+------------------------------------------------------------
//   0-1    | vport      | virtual port, unsigned 16-bit
//   2-3    | -          | always zero
//   4-7    | VLAN tag 0 | TPID in the upper 16 bits, VLAN ID (12 bits) in the lower; 0 = no tag
//   8-11   | VLAN tag 1 | same form
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emu/core/plugin_ctx.h"
#include "emu/util/json_text.h"

namespace emu {

// The packed form of a tunnel.
struct CTunnelData {
  uint16_t Vport = 0;
  std::array<uint32_t, 2> Vlans{};
};

// The JSON form of a tunnel: {"vport", "tpid": [2], "tci": [2], "plugs"?}.
struct CTunnelDataJson {
  uint16_t Vport = 0;
  std::array<uint16_t, 2> Tpid{};
  std::array<uint16_t, 2> Tci{};
  std::optional<MapJsonPlugs> Plugs;  // plugin name -> initial data; absent when not given

  template <class V>
  void JsonFields(V& v) {
    v("vport", Vport);
    v("tpid", Tpid);
    v("tci", Tci);
    v.OmitEmpty("plugs", Plugs);
  }
};

// Value type; any thread. Compared and hashed bytewise.
struct CTunnelKey {
  std::array<uint8_t, 12> b{};

  void Clear() { b.fill(0); }
  void Set(const CTunnelData& d);
  void Get(CTunnelData& d) const;
  void SetJson(const CTunnelDataJson& j);
  // Writes "vport" and, when tag 0 is set, "tpid"/"tci" index 0, then index 1 when tag 1 is set.
  void GetJson(CTunnelDataJson& j) const;

  uint16_t Vport() const { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }
  uint32_t Tag(int i) const;

  // "1,{8100:0005},{0000:0000}\n"; StringRpc without the newline.
  std::string String() const;
  std::string StringRpc() const;
  // The 12 bytes as decimal numbers in brackets: "[1 0 0 0 0 0 0 0 0 0 0 0]".
  std::string Bytes() const;
  // The 12 bytes as they are (a text of length 12).
  std::string Raw() const { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
  // Prints a hexadecimal dump of the 12 bytes to standard output.
  void DumpHex() const;

  bool operator==(const CTunnelKey& o) const = default;
  auto operator<=>(const CTunnelKey& o) const = default;
};

struct CTunnelKeyHash {
  size_t operator()(const CTunnelKey& k) const;
};

// JSON-RPC parameter records.
struct RpcCmdTunnel {
  CTunnelDataJson Tun;
  template <class V>
  void JsonFields(V& v) {
    v("tun", Tun, JsonRule().Required());
  }
};

struct RpcCmdTunnels {
  std::vector<CTunnelDataJson> Tunnels;
  template <class V>
  void JsonFields(V& v) {
    v("tunnels", Tunnels, JsonRule().Required());
  }
};

}  // namespace emu

template <>
struct std::hash<emu::CTunnelKey> : emu::CTunnelKeyHash {};
