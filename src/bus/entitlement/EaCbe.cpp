// Entitlement expressions: parsing, value conversion, evaluation through a
// field-value finder, text output, group placeholders kept current, and the
// shared expression caches with their client records.
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bus/entitlement/Ea.h"
#include "busmsg/runtime/NoxPrint.h"

using qmx::nox::NoxOutput;

namespace {

// Turns texts such as a=1,5-9;b=2 into a chain of terms, each with one field operand and a chain
// of value operands, and tests them against values that a finder callback supplies. _EaCBE_Parse
// builds the chain, _EaCBE_Evaluate walks it through _EaCBE_EvaluateOne, and _EaCBE_Free takes it
// down. A value marked '@' watches a group, and _EaCBE_GroupCallback splices the group's members
// in right behind it. The last part keeps reference-counted cache records, whose counter is
// compared with the library's counter to tell whether they are stale.
constexpr uint32_t kTermMagic = 179;
constexpr uint32_t kOpndMagic = 0x54628748;
constexpr uint32_t kCacheMagic = 499;
constexpr uint32_t kClientMagic = 0x67897561;
// Replaces the live magic in Ea_CBECache_ClientDestroy, so a destroyed client fails clientValid
// until it is initialised again.
constexpr uint32_t kClientDestroyed = 0x67897562;

// '-' is left out, which lets 10-20 split into two bounds; '*' is in, so a wildcard is read as an
// ordinary token.
bool operandChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x80) return false;
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '.' ||
         c == '_' || c == '*';
}

// Blanks only: a tab outside quotes is an unexpected character and fails the parse.
void skipSpaces(const char*& p) {
  while (*p == ' ') ++p;
}

// A token at p: a quoted text (quotes kept, '\' takes the next character
// literally, the end of the text also ends it) or a run of operand characters.
std::string readToken(const char*& p) {
  const char* start = p;
  if (*p == '"') {
    ++p;
    while (*p && *p != '"') {
      // p[1] is tested so that a backslash at the very end of the text does not carry p past the
      // terminator.
      if (*p == '\\' && p[1]) ++p;
      ++p;
    }
    if (*p == '"') ++p;
  } else {
    while (operandChar(*p)) ++p;
  }
  return std::string(start, static_cast<size_t>(p - start));
}

// Sets just the links and the magic. The other fields are expected to come zeroed from Ea_Alloc,
// since opndFree tests them whether or not they were filled.
EaCBE_Opnd_struct* opndNew(EaCBE_List_struct* term, EaCBE_Opnd_struct* parent) {
  auto* o = static_cast<EaCBE_Opnd_struct*>(Ea_Alloc(sizeof(EaCBE_Opnd_struct)));
  if (!o) return nullptr;
  o->term = term;
  o->parent = parent;
  o->_magic = kOpndMagic;
  return o;
}

void opndFree(EaCBE_Opnd_struct* o) {
  if (!o) return;
  // The monitor was started with this operand's address, so it has to be cancelled while the
  // operand is still whole: _EaCBE_GroupCallback reads its magic, term and chain.
  if (o->monitor) {
    _Group_MonitorHandle_struct* m = o->monitor;
    o->monitor = nullptr;
    Group_Cancel(&m, 0);
  }
  // For the other types the same union holds a number, which must not be released as a pointer.
  if (o->_type == EACBE_TYPE_STRING) {
    Ea_Release(o->value.s);
    if (o->_str2) Ea_Release(o->upper.s);
  }
  Ea_Release(o->_str);
  Ea_Release(o->_str2);
  o->_magic = 0;
  Ea_Release(o);
}

void chainFree(EaCBE_Opnd_struct* o) {
  while (o) {
    EaCBE_Opnd_struct* next = o->next;
    opndFree(o);
    o = next;
  }
}

// Base 0 makes prefixes count: 0x10 is 16 and 010 is 8. Trailing characters, as in 12ab, fail and
// leave *out as it was. 3000000000 is still accepted and becomes 2147483647, so convert does not
// go on to try it as a double.
bool wholeLong(const char* t, int32_t* out) {
  if (!*t) return false;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(t, &end, 0);
  if (*end) return false;
  // A 32-bit long saturates like the C library's own conversion.
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  *out = static_cast<int32_t>(v);
  return true;
}

bool wholeDouble(const char* t, double* out) {
  if (!*t) return false;
  char* end = nullptr;
  double v = strtod(t, &end);
  if (*end) return false;
  *out = v;
  return true;
}

