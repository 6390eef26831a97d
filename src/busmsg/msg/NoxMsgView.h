// NoxMsgView: a filter on the fields a NoxMsg shows, held as a sorted list of
// copied field names so that a membership test is a binary search.
//
// A message with a view skips every field whose name is not in it: its field
// cursor steps over them, lookups by name fail at once and Apply ignores them.
// The message's buffer is never changed by a view.
//
// Membership tests and removal search the sorted order, so they are reliable
// only after AddView, ConstructView or SortItems; AddItem alone appends
// unsorted. A view shared by several messages must not change while they are
// read.
#pragma once

#include <cstdint>
#include <cstdio>

#include "busmsg/runtime/NoxErr.h"

namespace qmx {
namespace nox {

class NoxMsg;

class NoxMsgView {
 public:
  // Slots a view may hold at most; growth past it fails with code 14.
  static constexpr uint16_t kMaxSlots = 30000;
  // Slots added per growth when none (or an out-of-range number) is asked for.
  static constexpr uint16_t kDefaultIncrement = 250;

  explicit NoxMsgView(uint16_t increment = kDefaultIncrement);
  NoxMsgView(const NoxMsgView& other);
  NoxMsgView& operator=(const NoxMsgView&) = delete;
  ~NoxMsgView();

  // Empties the view and allocates `increment` slots (1 to 30000, else 250).
  void InitValue(uint16_t increment);
  // A zeroed array of `n` slots replaces the current one (its names are
  // freed). Code 6 when memory runs out.
  NoxErr AllocViewData(uint32_t n);
  // Grows the array by `increment` slots, to at most 30000. Code 14 at the
  // limit, 6 when memory runs out; the names are kept either way.
  NoxErr ReAllocViewData();

  // Appends a copy of `name` unless an equal name is held (no sorting).
  NoxErr AddItem(const char* name);
  // AddItem, then sorts.
  NoxErr AddView(const char* name);
  // Removes `name` (binary search): 1 for a null name or an empty view, 9 when
  // it is not held.
  NoxErr RemoveItem(const char* name);
  NoxErr RemoveView(const char* name) { return RemoveItem(name); }
  // Replaces the names with those of `msg`'s fields (walked names only, through
  // any view already set on `msg`). A field without a name stops the walk with
  // code 1, keeping the names gathered before it.
  NoxErr ConstructView(NoxMsg* msg);
  void SortItems();
  // 1 when `name` is held.
  char isMatch(const char* name) const;
  void Print(FILE* fp) const;
  // Frees every name; keeps the array and its capacity.
  void ReUse();

  // Order of the names: as strcmp; a null name sorts first. Arguments point
  // at name pointers (qsort/bsearch form).
  static int ItemCompare(const void* a, const void* b);

  char** items = nullptr;
  uint16_t count = 0;
  uint16_t capacity = 0;
  uint16_t increment = kDefaultIncrement;
  NoxErr error{NOX_ERR_CLASS_MSG, NoxMsg_OK};

 private:
  void freeNames();
  char** search(const char* name) const;
  NoxErr setError(int code);
};

}  // namespace nox
}  // namespace qmx
