// Entitlement lists read from "Entitle.cf".
#include "bus/flat_api/NoxEntitle.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "bus/flat_api/NoxApi.h"
#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

// Turns the entitlement file into a flat list of records for one user and group, then answers
// access questions from that list alone. createFrom parses the file; Builder expands group
// references inside the parse tree and merges the entries for everyone, the group and the user
// into records unique per type and key. A check finds the one record for its key and type and
// tests its wildcard flag, names or ranges; no record means not granted. Handles are either owned
// by the caller or references to one counted object shared by the process.
struct PermRecord {
  // A subject key as written in the file, or '@' plus the name for a domain.
  std::string key;
  int type = 0;
  // Once set, names and ranges are empty and stay so: later units for the record are ignored.
  bool all = false;
  bool hasNames = false;
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> ranges;
};

struct _EntitleObjHandle {
  char user[ENTITLE_NAME_MAX + 1];
  char group[ENTITLE_NAME_MAX + 1];
  // Owned; freeObject deletes them. Each (type, key) pair appears at most once because
  // Builder::findOrAdd is the only place that adds.
  std::vector<PermRecord*> records;
};

namespace {

_EntitleObjHandle* singleUser = nullptr;
int singleUserRefCount = 0;
std::string permEntitleFile;
bool fileNameSet = false;

// Records the first syntax error of the read.
class Reporter : public NoxCfileReporter {
 public:
  void Error(NoxCfileError type, const char*, const char*, unsigned line) override {
    // A file not found is left to createFrom, which learns of it from the result of the read.
    // After the first other error, later ones must not overwrite its code and line.
    if (type == NoxCfile_FileNotFound || failed) return;
    failed = true;
    code = type;
    errorLine = line;
  }
  void Info(NoxCfileInfo, const char*, const char*) override {}
  bool failed = false;
  int code = 0;
  unsigned errorLine = 0;
};

// One build of the record list from a read file.
struct Builder {
  NoxCfile* cf;
  const char* fileName;
  std::vector<PermRecord*>* records;
  // Groups being resolved right now, outermost first. It detects cycles and bounds the recursion.
  std::vector<std::string> chain;

  NoxCfileToken* child(NoxCfileToken* parent, const char* name) {
    if (!parent || !name) return nullptr;
    for (NoxCfileToken* t = parent->first; t; t = t->next)
      if (t->name && strcmp(t->name, name) == 0) return t;
    return nullptr;
  }

  // A lone "@" is no reference but an ordinary value.
  static bool isGroupRef(const char* v) { return v && v[0] == '@' && v[1]; }

  // Returns the existing record when there is one, so the entries for everyone, the group and the
  // user add to the same lists. Null when memory runs out.
  PermRecord* findOrAdd(const std::string& key, int type) {
    for (PermRecord* r : *records)
      if (r->type == type && r->key == key) return r;
    auto* r = new (std::nothrow) PermRecord();
    if (!r) return nullptr;
    r->key = key;
    r->type = type;
    records->push_back(r);
    return r;
  }

  // Copies the children of `from` under `to`, putting a group's members in place of each unnamed
  // "@GROUP". With G holding C and D, the list A, @G, B becomes A, C, D, B. Recurses with resolve,
  // so references nested inside clusters are expanded too.
  void copyChildren(NoxCfileToken* from, NoxCfileToken* to) {
    for (NoxCfileToken* c = from->first; c; c = c->next) {
      if (isGroupRef(c->value) && !c->name) {
        if (NoxCfileToken* g = resolve(c->value + 1))
          for (NoxCfileToken* gc = g->first; gc; gc = gc->next) deepCopy(gc, to);
      } else {
        NoxCfileToken* n = to->AddChild(c->name, c->value);
        if (c->first) copyChildren(c, n);
      }
    }
  }
  // A plain copy is enough here: its source is a resolved group, whose references are already
  // expanded.
  void deepCopy(NoxCfileToken* from, NoxCfileToken* to) {
    NoxCfileToken* n = to->AddChild(from->name, from->value);
    for (NoxCfileToken* c = from->first; c; c = c->next) deepCopy(c, n);
  }

