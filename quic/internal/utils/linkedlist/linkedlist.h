#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace quic::linkedlist {

// A doubly linked list with a sentinel whose elements can be recycled through a shared
// ElementPool, so that lists that churn (a stream's gaps) allocate nothing in the steady state.
// No lock: a list belongs to one owner. Operations given an element (or mark) of another list do
// nothing. The list owns its elements: Remove hands back the value and frees (or pools) the
// element, so pointers to a removed element must not be used again.

template <typename T>
class List;
template <typename T>
class ElementPool;

namespace detail {
struct Link {
  Link* next = nullptr;
  Link* prev = nullptr;
};
}  // namespace detail

template <typename T>
class Element : private detail::Link {
 public:
  T Value{};

  // The neighbour, or nullptr at the ends.
  [[nodiscard]] Element* Next() const {
    if (list_ == nullptr || next == &list_->root_) return nullptr;
    return static_cast<Element*>(next);
  }
  [[nodiscard]] Element* Prev() const {
    if (list_ == nullptr || prev == &list_->root_) return nullptr;
    return static_cast<Element*>(prev);
  }
  [[nodiscard]] linkedlist::List<T>* List() const { return list_; }

 private:
  friend class linkedlist::List<T>;
  friend class ElementPool<T>;
  linkedlist::List<T>* list_ = nullptr;
};

// Idle elements shared by many lists; Get and Put are thread-safe. Keeps at most kMaxIdle idle
// elements so that a burst does not pin its memory for ever.
template <typename T>
class ElementPool {
 public:
  static constexpr size_t kMaxIdle = 4096;

  ElementPool() = default;
  ElementPool(const ElementPool&) = delete;
  ElementPool& operator=(const ElementPool&) = delete;

  [[nodiscard]] std::unique_ptr<Element<T>> Get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<Element<T>> e = std::move(idle_.back());
        idle_.pop_back();
        return e;
      }
    }
    return std::make_unique<Element<T>>();
  }

  void Put(std::unique_ptr<Element<T>> e) {
    e->Value = T{};  // drop what the value holds before it idles
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(e));
  }

 private:
  base::Mutex mu_;
  std::vector<std::unique_ptr<Element<T>>> idle_;
};

template <typename T>
class List {
 public:
  // An empty list; with a pool, elements come from and go back to it. `pool` must outlive the
  // list.
  explicit List(ElementPool<T>* pool = nullptr) : pool_(pool) { Reset(); }
  ~List() { Clear(); }

  List(const List&) = delete;
  List& operator=(const List&) = delete;
  List(List&& other) noexcept : pool_(other.pool_) {
    Reset();
    Adopt(other);
  }
  List& operator=(List&& other) noexcept {
    if (this != &other) {
      Clear();
      pool_ = other.pool_;
      Adopt(other);
    }
    return *this;
  }

  // Empties the list.
  List& Init() {
    Clear();
    return *this;
  }

  [[nodiscard]] size_t Len() const { return len_; }
  [[nodiscard]] Element<T>* Front() const { return len_ == 0 ? nullptr : ElementOf(root_.next); }
  [[nodiscard]] Element<T>* Back() const { return len_ == 0 ? nullptr : ElementOf(root_.prev); }

  Element<T>* PushFront(T v) { return InsertValue(std::move(v), &root_); }
  Element<T>* PushBack(T v) { return InsertValue(std::move(v), root_.prev); }

  // nullptr when `mark` is not in this list.
  Element<T>* InsertBefore(T v, Element<T>* mark) {
    if (!Owns(mark)) return nullptr;
    return InsertValue(std::move(v), mark->prev);
  }
  Element<T>* InsertAfter(T v, Element<T>* mark) {
    if (!Owns(mark)) return nullptr;
    return InsertValue(std::move(v), mark);
  }

  // Unlinks `e` when it is in this list and returns its value; an element of another list is
  // left alone and a copy of its value is returned.
  T Remove(Element<T>* e) {
    if (!Owns(e)) return e->Value;
    T v = std::move(e->Value);
    Unlink(e);
    Release(e);
    return v;
  }

  void MoveToFront(Element<T>* e) {
    if (!Owns(e) || root_.next == e) return;
    Move(e, &root_);
  }
  void MoveToBack(Element<T>* e) {
    if (!Owns(e) || root_.prev == e) return;
    Move(e, root_.prev);
  }
  void MoveBefore(Element<T>* e, Element<T>* mark) {
    if (!Owns(e) || !Owns(mark) || e == mark) return;
    Move(e, mark->prev);
  }
  void MoveAfter(Element<T>* e, Element<T>* mark) {
    if (!Owns(e) || !Owns(mark) || e == mark) return;
    Move(e, mark);
  }

  // Copies of other's values at the back, in order; `other` may be this list.
  void PushBackList(const List& other) {
    Element<T>* e = other.Front();
    for (size_t i = other.Len(); i > 0; --i, e = e->Next()) InsertValue(e->Value, root_.prev);
  }
  // Copies of other's values at the front, keeping their order; `other` may be this list.
  void PushFrontList(const List& other) {
    Element<T>* e = other.Back();
    for (size_t i = other.Len(); i > 0; --i, e = e->Prev()) InsertValue(e->Value, &root_);
  }

 private:
  friend class Element<T>;
  using Link = detail::Link;

  static Element<T>* ElementOf(Link* l) { return static_cast<Element<T>*>(l); }
  bool Owns(const Element<T>* e) const { return e != nullptr && e->list_ == this; }

  void Reset() {
    root_.next = &root_;
    root_.prev = &root_;
    len_ = 0;
  }

  void Clear() {
    Link* l = root_.next;
    while (l != &root_) {
      Element<T>* e = ElementOf(l);
      l = l->next;
      e->next = e->prev = nullptr;
      e->list_ = nullptr;
      Release(e);
    }
    Reset();
  }

  // Takes over other's elements; `other` is left empty.
  void Adopt(List& other) {
    if (other.len_ == 0) return;
    root_.next = other.root_.next;
    root_.prev = other.root_.prev;
    root_.next->prev = &root_;
    root_.prev->next = &root_;
    len_ = other.len_;
    for (Link* l = root_.next; l != &root_; l = l->next) ElementOf(l)->list_ = this;
    other.Reset();
  }

  Element<T>* InsertValue(T v, Link* at) {
    std::unique_ptr<Element<T>> owned =
        pool_ != nullptr ? pool_->Get() : std::make_unique<Element<T>>();
    Element<T>* e = owned.release();
    e->Value = std::move(v);
    e->prev = at;
    e->next = at->next;
    e->prev->next = e;
    e->next->prev = e;
    e->list_ = this;
    ++len_;
    return e;
  }

  void Unlink(Element<T>* e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->next = e->prev = nullptr;
    e->list_ = nullptr;
    --len_;
  }

  void Release(Element<T>* e) {
    std::unique_ptr<Element<T>> owned(e);
    if (pool_ != nullptr) pool_->Put(std::move(owned));
  }

  // Relinks `e` after `at`.
  void Move(Element<T>* e, Link* at) {
    if (e == at) return;
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->prev = at;
    e->next = at->next;
    e->prev->next = e;
    e->next->prev = e;
  }

  Link root_;
  size_t len_ = 0;
  ElementPool<T>* pool_ = nullptr;
};

}  // namespace quic::linkedlist
