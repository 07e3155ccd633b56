// The datagram source attached to a thread context (`VethIF`), and `DummyVeth`, the source of a
// thread that has none.
#pragma once

#include <memory>

#include "emu/core/counters.h"
#include "emu/util/chan.h"

namespace emu {

class CThreadCtx;

// One item a datagram source hands to the main loop (the UDP receiver: one batch of datagrams).
// The source defines it by deriving from this; the main loop only passes the pointer back to the
// source's OnRxStream, so only the source that made an item ever looks into it.
class VethRxItem {
 protected:
  VethRxItem() = default;
  ~VethRxItem() = default;
};

// The queue a datagram source hands its items through. The items stay the source's.
using VethChan = Chan<VethRxItem*>;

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
  virtual void OnRxStream(VethRxItem* item) = 0;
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
  void OnRxStream(VethRxItem* item) override;
  void StartRxThread() override;

  CThreadCtx* Ctx() const { return ctx_; }

 private:
  CThreadCtx* ctx_;
  CCounterDb cdb_{"Dummy Veth"};
  CCounterDbVec cdbv_{"Dummy Veth"};
};

}  // namespace emu