// An unknown type is worked out from the text: a leading quote means string, then long is tried
// before double, so 7 is a long, 7.5 a double and a bare ABC an error. A given type is binding: 7
// asked for as a double is 7.0, while 7.5 asked for as a long fails. *type is written on success
// only.
int convert(const char* text, EaCBE_Value_union* value, int* type) {
  int want = *type;
  if (want == EACBE_TYPE_UNKNOWN) {
    if (text[0] == '"')
      want = EACBE_TYPE_STRING;
    else if (int32_t l; wholeLong(text, &l))
      want = EACBE_TYPE_LONG;
    else if (double d; wholeDouble(text, &d))
      want = EACBE_TYPE_DOUBLE;
    else
      return EACBE_ERR_PARSE;
  }
  switch (want) {
    case EACBE_TYPE_LONG:
      if (!wholeLong(text, &value->l)) return EACBE_ERR_PARSE;
      break;
    case EACBE_TYPE_DOUBLE:
      if (!wholeDouble(text, &value->d)) return EACBE_ERR_PARSE;
      break;
    case EACBE_TYPE_STRING: {
      if (text[0] != '"') return EACBE_ERR_PARSE;
      size_t n = strlen(text);
      // A lone quote has length 1, and the unsigned subtraction would wrap without this test.
      size_t inner = n >= 2 ? n - 2 : 0;
      char* s = static_cast<char*>(Ea_Alloc(inner + 1));
      if (!s) return EACBE_ERR_RESOURCE_DEPLETION;
      // Copies the text between the quotes; backslashes stay in it. No terminator is written, so
      // the code counts on the extra byte from Ea_Alloc being zero.
      memcpy(s, text + 1, inner);
      value->s = s;
      break;
    }
    default:
      return EACBE_ERR_PARSE;
  }
  *type = want;
  return EACBE_OK;
}

// Both values must already have the given type, as nothing is converted here. Strings compare byte
// by byte, so "10" sorts before "9", and a null text counts as empty.
int compare(int type, const EaCBE_Value_union& a, const EaCBE_Value_union& b) {
  switch (type) {
    case EACBE_TYPE_LONG:
      return a.l < b.l ? -1 : a.l > b.l ? 1 : 0;
    case EACBE_TYPE_DOUBLE:
      return a.d < b.d ? -1 : a.d > b.d ? 1 : 0;
    default: {
      int c = strcmp(a.s ? a.s : "", b.s ? b.s : "");
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
  }
}

_Ea_Lib_struct* entitlementLib(const _Ea_Entitlement_struct* e) {
  _Ea_Record_struct* r = e ? _Ea_Entitlement_Record(e) : nullptr;
  return r ? r->lib : nullptr;
}

}  // namespace

// *type must be set on entry, to EACBE_TYPE_UNKNOWN for detection or to the type wanted. A string
// result is a new allocation left in *value for the caller.
int _EaCBE_EvaluateString(const char* text, EaCBE_Value_union* value, int* type) {
  if (!text || !value || !type) return EACBE_ERR_PARSE;
  if (*type < 0 || *type > EACBE_TYPE_STRING) return EACBE_ERR_PARSE;
  return convert(text, value, type);
}

// The first operand converted fixes the type for the rest of the chain and for upper bounds: 2.5,1
// gives two doubles, but 1,2.5 fails because 2.5 is no whole long.
int _EaCBE_Evaluateopnds(EaCBE_Opnd_struct* first) {
  int type = EACBE_TYPE_UNKNOWN;
  for (EaCBE_Opnd_struct* o = first; o; o = o->next) {
    // Placeholders and wildcards have no value of their own, so they neither take a type nor fix
    // one.
    if (o->_unop == 2 || o->_unop == 3) continue;
    int t = type;
    int rc = convert(o->_str, &o->value, &t);
    if (rc != EACBE_OK) return rc;
    // Set before the upper bound is tried, so that opndFree releases a string lower value even
    // when the upper one fails.
    o->_type = t;
    type = t;
    if (o->_str2) {
      int u = type;
      rc = convert(o->_str2, &o->upper, &u);
      if (rc != EACBE_OK) return rc;
    }
  }
  return EACBE_OK;
}

