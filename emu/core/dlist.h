// Intrusive, circular, doubly linked list.
//
// An object that is to be listed embeds a `DList` node as its first member, so the node's address
// is the object's address and listing it allocates nothing. A list is a separate head node: the
// head's `next` is the first element and its `prev` the last. A node whose links refer to itself is
// "self": an empty list when it is a head, a detached node otherwise. Every removal leaves the
// removed node self, so it can be tested with `IsSelf` and inserted again.
//
// Inserting a node that is already linked into another list is not detected and corrupts both
// lists: callers insert only self nodes.
#pragma once

#include <string>

namespace emu {

// Main loop only. One list node, or the head of a list.
// A new node is self. Nodes are not copyable: a copy would point into its original's ring.
struct DList {
  DList* next;
  DList* prev;

  DList() { SetSelf(); }
  DList(const DList&) = delete;
  DList& operator=(const DList&) = delete;

  // Makes the node refer to itself: an empty list, or a detached node.
  void SetSelf() {
    next = this;
    prev = this;
  }
  bool IsSelf() const { return next == this && prev == this; }
  bool IsEmpty() const { return IsSelf(); }

  // Inserts `node` at the end of the list headed by this node.
  void AddLast(DList* node) { InsertAfter(prev, node); }
  // Inserts `node` at the front of the list headed by this node.
  void AddFirst(DList* node) { InsertAfter(this, node); }

  // Unlinks the first / last element, makes it self and returns it. Fatal on an empty list.
  DList* RemoveFirst();
  DList* RemoveLast();

  // Unlinks `node` from this list and makes it self. A self node, or the head itself, is left as
  // it is.
  void RemoveNode(DList* node);

  // Moves `node` (linked in this list, or self) to the front. `node` must not be the head.
  void MoveToFirst(DList* node);

  DList* Next() const { return next; }
  DList* Prev() const { return prev; }

  // Number of elements, counted by walking the ring: linear time.
  int Size() const;

  // "[node - next - prev]" with the three addresses.
  std::string String() const;

  // Links `node` right after `p`.
  static void InsertAfter(DList* p, DList* node) {
    node->next = p->next;
    node->prev = p;
    p->next->prev = node;
    p->next = node;
  }
};

// Main loop only. A cursor over a list: standing on the head means the walk is over.
struct DListIterHead {
  DList* head = nullptr;
  DList* cur = nullptr;

  // Places the cursor on the first element (on the head when the list is empty).
  void Init(DList* h) {
    head = h;
    cur = h->next;
  }
  // Places the cursor on the last element.
  void InitTail(DList* h) {
    head = h;
    cur = h->prev;
  }
  bool IsCont() const { return cur != head; }
  void Next() { cur = cur->next; }
  void Prev() { cur = cur->prev; }
  DList* Val() const { return cur; }
};

}  // namespace emu
