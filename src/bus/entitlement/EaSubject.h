// Subject analysis shared by the entitlement decision, the permission records
// and the group database: page subjects and page types, subject patterns, the
// complete-name check, and the permission record subject of a name.
#pragma once

#include <stddef.h>

enum Entitle_PageType { ENT2_NUMERIC = 11, ENT2_ALPHANUMERIC = 12 };

int Ea_PageSubject(const char* subject, char** service, int* page_type, char** page, int* number);
int Ea_GetPageType(const char* text, char terminator);
int Ea_PatternSubject_Match(const char* pattern, const char* subject, char separator, char wildcard,
                            char rest);
// Ea_PatternSubject_Match for a pattern whose first `from` characters are
// plain (no separator, wildcard or rest) and known to equal the subject's:
// the match goes on from there.
inline int Ea_PatternSubject_MatchFrom(const char* pattern, const char* subject, size_t from,
                                       char separator, char wildcard, char rest) {
  const char* p = pattern + from;
  const char* s = subject + from;
  while (*p) {
    if (!*s) {
      // The subject ended first: the rest of the pattern may hold only
      // separators and wildcards, and the subject must not end on a separator.
      for (const char* q = p; *q; ++q)
        if (*q != separator && *q != wildcard) return 0;
      return s > subject && s[-1] != separator ? 1 : 0;
    }
    bool tokenStart = p == pattern || p[-1] == separator;
    if ((*p == wildcard && tokenStart) || *p == rest) {
      if (*s == separator) return 0;  // a wildcard consumes at least one character
      while (*s && *s != separator) ++s;
      ++p;
      continue;
    }
    if (*p != *s) return 0;
    ++p;
    ++s;
  }
  return *s == '\0' || *s == separator ? 1 : 0;
}
int Ea_WildcardSubject(const char* subject, char separator);
int Ea_IsAll(const char* text);
// Writes "USER.PERM." + name + ".SYS" into `out` of `size` bytes: 0, or 5
// when it does not fit (nothing is cut).
int make_user_subj(char* out, size_t size, const char* name);