// Reads values to the end of the text, converts them, then starts the group monitors. On success
// the new chain goes in front of whatever *out held; on failure it is freed, and *cursor shows
// where reading stopped. parent is null for values written in the expression and the placeholder
// for members of a group. With a null out the text is only checked.
int _EaCBE_ParseCBEValues(char** cursor, EaCBE_Opnd_struct** out, int* any, EaCBE_List_struct* term,
                          EaCBE_Opnd_struct* parent) {
  if (!cursor || !*cursor) return EACBE_ERR_PARSE;
  const char* p = *cursor;
  // A list is accepted for = and != alone: in b<1,2 the comma stays unread and counts as leftover
  // text, which is a parse error.
  bool commas = term && (term->_op == EACBE_BINOP_EQ || term->_op == EACBE_BINOP_NE);
  EaCBE_Opnd_struct* head = nullptr;
  EaCBE_Opnd_struct* tail = nullptr;
  int rc = EACBE_OK;
  for (;;) {
    EaCBE_Opnd_struct* o = opndNew(term, parent);
    if (!o) {
      rc = EACBE_ERR_RESOURCE_DEPLETION;
      break;
    }
    // Linked in before it is filled, so that one chainFree(head) clears up after a failure at any
    // later step.
    if (tail)
      tail->next = o;
    else
      head = o;
    tail = o;
    skipSpaces(p);
    if (*p == '!') {
      o->_unop = 1;
      ++p;
    } else if (*p == '@') {
      o->_unop = 2;
      ++p;
    } else if (*p == '*') {
      // Unlike the other marks, '*' is not stepped over: readToken takes it into _str, and
      // _EaCBE_Print therefore needs no prefix for it.
      o->_unop = 3;
    }
    skipSpaces(p);
    std::string tok = readToken(p);
    if (tok.empty()) {
      rc = EACBE_ERR_PARSE;
      break;
    }
    o->_str = Ea_StrDup(tok.c_str());
    if (!o->_str) {
      rc = EACBE_ERR_RESOURCE_DEPLETION;
      break;
    }
    skipSpaces(p);
    if (o->_unop == 3) {
      if (any) *any = 1;
    } else if (o->_unop != 2 && *p == '-') {
      // 5-9 becomes one operand with _str "5" and _str2 "9". Wildcards and placeholders take no
      // bound, so a '-' after them fails as leftover text.
      ++p;
      skipSpaces(p);
      if (*p == '!' || *p == '@') ++p;
      std::string hi = readToken(p);
      if (hi.empty()) {
        rc = EACBE_ERR_PARSE;
        break;
      }
      o->_str2 = Ea_StrDup(hi.c_str());
      if (!o->_str2) {
        rc = EACBE_ERR_RESOURCE_DEPLETION;
        break;
      }
      skipSpaces(p);
    }
    if (*p == ',' && commas) {
      ++p;
      continue;
    }
    if (*p) rc = EACBE_ERR_PARSE;
    break;
  }
  if (rc == EACBE_OK) rc = _EaCBE_Evaluateopnds(head);
  // Monitors start only after the whole text has been read and converted, because each one hands
  // an operand's address to the callback. If the entitlement has no group instance, an '@' value
  // fails with EACBE_ERR_PARSE.
  if (rc == EACBE_OK && out && term && term->entitlement) {
    _Group_Instance_struct* groups = _Ea_Entitlement_GroupInstance(term->entitlement);
    for (EaCBE_Opnd_struct* o = head; o && rc == EACBE_OK; o = o->next) {
      if (o->_unop != 2) continue;
      int g = groups ? Group_Monitor(groups, &o->monitor, _EaCBE_GroupCallback, o, o->_str, 0)
                     : GROUP_ERR_INSTANCE_INVALID;
      if (g != GROUP_OK)
        rc = g == GROUP_ERR_RESOURCE_DEPLETION ? EACBE_ERR_RESOURCE_DEPLETION : EACBE_ERR_PARSE;
    }
  }
  *cursor = const_cast<char*>(p);
  if (rc != EACBE_OK) {
    chainFree(head);
    return rc;
  }
  if (out) {
    // tail is set here: the loop cannot end without an error before it has linked an operand.
    tail->next = *out;
    *out = head;
  } else {
    chainFree(head);
  }
  return EACBE_OK;
}

namespace {

// Reads one term, such as !a or b>=5: a mark, the field name, the operator, then the values. A
// failure leaves the term half filled, and _EaCBE_Parse frees its operands.
int parseTerm(EaCBE_List_struct* term, char** field_name) {
  const char* p = term->_str;
  EaCBE_Opnd_struct* f = opndNew(term, nullptr);
  if (!f) return EACBE_ERR_RESOURCE_DEPLETION;
  term->_field = f;
  skipSpaces(p);
  if (*p == '!') {
    f->_unop = 1;
    ++p;
  } else if (*p == '@') {
    f->_unop = 2;
    ++p;
  } else if (*p == '*') {
    f->_unop = 3;
  }
  skipSpaces(p);
  std::string tok = readToken(p);
  if (tok.empty()) return EACBE_ERR_PARSE;
  f->_str = Ea_StrDup(tok.c_str());
  term->_cbe_field = Ea_StrDup(tok.c_str());
  if (!f->_str || !term->_cbe_field) return EACBE_ERR_RESOURCE_DEPLETION;
  term->_cbe_fields = 1;
  if (field_name) {
    char* copy = Ea_StrDup(tok.c_str());
    if (!copy) return EACBE_ERR_RESOURCE_DEPLETION;
    // Each term replaces the name left by the one before, so the caller ends up owning the last
    // field's name. *field_name has to hold null or releasable memory on entry.
    Ea_Release(*field_name);
    *field_name = copy;
  }
  skipSpaces(p);
  // A field alone is a complete term. It keeps no values, and _EaCBE_EvaluateOne then tests
  // presence instead of comparing.
  if (!*p) return EACBE_OK;
  // Two-character operators are tried first; otherwise <= would be taken as < with a stray '='
  // before the value.
  if (p[0] == '<' && p[1] == '=') {
    term->_op = EACBE_BINOP_LE;
    p += 2;
  } else if (p[0] == '>' && p[1] == '=') {
    term->_op = EACBE_BINOP_GE;
    p += 2;
  } else if (p[0] == '<') {
    term->_op = EACBE_BINOP_LT;
    ++p;
  } else if (p[0] == '>') {
    term->_op = EACBE_BINOP_GT;
    ++p;
  } else if (p[0] == '=' && p[1] == '=') {
    term->_op = EACBE_BINOP_EQ;
    p += 2;
  } else if (p[0] == '=') {
    term->_op = EACBE_BINOP_EQ;
    ++p;
  } else if (p[0] == '!' && p[1] == '=') {
    term->_op = EACBE_BINOP_NE;
    p += 2;
  } else if (p[0] != '!') {
    return EACBE_ERR_PARSE;
  }
  int any = 0;
  char* cursor = const_cast<char*>(p);
  EaCBE_Opnd_struct* values = nullptr;
  int rc = _EaCBE_ParseCBEValues(&cursor, &values, &any, term, nullptr);
  if (rc != EACBE_OK) return rc;
  // Zero marks a term with a wildcard value; _EaCBE_Evaluate does not call the finder for such a
  // term.
  if (any) term->_cbe_fields = 0;
  term->_values = values;
  return EACBE_OK;
}

// The entitlement is only pointed to and is not released with the term.
void termFree(EaCBE_List_struct* t) {
  opndFree(t->_field);
  chainFree(t->_values);
  Ea_Release(t->_str);
  Ea_Release(t->_cbe_field);
  t->magic = 0;
  Ea_Release(t);
}

}  // namespace

