// The device proxy's event loop: one thread serves every device connection and every upstream
// transfer. The device side is Boost.Beast's asynchronous HTTP/1.1 on an asio io_context; the
// upstream side is libcurl's multi interface driven by the same io_context (curl's sockets are
// watched through one level-triggered epoll descriptor, its timer is an asio timer). Bodies go
// piece by piece both ways: at most one device body piece (kDeviceBodyPieceBytes) waits for the
// upstream, and the upstream transfer pauses while more than kAnswerQueueBytes of its answer wait
// for the device.
//
// A request whose filter decision cannot be repeated from the published table hands a task to the
// main loop; the task's answer comes back to the event thread through the io_context, never by
// waiting on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "emu/util/error.h"

namespace vexa {

class HttpProxyS;

// Device connections served at once; one more is closed as soon as it is accepted.
inline constexpr size_t kHttpProxyMaxConnections = 256;
// A device body piece read ahead of the upstream (per connection).
inline constexpr size_t kDeviceBodyPieceBytes = 64 * 1024;
// Answer bytes waiting for the device past which the upstream transfer pauses (per connection).
inline constexpr size_t kAnswerQueueBytes = 256 * 1024;
// Idle upstream connections kept for reuse, over all upstream hosts.
inline constexpr long kUpstreamIdleConnections = 64;
// Idle upstream transfer handles kept for reuse.
inline constexpr size_t kUpstreamIdleHandles = 100;

// Start, Stop and Port: any thread, one at a time (the owner serialises them); everything else
// runs on the loop's own thread, which Start creates and Stop joins.
class DeviceProxyLoop {
 public:
  explicit DeviceProxyLoop(HttpProxyS* proxy);
  // Stops (5 s for requests in progress) when still running.
  ~DeviceProxyLoop();
  DeviceProxyLoop(const DeviceProxyLoop&) = delete;
  DeviceProxyLoop& operator=(const DeviceProxyLoop&) = delete;

  // Binds `host`:`port` (empty host: every address; port 0: a free one) and starts the thread.
  emu::Error Start(const std::string& host, uint16_t port);
  // Stops accepting, closes idle connections, lets requests in progress end until `limit`, then
  // cuts the rest and joins the thread. True when nothing had to be cut. Idempotent.
  bool Stop(std::chrono::milliseconds limit);
  // The bound port; 0 when not listening.
  uint16_t Port() const;

  struct Impl;

 private:
  HttpProxyS* proxy_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexa
