/*
 * Holds one list entry per distinct name, found by linear search, with every access made under one
 * lock.
 */
#include "foundation/Support/Util/ActiveNaming.h"

#include <cstring>

#include "foundation/Support/OS/Guard.h"

namespace qmx {
namespace support {

ActiveName::ActiveName(const char* text) : useNumber(1), holders(1) {
  size_t len = strlen(text);
  name = new char[len + 1];
  memcpy(name, text, len + 1);
}

ActiveName::~ActiveName() {
  delete[] name;
  name = nullptr;
  useNumber = 0;
  holders = 0;
}

ActiveNaming::~ActiveNaming() {
  Guard<NonReentrantMutex> g(lock_);
  names_.removeAllAndDestroy();
}

// Takes no lock itself: callers already hold lock_, and the returned entry may be destroyed once
// they let go.
ActiveName* ActiveNaming::find(const char* name) {
  for (ActiveName* n = names_.first(); n != nullptr; n = names_.next(n)) {
    if (strcmp(n->name, name) == 0) return n;
  }
  return nullptr;
}

uint32_t ActiveNaming::setName(const char* name) {
  if (name == nullptr) name = "";
  Guard<NonReentrantMutex> g(lock_);
  if (ActiveName* n = find(name)) {
    ++n->holders;
    // useNumber is separate from holders and never goes down: after uses 1 and 2, releasing 1
    // leaves one holder, yet the next call returns 3, so the live 2 is not repeated.
    return ++n->useNumber;
  }
  names_.appendItem(new ActiveName(name));
  return 1;
}

void ActiveNaming::releaseName(const char* name) {
  if (name == nullptr) name = "";
  Guard<NonReentrantMutex> g(lock_);
  ActiveName* n = find(name);
  if (n != nullptr && --n->holders == 0) names_.removeAndDestroy(n);
}

int ActiveNaming::count() {
  Guard<NonReentrantMutex> g(lock_);
  return names_.count();
}

}  // namespace support
}  // namespace qmx
