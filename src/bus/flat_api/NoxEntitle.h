// Entitlement lists of the flat API's old-style entitlement scheme: the
// rules of "Entitle.cf" (found along cfile_path) for one user in one group,
// as permission records per (key, access type): names, ranges, or
// everything. One shared object serves the process.
//
// File layout (configuration-file syntax): top-level entries "+" (everyone),
// "+GROUP" and USER, each with sections "read_subject", "write_subject",
// "read_domain" and "write_domain"; "composite" holds group definitions
// referred to as "@GROUP". A subject section holds clusters (KEY { units })
// or "@GROUP"; a unit is "*", LOW-HIGH (a range; "\-" is a plain '-'),
// "@GROUP" or a name. A domain section holds domain names or "@GROUP".
//
// Format errors are printed and the entry skipped, a reference cycle among
// groups included; only a missing or unreadable file, or a user or group
// name of 40 bytes or more, fails the creation. Everything prints to the
// bus normal output.
#pragma once

namespace qmx {
namespace nox {

struct _EntitleObjHandle;

extern "C" {

enum EntitleAccessType {
  ENT_READ_SUBJECT = 5,
  ENT_WRITE_SUBJECT = 6,
  ENT_READ_DOMAIN = 7,
  ENT_WRITE_DOMAIN = 8
};

// Longest user name and group text (with its '+').
constexpr int ENTITLE_NAME_MAX = 39;
// Longest group resolution chain.
constexpr int ENTITLE_GROUP_CHAIN_MAX = 1000;
// Longest subject element the checks look at.
constexpr int ENTITLE_ELEMENT_MAX = 63;

typedef int (*entitle_find_fn)(const char* name, void* argument);

int entitleObj_Create(_EntitleObjHandle** out, const char* user, const char* group);
int entitleObj_Destroy(_EntitleObjHandle* object);
int entitleObj_GetHandle(_EntitleObjHandle** out);
int entitleObj_HCreate(_EntitleObjHandle** out, const char* user, const char* group);
int entitleObj_HDestroy(_EntitleObjHandle** inout);
int entitleObj_HSetCF(const char* name);
int entitleObj_Find(_EntitleObjHandle* object, const char* key, int type, entitle_find_fn fn,
                    void* argument);
int domain_Entitle(unsigned char* granted, _EntitleObjHandle* object, const char* domain, int type);
int domain_HEntitle(_EntitleObjHandle* object, unsigned char* granted, const char* domain,
                    int type);
int page_Entitle(unsigned char* granted, _EntitleObjHandle* object, const char* service,
                 const char* item, int type, int kind);
int page_HEntitle(_EntitleObjHandle* object, unsigned char* granted, const char* service,
                  const char* item, int type, int kind);
int noxSubj_Entitle(unsigned char* granted, _EntitleObjHandle* object, const char* key,
                    const char* subject, int type);
int noxSubj_HEntitle(_EntitleObjHandle* object, unsigned char* granted, const char* key,
                     const char* subject, int type);
void entitleList_Print(const char* key);
void entitleList_HPrint(_EntitleObjHandle* object, const char* key);

}  // extern "C"

// As entitleObj_HCreate, from exactly the file at `path` (the fuzz target's
// way in).
int entitleObj_HCreateFromFile(_EntitleObjHandle** out, const char* path, const char* user,
                               const char* group);
// Forgets the shared object and the file name. For tests.
void entitleObj_ResetForTests();

}  // namespace nox
}  // namespace qmx
