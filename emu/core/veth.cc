/*
 * Registers the dummy source's counter block so that GetCdbv has one to show, and makes receive
 * calls fatal.
 */
#include "emu/core/veth.h"

#include "emu/util/fatal.h"

namespace emu {

DummyVeth::DummyVeth(CThreadCtx* ctx) : ctx_(ctx) {
  cdbv_.Add(&cdb_);
}

void DummyVeth::OnRxStream(VethRxItem* /*item*/) {
  Fatal("OnRxStream() should not be used in DummyVeth");
}

void DummyVeth::StartRxThread() {
  Fatal("StartRxThread() should not be used in DummyVeth");
}

}  // namespace emu
