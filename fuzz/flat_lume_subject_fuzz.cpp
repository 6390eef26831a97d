// Fuzzes the flat API's LUME subjects: received bytes as a communication
// subject (accepted ones packed again and read back unchanged when they
// fit), and the
// bytes up to the first NUL as a subject text for parsing, hashing, packing
// and matching.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bus/flat_api/LumeSubject.h"

using namespace qmx::nox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  bytes.shrink_to_fit();
  lume_subject packed;
  char text[LUME_SUBJECT_SIZE];
  int consumed = 0;
  if (LUME_UnpackSubject(packed, text, bytes.data(), static_cast<int>(bytes.size()), &consumed) ==
      0) {
    if (consumed > static_cast<int>(size) || strlen(text) > LUME_SUBJECT_MAX_TEXT + 1) abort();
    unsigned char again[LUME_COMM_SUBJECT_MAX];
    uint16_t n = 0;
    LUME_PackSubject(packed, nullptr, again, &n);
    // Packed again as four parts it may grow past what a receiver takes:
    // then nothing is written.
    lume_subject back;
    if (n != 0) {
      if (LUME_UnpackSubject(back, nullptr, again, n, nullptr) != 0) abort();
      if (!subject_equal(back, packed) || !subject_match(back, packed)) abort();
    }
    lume_hash_subject(nullptr, '.', 0, packed);
    make_printable_subject(packed, '.');
  }
  std::string s(reinterpret_cast<const char*>(data), size);
  s = s.substr(0, s.find('\0'));
  unsigned char* p = make_subject_from_string(s.c_str(), '.');
  uint32_t h = lume_hash_subject(s.c_str(), '.', 1, nullptr);
  if ((p == nullptr) != (h == LUME_HASH_INVALID)) abort();
  if (p) {
    unsigned char c[LUME_COMM_SUBJECT_MAX];
    uint16_t n = 0;
    LUME_PackSubject(nullptr, s.c_str(), c, &n);
    if (n == 0 || LUME_UnpackSubject(nullptr, text, c, n, nullptr) != 0) abort();
    subject_has_wildcards(s.c_str(), '.');
  }
  return 0;
}
