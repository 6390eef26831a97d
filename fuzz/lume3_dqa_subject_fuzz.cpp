// Fuzzes the feed name a LUME3 connection takes from a data-quality update's
// subject: the bytes (cut at the first NUL) are the subject. The name is the
// first "."-separated token, never empty, without dots, at most 64
// characters.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "adapters/lume3/LUME3_Connection.h"

using qmx::sessionLayer::LUME3_ConnectionImpl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string subject(reinterpret_cast<const char*>(data), size);
  char feed[65];
  if (!LUME3_ConnectionImpl::feedOfSubject(subject.c_str(), feed)) return 0;
  const size_t n = strlen(feed);
  if (n == 0 || n > 64 || strchr(feed, '.') != nullptr) abort();
  return 0;
}
