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
int Ea_WildcardSubject(const char* subject, char separator);
int Ea_IsAll(const char* text);
// Writes "USER.PERM." + name + ".SYS" into `out` of `size` bytes: 0, or 5
// when it does not fit (nothing is cut).
int make_user_subj(char* out, size_t size, const char* name);