// Splits the text at semicolons and parses each piece into a term. On an error *out may still hold
// the terms built so far, including the failed one, so the caller has to pass it to _EaCBE_Free in
// that case too.
int _EaCBE_Parse(const char* text, EaCBE_List_struct** out, char** field_name,
                 _Ea_Entitlement_struct* entitlement) {
  if (!out) return EACBE_ERR_PARSE;
  *out = nullptr;
  if (!text || !*text) return EACBE_ERR_PARSE;
  EaCBE_List_struct* tail = nullptr;
  const char* p = text;
  while (*p) {
    const char* semi = strchr(p, ';');
    size_t n = semi ? static_cast<size_t>(semi - p) : strlen(p);
    // Empty pieces are passed over: a=1;;b=2; gives two terms. A text of semicolons alone gives
    // none and ends as EACBE_ERR_PARSE.
    if (n > 0) {
      auto* t = static_cast<EaCBE_List_struct*>(Ea_Alloc(sizeof(EaCBE_List_struct)));
      if (!t) return EACBE_ERR_RESOURCE_DEPLETION;
      t->_str = static_cast<char*>(Ea_Alloc(n + 1));
      if (!t->_str) {
        Ea_Release(t);
        return EACBE_ERR_RESOURCE_DEPLETION;
      }
      memcpy(t->_str, p, n);
      t->entitlement = entitlement;
      t->magic = kTermMagic;
      if (tail)
        tail->next = t;
      else
        *out = t;
      tail = t;
      int rc = parseTerm(t, field_name);
      if (rc != EACBE_OK) {
        // The term's operands go; the terms already built stay chained.
        opndFree(t->_field);
        // The failed term stays in the chain, so its pointers are cleared to keep _EaCBE_Free from
        // releasing the operands twice. _EaCBE_Print shows such a term's field as <NULL>.
        t->_field = nullptr;
        chainFree(t->_values);
        t->_values = nullptr;
        return rc;
      }
    }
    if (!semi) break;
    p = semi + 1;
  }
  return *out ? EACBE_OK : EACBE_ERR_PARSE;
}

// Tests one term: EACBE_OK means true and EACBE_ERR_FAIL false. *field_name receives a pointer to
// the term's own text, not a copy, so it lasts no longer than the term.
int _EaCBE_EvaluateOne(EaCBE_List_struct* term, EaCBE_Finder finder, _Ea_EvalCBE_struct* context,
                       char** field_name, EaCBE_Value_union* value, int* type) {
  if (!term || !term->_field) return EACBE_ERR_FAIL;
  if (!finder) return EACBE_ERR_PARSE;
  EaCBE_Opnd_struct* f = term->_field;
  // The field operand keeps the type from the previous evaluation and offers it to the finder.
  // _Ea_GetValueFrom_Ascii converts to that type, so after a first value of 7 a later 7.5 is
  // refused.
  int ftype = f->_type;
  EaCBE_Value_union v{};
  int found = finder(context, f->_str, &ftype, &v);
  f->_type = ftype;
  if (type) *type = ftype;
  if (value) *value = v;
  // 0 means found and 1 absent; other codes go straight back. The finders in EaDecision.cpp report
  // a missing field as EACBE_ERR_NOT_FOUND, which therefore leaves here, before the '!' below is
  // applied.
  if (found != 0 && found != 1) return found;
  if (!term->_values) {
    bool truth = found == 0;
    if (f->_unop == 1) truth = !truth;
    return truth ? EACBE_OK : EACBE_ERR_FAIL;
  }
  // An absent field makes a comparison false whatever the operator, != included.
  if (found == 1) return EACBE_ERR_FAIL;
  EaCBE_Opnd_struct* o = term->_values;
  while (o && o->_unop == 2) o = o->next;
  if (!o) return EACBE_ERR_FAIL;
  if (field_name) *field_name = f->_str;
  if (o->_type != ftype) return EACBE_ERR_PARSE;
  switch (term->_op) {
    case EACBE_BINOP_LT:
      return compare(ftype, v, o->value) < 0 ? EACBE_OK : EACBE_ERR_FAIL;
    case EACBE_BINOP_LE:
      return compare(ftype, v, o->value) <= 0 ? EACBE_OK : EACBE_ERR_FAIL;
    case EACBE_BINOP_GT:
      return compare(ftype, v, o->value) > 0 ? EACBE_OK : EACBE_ERR_FAIL;
    case EACBE_BINOP_GE:
      return compare(ftype, v, o->value) >= 0 ? EACBE_OK : EACBE_ERR_FAIL;
    case EACBE_BINOP_EQ:
    case EACBE_BINOP_NE: {
      bool matched = false;
      for (EaCBE_Opnd_struct* w = term->_values;;) {
        while (w && w->_unop == 2) w = w->next;
        if (!w) return EACBE_ERR_FAIL;  // only placeholders left
        if (w->_unop == 3) {
          matched = true;
          break;
        }
        // Checked for each value, because group members are converted apart from the term's own
        // values and may have another type.
        if (w->_type != ftype) return EACBE_ERR_PARSE;
        // Ranges include both ends: for 5-9 the values 5 and 9 match and 10 does not.
        if (w->_str2 ? compare(ftype, w->value, v) <= 0 && compare(ftype, v, w->upper) <= 0
                     : compare(ftype, v, w->value) == 0) {
          matched = true;
          break;
        }
        w = w->next;
        if (!w) break;
      }
      bool truth = term->_op == EACBE_BINOP_EQ ? matched : !matched;
      return truth ? EACBE_OK : EACBE_ERR_FAIL;
    }
    default:
      return EACBE_ERR_PARSE;
  }
}

