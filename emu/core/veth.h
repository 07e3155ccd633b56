// The datagram source attached to a thread context (`VethIF`), and `DummyVeth`, the source of a
// thread that has none.
#pragma once

#include <any>
#include <memory>

#include "emu/core/counters.h"
#include "emu/util/chan.h"

namespace emu {

class CThreadCtx;

// The queue a datagram source hands its items through; each item is one opaque value (the UDP
// receiver sends one batch of datagrams per item, as a pointer).
using VethChan = Chan<std::any>;

// The datagram source. GetC is called by the main loop in every round; OnRxStream and OnRemove run
// on the main loop; StartRxThread starts the source's own receive thread.
class VethIF {
 public:
  virtual ~VethIF() = default;
  // The queue the main loop waits on, or null when the source has none.
  virtual VethChan* GetC() = 0;
  // The source's counter tree.
  virtual CCounterDbVec* GetCdbv() = 0;
  virtual int GetListenPort() = 0;
  // The main loop has ended: release the socket and timers.
  virtual void OnRemove() = 0;
  // Handles one item taken from GetC(), on the main loop.
  virtual void OnRxStream(std::any item) = 0;
  virtual void StartRxThread() = 0;
};

// Main loop only. A source with no queue: GetC gives null, GetListenPort 0, OnRemove does nothing;
// StartRxThread and OnRxStream are fatal errors.
class DummyVeth : public VethIF {
 public:
  explicit DummyVeth(CThreadCtx* ctx);
  VethChan* GetC() override { return nullptr; }
  CCounterDbVec* GetCdbv() override { return &cdbv_; }
  int GetListenPort() override { return 0; }
  void OnRemove() override {}
  void OnRxStream(std::any item) override;
  void StartRxThread() override;

  CThreadCtx* Ctx() const { return ctx_; }

 private:
  CThreadCtx* ctx_;
  CCounterDb cdb_{"Dummy Veth"};
  CCounterDbVec cdbv_{"Dummy Veth"};
};

}  // namespace emu
