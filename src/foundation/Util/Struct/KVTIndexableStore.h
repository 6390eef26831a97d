// Stores whose slots are numbered from lower() to upper(), and iterators that
// walk them by index. The sparse iterator skips empty (null) slots.
#pragma once

#include <cstdint>

class KVTIndexableStore {
 public:
  virtual ~KVTIndexableStore() = default;
  // Number of occupied slots.
  virtual int count() const = 0;
  virtual int lower() const = 0;
  virtual int upper() const = 0;
  // Content of a slot, null for an empty one. `index` lies in lower()..upper().
  virtual void* operator[](int index) const = 0;
};

// Walks every index of a store. A new iterator has index -1, so it stands off
// to the left of a store whose lower() is 0 until start().
class KVTIndexableIterator {
 public:
  explicit KVTIndexableIterator(const KVTIndexableStore& store) : store_(&store) {}
  virtual ~KVTIndexableIterator() = default;

  virtual bool offLeft() const { return index_ < store_->lower(); }
  virtual bool offRight() const { return index_ > store_->upper(); }
  // Off either side, or the store holds nothing.
  virtual bool off() const { return offLeft() || offRight() || store_->count() == 0; }
  virtual int count() const { return store_->count(); }
  // Not asked while off().
  virtual void* item() const { return (*store_)[index_]; }
  virtual void start() { index_ = store_->lower(); }
  virtual void finish() { index_ = store_->upper(); }
  virtual void forth() { ++index_; }
  virtual void back() { --index_; }

  int index() const { return index_; }
  const KVTIndexableStore& store() const { return *store_; }

 protected:
  const KVTIndexableStore* store_;
  int32_t index_ = -1;
};

// Stops only on non-null slots. off() and item() are called through the
// virtual table, so a derived iterator that overrides them changes what
// counts as empty.
class KVTSparseIndexableIterator : public KVTIndexableIterator {
 public:
  explicit KVTSparseIndexableIterator(const KVTIndexableStore& store)
      : KVTIndexableIterator(store) {}

  void start() override;
  void finish() override;
  void forth() override;
  void back() override;
};
