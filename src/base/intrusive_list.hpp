// A doubly linked list threaded through its elements: no allocation to add, O(1) removal.
#pragma once

#include <cassert>
#include <cstddef>

namespace qstats::base {

// The links an element carries for one kind of list, as a base class of the element's type;
// `Tag` tells apart the hooks of an element that may be on two lists at once. An element on
// no list has null links. Copying an element does not copy its place: a copy is on no list.
template <class Tag = void>
class listHook {
public:
    listHook() = default;
    listHook(const listHook&) {}
    listHook& operator=(const listHook&) { return *this; }
    ~listHook() { assert(!linked() && "an element goes while on a list"); }

    bool linked() const { return next_ != nullptr; }

private:
    template <class T, class U>
    friend class intrusiveList;

    listHook* prev_ = nullptr;
    listHook* next_ = nullptr;
};

// Elements of type T (derived from listHook<Tag>) linked through that hook, in the order
// they were added. The list owns nothing: an element is taken off before it goes (its hook
// asserts so in debug builds), and the list is empty when it goes. A circle through a hook
// of the list's own, so that neither end is a special case. Neither copied nor moved: the
// elements point at it. Not thread-safe: whoever shares a list guards it.
template <class T, class Tag = void>
class intrusiveList {
    using hook = listHook<Tag>;

public:
    intrusiveList() { root_.prev_ = root_.next_ = &root_; }
    intrusiveList(const intrusiveList&) = delete;
    intrusiveList& operator=(const intrusiveList&) = delete;
    ~intrusiveList() {
        assert(empty() && "a list goes with elements on it");
        root_.prev_ = root_.next_ = nullptr;
    }

    bool empty() const { return root_.next_ == &root_; }
    // Counts them: O(n).
    std::size_t size() const {
        std::size_t n = 0;
        for (const hook* h = root_.next_; h != &root_; h = h->next_) ++n;
        return n;
    }

    T* front() const { return empty() ? nullptr : element(root_.next_); }
    T* back() const { return empty() ? nullptr : element(root_.prev_); }
    // The element after `e` (on this list), or null when `e` is the last.
    T* after(const T& e) const { return end(asHook(e).next_); }
    // The element before `e` (on this list), or null when `e` is the first.
    T* before(const T& e) const { return end(asHook(e).prev_); }

    // Adds `e`, which must be on no list of this kind, at the end.
    void pushBack(T& e) { link(asHook(e), root_.prev_); }
    void pushFront(T& e) { link(asHook(e), &root_); }
    // Adds `e`, which must be on no list of this kind, right after `where` (on this list).
    void insertAfter(T& where, T& e) { link(asHook(e), &asHook(where)); }

    // Takes `e`, which must be on this list, off it.
    static void remove(T& e) {
        hook& h = asHook(e);
        assert(h.linked());
        h.prev_->next_ = h.next_;
        h.next_->prev_ = h.prev_;
        h.prev_ = h.next_ = nullptr;
    }
    // Takes the first element off; null when there is none.
    T* popFront() {
        T* e = front();
        if (e) remove(*e);
        return e;
    }
    // Moves every element of `other` to the end of this one, in order; `other` is left empty.
    void splice(intrusiveList& other) {
        if (other.empty()) return;
        hook* first = other.root_.next_;
        hook* last = other.root_.prev_;
        other.root_.prev_ = other.root_.next_ = &other.root_;
        first->prev_ = root_.prev_;
        root_.prev_->next_ = first;
        last->next_ = &root_;
        root_.prev_ = last;
    }

private:
    static hook& asHook(T& e) { return static_cast<hook&>(e); }
    static const hook& asHook(const T& e) { return static_cast<const hook&>(e); }
    static T* element(hook* h) { return static_cast<T*>(h); }
    T* end(hook* h) const { return h == &root_ ? nullptr : element(h); }
    static void link(hook& h, hook* prev) {
        assert(!h.linked() && "an element is added to a second list of one kind");
        h.prev_ = prev;
        h.next_ = prev->next_;
        prev->next_->prev_ = &h;
        prev->next_ = &h;
    }

    hook root_;
};

}  // namespace qstats::base
