/*
 * Checks the intrusive list through small items that embed a node, reading their ids in both
 * directions so that a wrong next or prev link shows up as a wrong sequence. The fixture gives
 * each test a fresh empty head and three detached items. The last test covers the fatal exits,
 * which happen in child processes.
 */
#include "emu/core/dlist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace emu {
namespace {

// An object listed by its first member, as namespaces and clients are.
struct Item {
  // Must stay the first member: AsItem casts the node's address straight to Item.
  DList node;
  int id;
};

Item* AsItem(DList* n) {
  return reinterpret_cast<Item*>(n);
}

std::vector<int> Forward(DList& head) {
  std::vector<int> out;
  DListIterHead it;
  // The cursor starts on the head itself when the list is empty, so the result is then an empty
  // vector.
  for (it.Init(&head); it.IsCont(); it.Next()) out.push_back(AsItem(it.Val())->id);
  return out;
}

std::vector<int> Backward(DList& head) {
  std::vector<int> out;
  DListIterHead it;
  for (it.InitTail(&head); it.IsCont(); it.Prev()) out.push_back(AsItem(it.Val())->id);
  return out;
}

class DListTest : public ::testing::Test {
 protected:
  DList head;
  // The {} constructs each node in place, since DList cannot be copied, and leaves it self.
  Item a{{}, 1}, b{{}, 2}, c{{}, 3};
};

TEST_F(DListTest, EmptyList) {
  EXPECT_TRUE(head.IsEmpty());
  EXPECT_EQ(head.Size(), 0);
  DListIterHead it;
  it.Init(&head);
  EXPECT_FALSE(it.IsCont());
  it.InitTail(&head);
  EXPECT_FALSE(it.IsCont());
}

TEST_F(DListTest, AddFirstAndAddLastOrder) {
  // Each AddFirst goes in front of the earlier ones, so adding 1 and then 2 reads 2, 1.
  head.AddFirst(&a.node);
  head.AddFirst(&b.node);
  EXPECT_EQ(Forward(head), (std::vector<int>{2, 1}));
  EXPECT_EQ(Backward(head), (std::vector<int>{1, 2}));

  DList h2;
  Item x{{}, 1}, y{{}, 2};
  h2.AddLast(&x.node);
  h2.AddLast(&y.node);
  EXPECT_EQ(Forward(h2), (std::vector<int>{1, 2}));
  EXPECT_EQ(h2.Size(), 2);
  EXPECT_EQ(h2.Next(), &x.node);
  EXPECT_EQ(h2.Prev(), &y.node);
}

TEST_F(DListTest, RemoveFirstAndLastLeaveNodesSelf) {
  head.AddLast(&a.node);
  EXPECT_EQ(head.RemoveFirst(), &a.node);
  EXPECT_TRUE(head.IsEmpty());
  EXPECT_TRUE(a.node.IsSelf());

  head.AddLast(&a.node);
  head.AddLast(&b.node);
  head.AddLast(&c.node);
  EXPECT_EQ(head.RemoveLast(), &c.node);
  EXPECT_TRUE(c.node.IsSelf());
  EXPECT_EQ(Forward(head), (std::vector<int>{1, 2}));
  EXPECT_EQ(Backward(head), (std::vector<int>{2, 1}));
  // A removed node can be inserted again.
  head.AddFirst(&c.node);
  EXPECT_EQ(Forward(head), (std::vector<int>{3, 1, 2}));
}

TEST_F(DListTest, RemoveNode) {
  head.AddLast(&a.node);
  head.AddLast(&b.node);
  head.AddLast(&c.node);
  head.RemoveNode(&b.node);
  EXPECT_TRUE(b.node.IsSelf());
  EXPECT_EQ(Forward(head), (std::vector<int>{1, 3}));
  // A self node and the head itself are left alone.
  head.RemoveNode(&b.node);
  head.RemoveNode(&head);
  EXPECT_EQ(Forward(head), (std::vector<int>{1, 3}));
  EXPECT_EQ(Backward(head), (std::vector<int>{3, 1}));
}

TEST_F(DListTest, MoveToFirst) {
  head.AddLast(&a.node);
  head.AddLast(&b.node);
  head.AddLast(&c.node);
  head.MoveToFirst(&c.node);
  EXPECT_EQ(Forward(head), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(Backward(head), (std::vector<int>{2, 1, 3}));
  // The node is unlinked and then linked again right after the head, so the order stays 3, 1, 2.
  head.MoveToFirst(&c.node);  // already first
  EXPECT_EQ(Forward(head), (std::vector<int>{3, 1, 2}));

  Item d{{}, 4};
  head.MoveToFirst(&d.node);  // self node: simply inserted
  EXPECT_EQ(Forward(head), (std::vector<int>{4, 3, 1, 2}));
  EXPECT_EQ(head.Size(), 4);
}

TEST_F(DListTest, StringShowsTheThreeAddresses) {
  head.AddLast(&a.node);
  const std::string s = head.String();
  EXPECT_EQ(s.front(), '[');
  EXPECT_EQ(s.back(), ']');
  // With a single element, the head's next and prev both point to it, so its address must appear
  // twice at the end of the text.
  char buf[64];
  snprintf(buf, sizeof buf, "%p", static_cast<void*>(&a.node));
  EXPECT_NE(s.find(std::string(" - ") + buf + " - " + buf + "]"), std::string::npos) << s;
}

TEST(DListDeathTest, RemoveFromEmptyListIsFatal) {
  DList h;
  // EXPECT_EXIT matches the child's standard error, so descriptor 1 is redirected to descriptor 2
  // to catch a message written to standard output.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        h.RemoveFirst();
      },
      ::testing::ExitedWithCode(1), " next can't be nil or empty ");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        h.RemoveLast();
      },
      ::testing::ExitedWithCode(1), " prev can't be nil or empty ");
}

}  // namespace
}  // namespace emu
