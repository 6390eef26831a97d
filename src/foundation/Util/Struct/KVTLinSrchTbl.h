// Small table of (integer key, pointer) pairs searched linearly in insertion
// order. Owns its entries, not the values. Keys may repeat: a later entry with
// the same key is found only once the earlier one is removed.
//
// A walk uses the cursor: start(), then item/key while !off(), then forth().
// remove() of the entry under the cursor moves the cursor on to the following
// entry and sets kCursorMoved, so the next forth() does not skip an entry.
#pragma once

#include <cstdint>

class KVTLinSrchTbl {
 public:
  static constexpr uint16_t kCursorMoved = 0x1;

  KVTLinSrchTbl() = default;
  ~KVTLinSrchTbl();

  KVTLinSrchTbl(const KVTLinSrchTbl&) = delete;
  KVTLinSrchTbl& operator=(const KVTLinSrchTbl&) = delete;

  // Appends an entry at the tail.
  void add(int key, void* value);
  // Removes the first entry with `key`; nothing when absent.
  void remove(int key);
  // Value of the first entry with `key`; null when none.
  void* get(int key) const;
  // Reverse lookup by pointer identity; `*key` untouched when not found.
  bool get(void* value, int* key) const;

  int count() const { return count_; }
  uint16_t flags() const { return flags_; }

  // Cursor walk.
  void start() {
    cursor_ = head_;
    flags_ &= static_cast<uint16_t>(~kCursorMoved);
  }
  void forth() {
    if (flags_ & kCursorMoved) {
      flags_ &= static_cast<uint16_t>(~kCursorMoved);
    } else if (cursor_ != nullptr) {
      cursor_ = cursor_->next;
    }
  }
  bool off() const { return cursor_ == nullptr; }
  int currentKey() const { return cursor_->key; }
  void* currentValue() const { return cursor_->value; }

 private:
  struct Entry {
    void* value;
    int32_t key;
    Entry* next;
  };

  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  int32_t count_ = 0;
  Entry* cursor_ = nullptr;
  uint16_t flags_ = 0;
};
