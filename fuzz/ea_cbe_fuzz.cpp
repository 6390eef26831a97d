// Fuzzes the expression parser with received text (expressions arrive in
// permission records): a parsed expression is written back into small
// buffers, parsed again from its own text, and evaluated in every mode with a
// finder that knows a few fields of each type.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bus/entitlement/Ea.h"

namespace {
int finder(_Ea_EvalCBE_struct*, const char* name, int* type, EaCBE_Value_union* value) {
  switch (name[0] % 4) {
    case 0:
      *type = EACBE_TYPE_LONG;
      value->l = 7;
      return EACBE_OK;
    case 1:
      *type = EACBE_TYPE_DOUBLE;
      value->d = 2.5;
      return EACBE_OK;
    case 2:
      *type = EACBE_TYPE_STRING;
      value->s = const_cast<char*>("abc");
      return EACBE_OK;
    default:
      return name[1] ? EACBE_ERR_NOT_FOUND : EACBE_ERR_FAIL;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // up to the first NUL, as a received text
  EaCBE_List_struct* list = nullptr;
  char* field = nullptr;
  int rc = _EaCBE_Parse(text.c_str(), &list, &field, nullptr);
  if (rc == EACBE_OK) {
    for (size_t n : {size_t{1}, size_t{3}, size_t{64}}) {
      std::string out(n, '\xff');
      size_t needed = 0;
      _EaCBE_Print(list, &out[0], n, &needed);
      if (strlen(out.c_str()) >= n) abort();
    }
    std::string full(text.size() * 2 + 16, '\0');
    if (_EaCBE_Print(list, &full[0], full.size(), nullptr) == EACBE_OK) {
      EaCBE_List_struct* again = nullptr;
      if (_EaCBE_Parse(full.c_str(), &again, nullptr, nullptr) != EACBE_OK) abort();
      _EaCBE_Free(&again);
    }
    _Ea_EvalCBE_struct ctx{};
    for (int mode = 0; mode <= 4; ++mode) {
      long count = 0;
      char** names = nullptr;
      _EaCBE_Evaluate(list, mode, &count, &names, finder, &ctx);
      EaCBE_FieldNames_Destroy(&names);
    }
  }
  Ea_Release(field);
  _EaCBE_Free(&list);
  return 0;
}
