// Helpers for the string list and hash tests: an owner for a list and its items as strings.
#ifndef KELO_TESTS_CORE_LIST_TEST_UTIL_H
#define KELO_TESTS_CORE_LIST_TEST_UTIL_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/core.h"

namespace kelotest {

// Owns a list; get() is what the reallocating operations take the address of.
class List {
  public:
    explicit List(int capacity = 0) : list_(TLIBCSzListAlloc(capacity)) {}
    List(std::initializer_list<const char *> items, int mode = TLIB_SZLIST_UNSORTED)
        : list_(TLIBCSzListAlloc(0)) {
        for (const char *item : items) {
            EXPECT_GE(TLIBCSzListAppend(&list_, item), 0) << item;
        }
        EXPECT_EQ(TLIBCSzListSort(list_, mode), 0);
    }
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    ~List() { TLIBCSzListFree(list_); }

    TLIBSzList *get() const { return list_; }
    TLIBSzList **addr() { return &list_; }
    TLIBSzList *operator->() const { return list_; }

  private:
    TLIBSzList *list_;
};

struct ListDeleter {
    void operator()(TLIBSzList *list) const { TLIBCSzListFree(list); }
};
using ListPtr = std::unique_ptr<TLIBSzList, ListDeleter>;

// The items in order; an empty item (a gap) shows as "<gap>".
inline std::vector<std::string> Items(const TLIBSzList *list) {
    std::vector<std::string> items;
    for (int i = 0; i < list->count; ++i) {
        items.emplace_back(list->items[i] == list->empty ? "<gap>" : list->items[i]);
    }
    return items;
}

// The bookkeeping every list must satisfy: the free count is exactly the room between the
// item array and the string top, and the last byte is the empty string.
inline void ExpectConsistent(const TLIBSzList *list) {
    const char *base = reinterpret_cast<const char *>(list);
    EXPECT_EQ(list->empty, base + list->size - 1);
    EXPECT_EQ(*list->empty, '\0');
    EXPECT_EQ(list->top - reinterpret_cast<const char *>(&list->items[list->count]),
              list->freeBytes);
    EXPECT_LE(list->top, base + list->size);
}

// Marks the error state so a test can see whether an operation touched it.
inline void MarkErrorState() {
    TLIBCErrSet(0x7700, "marker", 1);
}

}  // namespace kelotest

#endif
