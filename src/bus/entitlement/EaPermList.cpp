// Reader of permission lists.
#include "bus/entitlement/EaPermList.h"
#include "foundation/Plat/ByteOrder.h"

namespace {

// Reads one string at `at` (its 2-byte length first): false when the length
// or the bytes run past `end` or the length is over `limit`.
bool readString(const unsigned char* list, size_t end, size_t at, uint32_t limit, const char** text,
                uint32_t* length) {
  if (at + 2 > end) return false;
  uint32_t n = qmx::support::loadBe16(list + at);
  if (n > limit || at + 2 + n > end) return false;
  *text = reinterpret_cast<const char*>(list + at + 2);
  *length = n;
  return true;
}

size_t even(size_t v) { return v & ~size_t{1}; }

}  // namespace

int Ea_PermList_Walk(const unsigned char* list, size_t length,
                     int (*fn)(const Ea_PermEntry& entry, void* closure), void* closure) {
  size_t pos = 0;
  while (pos < length) {
    Ea_PermEntry e{};
    if (length - pos < 2) return -1;
    e.type = list[pos];
    size_t o1 = pos + 2;
    if (!readString(list, length, o1, EA_PERM_NAME_MAX, &e.method, &e.methodLength)) return -1;
    size_t o2 = pos + even(o1 - pos + e.methodLength + 3);
    if (!readString(list, length, o2, EA_PERM_NAME_MAX, &e.service, &e.serviceLength)) return -1;
    size_t o3 = pos + even(o2 - pos + e.serviceLength + 3);
    if (!readString(list, length, o3, EA_PERM_TEXT_MAX, &e.subject, &e.subjectLength)) return -1;
    size_t o4 = pos + even(o3 - pos + e.subjectLength + 3);
    if (!readString(list, length, o4, EA_PERM_TEXT_MAX, &e.expression, &e.expressionLength))
      return -1;
    int rc = fn(e, closure);
    if (rc != 0) return rc;
    size_t next = pos + even(o4 - pos + e.expressionLength + 3);
    pos = next < length ? next : length;  // the last entry may end without its pad byte
  }
  return 0;
}
