// Fuzzes the permission list reader with received bytes: every entry handed
// out lies inside the list and within the name and text limits.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "bus/entitlement/EaPermList.h"

namespace {
struct Bounds {
  const unsigned char* begin;
  const unsigned char* end;
};

void inside(const Bounds& b, const char* p, uint32_t n) {
  auto* q = reinterpret_cast<const unsigned char*>(p);
  if (q < b.begin || q + n > b.end) abort();
}

int check(const Ea_PermEntry& e, void* closure) {
  auto* b = static_cast<Bounds*>(closure);
  inside(*b, e.method, e.methodLength);
  inside(*b, e.service, e.serviceLength);
  inside(*b, e.subject, e.subjectLength);
  inside(*b, e.expression, e.expressionLength);
  if (e.methodLength > EA_PERM_NAME_MAX || e.serviceLength > EA_PERM_NAME_MAX) abort();
  if (e.subjectLength > EA_PERM_TEXT_MAX || e.expressionLength > EA_PERM_TEXT_MAX) abort();
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> buf(data, data + size);
  buf.shrink_to_fit();
  Bounds b{buf.data(), buf.data() + buf.size()};
  Ea_PermList_Walk(buf.data(), buf.size(), check, &b);
  return 0;
}
