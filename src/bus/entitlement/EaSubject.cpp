// Subject analysis of the entitlement agent.
#include "bus/entitlement/EaSubject.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "bus/entitlement/EaTable.h"

int Ea_GetPageType(const char* text, char terminator) {
  if (!text) return ENT2_NUMERIC;
  for (const char* p = text; *p && *p != terminator; ++p)
    if (!isdigit(static_cast<unsigned char>(*p))) return ENT2_ALPHANUMERIC;
  return ENT2_NUMERIC;
}

int Ea_PageSubject(const char* subject, char** service, int* page_type, char** page, int* number) {
  if (!subject) return 0;
  if (service) *service = nullptr;
  if (page) *page = nullptr;
  const char* dot = strchr(subject, '.');
  if (!dot || strncasecmp(dot, ".PAGE.", 6) != 0 || strstr(dot, "..")) return 0;
  char* svc = nullptr;
  if (service) {
    if (strncmp(subject, "KMW", 3) == 0 || strncmp(subject, "PZJ", 3) == 0) {
      svc = Ea_StrDup("ostrand");
    } else {
      size_t n = static_cast<size_t>(dot - subject);
      svc = static_cast<char*>(Ea_Alloc(n + 1));
      if (svc)
        for (size_t i = 0; i < n; ++i)
          svc[i] = static_cast<char>(tolower(static_cast<unsigned char>(subject[i])));
    }
    if (!svc) return 0;
  }
  const char* start = dot + 6;
  const char* end = strchr(start, '.');
  size_t len = end ? static_cast<size_t>(end - start) : strlen(start);
  int type = ENT2_NUMERIC;
  for (size_t i = 0; i < len; ++i)
    if (!isdigit(static_cast<unsigned char>(start[i]))) type = ENT2_ALPHANUMERIC;
  if (page_type) *page_type = type;
  if (page || number) {
    char* copy = static_cast<char*>(Ea_Alloc(len + 1));
    if (!copy) {
      Ea_Release(svc);
      if (service) *service = nullptr;
      return 0;
    }
    memcpy(copy, start, len);
    if (number && type == ENT2_NUMERIC) *number = atoi(copy);
    if (page)
      *page = copy;
    else
      Ea_Release(copy);
  }
  if (service) *service = svc;
  return 1;
}

int Ea_PatternSubject_Match(const char* pattern, const char* subject, char separator, char wildcard,
                            char rest) {
  return Ea_PatternSubject_MatchFrom(pattern, subject, 0, separator, wildcard, rest);
}

int Ea_WildcardSubject(const char* subject, char separator) {
  if (!subject || !*subject || *subject == separator) return 1;
  int dots = 0;
  for (const char* p = subject; *p && dots < 5; ++p) {
    if (*p != separator) continue;
    if (p[1] == separator) return 1;
    ++dots;
  }
  if (dots < 3) return 1;
  size_t n = strlen(subject);
  if (dots <= 4 && subject[n - 1] == separator) return 1;
  return 0;
}

int Ea_IsAll(const char* text) {
  if (!text) return 1;
  for (const char* p = text; *p; ++p)
    if (*p != '*' && *p != '.' && *p != '>') return 0;
  return 1;
}

int make_user_subj(char* out, size_t size, const char* name) {
  if (!out || !name) return 5;
  size_t n = strlen(name);
  if (n + 15 > size) return 5;
  memcpy(out, "USER.PERM.", 10);
  memcpy(out + 10, name, n);
  memcpy(out + 10 + n, ".SYS", 5);
  return 0;
}