// The list ends at a null pointer. The caller's pointer is cleared, so a second call does nothing.
void EaCBE_FieldNames_Destroy(char*** names) {
  if (!names || !*names) return;
  for (char** p = *names; *p; ++p) Ea_Release(*p);
  Ea_Release(*names);
  *names = nullptr;
}

// ALL stops at the first false term, ANY at the first true one, NONE fails at the first true one.
// An empty chain is OK for ALL and NONE and fails for ANY. *count is added to and not reset at the
// start, so the caller has to initialise it.
int _EaCBE_Evaluate(EaCBE_List_struct* first, int mode, long* count, char*** field_names,
                    EaCBE_Finder finder, _Ea_EvalCBE_struct* context) {
  if (mode < EACBE_MATCH_ALL || mode > EACBE_MATCH_NONE) return EACBE_ERR_PARSE;
  for (EaCBE_List_struct* t = first; t; t = t->next) {
    if (t->_cbe_fields == 0) {
      // A wildcard term settles ANY at once and is skipped in the other modes. It also throws away
      // the count so far: in ALL mode a=1;b=*;c=3, with a and c true, ends with 1, not 2.
      if (count) *count = 0;
      if (mode == EACBE_MATCH_ANY) return EACBE_OK;
      continue;
    }
    int rc = _EaCBE_EvaluateOne(t, finder, context, nullptr, nullptr, nullptr);
    if (count) ++*count;
    // These two end the walk, so with a=1;b=2 and a finder that reports a as not found, b is not
    // tried. Other errors, such as a type mismatch, count as a false term.
    if (rc == EACBE_ERR_RESOURCE_DEPLETION || rc == EACBE_ERR_NOT_FOUND) return rc;
    bool truth = rc == EACBE_OK;
    if (truth && field_names) {
      // Two slots: the name and the closing null, which relies on zeroed memory from Ea_Alloc.
      auto** names = static_cast<char**>(Ea_Alloc(2 * sizeof(char*)));
      char* name = names ? Ea_StrDup(t->_cbe_field ? t->_cbe_field : "") : nullptr;
      if (!name) {
        Ea_Release(names);
        return EACBE_ERR_RESOURCE_DEPLETION;
      }
      names[0] = name;
      // The previous list is dropped, so only the last true term's field is reported. *field_names
      // has to start as null or as such a list.
      EaCBE_FieldNames_Destroy(field_names);
      *field_names = names;
    }
    if (mode == EACBE_MATCH_ALL && !truth) return EACBE_ERR_FAIL;
    if (mode == EACBE_MATCH_ANY && truth) return EACBE_OK;
    if (mode == EACBE_MATCH_NONE && truth) return EACBE_ERR_FAIL;
  }
  return mode == EACBE_MATCH_ANY ? EACBE_ERR_FAIL : EACBE_OK;
}

// Writes the chain back as text. The operator is rebuilt from its code, so a==1 comes out as a=1.
// The result is cut to fit and always terminated when there is a buffer.
int _EaCBE_Print(EaCBE_List_struct* first, char* out, size_t size, size_t* needed) {
  std::string s;
  for (EaCBE_List_struct* t = first; t; t = t->next) {
    if (t != first) s += ";";
    if (!t->_field) {
      s += "<NULL>";
    } else {
      if (t->_field->_unop == 1) s += "!";
      s += t->_field->_str ? t->_field->_str : "";
    }
    // Indexed by _op, so the order has to follow the EACBE_BINOP codes, as in EaCBE_Binop_String.
    static const char* const ops[] = {"", "<", "<=", ">", ">=", "=", "!="};
    if (t->_op < 0 || t->_op > 6) return EACBE_ERR_PARSE;
    s += ops[t->_op];
    for (EaCBE_Opnd_struct* o = t->_values; o; o = o->next) {
      if (o->parent) continue;  // group members spliced in are not written
      if (o != t->_values) s += ",";
      if (o->_unop == 1)
        s += "!";
      else if (o->_unop == 2)
        s += "@";
      else if (o->_unop != 0 && o->_unop != 3)
        return EACBE_ERR_PARSE;
      s += o->_str ? o->_str : "";
      if (o->_str2) {
        s += "-";
        s += o->_str2;
      }
    }
  }
  // Includes the terminator and is set before the buffer is looked at, so a call with a null
  // buffer asks for the size, although it returns EACBE_ERR_RESOURCE_DEPLETION.
  if (needed) *needed = s.size() + 1;
  if (!out || size == 0) return EACBE_ERR_RESOURCE_DEPLETION;
  size_t n = s.size() < size ? s.size() : size - 1;
  memcpy(out, s.data(), n);
  out[n] = '\0';
  return n == s.size() ? EACBE_OK : EACBE_ERR_RESOURCE_DEPLETION;
}

