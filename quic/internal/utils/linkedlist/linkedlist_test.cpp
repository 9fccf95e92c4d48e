/*
 * Drives List, Element and ElementPool through their public interface. Most tests change a list
 * and then pass it to Values, which walks it both ways and checks owners and length, so comparing
 * with an expected sequence also tests the links. Pointers returned by the inserts serve as marks
 * in later calls, which works because a move relinks an element without reallocating it. The last
 * test covers recycling through a pool, first on one thread and then on two.
 */
#include "quic/internal/utils/linkedlist/linkedlist.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace quic::linkedlist {
namespace {

// The values front to back, checked against a walk back to front, so a broken prev link shows.
template <typename T>
std::vector<T> Values(const List<T>& l) {
  std::vector<T> forward;
  for (Element<T>* e = l.Front(); e != nullptr; e = e->Next()) {
    // EXPECT rather than ASSERT: the ASSERT macros return without a value and do not compile in a
    // function that has a result.
    EXPECT_EQ(e->List(), &l);
    forward.push_back(e->Value);
  }
  std::vector<T> backward;
  for (Element<T>* e = l.Back(); e != nullptr; e = e->Prev()) backward.push_back(e->Value);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(forward.size(), l.Len());
  return forward;
}

using Ints = std::vector<int>;

TEST(LinkedListTest, InsertRemoveAndMove) {
  List<int> l;  // usable without Init
  EXPECT_EQ(l.Front(), nullptr);
  EXPECT_EQ(l.Back(), nullptr);
  Element<int>* two = l.PushBack(2);
  Element<int>* one = l.PushFront(1);
  Element<int>* four = l.PushBack(4);
  Element<int>* three = l.InsertBefore(3, four);
  l.InsertAfter(5, four);
  EXPECT_EQ(Values(l), (Ints{1, 2, 3, 4, 5}));
  EXPECT_EQ(one->Prev(), nullptr);
  EXPECT_EQ(l.Back()->Next(), nullptr);

  l.MoveToBack(one);
  EXPECT_EQ(Values(l), (Ints{2, 3, 4, 5, 1}));
  l.MoveToFront(one);
  EXPECT_EQ(Values(l), (Ints{1, 2, 3, 4, 5}));
  l.MoveAfter(two, four);
  EXPECT_EQ(Values(l), (Ints{1, 3, 4, 2, 5}));
  l.MoveBefore(two, three);
  EXPECT_EQ(Values(l), (Ints{1, 2, 3, 4, 5}));
  // Move unlinks three before it reads two->next, which is then four, so three goes back between
  // them and the order stays.
  l.MoveAfter(three, two);  // already in place
  l.MoveBefore(two, two);
  l.MoveToFront(one);
  EXPECT_EQ(Values(l), (Ints{1, 2, 3, 4, 5}));

  // Without a pool Remove frees the element, so `three` must not be used after this.
  EXPECT_EQ(l.Remove(three), 3);
  EXPECT_EQ(Values(l), (Ints{1, 2, 4, 5}));
  EXPECT_EQ(l.Remove(l.Back()), 5);
  EXPECT_EQ(l.Remove(l.Front()), 1);
  EXPECT_EQ(Values(l), (Ints{2, 4}));
  l.Init();
  EXPECT_EQ(Values(l), Ints{});
  l.PushBack(9);
  EXPECT_EQ(Values(l), Ints{9});
}

TEST(LinkedListTest, ForeignElementsChangeNothing) {
  List<int> a;
  List<int> b;
  Element<int>* a1 = a.PushBack(1);
  a.PushBack(2);
  Element<int>* b7 = b.PushBack(7);

  EXPECT_EQ(b.Remove(a1), 1);  // still returns the value
  EXPECT_EQ(b.InsertBefore(5, a1), nullptr);
  EXPECT_EQ(b.InsertAfter(5, a1), nullptr);
  b.MoveToFront(a1);
  b.MoveToBack(a1);
  // MoveAfter and MoveBefore need both arguments in the list: here the mark is foreign, in the
  // next call the element is.
  b.MoveAfter(b7, a1);
  b.MoveBefore(a1, b7);
  EXPECT_EQ(Values(a), (Ints{1, 2}));
  EXPECT_EQ(Values(b), Ints{7});
}

TEST(LinkedListTest, PushListsIncludingItself) {
  List<int> l;
  for (int v : {1, 2, 3}) l.PushBack(v);
  // The loop count is taken from Len() before the first insert, so the copies being appended do
  // not prolong the walk.
  l.PushBackList(l);
  EXPECT_EQ(Values(l), (Ints{1, 2, 3, 1, 2, 3}));

  List<int> m;
  for (int v : {1, 2}) m.PushBack(v);
  // The walk runs from the back and inserts at the front: 1 2 becomes 2 1 2, then 1 2 1 2.
  m.PushFrontList(m);
  EXPECT_EQ(Values(m), (Ints{1, 2, 1, 2}));
  List<int> other;
  for (int v : {8, 9}) other.PushBack(v);
  m.PushFrontList(other);
  m.PushBackList(other);
  EXPECT_EQ(Values(m), (Ints{8, 9, 1, 2, 1, 2, 8, 9}));
  EXPECT_EQ(Values(other), (Ints{8, 9}));
}

TEST(LinkedListTest, MoveKeepsElementsValid) {
  List<std::string> a;
  Element<std::string>* x = a.PushBack("x");
  a.PushBack("y");
  List<std::string> b(std::move(a));
  EXPECT_EQ(Values(b), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(a.Len(), 0u);
  EXPECT_EQ(x->List(), &b);
  // Remove takes x only because the move rewrote its owner to b; with the old owner it would
  // return a copy and leave x linked.
  EXPECT_EQ(b.Remove(x), "x");
  a.PushBack("z");  // the moved-from list is usable again
  EXPECT_EQ(Values(a), std::vector<std::string>{"z"});
}

struct Interval {
  int64_t start = 0;
  int64_t end = 0;
};

TEST(LinkedListTest, PoolRecyclesElementsAcrossLists) {
  ElementPool<Interval> pool;
  Element<Interval>* first = nullptr;
  {
    List<Interval> gaps(&pool);
    first = gaps.PushBack({0, 100});
    EXPECT_EQ(gaps.Remove(first).end, 100);
  }
  List<Interval> other(&pool);
  Element<Interval>* reused = other.PushBack({5, 6});
  // The pool held exactly this one idle element, so the addresses must match.
  EXPECT_EQ(reused, first);  // the pooled record came back
  EXPECT_EQ(reused->Value.start, 5);
  EXPECT_EQ(reused->Next(), nullptr);

  // Lists on different threads share the pool.
  auto churn = [&pool] {
    List<Interval> l(&pool);
    for (int i = 0; i < 2000; ++i) {
      l.PushBack({i, i + 1});
      // The fourth push makes Len() 4 and the front goes back to the pool, so three stay; the
      // list's destructor returns those.
      if (l.Len() > 3) (void)l.Remove(l.Front());
    }
  };
  std::thread t1(churn);
  std::thread t2(churn);
  // Both threads must end before `pool` is destroyed, since their lists return elements to it.
  t1.join();
  t2.join();
}

}  // namespace
}  // namespace quic::linkedlist
