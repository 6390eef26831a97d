// Intrusive doubly linked list that owns its items (derived from
// NoxListItem and destroyed through the virtual destructor).
#pragma once

namespace qmx {
namespace nox {

class NoxListItem {
 public:
  NoxListItem() = default;
  virtual ~NoxListItem() = default;
  NoxListItem* next = nullptr;
  NoxListItem* prev = nullptr;
};

class NoxList {
 public:
  NoxList() = default;
  virtual ~NoxList();
  NoxList(const NoxList&) = delete;
  NoxList& operator=(const NoxList&) = delete;

  void InsertFront(NoxListItem* item);
  void AppendEnd(NoxListItem* item);
  // Before `position`; null means at the front.
  void InsertItem(NoxListItem* position, NoxListItem* item);
  // After `position`; null means at the end.
  void AppendItem(NoxListItem* position, NoxListItem* item);
  // Unlinks without destroying.
  void RemoveItem(NoxListItem* item);
  // Unlinks and destroys.
  void DeleteItem(NoxListItem* item);
  void DeleteAll();

  int count = 0;
  NoxListItem* head = nullptr;
  NoxListItem* tail = nullptr;
};

}  // namespace nox
}  // namespace qmx