// Unlike _EaCBE_Print, this also shows group members spliced into the value chain.
void _EaCBE_Dump(EaCBE_List_struct* first) {
  auto str = [](const char* s) { return s ? s : "<null>"; };
  for (EaCBE_List_struct* t = first; t; t = t->next) {
    NoxOutput.Out("%s %s\n", "list->_str", str(t->_str));
    NoxOutput.Out("%s 0x%x\n", "list->_op", static_cast<unsigned>(t->_op));
    NoxOutput.Out("%s 0x%x\n", "((unsigned int)list->_cbe_fields)",
                  static_cast<unsigned>(t->_cbe_fields));
    NoxOutput.Out("%s %s\n", "list->_cbe_field", str(t->_cbe_field));
    NoxOutput.Out("%s 0x%p\n", "list->_field", static_cast<void*>(t->_field));
    if (t->_field) {
      NoxOutput.Out("%s %s\n", "list->_field->_str", str(t->_field->_str));
      NoxOutput.Out("%s 0x%x\n", "list->_field->_unop", static_cast<unsigned>(t->_field->_unop));
      NoxOutput.Out("%s 0x%x\n", "list->_field->_type", static_cast<unsigned>(t->_field->_type));
    }
    NoxOutput.Out("%s 0x%p\n", "list->_values", static_cast<void*>(t->_values));
    for (EaCBE_Opnd_struct* o = t->_values; o; o = o->next) {
      NoxOutput.Out("%s %s\n", "opnd->_str", str(o->_str));
      NoxOutput.Out("%s %s\n", "opnd->_str2", str(o->_str2));
      NoxOutput.Out("%s 0x%x\n", "opnd->_type", static_cast<unsigned>(o->_type));
      NoxOutput.Out("%s 0x%x\n", "opnd->_magic", o->_magic);
      // _type decides which union member may be read; an operand without a type prints no value
      // line.
      if (o->_type == EACBE_TYPE_DOUBLE)
        NoxOutput.Out("DOUBLE: %f %f\n", o->value.d, o->_str2 ? o->upper.d : 0.0);
      else if (o->_type == EACBE_TYPE_STRING)
        NoxOutput.Out("STRING: '%s' '%s'\n", str(o->value.s),
                      o->_str2 ? str(o->upper.s) : "<null>");
      else if (o->_type == EACBE_TYPE_LONG)
        NoxOutput.Out("LONG: %d %d\n", o->value.l, o->_str2 ? o->upper.l : 0);
    }
  }
}

void _EaCBE_Free(EaCBE_List_struct** first) {
  if (!first) return;
  EaCBE_List_struct* t = *first;
  while (t) {
    EaCBE_List_struct* next = t->next;
    termFree(t);
    t = next;
  }
  *first = nullptr;
}

