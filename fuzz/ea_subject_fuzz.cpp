// Fuzzes the subject-pattern and page-range parsers and the subject
// analysis with received texts: the bytes, split at the first NUL, are a
// subject pattern (as permission records carry them) and a subject. The
// decision then reads the subject against a record holding the pattern; for
// a plain subject of "NOX" it must answer as the pattern match does.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bus/entitlement/Ea.h"

namespace {

int gSession;

void decide(const std::string& spec, const std::string& subject) {
  _Ea_Lib_struct* lib = nullptr;
  if (Ea_LibCreate(&lib, EA_PROPERTY_PRIVATE_FLAG, 1, EA_PROPERTY_USE_QZ, &gSession, 0) != EA_OK)
    return;
  lib->configReceived = 1;
  lib->level = 0;
  _Ea_Cache_struct* cache = nullptr;
  if (Ea_CacheEntitlements(lib, &cache, "fuzz", 0) == EA_OK) {
    _Ea_Record_struct* r = _Ea_Record_Find(lib, "fuzz");
    unsigned char grant = 0;
    for (const char* service : {"NOX", "IDN"})
      (void)_Ea_Entitlement_Add(r, &grant, "subscribe", service, spec.c_str(), "");
    (void)Ea_IsEntitled(cache, "subscribe", "IDN", subject.c_str(), 0);
    int rc = Ea_IsEntitled(cache, "subscribe", "NOX", subject.c_str(), 0);
    _Ea_SpecValues_struct* pattern = nullptr;
    bool plain = !subject.empty() && subject.size() <= 255 && subject[0] != '@' &&
                 subject.compare(0, 5, "USER.") != 0 && subject.compare(0, 6, "GROUP.") != 0 &&
                 Ea_PageSubject(subject.c_str(), nullptr, nullptr, nullptr, nullptr) == 0;
    if (plain && _Ea_SpecValues_Parse("NOX", spec.c_str(), &pattern, nullptr) == EA_OK &&
        pattern->_type == ENTL_FULL_SUBJECT) {
      int match = Ea_PatternSubject_Match(pattern->_text, subject.c_str(), '.', '*', '>');
      if ((match == 1) != (rc == EA_OK)) abort();
    }
    if (pattern) {
      _Ea_SpecValues_Free_Contents(pattern);
      Ea_Release(pattern);
    }
    Ea_CacheEntitlementsDestroy(&cache, 0);
  }
  Ea_LibDestroy(&lib, 0);
}

}  // namespace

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
  decide(spec, subject);
  return 0;
}