  // The resolved copy of a group, or none (printed by the caller). A group
  // met again while it is being resolved is a cycle: printed and skipped.
  NoxCfileToken* resolve(const char* group) {
    NoxCfileToken* composite = child(cf, "composite");
    if (!composite) return nullptr;
    // Must come before the lookup of the ".res" copy. That copy is attached before it is filled,
    // so a cycle would otherwise find it half built and take it as finished. With A holding @B and
    // B holding @A, the second visit to A stops here.
    for (const std::string& g : chain)
      if (g == group) {
        NoxOutput.Out("Error:  A Cycle of definitions or a duplicate name, %s, in %s\n", group,
                      fileName);
        return nullptr;
      }
    std::string resName = std::string(group) + ".res";
    // A group is expanded once per read; later references from other sections and entries reuse
    // the copy.
    if (NoxCfileToken* res = child(composite, resName.c_str())) return res;
    NoxCfileToken* entry = child(composite, group);
    if (!entry) return nullptr;
    // Bounds the mutual recursion of resolve and copyChildren, and with it the stack a long chain
    // of groups can use.
    if (static_cast<int>(chain.size()) >= ENTITLE_GROUP_CHAIN_MAX) {
      NoxOutput.Out("Error:  more than %d groups in one chain at %s in %s\n",
                    ENTITLE_GROUP_CHAIN_MAX, group, fileName);
      return nullptr;
    }
    chain.push_back(group);
    NoxCfileToken* res = composite->AddChild(resName.c_str(), nullptr);
    copyChildren(entry, res);
    chain.pop_back();
    return res;
  }

  // Entry point for references met while visiting sections. The chain starts empty, so a failure
  // here means the file has no composite section or no such group in it.
  NoxCfileToken* resolveReference(const char* value) {
    chain.clear();
    NoxCfileToken* g = resolve(value + 1);
    if (!g) NoxOutput.Out("Unable to resolve %s group in %s file\n", value + 1, fileName);
    return g;
  }

  // Splits at the last unescaped '-'. "100-200" gives the range 100 to 200, "A-B-C" the range
  // "A-B" to "C", and "a\-b" the name "a-b".
  static void addUnitText(PermRecord* r, const char* value) {
    std::string out;
    int lastDash = -1;
    for (const char* p = value; *p; ++p) {
      if (p[0] == '\\' && p[1] == '-') {
        out += '-';
        ++p;
        continue;
      }
      // An index into `out`, not `value`, since each escape drops a character: "a\-b-c" becomes
      // "a-b-c" with the split at 3.
      if (*p == '-') lastDash = static_cast<int>(out.size());
      out += *p;
    }
    // Both ends must be non-empty, so "-5" and "5-" stay names, as does text whose last plain dash
    // is followed by '.'.
    if (lastDash > 0 && lastDash + 1 < static_cast<int>(out.size()) &&
        out[static_cast<size_t>(lastDash) + 1] != '.') {
      r->ranges.emplace_back(out.substr(0, static_cast<size_t>(lastDash)),
                             out.substr(static_cast<size_t>(lastDash) + 1));
    } else {
      r->names.push_back(out);
    }
  }

  void visitUnit(PermRecord* r, NoxCfileToken* u) {
    r->hasNames = true;
    if (r->all) return;
    if (u->name) {
      NoxOutput.Out("Error in format of %s file near %s\n", fileName, u->name);
      return;
    }
    if (!u->value) {
      NoxOutput.Out("Error in format of %s file in page units\n", fileName);
      return;
    }
    if (isGroupRef(u->value)) {
      // The members come from the resolved copy, which holds no further references, so this
      // recursion goes one level deep.
      if (NoxCfileToken* g = resolveReference(u->value))
        for (NoxCfileToken* c = g->first; c; c = c->next) visitUnit(r, c);
      return;
    }
    if (strcmp(u->value, "*") == 0) {
      // The wildcard covers whatever was collected before it, and clearing keeps the rule that an
      // `all` record has empty lists.
      r->names.clear();
      r->ranges.clear();
      r->all = true;
      return;
    }
    addUnitText(r, u->value);
  }

  // The access type decides the expected shape: a subject cluster has a name and no value, a
  // domain entry a value and no name. Anything else is printed and skipped.
  void visitCluster(NoxCfileToken* c, int type) {
    bool subject = type == ENT_READ_SUBJECT || type == ENT_WRITE_SUBJECT;
    if (!c->name && isGroupRef(c->value)) {
      NoxCfileToken* g = resolveReference(c->value);
      if (!g) return;
      if (g->value) {
        NoxOutput.Out("Error in format of %s file near %s\n", fileName, g->value);
        return;
      }
      for (NoxCfileToken* gc = g->first; gc; gc = gc->next) visitCluster(gc, type);
      return;
    }
    if (subject) {
      if (c->value || !c->name) {
        NoxOutput.Out("Error in format of %s file near %s\n", fileName,
                      c->value ? c->value : "(unnamed entry)");
        return;
      }
      // The record is made even when the cluster has no units, so entitleObj_Find can tell a
      // listed key (2) from an unknown one (0).
      PermRecord* r = findOrAdd(c->name, type);
      if (!r || r->all) return;
      for (NoxCfileToken* u = c->first; u; u = u->next) visitUnit(r, u);
      return;
    }
    // For a domain, being listed is the whole grant. NEWS becomes the record "@NEWS" with `all`
    // set, the key domain_HEntitle looks up.
    if (c->value && !c->name) {
      if (PermRecord* r = findOrAdd(std::string("@") + c->value, type)) {
        r->all = true;
        r->names.clear();
        r->ranges.clear();
      }
      return;
    }
    NoxOutput.Out("Error in format of %s file in domain definitions\n", fileName);
  }

