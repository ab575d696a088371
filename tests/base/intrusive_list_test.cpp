// The intrusive list: order, removal from anywhere, splicing, and an element on two lists.
#include "base/intrusive_list.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qstats::base {
namespace {

// The items live on each test's stack, and the lists link them through hooks inside the items, one
// base class per tag, so one item can sit on a firstList and a secondList together. After changes
// the tests compare values(), which walks a list both ways, and they take their items off again
// before they end.
struct secondTag {};
struct item : listHook<>, listHook<secondTag> {
    explicit item(int v) : value(v) {}
    int value;
};
using firstList = intrusiveList<item>;
using secondList = intrusiveList<item, secondTag>;

template <class List>
std::vector<int> values(const List& list) {
    std::vector<int> out;
    for (item* i = list.front(); i; i = list.after(*i)) out.push_back(i->value);
    // The same order backwards: both directions' links agree.
    std::vector<int> back;
    // Inserting at the front undoes the backward walk: visiting 3, 2, 1 builds {1, 2, 3}.
    for (item* i = list.back(); i; i = list.before(*i)) back.insert(back.begin(), i->value);
    EXPECT_EQ(out, back);
    return out;
}

TEST(intrusiveList, keepsOrderAndRemovesFromAnyPlace) {
    item a(1), b(2), c(3), d(4);
    firstList list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.popFront(), nullptr);
    list.pushBack(b);
    list.pushBack(d);
    list.pushFront(a);
    list.insertAfter(b, c);
    EXPECT_EQ(values(list), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(list.size(), 4u);

    struct removal {
        item* which;
        std::vector<int> left;
    };
    // The rows build on each other: a middle element goes first, then the tail, the head and the
    // only one left.
    const removal removals[] = {{&b, {1, 3, 4}}, {&d, {1, 3}}, {&a, {3}}, {&c, {}}};
    for (const removal& r : removals) {
        SCOPED_TRACE(r.which->value);
        // With two hook bases, linked() must say which one it asks.
        EXPECT_TRUE(r.which->listHook<>::linked());
        // No list is passed: the item alone is enough to unlink it.
        firstList::remove(*r.which);
        EXPECT_FALSE(r.which->listHook<>::linked());
        EXPECT_EQ(values(list), r.left);
    }
    EXPECT_TRUE(list.empty());
    // Taken off, an element may go on again.
    list.pushBack(c);
    EXPECT_EQ(list.popFront(), &c);
    EXPECT_FALSE(c.listHook<>::linked());
}

TEST(intrusiveList, spliceMovesEverythingInOrderAndLeavesTheOtherEmpty) {
    item a(1), b(2), c(3);
    firstList into, from;
    into.splice(from);  // nothing to move
    EXPECT_TRUE(into.empty());
    from.pushBack(a);
    from.pushBack(b);
    into.splice(from);
    EXPECT_TRUE(from.empty());
    from.pushBack(c);
    // Here the target already holds 1 and 2, so 3 must land behind them.
    into.splice(from);
    EXPECT_EQ(values(into), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(from.empty());
    from.pushBack(*into.popFront());  // the emptied list works as a list still
    EXPECT_EQ(values(from), (std::vector<int>{1}));
    while (into.popFront()) {
    }
    from.popFront();
}

TEST(intrusiveList, anElementIsOnOneListOfEachKindAtOnce) {
    item a(1), b(2);
    firstList first;
    secondList second;
    first.pushBack(a);
    first.pushBack(b);
    // The opposite order makes a the head of one list and the tail of the other.
    second.pushBack(b);
    second.pushBack(a);
    firstList::remove(a);
    EXPECT_EQ(values(first), (std::vector<int>{2}));
    EXPECT_EQ(values(second), (std::vector<int>{2, 1}));
    first.popFront();
    second.popFront();
    second.popFront();
}

}  // namespace
}  // namespace qstats::base
