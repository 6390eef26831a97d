// Fuzzes LUME3 subject parsing with received bytes: the packed subject form
// is read with its length known and, when accepted, packed and read back
// unchanged; the bytes, split at the first NUL, are also taken as subject
// texts for splitting, joining into small buffers, both wildcard tests and
// the one-walk measure (and hash) a subscription takes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bus/lume3/NoxSubject.h"

using qmx::nox::NoxSubject;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly sized, so the sanitizer sees any read past the received bytes.
  std::vector<char> buf(data, data + size);
  buf.shrink_to_fit();
  NoxSubject packed;
  if (packed.CopyFromMessage(buf.empty() ? nullptr : buf.data(), buf.size())) {
    std::vector<char> out(packed.GetMessageSize());
    packed.CopyToMessage(out.data());
    NoxSubject again;
    if (!again.CopyFromMessage(out.data(), out.size()) || again.Count() != packed.Count()) abort();
    for (int i = 0; i < packed.Count(); ++i)
      if (strcmp(again.GetPart(i), packed.GetPart(i)) != 0) abort();
  }

  std::string all(reinterpret_cast<const char*>(data), size);
  size_t nul = all.find('\0');
  std::string a = all.substr(0, nul);
  std::string b = nul == std::string::npos ? std::string() : std::string(all.c_str() + nul + 1);
  NoxSubject s;
  if (s.CopyFromString(a.c_str())) {
    for (size_t n : {size_t{1}, size_t{2}, size_t{7}, size_t{300}}) {
      std::vector<char> text(n);
      s.CopyToString(text.data(), n);
      if (strlen(text.data()) >= n) abort();
    }
  }
  if (NoxSubject::FitsElementLimits(a.c_str()) && !s.CopyFromString(a.c_str())) abort();
  // The one-walk measure a subscription takes agrees with the tests it
  // stands for.
  size_t measured = 0;
  bool wildcard = false;
  uint64_t hash = 0;
  const bool fits = NoxSubject::Measure(a.c_str(), &measured, &wildcard, &hash);
  if (fits != NoxSubject::FitsElementLimits(a.c_str())) abort();
  if (fits && (measured != a.size() || wildcard != NoxSubject::IsWildcardSubject(a.c_str()) ||
               hash != NoxSubject::Hash(a.data(), a.size())))
    abort();
  volatile int sink = NoxSubject::WildcardMatch2(a.c_str(), b.c_str()) +
                      NoxSubject::WildcardMatch(a.c_str(), b.c_str()) +
                      NoxSubject::IsWildcardSubject(a.c_str());
  (void)sink;
  return 0;
}