  void buildSection(NoxCfileToken* entry, const char* sectionName, int type) {
    NoxCfileToken* section = child(entry, sectionName);
    // A missing section is normal and adds nothing.
    if (!section) return;
    if (section->value) {
      NoxOutput.Out("Error in format of %s file near %s\n", fileName, section->value);
      return;
    }
    for (NoxCfileToken* c = section->first; c; c = c->next) visitCluster(c, type);
  }

  // Entries only ever add rights: the result is the union of "+", the group and the user, and no
  // entry can take away what another gave.
  void build(const char* user, const char* group) {
    static const char* const kSections[] = {"read_subject", "write_subject", "read_domain",
                                            "write_domain"};
    // The names in kSections must follow the order of EntitleAccessType, whose values run without
    // gaps: type 5 picks index 0 and type 8 index 3.
    for (int type = ENT_READ_SUBJECT; type <= ENT_WRITE_DOMAIN; ++type) {
      const char* section = kSections[type - ENT_READ_SUBJECT];
      if (NoxCfileToken* e = child(cf, "+")) buildSection(e, section, type);
      // An empty group name has become "+", whose entry was just visited; a second visit would add
      // its names and ranges twice.
      if (strcmp(group, "+") != 0)
        if (NoxCfileToken* e = child(cf, group)) buildSection(e, section, type);
      if (NoxCfileToken* e = child(cf, user)) buildSection(e, section, type);
    }
  }
};

void freeObject(_EntitleObjHandle* o) {
  if (!o) return;
  for (PermRecord* r : o->records) delete r;
  delete o;
}

// Returns 0 or 1, and `*out` stays null on failure. Format errors that Builder prints do not fail
// the creation; the object then holds the entries that could be read.
int createFrom(_EntitleObjHandle** out, const char* user, const char* group, const char* fileName,
               const char* pathList, int searchType) {
  if (!out) return 1;
  *out = nullptr;
  if (!user || !group) return 1;
  std::string g = group[0] == '+' ? group : std::string("+") + group;
  // The group is measured with its '+', so one given without it may have at most 38 characters.
  // The limit also ensures that the copies into the fixed arrays below are not cut.
  if (strlen(user) > ENTITLE_NAME_MAX || g.size() > ENTITLE_NAME_MAX) {
    NoxOutput.Out("Entitlement user or group name longer than %d characters\n", ENTITLE_NAME_MAX);
    return 1;
  }
  // Lives only for this call. The records hold their own strings, so nothing points into the tree
  // afterwards, and the ".res" groups exist only in memory.
  NoxCfile cf;
  Reporter reporter;
  if (!cf.ReadUseEnvPath(fileName, pathList, searchType, &reporter)) {
    NoxOutput.Out("Cannot find %s\n", fileName);
    NoxOutput.Out("Please check $cfile_path directories\n");
    return 1;
  }
  if (reporter.failed) {
    NoxOutput.Out("Cannot create entitlement file.  Error is %d\n", reporter.code);
    NoxOutput.Out("Abort at line %d\n", static_cast<int>(reporter.errorLine));
    return 1;
  }
  auto* o = new (std::nothrow) _EntitleObjHandle();
  if (!o) return 1;
  Builder b{&cf, fileName, &o->records, {}};
  b.build(user, g.c_str());
  snprintf(o->user, sizeof o->user, "%s", user);
  snprintf(o->group, sizeof o->group, "%s", g.c_str());
  *out = o;
  return 0;
}

// Keys are compared exactly, case included.
const PermRecord* findRecord(const _EntitleObjHandle* o, const char* key, int type) {
  for (const PermRecord* r : o->records)
    if (r->type == type && r->key == key) return r;
  return nullptr;
}

// True for an empty string; a sign or a dot makes it false.
bool allDigits(const char* s) {
  for (; *s; ++s)
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

// Range ends are inclusive. Kind 11 compares as numbers, other kinds as byte strings: "1000" lies
// outside 100-200 as a number but inside it as text. Names must match exactly for either kind, so
// "007" does not match "7".
bool pageGranted(const PermRecord* r, const char* item, int kind) {
  if (r->all) return true;
  for (const auto& range : r->ranges) {
    if (range.first.empty() || range.second.empty()) continue;
    if (kind == 11) {
      long v = atol(item), lo = atol(range.first.c_str()), hi = atol(range.second.c_str());
      if (lo <= v && v <= hi) return true;
    } else if (strcmp(range.first.c_str(), item) <= 0 && strcmp(item, range.second.c_str()) <= 0) {
      return true;
    }
  }
  for (const std::string& n : r->names)
    if (n == item) return true;
  return false;
}

// Splits at '.' into at most four elements; false when one is longer than
// the checks look at.
bool splitSubject(const char* subject, std::string parts[4], int* count) {
  *count = 0;
  const char* p = subject;
  for (int i = 0; i < 4; ++i) {
    // The fourth element takes the rest, dots included: "A.B.C.D.E" gives A, B, C and "D.E". The
    // length limit applies to that remainder as well.
    const char* dot = i < 3 ? strchr(p, '.') : nullptr;
    size_t n = dot ? static_cast<size_t>(dot - p) : strlen(p);
    if (n > ENTITLE_ELEMENT_MAX) return false;
    parts[i].assign(p, n);
    *count = i + 1;
    if (!dot) break;
    p = dot + 1;
  }
  return true;
}

}  // namespace

int entitleObj_HCreateFromFile(_EntitleObjHandle** out, const char* path, const char* user,
                               const char* group) {
  return createFrom(out, user, group, path, "", NOX_CFILE_LITERAL_LIST);
}

// Frees the shared object whatever its count, so handles to it must not be used afterwards.
void entitleObj_ResetForTests() {
  freeObject(singleUser);
  singleUser = nullptr;
  singleUserRefCount = 0;
  permEntitleFile.clear();
  fileNameSet = false;
}

extern "C" {

int entitleObj_HCreate(_EntitleObjHandle** out, const char* user, const char* group) {
  if (!out || !user || !group) return 1;
  if (!fileNameSet) {
    permEntitleFile = "Entitle.cf";
    fileNameSet = true;
  }
  return createFrom(out, user, group, permEntitleFile.c_str(), "cfile_path", NoxCfile_SearchAll);
}

// For handles from entitleObj_HCreate. The shared object must go through entitleObj_Destroy
// instead, as freeing it here would leave singleUser pointing at freed memory.
int entitleObj_HDestroy(_EntitleObjHandle** inout) {
  if (!inout || !*inout) return 1;
  freeObject(*inout);
  *inout = nullptr;
  return 0;
}

int entitleObj_HSetCF(const char* name) {
  if (!name || !*name) return 1;
  if (fileNameSet) permEntitleFile = name;
  return 0;
}

int entitleObj_Create(_EntitleObjHandle** out, const char* user, const char* group) {
  if (!out) return 1;
  int rc = 0;
  // User and group count only while there is no shared object; later callers get the existing one
  // whatever names they pass.
  if (!singleUser) rc = entitleObj_HCreate(&singleUser, user, group);
  ++singleUserRefCount;
  *out = singleUser;
  return rc;
}

// Gives back one reference taken by entitleObj_Create or entitleObj_GetHandle; the last one frees
// the object. A handle that is not the shared object is refused with 1.
int entitleObj_Destroy(_EntitleObjHandle* object) {
  if (!object || object != singleUser) return 1;
  if (--singleUserRefCount <= 0) {
    freeObject(singleUser);
    singleUser = nullptr;
    singleUserRefCount = 0;
  }
  return 0;
}

// Takes a reference, so a successful call needs its own entitleObj_Destroy.
int entitleObj_GetHandle(_EntitleObjHandle** out) {
  if (!out) return 1;
  if (!singleUser) return NOX_ERR_UNKNOWN;
  ++singleUserRefCount;
  *out = singleUser;
  return 0;
}

// Returns 0 for no record, 1 for everything granted and 2 for a record with lists. `fn` sees names
// only, so a record holding just ranges returns 2 without a call; its result is ignored.
int entitleObj_Find(_EntitleObjHandle* object, const char* key, int type, entitle_find_fn fn,
                    void* argument) {
  if (!object || !key) return 0;
  const PermRecord* r = findRecord(object, key, type);
  if (!r) return 0;
  if (r->all) return 1;
  if (fn)
    for (const std::string& n : r->names) fn(n.c_str(), argument);
  return 2;
}

// The return value reports bad arguments, not the decision: an unlisted domain returns 0 with
// `*granted` 0. Clearing `*granted` first means a refused call never leaves a grant behind.
int domain_HEntitle(_EntitleObjHandle* object, unsigned char* granted, const char* domain,
                    int type) {
  if (granted) *granted = 0;
  if (!object || !granted || !domain || !*domain) return 1;
  const PermRecord* r = findRecord(object, (std::string("@") + domain).c_str(), type);
  *granted = r && r->all ? 1 : 0;
  return 0;
}

int domain_Entitle(unsigned char* granted, _EntitleObjHandle* object, const char* domain,
                   int type) {
  return domain_HEntitle(object, granted, domain, type);
}

int page_HEntitle(_EntitleObjHandle* object, unsigned char* granted, const char* service,
                  const char* item, int type, int kind) {
  if (granted) *granted = 0;
  if (!object || !granted || !service || !*service || !item) return 1;
  const PermRecord* r = findRecord(object, service, type);
  *granted = r && pageGranted(r, item, kind) ? 1 : 0;
  return 0;
}

int page_Entitle(unsigned char* granted, _EntitleObjHandle* object, const char* service,
                 const char* item, int type, int kind) {
  return page_HEntitle(object, granted, service, item, type, kind);
}

// A subject whose second element is PAGE, in any case, is checked as a page and `key` is ignored;
// other subjects are checked against the record of `key`. "Abc.page.12" looks up service "abc" and
// item "12".
int noxSubj_HEntitle(_EntitleObjHandle* object, unsigned char* granted, const char* key,
                     const char* subject, int type) {
  if (granted) *granted = 0;
  if (!object || !granted || !key || !*key || !subject || !*subject) return 1;
  std::string parts[4];
  int count = 0;
  if (!splitSubject(subject, parts, &count)) return 1;
  if (count >= 3 && strcasecmp(parts[1].c_str(), "PAGE") == 0) {
    std::string service = parts[0];
    // Compared before lowering, so only the upper-case spellings are mapped to "ostrand".
    if (service == "KMW" || service == "PZJ") service = "ostrand";
    // page_HEntitle compares keys exactly, so the file must spell page services in lower case to
    // be found from here.
    for (char& ch : service) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    const std::string& item = parts[2];
    // "12" is compared as a number (11), "12A" as text (12).
    int kind = item.empty() || allDigits(item.c_str()) ? 11 : 12;
    return page_HEntitle(object, granted, service.c_str(), item.c_str(), type, kind);
  }
  const PermRecord* r = findRecord(object, key, type);
  if (!r) return 0;
  if (r->all) {
    *granted = 1;
    return 0;
  }
  // Only names are tried here, each through EqNoxSubject; ranges take part in page checks alone.
  for (const std::string& n : r->names)
    if (EqNoxSubject(n.c_str(), subject)) {
      *granted = 1;
      break;
    }
  return 0;
}

int noxSubj_Entitle(unsigned char* granted, _EntitleObjHandle* object, const char* key,
                    const char* subject, int type) {
  return noxSubj_HEntitle(object, granted, key, subject, type);
}

// Prints the two subject types only; domain records are not shown.
void entitleList_HPrint(_EntitleObjHandle* object, const char* key) {
  if (!object || !key) return;
  NoxOutput.Out("\n Printing all the entitlement lists for %s (%s)\n", object->user, object->group);
  static const struct {
    int type;
    const char* name;
  } kTypes[] = {{ENT_READ_SUBJECT, "ENT_READ_SUBJECT"}, {ENT_WRITE_SUBJECT, "ENT_WRITE_SUBJECT"}};
  for (const auto& t : kTypes) {
    const PermRecord* r = findRecord(object, key, t.type);
    if (!r) {
      NoxOutput.Out("No Entitlement list found for '%s' with access type %s\n\n", key, t.name);
      continue;
    }
    NoxOutput.Out("The Entitlement list for '%s' with access type %s:\n{ ", key, t.name);
    if (r->all) NoxOutput.Out(" * ");
    for (const std::string& n : r->names) NoxOutput.Out("%s, ", n.c_str());
    for (const auto& range : r->ranges)
      NoxOutput.Out("(%s - %s), ", range.first.empty() ? "<NULL>" : range.first.c_str(),
                    range.second.empty() ? "<NULL>" : range.second.c_str());
    NoxOutput.Out(" }\n\n");
  }
}

// Prints nothing while there is no shared object.
void entitleList_Print(const char* key) { entitleList_HPrint(singleUser, key); }

}  // extern "C"

}  // namespace nox
}  // namespace qmx
