#include "foundation/Util/Struct/KVTLinSrchTbl.h"

KVTLinSrchTbl::~KVTLinSrchTbl() {
  while (head_ != nullptr) {
    Entry* e = head_;
    head_ = e->next;
    delete e;
    --count_;
  }
}

void KVTLinSrchTbl::add(int key, void* value) {
  Entry* e = new Entry{value, key, nullptr};
  if (tail_ == nullptr) {
    head_ = e;
  } else {
    tail_->next = e;
  }
  tail_ = e;
  ++count_;
}

void KVTLinSrchTbl::remove(int key) {
  Entry* pred = nullptr;
  Entry* e = head_;
  while (e != nullptr && e->key != key) {
    pred = e;
    e = e->next;
  }
  if (e == nullptr) return;
  if (pred == nullptr) {
    head_ = e->next;
  } else {
    pred->next = e->next;
  }
  if (tail_ == e) tail_ = pred;
  if (cursor_ == e) {
    cursor_ = e->next;
    flags_ |= kCursorMoved;
  }
  --count_;
  delete e;
}

void* KVTLinSrchTbl::get(int key) const {
  for (Entry* e = head_; e != nullptr; e = e->next) {
    if (e->key == key) return e->value;
  }
  return nullptr;
}

bool KVTLinSrchTbl::get(void* value, int* key) const {
  for (Entry* e = head_; e != nullptr; e = e->next) {
    if (e->value == value) {
      *key = e->key;
      return true;
    }
  }
  return false;
}
