// Property lists of the agent's operations: (code, value) pairs ended by 0,
// each value read by the type its code gives.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

namespace ea_detail {

// A condition that decisions seldom meet (a bad argument, a property, a
// page subject, a record of the entitlement system itself, a group
// pattern): the compiler lays the usual decision out as one straight run.
[[gnu::always_inline]] inline bool rarely(bool condition) {
  return __builtin_expect(condition, false);
}

struct Prop {
  int code;
  intptr_t value;
};

struct Props {
  Prop p[64];
  int n = 0;
  intptr_t get(int code, intptr_t dflt) const {
    for (int i = n - 1; i >= 0; --i)
      if (p[i].code == code) return p[i].value;
    return dflt;
  }
  bool has(int code) const {
    for (int i = 0; i < n; ++i)
      if (p[i].code == code) return true;
    return false;
  }
};

// Codes whose value is an int when given as input.
inline bool intValued(int code) {
  switch (code) {
    case 3:
    case 10:
    case 20:
    case 23:
    case 26:
    case 28:
    case 32:
    case 33:
    case 34:
    case 40:
    case 41:
    case 45:
    case 46:
    case 53:
      return true;
    default:
      return false;
  }
}

// Reads the list; an unknown code stops it before its value is read: 7 for
// codes outside the enumeration, 8 for known codes not in `accepted`. With
// `outputs` every value is read as a pointer (out variables).
inline int read(va_list ap, std::initializer_list<int> accepted, Props& out, bool outputs = false) {
  for (;;) {
    int code = va_arg(ap, int);
    if (code == 0) return 0;
    if (code < 0 || code >= 54) return 7;
    bool ok = false;
    for (int a : accepted) ok = ok || a == code;
    if (!ok) return 8;
    intptr_t v = 0;
    if (code == 12) {
      // a marker without a value
    } else if (!outputs && intValued(code)) {
      v = va_arg(ap, int);
    } else {
      v = reinterpret_cast<intptr_t>(va_arg(ap, void*));
    }
    if (out.n < 64) out.p[out.n++] = Prop{code, v};
  }
}

// Text compares against short literals, inlined: they stop at the first
// difference, so a shorter text is never read past its end.
inline bool sameText(const char* text, const char* literal) {
  size_t i = 0;
  for (; literal[i] != 0; ++i)
    if (text[i] != literal[i]) return false;
  return text[i] == 0;
}
// The length of two equal texts, or -1 when they differ (names of
// services and methods: short, so a byte loop beats a library call).
inline int sameLength(const char* a, const char* b) {
  int i = 0;
  for (; a[i] != 0; ++i)
    if (a[i] != b[i]) return -1;
  return b[i] == 0 ? i : -1;
}
// A text compare against a literal, unrolled into one compare of each of
// its characters with a constant (the ending NUL included); it stops at the
// first difference like sameText.
template <size_t N>
[[gnu::always_inline]] inline bool sameLiteral(const char* text, const char (&literal)[N]) {
#pragma GCC unroll 16
  for (size_t i = 0; i < N; ++i)
    if (text[i] != literal[i]) return false;
  return true;
}

// The methods of permission lists, each named by one text.
enum MethodKind { kOtherMethod = 0, kSubscribe, kPublish, kGrant, kRevoke };

[[gnu::always_inline]] inline int methodKind(const char* method) {
  switch (method[0]) {
    case 's':
      return sameLiteral(method, "subscribe") ? kSubscribe : kOtherMethod;
    case 'p':
      return sameLiteral(method, "publish") ? kPublish : kOtherMethod;
    case 'g':
      return sameLiteral(method, "grant") ? kGrant : kOtherMethod;
    case 'r':
      return sameLiteral(method, "revoke") ? kRevoke : kOtherMethod;
    default:
      return kOtherMethod;
  }
}

// Whether the text begins with the literal, unrolled like sameLiteral.
template <size_t N>
[[gnu::always_inline]] inline bool startsWith(const char* text, const char (&prefix)[N]) {
#pragma GCC unroll 16
  for (size_t i = 0; i + 1 < N; ++i)
    if (text[i] != prefix[i]) return false;
  return true;
}

}  // namespace ea_detail
