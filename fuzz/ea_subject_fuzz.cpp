// Fuzzes the subject-pattern and page-range parsers and the subject
// analysis with received texts: the bytes, split at the first NUL, are a
// subject pattern (as permission records carry them) and a subject.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bus/entitlement/Ea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t nul = all.find('\0');
  std::string spec = all.substr(0, nul);
  std::string subject =
      nul == std::string::npos ? std::string() : std::string(all.c_str() + nul + 1);
  for (unsigned char inside : {0, 1}) {
    NOX_within_publish_subscribe = inside;
    for (const char* service : {"NOX", "IDN"}) {
      _Ea_SpecValues_struct* a = nullptr;
      _Ea_SpecValues_struct* b = nullptr;
      _Ea_SpecValues_Parse(service, spec.c_str(), &a, nullptr);
      _Ea_SpecValues_Parse(service, subject.c_str(), &b, nullptr);
      for (auto* s : {a, b})
        if (s) {
          _Ea_SpecValues_Free_Contents(s);
          Ea_Release(s);
        }
    }
  }
  NOX_within_publish_subscribe = 0;
  std::string copy = spec;
  char* sep = remove_backslash(&copy[0]);
  if (sep && (sep < &copy[0] || sep >= &copy[0] + copy.size())) abort();
  char* svc = nullptr;
  char* page = nullptr;
  int type = 0, number = 0;
  if (Ea_PageSubject(subject.c_str(), &svc, &type, &page, &number)) {
    Ea_Release(svc);
    Ea_Release(page);
  }
  if (!spec.empty() && !subject.empty())
    (void)Ea_PatternSubject_Match(spec.c_str(), subject.c_str(), '.', '*', '>');
  (void)Ea_WildcardSubject(subject.c_str(), '.');
  return 0;
}
