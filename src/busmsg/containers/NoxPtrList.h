// Indexed list of pointers kept in blocks of 28.
#pragma once

namespace qmx {
namespace nox {

struct NoxPtrListBlock {
  static constexpr int kItems = 28;
  int count = 0;
  NoxPtrListBlock* next = nullptr;
  void* items[kItems] = {};
};

class NoxPtrList {
 public:
  NoxPtrList();
  ~NoxPtrList();
  NoxPtrList(const NoxPtrList&) = delete;
  NoxPtrList& operator=(const NoxPtrList&) = delete;

  int NumItems() const;
  // Null for a negative or too large index.
  void* GetItem(int index) const;
  void AppendItem(void* item);
  // Inserts at `index`, moving later items up; at or past the end appends.
  void InsertItem(int index, void* item);
  // Replaces the pointer; returns the new one, or null when out of range.
  void* UpdateItem(int index, void* item);
  // Removes and returns the pointer, or null when out of range.
  void* DeleteItem(int index);
  void RemoveAll();
  // Moves items of a full `block` into the following blocks so `extra` more
  // fit.
  void WrapItems(NoxPtrListBlock* block, int extra);

  NoxPtrListBlock* first;

 private:
  NoxPtrListBlock* find(int index, int* pos, NoxPtrListBlock** prev) const;
};

}  // namespace nox
}  // namespace qmx
