#include "foundation/Util/Struct/KVTIndexableStore.h"

void KVTSparseIndexableIterator::start() {
  index_ = store_->lower();
  if (off() || item() != nullptr) return;
  forth();
}

void KVTSparseIndexableIterator::forth() {
  ++index_;
  while (!off() && item() == nullptr) ++index_;
}

void KVTSparseIndexableIterator::finish() {
  index_ = store_->upper();
  if (off() || item() != nullptr) return;
  back();
}

void KVTSparseIndexableIterator::back() {
  --index_;
  while (!off() && item() == nullptr) --index_;
}
