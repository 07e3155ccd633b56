// A raw-socket writer for one family of the traffic mirror: builds complete IP/UDP packets from
// the exporters' datagrams into a fixed set of packet buffers and sends them with one batch send.
//
//   Write(payload, sender) x n  -> ipBufferArray[0..n)  (headers templated at Init; per datagram
//                                                        only source address/port and payload)
//   Flush()                     -> sendmmsg(messagesArray[0..n))  then bufferArrayIndex = 0
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "emu/plugins/vexa_proxy/packet_builder.h"
#include "emu/util/error.h"

namespace vexa {

// Main loop only (a plain value). What a Flush did: the packets the kernel accepted, and the
// error that stopped sending, if any.
struct FlushResult {
  int Sent = 0;
  emu::Error Err;
};

// Main loop only. One raw IP socket (IPPROTO_RAW: the packets carry their own IP header), bound
// to an interface, with `bufferSize` reusable packets and their message slots.
class RawWriteOnlyUdpConn {
 public:
  static constexpr int kDefaultBuffers = 64;

  RawWriteOnlyUdpConn() = default;
  ~RawWriteOnlyUdpConn();
  RawWriteOnlyUdpConn(const RawWriteOnlyUdpConn&) = delete;
  RawWriteOnlyUdpConn& operator=(const RawWriteOnlyUdpConn&) = delete;

  // Opens the socket for `type` towards `dst`:`dstPort` through `interfaceName` ("lo" when
  // empty) with `count` packet buffers. Errors: "invalid connection type", the raw-socket call's
  // failure, "failed to find interface: <name>: <why>", a destination of the other family. On
  // error nothing changes; on success an open socket is replaced.
  emu::Error Init(ConnectionType type, const IpAddr& dst, uint16_t dstPort,
                  std::string interfaceName, int count = kDefaultBuffers);
  // Builds the next packet: "udp connection is not initialized", "buffer Full", or a
  // "failed serialize packet: ..." error (the buffer is then not used).
  emu::Error Write(std::span<const uint8_t> payload, std::span<const uint8_t> senderIp,
                   uint16_t senderPort);
  // Sends every packet built since the last flush and starts over (whatever the outcome).
  FlushResult Flush();
  int BufferRemainingRoom() const { return bufferSize - bufferArrayIndex; }
  // "udp connection is not initialized" when not open. The applied destination stays readable.
  emu::Error Close();

  bool IsInit() const { return isInit; }
  ConnectionType ConnType() const { return connType; }
  // The destination of the last successful Init; nil before the first.
  const IpAddr& DstIpAddr() const { return dstIpAddr; }
  uint16_t DstPort() const { return dstPort; }
  const std::string& InterfaceName() const { return interfaceName; }

 private:
  bool isInit = false;
  ConnectionType connType = ConnectionType::Ipv4;
  int conn = -1;  // the raw socket
  IpAddr dstIpAddr;
  uint16_t dstPort = 0;
  std::string interfaceName;
  int bufferSize = 0;
  std::vector<PacketBuffer> ipBufferArray;
  std::vector<mmsghdr> messagesArray;
  std::vector<iovec> iovecs;       // one data slot per message
  sockaddr_storage dstSockAddr{};  // what every message is addressed to
  socklen_t dstSockAddrLen = 0;
  int bufferArrayIndex = 0;
};

}  // namespace vexa
