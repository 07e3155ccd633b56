// The traffic mirror's counters (main loop only) and their statistics form.
#pragma once

#include <cstdint>

#include "emu/util/json_text.h"

namespace vexa {

// Group "Global".
struct TrafficMirrorCounters {
  uint64_t Started = 0;
  uint64_t Stopped = 0;
  uint64_t PacketsReceived = 0;
  uint64_t PacketsSent = 0;

  // The visitor gets each field as a non-const reference with its JSON key. A new counter needs a
  // line here and in Sub; the defaulted comparison picks it up by itself.
  template <class V>
  void JsonFields(V& v) {
    v("started", Started);
    v("stopped", Stopped);
    v("packets_received", PacketsReceived);
    v("packets_sent", PacketsSent);
  }
  // Turns totals into the change since an earlier snapshot o: 5 sent minus 3 gives 2. The fields
  // are unsigned, so an o taken later would wrap around to huge numbers instead of going negative.
  void Sub(const TrafficMirrorCounters& o) {
    Started -= o.Started;
    Stopped -= o.Stopped;
    PacketsReceived -= o.PacketsReceived;
    PacketsSent -= o.PacketsSent;
  }
  bool operator==(const TrafficMirrorCounters&) const = default;
};

// Groups "ipv4" and "ipv6".
struct TrafficMirrorConnCounters {
  uint64_t Started = 0;
  uint64_t Stopped = 0;
  uint64_t ConfigUpdates = 0;
  uint64_t ConfigErrors = 0;
  uint64_t PacketsReceived = 0;
  uint64_t PacketsDropped = 0;
  uint64_t PacketsSent = 0;
  uint64_t PacketBuildErrors = 0;

  template <class V>
  void JsonFields(V& v) {
    v("started", Started);
    v("stopped", Stopped);
    v("config_updates", ConfigUpdates);
    v("config_errors", ConfigErrors);
    v("packets_received", PacketsReceived);
    v("packets_dropped", PacketsDropped);
    v("packets_sent", PacketsSent);
    v("packet_build_errors", PacketBuildErrors);
  }
  // Subtracts field by field; a counter left out here would keep its full total while the others
  // became differences.
  void Sub(const TrafficMirrorConnCounters& o) {
    Started -= o.Started;
    Stopped -= o.Stopped;
    ConfigUpdates -= o.ConfigUpdates;
    ConfigErrors -= o.ConfigErrors;
    PacketsReceived -= o.PacketsReceived;
    PacketsDropped -= o.PacketsDropped;
    PacketsSent -= o.PacketsSent;
    PacketBuildErrors -= o.PacketBuildErrors;
  }
  bool operator==(const TrafficMirrorConnCounters&) const = default;
};

struct TrafficMirroringStats {
  TrafficMirrorCounters Global;
  TrafficMirrorConnCounters Ipv4;
  TrafficMirrorConnCounters Ipv6;

  template <class V>
  void JsonFields(V& v) {
    // The nested structs are handed over whole, so the visitor must accept them as well as plain
    // numbers.
    v("global", Global);
    v("ipv4", Ipv4);
    v("ipv6", Ipv6);
  }
  void Sub(const TrafficMirroringStats& o) {
    Global.Sub(o.Global);
    Ipv4.Sub(o.Ipv4);
    Ipv6.Sub(o.Ipv6);
  }
  bool operator==(const TrafficMirroringStats&) const = default;
};

}  // namespace vexa
