#include "session/Subscriber/Impl/WatchList.h"

namespace qmx {
namespace sessionLayer {

bool WatchList::addItem(const common::HandleInt* handle, std::unique_ptr<WatchListItem> item) {
  items_.emplace(handle, std::move(item));
  return true;
}

WatchListItem* WatchList::findItem(const common::HandleInt* handle) const {
  auto it = items_.find(handle);
  return it == items_.end() ? nullptr : it->second.get();
}

std::unique_ptr<WatchListItem> WatchList::removeItem(const common::HandleInt* handle) {
  auto it = items_.find(handle);
  if (it == items_.end()) return nullptr;
  std::unique_ptr<WatchListItem> item = std::move(it->second);
  items_.erase(it);
  return item;
}

std::unique_ptr<WatchListItem> WatchList::removeFirstItem() {
  if (items_.empty()) return nullptr;
  auto it = items_.begin();
  std::unique_ptr<WatchListItem> item = std::move(it->second);
  items_.erase(it);
  return item;
}

}  // namespace sessionLayer
}  // namespace qmx
