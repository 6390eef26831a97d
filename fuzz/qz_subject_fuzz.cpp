// Fuzzes the encoded-subject reader: validation, then every walk, print and
// match over a subject that passed it, and the parse of the same bytes as
// text. The buffer is an exact copy of the input.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "bus/client/qzprivate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> s(data, data + size);
  if (_qz_subjValidate(s.data(), static_cast<uint32_t>(s.size()))) {
    char text[1100];
    _qz_subjToString(text, sizeof text, s.data());
    _qz_subjHasWildCards(s.data());
    _qz_subjIsReserved(s.data());
    for (int i = 0; i <= _qz_subjNumTokens(s.data()) + 1; i++) _qz_subjFindToken(s.data(), i);
    qz_SubListNode* root = _qz_subListCreate();
    unsigned char pattern[64];
    for (const char* p : {"A.>", ">", "*.B", "A.*", "A.B"}) {
      _qz_subjFromString(pattern, sizeof pattern, p);
      _qz_subListInsert(root, nullptr, pattern, const_cast<char*>(p));
    }
    unsigned sink = 0;
    _qz_subListMatch(
        root, s.data(), [](void* c, void*) { ++*static_cast<unsigned*>(c); }, &sink);
    _qz_subListFind(
        root, s.data(), [](void*, void*) -> void* { return nullptr; }, nullptr, nullptr);
    _qz_subListFindWC(
        root, s.data(), [](void*, void*) -> void* { return nullptr; }, nullptr, nullptr);
    qz_SubListItem h;
    if (_qz_subListInsert(root, &h, s.data(), &sink)) {
      unsigned char back[1100];
      _qz_subListSubject(&h, back, sizeof back);
      _qz_subListDeleteItem(&h, &sink);
    }
    _qz_subListDestroy(root);
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  unsigned char enc[1000];
  _qz_subjFromString(enc, sizeof enc, text.c_str());
  return 0;
}
