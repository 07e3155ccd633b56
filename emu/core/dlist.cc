/*
 * Builds the removals and the move to the front on one helper that unlinks the node after a given
 * one. Callers pass it the predecessor, which may be the head as well as an element.
 */
#include "emu/core/dlist.h"

#include <fmt/format.h>

#include "emu/util/fatal.h"

namespace emu {

namespace {

// Unlinks the element that follows `p` and makes it self.
DList* UnlinkNext(DList* p) {
  if (p->next == nullptr || p->next == p) Fatal(" next can't be nil or empty ");
  DList* n = p->next;
  p->next = n->next;
  n->next->prev = p;
  // Comes last because it overwrites n->next, which the lines above still read.
  n->SetSelf();
  return n;
}

}  // namespace

DList* DList::RemoveFirst() {
  return UnlinkNext(this);
}

DList* DList::RemoveLast() {
  if (prev == nullptr || prev == this) Fatal(" prev can't be nil or empty ");
  // With one element, prev->prev is the head itself, so this empties the list.
  return UnlinkNext(prev->prev);
}

void DList::RemoveNode(DList* node) {
  if (node == this || node->IsSelf()) return;
  UnlinkNext(node->prev);
}

void DList::MoveToFirst(DList* node) {
  if (node != this && node->next != nullptr && !node->IsSelf()) UnlinkNext(node->prev);
  InsertAfter(this, node);
}

int DList::Size() const {
  int n = 0;
  for (const DList* p = next; p != this; p = p->next) n++;
  return n;
}

std::string DList::String() const {
  return fmt::format("[{} - {} - {}]", static_cast<const void*>(this),
                     static_cast<const void*>(next), static_cast<const void*>(prev));
}

}  // namespace emu
