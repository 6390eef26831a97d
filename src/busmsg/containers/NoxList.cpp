#include "busmsg/containers/NoxList.h"

namespace qmx {
namespace nox {

NoxList::~NoxList() { DeleteAll(); }

void NoxList::InsertFront(NoxListItem* item) { InsertItem(head, item); }

void NoxList::AppendEnd(NoxListItem* item) { AppendItem(tail, item); }

void NoxList::InsertItem(NoxListItem* position, NoxListItem* item) {
  if (!item) return;
  if (!position) position = head;
  if (!position) {
    item->next = item->prev = nullptr;
    head = tail = item;
  } else {
    item->next = position;
    item->prev = position->prev;
    if (position->prev)
      position->prev->next = item;
    else
      head = item;
    position->prev = item;
  }
  ++count;
}

void NoxList::AppendItem(NoxListItem* position, NoxListItem* item) {
  if (!item) return;
  if (!position) position = tail;
  if (!position) {
    item->next = item->prev = nullptr;
    head = tail = item;
  } else {
    item->prev = position;
    item->next = position->next;
    if (position->next)
      position->next->prev = item;
    else
      tail = item;
    position->next = item;
  }
  ++count;
}

void NoxList::RemoveItem(NoxListItem* item) {
  if (!item) return;
  if (item->prev)
    item->prev->next = item->next;
  else
    head = item->next;
  if (item->next)
    item->next->prev = item->prev;
  else
    tail = item->prev;
  item->next = item->prev = nullptr;
  --count;
}

void NoxList::DeleteItem(NoxListItem* item) {
  if (!item) return;
  RemoveItem(item);
  delete item;
}

void NoxList::DeleteAll() {
  while (head) DeleteItem(head);
}

}  // namespace nox
}  // namespace qmx