// Called for a placeholder operand when its group changes or its monitor reports an error. With
// a=@G,7 and the members 1,2 the chain becomes @G,1,2,7; a later update to 3 makes it @G,3,7. Old
// members go in every case, so a group that is missing adds no values. The record is told of the
// new state, except on cancellation.
int _EaCBE_GroupCallback(_Group_MonitorHandle_struct* monitor, void* operand,
                         _Group_MsgHandle_struct* message, ...) {
  auto* ph = static_cast<EaCBE_Opnd_struct*>(operand);
  if (!ph || ph->_magic != kOpndMagic) return GROUP_ERR_MONITOR_END;
  int asyncError = GROUP_OK;
  va_list ap;
  va_start(ap, message);
  // The arguments are pairs of int code and int value, ended by a code of 0.
  for (int code; (code = va_arg(ap, int)) != 0;) {
    int v = va_arg(ap, int);
    if (code == GROUP_PROP_ASYNC_ERROR) asyncError = v;
  }
  va_end(ap);
  // Members spliced in earlier from this placeholder go first.
  while (ph->next && ph->next->parent == ph) {
    EaCBE_Opnd_struct* old = ph->next;
    ph->next = old->next;
    opndFree(old);
  }
  EaCBE_List_struct* term = ph->term;
  _Ea_Record_struct* record =
      term && term->entitlement ? _Ea_Entitlement_Record(term->entitlement) : nullptr;
  int state;
  int result = GROUP_OK;
  if (message) {
    if (!ph->monitor) ph->monitor = monitor;
    char* text = nullptr;
    int size = 0;
    int rc = Group_String(monitor, &text, &size, 0);
    if (rc != GROUP_OK || !text) {
      state = rc == GROUP_ERR_RESOURCE_DEPLETION ? EA_STATECHANGE_DAMAGED : EA_STATECHANGE_UPDATE;
    } else {
      int any = 0;
      EaCBE_Opnd_struct* members = nullptr;
      char* cursor = text;
      // ph as parent marks the new operands as members, which is how the next update finds them
      // and _EaCBE_Print leaves them out.
      rc = _EaCBE_ParseCBEValues(&cursor, &members, &any, term, ph);
      if (rc != EACBE_OK) {
        state = EA_STATECHANGE_DAMAGED;
        result = EA_ERR_END_TRAVERSE;
      } else {
        EaCBE_Opnd_struct* last = members;
        while (last && last->next) last = last->next;
        if (last) {
          // The members go between the placeholder and its old follower, so they must be linked to
          // that follower before ph->next changes.
          last->next = ph->next;
          ph->next = members;
        }
        if (any && term) term->_cbe_fields = 0;
        state = EA_STATECHANGE_UPDATE;
      }
      // The text can go now, since the operands hold their own copies.
      Group_Free(&text, __FILE__, __LINE__, GROUP_PROP_MEMORY_USER, 1, 0);
    }
    if (record) Ea_Record_Changed(record, EA_PROPERTY_STATECHANGE_CODE, state, 0);
    return result;
  }
  // The monitor is kept here, so the group may still appear later; until then the record is
  // reported as waiting.
  if (asyncError == GROUP_ERR_NOT_FOUND || asyncError == GROUP_ERR_DESTROYED) {
    if (record)
      Ea_Record_Changed(record, EA_PROPERTY_STATECHANGE_CODE, EA_STATECHANGE_WAITING_GROUP, 0);
    return GROUP_OK;
  }
  if (asyncError == GROUP_ERR_CANCELLED) {
    ph->monitor = nullptr;
    return GROUP_ERR_MONITOR_END;
  }
  if (record) Ea_Record_Changed(record, EA_PROPERTY_STATECHANGE_CODE, EA_STATECHANGE_DAMAGED, 0);
  // Forgotten before the monitor ends, so that opndFree does not cancel a handle that is finished.
  ph->monitor = nullptr;
  return GROUP_ERR_MONITOR_END;
}

const char* EaCBE_Binop_String(int code) {
  static const char* const t[] = {"EACBE_BINOP_NONE", "EACBE_BINOP_LT", "EACBE_BINOP_LE",
                                  "EACBE_BINOP_GT",   "EACBE_BINOP_GE", "EACBE_BINOP_EQ",
                                  "EACBE_BINOP_NE"};
  return code >= 0 && code <= 6 ? t[code] : "<unknown>";
}

const char* EaCBE_Errorcode_String(int code) {
  static const char* const t[] = {"EACBE_OK",
                                  "EACBE_ERR_FAIL",
                                  "EACBE_ERR_PARSE",
                                  "EACBE_ERR_PERMISSION",
                                  "EACBE_ERR_RESOURCE_DEPLETION",
                                  "EACBE_ERR_NOT_FOUND"};
  return code >= 0 && code <= 5 ? t[code] : "<unknown>";
}

// ---- expression caches ------------------------------------------------------------

namespace {
bool clientValid(const Ea_CBECache_Client* c) { return c && c->magic == kClientMagic; }
}  // namespace

// Returns 0 for a usable cache and an error code otherwise, so it must not be tested as a boolean.
// A cache without a library counts as invalid.
int Ea_CBECache_Valid(const _Ea_CBECache_struct* cache) {
  return cache && cache->magic == kCacheMagic && cache->lib ? 0 : EA_ERR_BAD_PARAM;
}

// Overwrites the record without releasing anything, so a client that holds a cache has to go
// through Ea_CBECache_ClientDestroy first.
int Ea_CBECache_ClientInitialize(Ea_CBECache_Client* client) {
  if (!client) return EA_ERR_BAD_PARAM;
  memset(client, 0, sizeof *client);
  client->magic = kClientMagic;
  return EA_OK;
}

_Ea_CBECache_struct* Ea_CBECache_ClientHandle(Ea_CBECache_Client* client) {
  return clientValid(client) ? client->cache : nullptr;
}

int Ea_CBECache_ClientDestroy(Ea_CBECache_Client* client) {
  if (!clientValid(client)) return EA_ERR_BAD_PARAM;
  // The client itself is passed as the holder, and Ea_CBECache_Release reads it as a pointer to a
  // cache pointer. cache therefore has to stay the first member of the client record.
  if (client->cache) Ea_CBECache_Release(client);
  client->magic = kClientDestroyed;
  return EA_OK;
}

int Ea_CBECache_ClientState(Ea_CBECache_Client* client) {
  if (!clientValid(client)) return EA_ERR_BAD_PARAM;
  _Ea_CBECache_struct* c = client->cache;
  if (c && Ea_CBECache_Valid(c) == 0 && c->counter == c->lib->counter) return EA_OK;
  return EA_ERR_STALE;
}

// Stricter than Ea_CBECache_ClientState: the cache's own state counts as well. A named cache is
// built with state 2 and so is never reusable while it keeps that state; an unnamed one starts at
// 1.
int Ea_CBECache_ClientReusable(Ea_CBECache_Client* client) {
  if (!clientValid(client)) return EA_ERR_BAD_PARAM;
  _Ea_CBECache_struct* c = client->cache;
  int v = Ea_CBECache_Valid(c);
  if (v != 0) return v;
  if (c->counter != c->lib->counter || c->state == 0 || c->state == 2) return EA_ERR_STALE;
  return EA_OK;
}

int Ea_CBECache_ClientSticky(Ea_CBECache_Client* client) {
  if (!clientValid(client) || !client->cache) return EA_ERR_BAD_PARAM;
  _Ea_Lib_struct* lib = client->cache->lib;
  // State 3 is set by the decision step when an evaluated expression granted access. The first
  // character of semantics is tested so that the second is not read past the end of an empty text.
  if (client->state == 3 && lib && lib->config.semantics && lib->config.semantics[0] &&
      lib->config.semantics[1] == '1')
    return EA_OK;
  return EA_ERR_STALE;
}

void _Ea_CBECache_Destructor(_Ea_CBECache_struct** cache) {
  if (!cache || !*cache) return;
  Ea_Release((*cache)->name);
  (*cache)->magic = 0;
  Ea_Release(*cache);
  *cache = nullptr;
}

// Drops one reference and clears the holder's pointer; the last reference destroys the cache. A
// null or invalid cache gives EA_ERR_BAD_PARAM.
int Ea_CBECache_Release(void* holder) {
  auto** slot = static_cast<_Ea_CBECache_struct**>(holder);
  if (!slot || Ea_CBECache_Valid(*slot) != 0) return EA_ERR_BAD_PARAM;
  _Ea_CBECache_struct* c = *slot;
  *slot = nullptr;
  if (--c->refs < 1) _Ea_CBECache_Destructor(&c);
  return EA_OK;
}

const char* Ea_CBECache_FormclassName(const _Ea_CBECache_struct* cache) {
  return cache ? cache->name : nullptr;
}

int Ea_CBECache_FormclassId(const _Ea_CBECache_struct*) { return 0; }

// The new cache starts with one reference, which belongs to *holder, and with the library's
// current counter. On failure *holder is not touched.
int _Ea_CBECache_Constructor(_Ea_CBECache_struct** holder, _Ea_Entitlement_struct* entitlement,
                             const char* name) {
  auto* c = static_cast<_Ea_CBECache_struct*>(Ea_Alloc(sizeof(_Ea_CBECache_struct)));
  if (!c) return EA_ERR_NOMEM;
  c->refs = 1;
  c->magic = kCacheMagic;
  c->entitlement = entitlement;
  c->lib = entitlementLib(entitlement);
  c->counter = c->lib ? c->lib->counter : 0;
  if (name) {
    c->name = Ea_StrDup(name);
    if (!c->name) {
      Ea_Release(c);
      return EA_ERR_NOMEM;
    }
    c->named = 1;
    c->state = 2;
  } else {
    c->state = 1;
  }
  *holder = c;
  return EA_OK;
}

// The caller must store the result and later release it, as one reference now stands for it.
_Ea_CBECache_struct* _Ea_CBECache_Share(_Ea_CBECache_struct* cache) {
  if (cache) ++cache->refs;
  return cache;
}

// Brings a stale cache up to the library's counter. With cache counter 4, library counter 5 and
// three references (the entitlement and two clients), the entitlement gets a copy at 5, and the
// old cache stays at 4 with two references, so both clients still see themselves as stale.
int _Ea_CBECache_Refresh(_Ea_CBECache_struct** pc) {
  if (!pc || Ea_CBECache_Valid(*pc) != 0) return EA_ERR_BAD_PARAM;
  _Ea_CBECache_struct* c = *pc;
  if (c->counter == c->lib->counter) return EA_OK;
  // A sole holder has nobody else to mislead, so the counter is updated in place.
  if (c->refs == 1) {
    c->counter = c->lib->counter;
    return EA_OK;
  }
  // Shared and stale: copy on write.
  auto* copy = static_cast<_Ea_CBECache_struct*>(Ea_Alloc(sizeof(_Ea_CBECache_struct)));
  if (!copy) return EA_ERR_NOMEM;
  *copy = *c;
  copy->refs = 1;
  copy->counter = c->lib->counter;
  // The structure copy shares the name pointer; without a duplicate both caches would release the
  // same text.
  if (c->name) {
    copy->name = Ea_StrDup(c->name);
    if (!copy->name) {
      Ea_Release(copy);
      return EA_ERR_NOMEM;
    }
  }
  if (c->entitlement && c->entitlement->cache == c) {
    // There is more than one reference here, so this release leaves c alive for the next line. The
    // copy's single reference belongs to the entitlement, and *pc only borrows it.
    Ea_CBECache_Release(&c->entitlement->cache);
    c->entitlement->cache = copy;
  } else {
    // Here the caller's own reference moves from the old cache to the copy.
    --c->refs;
  }
  *pc = copy;
  return EA_OK;
}
