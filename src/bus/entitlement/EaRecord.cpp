// Permission records, their permission lists and entitlements, subject
// patterns, entitlement caches with their record chains, change
// notification, traversal, and the public record operations.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bus/entitlement/Ea.h"
#include "bus/entitlement/EaProps.h"
#include "bus/entitlement/EaWalk.h"
#include "busmsg/runtime/NoxPrint.h"

using qmx::nox::NoxOutput;
namespace props = ea_detail;

namespace {

// Keeps an instance's permission records as one shared, reference-counted set and links them into
// chains that the caches walk. Entitlements enter through _Ea_Entitlement_Add, which parses the
// subject into a typed pattern and files it under the record's list for that service and method.
// Changes go through Ea_Record_Changed, which tests the listed caches for completeness again and
// calls their callbacks. A traversal walks a cache's chain and offers matching entitlements to a
// callback as borrowed views. The tags below are stored when a struct is built, so that entry
// points can refuse a wrong pointer.
constexpr uint32_t kRecordMagic = 547;
constexpr uint32_t kPermMagic = 305;
constexpr uint32_t kEntitlementMagic = 251;
constexpr uint32_t kSpecMagic = 103;
constexpr uint32_t kCacheMagic = 0x52109d2;
constexpr uint32_t kEntlMagic = 0x12adffeb;

// The next entitlement number, counted over the whole process and not per record. A number is used
// up before the subject is parsed, so a failed add leaves a gap in the sequence.
int gNextReference = 1;

// The self pointer adds to the tag: a cache struct copied byte for byte to another address still
// has the right magic but fails this test.
bool cacheValid(const _Ea_Cache_struct* c) { return c && c->self == c && c->magic == kCacheMagic; }

bool recordValid(const _Ea_Record_struct* r) { return r && r->magic == kRecordMagic; }

char* concat(const char* a, const char* b, const char* c) {
  std::string s = std::string(a) + b + c;
  return Ea_StrDup(s.c_str());
}

// The entitlements go first, while the list they point back to through e->perm still exists.
void permFree(_Ea_RecordPerm_struct* perm) {
  for (int i = 0; i < perm->entitlements.count; ++i)
    _Ea_Entitlement_Free(static_cast<_Ea_Entitlement_struct*>(perm->entitlements.items[i]));
  Ea_PtrList_Clear(&perm->entitlements);
  Ea_Release(perm->bounds);  // the heads share its block
  Ea_Release(perm->service);
  Ea_Release(perm->method);
  perm->magic = 0;
  Ea_Release(perm);
}

// The noxLists entries are borrowed pointers to members of the permission list. They must be reset
// together with it, or the quick access by method kind would reach freed lists.
void permissionsFree(_Ea_Record_struct* r) {
  if (!r->permissions) return;
  for (int i = 0; i < r->permissions->count; ++i)
    permFree(static_cast<_Ea_RecordPerm_struct*>(r->permissions->items[i]));
  Ea_PtrList_Clear(r->permissions);
  Ea_Release(r->permissions);
  r->permissions = nullptr;
  for (auto& list : r->noxLists) list = nullptr;
}

// Expects a record whose last reference is gone, and leaves r->next to the caller, who must
// already have dealt with that reference. The bus listen is closed first, while the name and
// subject are still there, and the record leaves lib->records so that _Ea_Record_Find can no
// longer return it.
void recordFree(_Ea_Record_struct* r) {
  _Ea_Lib_struct* lib = r->lib;
  if (lib && lib->bus && lib->bus->recordClose) lib->bus->recordClose(r);
  permissionsFree(r);
  Ea_Release(r->name);
  Ea_Release(r->group);
  Ea_Release(r->mnemonic);
  Ea_Release(r->subject);
  if (lib && lib->records) Ea_PtrList_Remove(lib->records, r);
  r->magic = 0;
  Ea_Release(r);
}

// Counts how often a record stands in a cache's chain. The limit of 1000 links ends the walk even
// if records have been linked into a ring.
bool inChain(const _Ea_Cache_struct* c, const _Ea_Record_struct* r, int* occurrences) {
  int n = 0;
  int guard = 0;
  for (const _Ea_Record_struct* x = c->records; x && guard < 1000; x = x->next, ++guard)
    if (x == r) ++n;
  *occurrences = n;
  return n > 0;
}

void callCache(_Ea_Cache_struct* c, int code) {
  if (c->callback) c->callback(c, c->closure, code, EA_PROPERTY_EOA);
}

}  // namespace

// ---- pointer lists -----------------------------------------------------------------

int Ea_PtrList_Append(Ea_PtrList* list, void* item) {
  if (list->count == list->capacity) {
    // Capacity grows 4, 8, 16 and so on. The old array is released only after the new one is
    // filled, so a failed allocation leaves the list as it was.
    int cap = list->capacity ? list->capacity * 2 : 4;
    auto** items = static_cast<void**>(Ea_Alloc(sizeof(void*) * static_cast<size_t>(cap)));
    if (!items) return EA_ERR_NOMEM;
    // An empty list has no array yet, and memcpy must not be given a null source even for zero
    // bytes.
    if (list->count) memcpy(items, list->items, sizeof(void*) * static_cast<size_t>(list->count));
    Ea_Release(list->items);
    list->items = items;
    list->capacity = cap;
  }
  list->items[list->count++] = item;
  return EA_OK;
}

// Removes the first entry equal to the pointer and closes the gap, so the order of the others is
// kept. An item that is not in the list changes nothing, and the item itself is not freed.
void Ea_PtrList_Remove(Ea_PtrList* list, void* item) {
  for (int i = 0; i < list->count; ++i) {
    if (list->items[i] != item) continue;
    memmove(list->items + i, list->items + i + 1,
            sizeof(void*) * static_cast<size_t>(list->count - i - 1));
    --list->count;
    return;
  }
}

// Frees the array but not the items, which the caller must have released before. With the capacity
// back at 0 the list can be filled again.
void Ea_PtrList_Clear(Ea_PtrList* list) {
  Ea_Release(list->items);
  list->items = nullptr;
  list->count = list->capacity = 0;
}

// ---- subject patterns ------------------------------------------------------------------

void _Ea_SpecValues_Free_Contents(_Ea_SpecValues_struct* spec) {
  if (!spec) return;
  // What _low_value holds depends on the type: a group monitor handle, a string, or a plain
  // number. The types must therefore be read before anything is released; for a numeric page 120
  // the value 120 would otherwise be taken for an address.
  if (spec->_type == ENTL_GROUP) {
    auto* m = reinterpret_cast<_Group_MonitorHandle_struct*>(spec->_low_value);
    if (m) Group_Cancel(&m, 0);
  } else if (spec->_page_type == ENT2_ALPHANUMERIC &&
             (spec->_type == ENTL_PAGE || spec->_type == ENTL_PAGE_RANGE)) {
    Ea_Release(reinterpret_cast<char*>(spec->_low_value));
    Ea_Release(reinterpret_cast<char*>(spec->_high_value));
  }
  Ea_Release(spec->_text);
  // The struct itself stays with its owner, since it may be embedded in an entitlement. Restoring
  // the tag lets _Ea_SpecValues_Parse accept the emptied struct for another use.
  memset(spec, 0, sizeof *spec);
  spec->_magic = kSpecMagic;
}

namespace {

void printNumeric(const _Ea_SpecValues_struct* s) {
  NoxOutput.Out(
      "_Ea_SpecValues(Numeric): _type %d/%s _page_type %d/%s _text %s _low_value %d _high_value %d "
      "_magic %d\n",
      s->_type, Ea_EntitleNodeType_String(s->_type), s->_page_type,
      Ea_EntitlePageType_String(s->_page_type), s->_text ? s->_text : "<NULL>",
      static_cast<int>(s->_low_value), static_cast<int>(s->_high_value),
      static_cast<int>(s->_magic));
}

void printAlpha(const _Ea_SpecValues_struct* s) {
  auto lo = reinterpret_cast<const char*>(s->_low_value);
  auto hi = reinterpret_cast<const char*>(s->_high_value);
  // Only alphanumeric pages and ranges keep strings in the two values. A group keeps a monitor
  // handle there, which must not be printed as text. The hex figures show just the low 32 bits of
  // a pointer.
  bool texts =
      s->_page_type == ENT2_ALPHANUMERIC && (s->_type == ENTL_PAGE || s->_type == ENTL_PAGE_RANGE);
  NoxOutput.Out(
      "_Ea_SpecValues(Alpha): _type %d/%s _page_type %d/%s _text %s _low_value 0x%x/%s _high_value "
      "0x%x/%s _magic %d\n",
      s->_type, Ea_EntitleNodeType_String(s->_type), s->_page_type,
      Ea_EntitlePageType_String(s->_page_type), s->_text ? s->_text : "<NULL>",
      static_cast<unsigned>(s->_low_value), texts && lo ? lo : "<NULL>",
      static_cast<unsigned>(s->_high_value), texts && hi ? hi : "<NULL>",
      static_cast<int>(s->_magic));
}

int monitorCallback(_Group_MonitorHandle_struct*, void* closure, _Group_MsgHandle_struct* msg, ...);

}  // namespace

// Unescapes in place, which works because the write position never passes the read position. The
// result is the last '-' that had no backslash, as a position in the unescaped text, or null. For
// example A\-1-B becomes A-1-B and the result points at the second '-', index 3. A backslash
// before any other character stays.
char* remove_backslash(char* text) {
  if (!text) return nullptr;
  char* out = text;
  char* sep = nullptr;
  for (char* in = text; *in; ++in) {
    if (*in == '\\' && in[1] == '-') {
      *out++ = *++in;  // a literal '-'
      continue;
    }
    if (*in == '-') sep = out;
    *out++ = *in;
  }
  *out = '\0';
  return sep;
}

// Returns EA_OK both for a range and for a text that is none, so the caller must look at
// spec->_type to tell them apart. For a range spec->_text stays as given; for anything else it is
// replaced by the unescaped text.
int _Ea_IsPageRange(const char* text, _Ea_SpecValues_struct* spec) {
  std::string buf(text);
  char* s = &buf[0];
  char* sep = remove_backslash(s);
  std::string unescaped(s);
  // A separator counts only between two non-empty ends and in a text without dots. So 100-200 is a
  // range, while -5, 5- and 10.1-2 are taken as single pages.
  bool range = sep && sep != s && sep[1] && sep[1] != '.' && !strchr(s, '.');
  if (!range) {
    // The copy is made before the old text is released, so a failed allocation leaves the spec
    // with its previous text.
    char* copy = Ea_StrDup(unescaped.c_str());
    if (!copy) return EA_ERR_NOMEM;
    Ea_Release(spec->_text);
    spec->_text = copy;
    spec->_text_length = static_cast<int>(unescaped.size());
    return EA_OK;
  }
  *sep = '\0';
  const char* lo = s;
  const char* hi = sep + 1;
  int loType = Ea_GetPageType(lo, '.');
  int hiType = Ea_GetPageType(hi, '.');
  // Outside publish/subscribe both ends must have the same page type and must not descend: numbers
  // compare by value, other pages by byte order, so 200-100 is refused. With the flag set such a
  // range is accepted here, and boundsOf has to cope with it.
  if (!NOX_within_publish_subscribe) {
    if (loType != hiType) return EA_ERR_BAD_PARAM;
    if (loType == ENT2_NUMERIC ? atoi(hi) < atoi(lo) : strcmp(hi, lo) < 0) return EA_ERR_BAD_PARAM;
  }
  spec->_type = ENTL_PAGE_RANGE;
  spec->_page_type = loType;
  if (loType == ENT2_NUMERIC) {
    spec->_low_value = atoi(lo);
    spec->_high_value = atoi(hi);
    spec->print = printNumeric;
  } else {
    char* l = Ea_StrDup(lo);
    // The second copy is tried only if the first worked, so a null h covers both failures and the
    // first copy is released with it.
    char* h = l ? Ea_StrDup(hi) : nullptr;
    if (!h) {
      Ea_Release(l);
      return EA_ERR_NOMEM;
    }
    spec->_low_value = reinterpret_cast<intptr_t>(l);
    spec->_high_value = reinterpret_cast<intptr_t>(h);
  }
  return EA_OK;
}

int _Ea_SpecValues_Parse(const char* service, const char* text, _Ea_SpecValues_struct** inout,
                         _Ea_Entitlement_struct* entitlement) {
  // Fills a new spec when *inout is null and reuses the given one otherwise. A failure after that
  // point leaves the spec in *inout, possibly half filled, so the caller has to free it on errors
  // too, as groupItemMatch and traverse do.
  if (!service || !*service || !text || !*text || !inout) return EA_ERR_BAD_PARAM;
  _Ea_SpecValues_struct* spec = *inout;
  if (spec) {
    if (spec->_magic != kSpecMagic || (entitlement && entitlement->magic != kEntitlementMagic))
      return EA_ERR_BAD_PARAM;
    _Ea_SpecValues_Free_Contents(spec);
  } else {
    spec = static_cast<_Ea_SpecValues_struct*>(Ea_Alloc(sizeof(_Ea_SpecValues_struct)));
    if (!spec) return EA_ERR_NOMEM;
    spec->_magic = kSpecMagic;
    *inout = spec;
  }
  spec->_text = Ea_StrDup(text);
  if (!spec->_text) return EA_ERR_NOMEM;
  spec->_text_length = static_cast<int>(strlen(text));
  spec->print = printAlpha;
  // The group test comes before the service test, so a leading '@' means a group for the NOX
  // service as well.
  if (text[0] == '@') {
    spec->_type = ENTL_GROUP;
    // Only a spec that belongs to an entitlement gets a monitor, because the callback needs the
    // entitlement as its closure. A filter or a group member naming a group gets just the type.
    // The name is passed without its '@'.
    if (entitlement) {
      _Group_Instance_struct* g = _Ea_Entitlement_GroupInstance(entitlement);
      _Group_MonitorHandle_struct* m = nullptr;
      int rc = g ? Group_Monitor(g, &m, monitorCallback, entitlement, text + 1,
                                 GROUP_PROP_RESOLUTION, 2, 0)
                 : GROUP_ERR_INSTANCE_INVALID;
      // Running out of resources fails the parse. Other monitor errors, including a missing group
      // instance, leave _low_value at 0, and _Ea_Entitlement_Match then finds no match for the
      // entitlement.
      if (rc == GROUP_ERR_RESOURCE_DEPLETION) return EA_ERR_NOMEM;
      if (rc == GROUP_OK) spec->_low_value = reinterpret_cast<intptr_t>(m);
    }
    return EA_OK;
  }
  // NOX subjects are kept whole. This test must come before the one for a lone '*', which is a
  // subject pattern for NOX but a page wildcard for other services.
  if (strcmp(service, "NOX") == 0) {
    spec->_type = ENTL_FULL_SUBJECT;
    return EA_OK;
  }
  if (strcmp(text, "*") == 0) {
    spec->_type = ENTL_PAGE_WILDCARD;
    return EA_OK;
  }
  int rc = _Ea_IsPageRange(text, spec);
  if (rc != EA_OK) return rc;
  if (spec->_type == ENTL_PAGE_RANGE) return EA_OK;
  spec->_type = ENTL_PAGE;
  spec->_page_type = Ea_GetPageType(spec->_text, '.');
  if (spec->_page_type == ENT2_NUMERIC) {
    spec->_low_value = atoi(spec->_text);
    spec->print = printNumeric;
  } else {
    // The page value gets a copy of its own, apart from _text, because
    // _Ea_SpecValues_Free_Contents releases both.
    char* copy = Ea_StrDup(spec->_text);
    if (!copy) return EA_ERR_NOMEM;
    spec->_low_value = reinterpret_cast<intptr_t>(copy);
  }
  return EA_OK;
}

namespace {

using ea_detail::matchSpec;

struct GroupMatch {
  const _Ea_Entitlement_struct* e;
  const _Ea_SpecValues_struct* target;
  int matched;
};

int groupItemMatch(_Group_MonitorHandle_struct*, void* closure, const char* name, int*, int*, int*,
                   ...) {
  if (!name) return GROUP_OK;
  auto* gm = static_cast<GroupMatch*>(closure);
  _Ea_SpecValues_struct* spec = nullptr;
  const char* service = gm->e->perm ? gm->e->perm->service : nullptr;
  // Each group member is parsed like a subject of the entitlement's own service. No entitlement is
  // passed, so a member that is itself a group starts no monitor, and the next line leaves it out
  // of the match.
  int rc = service ? _Ea_SpecValues_Parse(service, name, &spec, nullptr) : EA_ERR_BAD_PARAM;
  if (rc == EA_OK && spec->_type != ENTL_GROUP && matchSpec(spec, gm->target)) gm->matched = 1;
  // The spec can be set even when the parse failed, so it is freed without looking at rc.
  if (spec) {
    _Ea_SpecValues_Free_Contents(spec);
    Ea_Release(spec);
  }
  // Ends the walk over the group at the first member that matches; the result is then read from
  // gm.matched.
  return gm->matched ? GROUP_ERR_TRAVERSE_END : GROUP_OK;
}

int monitorCallback(_Group_MonitorHandle_struct*, void* closure, _Group_MsgHandle_struct* msg,
                    ...) {
  auto* e = static_cast<_Ea_Entitlement_struct*>(closure);
  if (!e || e->magic != kEntitlementMagic) return GROUP_ERR_MONITOR_END;
  int asyncError = GROUP_OK;
  va_list ap;
  va_start(ap, msg);
  // The arguments are pairs of int code and int value, ended by code 0. Both halves of a pair must
  // be read, including those of codes that are not used here, or the next code would be read from
  // the wrong place.
  for (int code; (code = va_arg(ap, int)) != 0;) {
    int v = va_arg(ap, int);
    if (code == GROUP_PROP_ASYNC_ERROR) asyncError = v;
  }
  va_end(ap);
  _Ea_Record_struct* r = _Ea_Entitlement_Record(e);
  if (r && r->lib) ++r->lib->counter;
  // A message, a group that is not found and a destroyed group all count as a change of the
  // record, and the monitor goes on so that later news still arrives.
  if (msg || asyncError == GROUP_ERR_NOT_FOUND || asyncError == GROUP_ERR_DESTROYED) {
    if (r) Ea_Record_Changed(r, EA_PROPERTY_STATECHANGE_CODE, 0, 0);
    return GROUP_OK;
  }
  // Other errors end the monitor. The handle is cleared so that freeing the spec does not cancel
  // it again, and from then on the entitlement matches nothing.
  e->spec._low_value = 0;
  return GROUP_ERR_MONITOR_END;
}

}  // namespace

int _Ea_Entitlement_Match(const _Ea_Entitlement_struct* e, const _Ea_SpecValues_struct* target) {
  if (!e || !e->spec._text) return 0;
  if (e->spec._type == ENTL_GROUP) {
    auto* m = reinterpret_cast<_Group_MonitorHandle_struct*>(e->spec._low_value);
    if (!m || !target || !target->_text) return 0;
    const char* names[1] = {target->_text};
    int types[1] = {GROUP_ITEMTYPE_TERMINAL};
    int count = 1;
    // An exact lookup of the target text is tried first. Only if it fails are the members walked
    // and tested as patterns: a member 100-200 is no entry named 150, so the lookup alone would
    // miss it.
    if (Group_Lookup(m, names, types, nullptr, &count, 0) == GROUP_OK) return 1;
    GroupMatch gm{e, target, 0};
    Group_Traverse(m, groupItemMatch, &gm, 0);
    return gm.matched;
  }
  return matchSpec(&e->spec, target);
}

// ---- entitlements ------------------------------------------------------------------------

namespace {

// Summarises a pattern as its lowest page and the unsigned distance to its highest: pages 100-200
// give {100, 100} and page 150 gives {150, 0}. Patterns that are not pages get the full span, so
// the summary rules nothing out and the real match decides.
Ea_PageBounds boundsOf(const _Ea_SpecValues_struct& s) {
  if (s._type != ENTL_PAGE && s._type != ENTL_PAGE_RANGE) return {INTPTR_MIN, UINT64_MAX};
  // Numeric pages are int values, so INTPTR_MIN is below every one of them.
  constexpr Ea_PageBounds kNone{INTPTR_MIN, 0};
  if (s._page_type != ENT2_NUMERIC) return kNone;
  intptr_t high = s._type == ENTL_PAGE ? s._low_value : s._high_value;
  // A descending range, which publish/subscribe mode lets through the parser, covers no page.
  // Without this test the unsigned subtraction would wrap to a huge span and cover nearly
  // everything.
  if (high < s._low_value) return kNone;
  return {s._low_value, static_cast<uint64_t>(high) - static_cast<uint64_t>(s._low_value)};
}

// Takes up to 8 leading characters of a full subject, stopping at a dot or wildcard, and a mask
// with 0xff for each byte taken. AB.> gives the bytes A and B under a mask with two set bytes.
// Other patterns give a zero mask, which demands nothing. Copying with memcpy keeps the bytes in
// text order on any machine.
Ea_PatternHead headOf(const _Ea_SpecValues_struct& s) {
  Ea_PatternHead h{0, 0};
  if (s._type != ENTL_FULL_SUBJECT || !s._text) return h;
  unsigned char literal[8] = {}, mask[8] = {};
  for (int i = 0; i < 8; ++i) {
    char c = s._text[i];
    // The test for the terminator comes before the byte is stored, so a short subject is not read
    // past its end.
    if (c == 0 || c == '.' || c == '*' || c == '>') break;
    literal[i] = static_cast<unsigned char>(c);
    mask[i] = 0xff;
  }
  memcpy(&h.bytes, literal, sizeof h.bytes);
  memcpy(&h.mask, mask, sizeof h.mask);
  return h;
}

// The shape of a subject pattern after its head of `head` characters.
Ea_PatternTail tailOf(const _Ea_SpecValues_struct& s, size_t head) {
  // Needs a head taken from the start of the same text. With head AB, the subject AB gives
  // kTailEnd, AB.* gives kTailToken, AB.> gives kTailRest and AB.CD gives kTailOther. A subject
  // starting with a wildcard has head 0 and no simple shape.
  if (s._type != ENTL_FULL_SUBJECT || !s._text || head == 0) return kTailOther;
  const char* rest = s._text + head;
  if (rest[0] == 0) return kTailEnd;
  // The characters are tested from left to right, so rest[2] is read only when rest[0] and rest[1]
  // are not the terminator.
  if (rest[0] != '.' || rest[1] == 0 || rest[2] != 0) return kTailOther;
  return rest[1] == '*' ? kTailToken : rest[1] == '>' ? kTailRest : kTailOther;
}

// Appends to the list and its summary together; on failure neither changes.
int permAppend(_Ea_RecordPerm_struct* perm, _Ea_Entitlement_struct* e) {
  // Entry n of bounds and heads describes entry n of the entitlement list. Anything that inserts,
  // removes or reorders entitlements must move the summaries the same way. The spec has to be
  // parsed before this call, since the summaries are taken from it.
  int n = perm->entitlements.count;
  if (n >= perm->summaryCapacity) {
    size_t cap = n ? static_cast<size_t>(n) * 2 : 4;
    // Both arrays share one allocation, bounds first and heads behind them, so releasing
    // perm->bounds frees the two. With capacity 8 the heads start after 8 bounds.
    void* block = Ea_Alloc((sizeof(Ea_PageBounds) + sizeof(Ea_PatternHead)) * cap);
    if (!block) return EA_ERR_NOMEM;
    auto* bounds = static_cast<Ea_PageBounds*>(block);
    auto* heads = reinterpret_cast<Ea_PatternHead*>(bounds + cap);
    if (n) {
      memcpy(bounds, perm->bounds, sizeof(Ea_PageBounds) * static_cast<size_t>(n));
      memcpy(heads, perm->heads, sizeof(Ea_PatternHead) * static_cast<size_t>(n));
    }
    Ea_Release(perm->bounds);
    perm->bounds = bounds;
    perm->heads = heads;
    perm->summaryCapacity = static_cast<int>(cap);
  }
  if (Ea_PtrList_Append(&perm->entitlements, e) != EA_OK) return EA_ERR_NOMEM;
  perm->bounds[n] = boundsOf(e->spec);
  perm->heads[n] = headOf(e->spec);
  e->tail = tailOf(e->spec, ea_detail::headLength(perm->heads[n]));
  return EA_OK;
}

}  // namespace

_Ea_Record_struct* _Ea_Entitlement_Record(const _Ea_Entitlement_struct* e) {
  return e && e->perm ? e->perm->record : nullptr;
}

_Group_Instance_struct* _Ea_Entitlement_GroupInstance(const _Ea_Entitlement_struct* e) {
  _Ea_Record_struct* r = _Ea_Entitlement_Record(e);
  return r && r->lib ? r->lib->groups : nullptr;
}

// The spec is cleared first because that cancels a group monitor whose closure is this
// entitlement, which must happen before the memory goes.
void _Ea_Entitlement_Free(_Ea_Entitlement_struct* e) {
  if (!e) return;
  _Ea_SpecValues_Free_Contents(&e->spec);
  _EaCBE_Free(&e->list);
  Ea_Release(e->expression);
  if (e->cache) Ea_CBECache_Release(&e->cache);
  e->magic = 0;
  Ea_Release(e);
}

int _Ea_Entitlement_Add(_Ea_Record_struct* record, const unsigned char* action, const char* method,
                        const char* service, const char* subject, const char* expression) {
  if (!recordValid(record) || !action || !method || !service || !subject) return EA_ERR_BAD_PARAM;
  // The list is made on the first add and starts out empty, which relies on Ea_Alloc returning
  // zeroed memory, as the other structs built here do too.
  if (!record->permissions) {
    record->permissions = static_cast<Ea_PtrList*>(Ea_Alloc(sizeof(Ea_PtrList)));
    if (!record->permissions) return EA_ERR_NOMEM;
  }
  _Ea_RecordPerm_struct* perm = nullptr;
  // Entitlements with the same service and method share one list. Both texts must be equal byte
  // for byte, so names that differ in case get lists of their own.
  for (int i = 0; i < record->permissions->count && !perm; ++i) {
    auto* p = static_cast<_Ea_RecordPerm_struct*>(record->permissions->items[i]);
    if (strcmp(p->service, service) == 0 && strcmp(p->method, method) == 0) perm = p;
  }
  if (!perm) {
    perm = static_cast<_Ea_RecordPerm_struct*>(Ea_Alloc(sizeof(_Ea_RecordPerm_struct)));
    if (!perm) return EA_ERR_NOMEM;
    perm->service = Ea_StrDup(service);
    perm->method = Ea_StrDup(method);
    perm->record = record;
    perm->magic = kPermMagic;
    perm->methodKind = props::methodKind(method);
    perm->serviceIsNox = props::sameLiteral(service, "NOX");
    if (!perm->service || !perm->method || Ea_PtrList_Append(record->permissions, perm) != EA_OK) {
      Ea_Release(perm->service);
      Ea_Release(perm->method);
      Ea_Release(perm);
      return EA_ERR_NOMEM;
    }
    // The shortcut is set only after the list has joined the record, so it cannot point at one
    // that was released on failure.
    if (perm->serviceIsNox && perm->methodKind != props::kOtherMethod)
      record->noxLists[perm->methodKind] = perm;
  }
  auto* e = static_cast<_Ea_Entitlement_struct*>(Ea_Alloc(sizeof(_Ea_Entitlement_struct)));
  if (!e) return EA_ERR_NOMEM;
  e->action = *action;
  // The back pointer and the tags must be in place before the subject is parsed: for a group
  // subject the parser checks the tag and finds the group instance through e->perm and its record.
  e->perm = perm;
  e->magic = kEntitlementMagic;
  e->spec._magic = kSpecMagic;
  e->reference = gNextReference++;
  _Ea_SpecValues_struct* spec = &e->spec;
  int rc = _Ea_SpecValues_Parse(service, subject, &spec, e);
  if (rc != EA_OK) {
    _Ea_Entitlement_Free(e);
    return rc;
  }
  char* field = nullptr;
  if (expression && *expression) {
    e->expression = Ea_StrDup(expression);
    if (!e->expression || _EaCBE_Parse(expression, &e->list, &field, e) != EACBE_OK) {
      Ea_Release(field);
      _Ea_Entitlement_Free(e);
      return EA_ERR_NOMEM;
    }
  }
  rc = _Ea_CBECache_Constructor(&e->cache, e, field);
  Ea_Release(field);
  // Until permAppend succeeds the entitlement belongs to this function, which frees it on failure.
  // Afterwards it belongs to the permission list.
  if (rc != EA_OK || permAppend(perm, e) != EA_OK) {
    _Ea_Entitlement_Free(e);
    return EA_ERR_NOMEM;
  }
  return EA_OK;
}

// ---- records -------------------------------------------------------------------------------

_Ea_Record_struct* _Ea_Record_Find(_Ea_Lib_struct* lib, const char* name) {
  if (!lib || !name) return nullptr;
  // Creates the record list on first use. A null lib->records after this call therefore means that
  // memory ran out, which is how _Ea_Record_Create tells that case from a name that is not there.
  if (!lib->records) {
    lib->records = static_cast<Ea_PtrList*>(Ea_Alloc(sizeof(Ea_PtrList)));
    if (!lib->records) return nullptr;
  }
  // An empty name stands for the record "*". _Ea_Record_Create applies the same rule, and the two
  // must agree or such a record would be created but not found again.
  const char* key = *name ? name : "*";
  for (int i = 0; i < lib->records->count; ++i) {
    auto* r = static_cast<_Ea_Record_struct*>(lib->records->items[i]);
    if (strcmp(r->name, key) == 0) return r;
  }
  return nullptr;
}

int _Ea_Record_Create(_Ea_Lib_struct* lib, _Ea_Record_struct** out, const char* name, ...) {
  if (!lib || !out || *out || !name) return EA_ERR_BAD_PARAM;
  va_list ap;
  va_start(ap, name);
  props::Props ps;
  int rc = props::read(ap, {}, ps);
  va_end(ap);
  if (rc) return rc;
  _Ea_Record_struct* r = _Ea_Record_Find(lib, name);
  // Records are shared by name within an instance. Each successful call hands out one reference,
  // which the holder gives back through _Ea_Record_Destroy.
  if (r) {
    ++r->refs;
    *out = r;
    return EA_OK;
  }
  if (!lib->records) return EA_ERR_NOMEM;
  r = static_cast<_Ea_Record_struct*>(Ea_Alloc(sizeof(_Ea_Record_struct)));
  if (!r) return EA_ERR_NOMEM;
  r->magic = kRecordMagic;
  r->lib = lib;
  r->qz = lib->qz;
  r->qzSync = lib->qzSync;
  r->refs = 1;
  const char* key = *name ? name : "*";
  r->name = Ea_StrDup(key);
  r->nameLength = r->name ? static_cast<int>(strlen(key)) : 0;
  // The subject needs 10 characters for USER.PERM., 4 for .SYS and 1 for the terminator besides
  // the name. A name of 2 characters gives a size of 17.
  r->subjectSize = r->nameLength + 15;
  r->subject = r->name ? concat("USER.PERM.", key, ".SYS") : nullptr;
  if (!r->name || !r->subject || Ea_PtrList_Append(lib->records, r) != EA_OK) {
    Ea_Release(r->name);
    Ea_Release(r->subject);
    Ea_Release(r);
    return EA_ERR_NOMEM;
  }
  // The listen starts last, when the record has its name and subject and is in the list, so that
  // the bus side gets a finished record.
  if (lib->bus && lib->bus->recordSubscribe) lib->bus->recordSubscribe(r);
  *out = r;
  return EA_OK;
}

int _Ea_Record_Destroy(_Ea_Record_struct** inout, int mode, ...) {
  if (!inout || !recordValid(*inout)) return EA_ERR_BAD_PARAM;
  _Ea_Record_struct* r = *inout;
  _Ea_Record_struct* next = r->next;
  // Mode 1 releases a whole chain and mode 0 takes out one record, leaving the one after it in
  // *inout.
  if (mode == 1) {
    *inout = nullptr;
    while (r) {
      // A record that others still hold keeps its link, and with it the reference to the rest of
      // the chain, so the walk stops there. If u1 and u2 both link to "+", releasing the chain of
      // u1 frees u1 and only lowers "+" from 2 references to 1.
      if (--r->refs > 0) break;
      next = r->next;
      r->next = nullptr;
      recordFree(r);
      r = next;
    }
    return EA_OK;
  }
  *inout = next;
  if (--r->refs <= 0) {
    r->next = nullptr;  // its link to the next record moves to the holder
    recordFree(r);
  } else if (next) {
    // The record lives on and keeps its own link, so the next record now has two holders, that
    // link and *inout, and needs one more reference.
    ++next->refs;
  }
  return EA_OK;
}

void _Ea_Record_Free(_Ea_Record_struct** inout) { _Ea_Record_Destroy(inout, 0); }

int _Ea_Record_Append(_Ea_Record_struct* record, const char* name) {
  if (!recordValid(record) || !name) return EA_ERR_BAD_PARAM;
  _Ea_Record_struct* named = nullptr;
  int rc = _Ea_Record_Create(record->lib, &named, name, 0);
  if (rc != EA_OK) return rc;
  // The reference just taken by _Ea_Record_Create is surplus here. Lowering the count cannot reach
  // zero, since the record is held by the chain or by the caller.
  if (named == record || named == record->next) {
    --named->refs;  // already linked (or a self link): nothing changes
    return EA_OK;
  }
  if (record->next) {
    // A named record without a link of its own is inserted before the old next: adding grp to the
    // chain u1, "+" gives u1, grp, "+". If it already leads somewhere it keeps that path, and the
    // old link's reference is released instead.
    if (!named->next) {
      named->next = record->next;  // takes over the old link's reference
    } else {
      _Ea_Record_struct* old = record->next;
      _Ea_Record_Destroy(&old, 1);
    }
  }
  record->next = named;
  return EA_OK;
}

// The kinds 0 to 2 act alike: permissions and mnemonic are dropped, while group, chain link,
// references and the complete flag stay. An unknown kind or a bad record is ignored and still
// gives EA_OK.
int _Ea_Record_Reset(_Ea_Record_struct* r, int kind) {
  if (!recordValid(r) || kind < 0 || kind > 2) return EA_OK;
  permissionsFree(r);
  Ea_Release(r->mnemonic);
  r->mnemonic = nullptr;
  r->mnemonicLength = 0;
  return EA_OK;
}

void _Ea_Record_NotFound(_Ea_Record_struct* r) {
  // Having no record on the bus also counts as an answer, so that caches do not wait for it any
  // longer. The flag is set before the notification, because that tests the caches for
  // completeness. For a record that is already complete nothing happens.
  if (!recordValid(r) || r->complete) return;
  r->complete = 1;
  Ea_Record_Changed(r, EA_PROPERTY_STATECHANGE_CODE, 0, 0);
}

void _Ea_Record_Drop_Incoming(_Ea_Record_struct* r, Ea_DropCode code) {
  if (!recordValid(r)) return;
  // The old contents go before the callbacks run, so they see the record without its permissions.
  // A restore makes no notification here.
  _Ea_Record_Reset(r, 0);
  if (code != EA_DROP_RESTORE)
    Ea_Record_Changed(r, EA_PROPERTY_STATECHANGE_CODE, 0, EA_PROPERTY_DROP_CODE,
                      static_cast<int>(code), 0);
  // The record counts as unanswered again from here, and the new listen has to bring its contents.
  r->complete = 0;
  if (r->lib && r->lib->bus && r->lib->bus->recordSubscribe) r->lib->bus->recordSubscribe(r);
}

void _Ea_Record_PopGroup(_Ea_Record_struct* r) {
  if (!recordValid(r) || !r->group) return;
  // Takes the group's record out of the chain only if it really is the next one: u1, grp, "+"
  // becomes u1, "+". Passing the address of r->next lets _Ea_Record_Destroy write the new link in
  // place.
  if (r->next && strcmp(r->next->name, r->group) == 0) _Ea_Record_Destroy(&r->next, 0);
  Ea_Release(r->group);
  r->group = nullptr;
  r->groupLength = 0;
}

int Ea_Record_Changed(_Ea_Record_struct* r, ...) {
  if (!recordValid(r)) return EA_ERR_BAD_PARAM;
  va_list ap;
  va_start(ap, r);
  props::Props ps;
  int rc = props::read(ap, {EA_PROPERTY_STATECHANGE_CODE, EA_PROPERTY_DROP_CODE}, ps);
  va_end(ap);
  if (rc) return rc;
  int code = static_cast<int>(ps.get(EA_PROPERTY_STATECHANGE_CODE, 0));
  if (code == EA_STATECHANGE_DAMAGED) r->damaged = 1;
  _Ea_Lib_struct* lib = r->lib;
  ++lib->counter;
  // The instance's callback hears of the change before any cache does.
  if (lib->callback) lib->callback(lib, lib->closure, code, EA_PROPERTY_EOA);
  for (_Ea_Cache_struct* c = lib->cacheFirst; c;) {
    // The next cache is read before callbacks run, since a callback may destroy this cache and
    // free it.
    _Ea_Cache_struct* next = c->next;
    int was = c->complete;
    Ea_Cache_Complete(c, 0);
    if (!was && c->complete) code = EA_STATECHANGE_NOW_COMPLETE;
    // A cache is called once for each place the record has in its chain, and not at all when the
    // record is not in it.
    int n = 0;
    if (c->callback && inChain(c, r, &n))
      for (int i = 0; i < n; ++i) callCache(c, code);
    c = next;
  }
  return EA_OK;
}

// ---- caches --------------------------------------------------------------------------------

int Ea_Cache_Complete(_Ea_Cache_struct* c, ...) {
  // Returns EA_OK when the cache is complete and 1 while it still waits. Once set, the complete
  // flag is kept and later calls return at once without looking at the records again.
  if (!cacheValid(c)) return EA_ERR_BAD_PARAM;
  va_list ap;
  va_start(ap, c);
  props::Props ps;
  int rc = props::read(ap, {}, ps);
  va_end(ap);
  if (rc) return rc;
  if (c->complete) return EA_OK;
  int guard = 0;
  for (_Ea_Record_struct* r = c->records; r && guard < 1000; r = r->next, ++guard) {
    // Damage is noted before the test for a missing reply, so a cache learns of it even while it
    // is still waiting for that record.
    if (r->damaged) c->damaged = 1;
    if (!r->complete) return 1;
  }
  // With all records answered, the cache also waits for groups whose contents are still pending. A
  // damaged cache skips that wait and is completed as it is.
  if (!c->damaged && c->lib->groups) {
    int pending = 0;
    if (Group_InstanceProperty(c->lib->groups, 0, GROUP_PROP_PENDING_GROUPS, &pending, 0) ==
            GROUP_OK &&
        pending > 0)
      return 1;
  }
  c->complete = 1;
  return EA_OK;
}

namespace {

void cacheUnlink(_Ea_Cache_struct* c) {
  _Ea_Lib_struct* lib = c->lib;
  // A cache that was never linked, such as the one for root or one that failed early, has null
  // neighbours. Without this test it would look like the only member, and unlinking it would empty
  // the instance's list.
  if (!c->listed) return;
  if (c->prev)
    c->prev->next = c->next;
  else
    lib->cacheFirst = c->next;
  if (c->next)
    c->next->prev = c->prev;
  else
    lib->cacheLast = c->prev;
  c->next = c->prev = nullptr;
  c->listed = 0;
}

void cacheFree(_Ea_Cache_struct* c) {
  if (c->records) _Ea_Record_Destroy(&c->records, 1);
  Ea_Release(c->key);
  cacheUnlink(c);
  c->magic = 0;
  c->self = nullptr;
  Ea_Release(c);
}

}  // namespace

int Ea_CacheEntitlements(_Ea_Lib_struct* lib, _Ea_Cache_struct** out, const char* user, ...) {
  if (!out || *out) return EA_ERR_BAD_PARAM;
  int rc = _Ea_ResolveLib(&lib);
  if (rc) return rc;
  va_list ap;
  va_start(ap, user);
  props::Props ps;
  rc = props::read(ap,
                   {EA_PROPERTY_GROUP, EA_PROPERTY_STATION, EA_PROPERTY_ASYNC_CALLBACK,
                    EA_PROPERTY_ASYNC_CLOSURE},
                   ps);
  va_end(ap);
  if (rc) return rc;
  std::string key;
  std::string name = user ? user : "";
  int kind = 0;
  // Picks the record name and the kind. User u1 alone gives u1 and kind 3, or kind 1 if the user
  // is "+"; u1 with station s7 gives u1@s7 and kind 4; group ops without a user gives @ops, under
  // the default prefix, and kind 2. A group excludes a user, and a station requires one.
  for (int i = 0; i < ps.n; ++i) {
    auto text = reinterpret_cast<const char*>(ps.p[i].value);
    if (ps.p[i].code == EA_PROPERTY_GROUP && text && *text) {
      if (user) return EA_ERR_BAD_PARAM;
      key = std::string(lib->groupPrefix ? lib->groupPrefix : "@") + text;
      name = text;
      kind = 2;
    } else if (ps.p[i].code == EA_PROPERTY_STATION && text && *text) {
      if (kind == 2 || !user) return EA_ERR_BAD_PARAM;
      key = std::string(user) + "@" + text;
      kind = 4;
    }
  }
  if (name.empty()) return EA_ERR_BAD_PARAM;
  if (!kind) {
    key = name;
    kind = name == "+" ? 1 : 3;
  }
  auto* c = static_cast<_Ea_Cache_struct*>(Ea_Alloc(sizeof(_Ea_Cache_struct)));
  if (!c) return EA_ERR_NOMEM;
  c->self = c;
  c->magic = kCacheMagic;
  c->lib = lib;
  c->callback = reinterpret_cast<Ea_StateCallback>(ps.get(EA_PROPERTY_ASYNC_CALLBACK, 0));
  c->closure = reinterpret_cast<void*>(ps.get(EA_PROPERTY_ASYNC_CLOSURE, 0));
  c->kind = kind;
  c->key = Ea_StrDup(key.c_str());
  if (!c->key) {
    cacheFree(c);
    return EA_ERR_NOMEM;
  }
  // The root cache is complete from the start. It has no records and is not listed, so record
  // changes do not reach it.
  if (name == "root") {
    c->level = 1;
    c->complete = 1;
    *out = c;
    return EA_OK;
  }
  c->level = Ea_UserLevel(lib, name.c_str());
  rc = _Ea_Record_Create(lib, &c->records, c->key, 0);
  if (rc != EA_OK) {
    cacheFree(c);
    return rc;
  }
  _Ea_Record_struct* r = c->records;
  // Record links are shared, so a chain made for an earlier cache is used as it stands. Otherwise
  // it is built from the narrow to the general: u1@s7, then u1, then "+". The "+" record is the
  // end of the chain and gets no link.
  if (!r->next && kind != 1) {
    if (kind == 4) {
      rc = _Ea_Record_Append(r, name.c_str());
      r = r->next;
    }
    if (rc == EA_OK && r && !r->next) rc = _Ea_Record_Append(r, "+");
    if (rc != EA_OK) {
      cacheFree(c);
      return rc;
    }
  }
  // The cache is listed before the tests and the wait below, because Ea_Record_Changed finds
  // caches through this list and replies may come in during the wait.
  c->prev = lib->cacheLast;
  if (lib->cacheLast)
    lib->cacheLast->next = c;
  else
    lib->cacheFirst = c;
  lib->cacheLast = c;
  c->listed = 1;
  *out = c;
  // If the records had been answered already, the callback runs before this function returns; *out
  // is set by then.
  if (Ea_Cache_Complete(c, 0) == EA_OK) {
    callCache(c, EA_STATECHANGE_ALREADY_COMPLETE);
    return EA_OK;
  }
  // Without a callback the caller is blocked until the wait ends. Damage then frees the cache and
  // fails the call, while a cache that is merely still incomplete is returned with EA_OK.
  if (!c->callback) {
    if (lib->bus && lib->bus->syncWait) lib->bus->syncWait(lib);
    Ea_Cache_Complete(c, 0);
    if (c->damaged) {
      cacheFree(c);
      *out = nullptr;
      return EA_ERR_NOMEM;
    }
    return EA_OK;
  }
  if (lib->bus && lib->bus->startCacheTimer && lib->bus->startCacheTimer(lib) != 0) {
    cacheFree(c);
    *out = nullptr;
    return EA_ERR_BAD_PARAM;
  }
  return EA_OK;
}

int Ea_CacheEntitlementsDestroy(_Ea_Cache_struct** inout, ...) {
  if (!inout || !cacheValid(*inout)) return EA_ERR_BAD_PARAM;
  va_list ap;
  va_start(ap, inout);
  props::Props ps;
  int rc = props::read(ap, {}, ps);
  va_end(ap);
  if (rc) return rc;
  _Ea_Cache_struct* c = *inout;
  // The callback is told while the cache and its records are still whole. The default cache
  // pointer is cleared before the memory goes, so the instance does not keep a dangling one.
  callCache(c, EA_STATECHANGE_DESTROY);
  if (c->lib && c->lib->defaultCache == c) c->lib->defaultCache = nullptr;
  cacheFree(c);
  *inout = nullptr;
  return EA_OK;
}

int Ea_Cache_Property_Get(_Ea_Cache_struct* c, ...) {
  va_list ap;
  va_start(ap, c);
  props::Props ps;
  int rc = props::read(ap, {EA_PROPERTY_ASYNC_CALLBACK, EA_PROPERTY_ASYNC_CLOSURE}, ps, true);
  va_end(ap);
  if (rc) return rc;
  if (!cacheValid(c)) return EA_ERR_BAD_PARAM;
  for (int i = 0; i < ps.n; ++i) {
    auto** slot = reinterpret_cast<void**>(ps.p[i].value);
    // A slot must hold null on entry, so a value the caller still owns is not overwritten. Slots
    // filled before a refused one keep their values.
    if (!slot || *slot) return EA_ERR_BAD_PARAM;
    *slot = ps.p[i].code == EA_PROPERTY_ASYNC_CALLBACK ? reinterpret_cast<void*>(c->callback)
                                                       : c->closure;
  }
  return EA_OK;
}

int Ea_Cache_Property_Set(_Ea_Cache_struct* c, ...) {
  va_list ap;
  va_start(ap, c);
  props::Props ps;
  int rc = props::read(ap, {EA_PROPERTY_ASYNC_CALLBACK, EA_PROPERTY_ASYNC_CLOSURE}, ps);
  va_end(ap);
  if (rc) return rc;
  if (!cacheValid(c)) return EA_ERR_BAD_PARAM;
  for (int i = 0; i < ps.n; ++i) {
    if (ps.p[i].code == EA_PROPERTY_ASYNC_CALLBACK)
      c->callback = reinterpret_cast<Ea_StateCallback>(ps.p[i].value);
    else
      c->closure = reinterpret_cast<void*>(ps.p[i].value);
  }
  return EA_OK;
}

// ---- traversal --------------------------------------------------------------------------------

int _Ea_SpecValues_ParseFilter(const char* service, const char* text, int textLength,
                               _Ea_SpecValues_struct* s, char* textBuf, char* workBuf, size_t cap) {
  // Does the work of _Ea_SpecValues_Parse without allocating. The spec points into the caller's
  // text or the two buffers, so these must live as long as it does, and
  // _Ea_SpecValues_Free_Contents must not be called on it.
  if (!*service || !*text) return EA_ERR_BAD_PARAM;
  size_t n = textLength >= 0 ? static_cast<size_t>(textLength) : strlen(text);
  // A result of -1 is no error but tells the caller to use the allocating parser. The terminator
  // needs a place too, so buffers of 512 take texts up to 511 characters.
  if (n >= cap) return -1;
  memset(s, 0, sizeof *s);
  s->_magic = kSpecMagic;
  s->_text_length = static_cast<int>(n);
  // Where the text needs no rewriting (a whole subject, a group name, a
  // plain page) the filter reads the caller's text, which outlives the
  // traversal.
  s->_text = const_cast<char*>(text);
  if (text[0] == '@') {
    s->_type = ENTL_GROUP;
    return EA_OK;
  }
  if (props::sameText(service, "NOX")) {
    s->_type = ENTL_FULL_SUBJECT;
    return EA_OK;
  }
  if (text[0] == '*' && text[1] == 0) {
    s->_type = ENTL_PAGE_WILDCARD;
    return EA_OK;
  }
  // A single page without escapes or range separator (the usual subject) is
  // also read where it stands.
  bool plain = true;
  for (const char* p = text; *p && plain; ++p) plain = *p != '\\' && *p != '-';
  if (plain) {
    s->_type = ENTL_PAGE;
    s->_page_type = Ea_GetPageType(text, '.');
    s->_low_value = s->_page_type == ENT2_NUMERIC ? atoi(text) : reinterpret_cast<intptr_t>(text);
    return EA_OK;
  }
  memcpy(textBuf, text, n + 1);
  s->_text = textBuf;
  // A second copy is needed because a range is cut in two at its separator, while textBuf keeps
  // the full text for s->_text.
  memcpy(workBuf, text, n + 1);
  char* sep = remove_backslash(workBuf);
  // This is the same rule as in _Ea_IsPageRange. The two must stay equal, or one text would be a
  // range as an entitlement and a page as a filter.
  bool range = sep && sep != workBuf && sep[1] && sep[1] != '.' && !strchr(workBuf, '.');
  if (!range) {
    memcpy(textBuf, workBuf, strlen(workBuf) + 1);
    s->_text_length = static_cast<int>(strlen(textBuf));
    s->_type = ENTL_PAGE;
    s->_page_type = Ea_GetPageType(textBuf, '.');
    s->_low_value =
        s->_page_type == ENT2_NUMERIC ? atoi(textBuf) : reinterpret_cast<intptr_t>(textBuf);
    return EA_OK;
  }
  *sep = '\0';
  const char* lo = workBuf;
  const char* hi = sep + 1;
  int loType = Ea_GetPageType(lo, '.');
  if (!NOX_within_publish_subscribe) {
    if (loType != Ea_GetPageType(hi, '.')) return EA_ERR_BAD_PARAM;
    if (loType == ENT2_NUMERIC ? atoi(hi) < atoi(lo) : strcmp(hi, lo) < 0) return EA_ERR_BAD_PARAM;
  }
  s->_type = ENTL_PAGE_RANGE;
  s->_page_type = loType;
  if (loType == ENT2_NUMERIC) {
    s->_low_value = atoi(lo);
    s->_high_value = atoi(hi);
  } else {
    s->_low_value = reinterpret_cast<intptr_t>(lo);
    s->_high_value = reinterpret_cast<intptr_t>(hi);
  }
  return EA_OK;
}

namespace {

// The parts of a view that come from the record, its list and the
// entitlement. A record name with a station gives a name of its own, kept in
// `name`.
void viewRecord(_Ea_Entl_struct& view, const _Ea_Record_struct* r, const char* at,
                std::string& name) {
  // A record u1@s7 is shown as name u1 and station s7. The view points into the caller's string,
  // so that string must live as long as the view is used.
  if (at) {
    name.assign(r->name, static_cast<size_t>(at - r->name));
    view.name = name.c_str();
    view.nameLength = static_cast<int>(name.size());
  } else {
    view.name = r->name;
    view.nameLength = r->nameLength;
  }
  view.station = at ? at + 1 : nullptr;
  view.stationLength = at ? static_cast<int>(strlen(at + 1)) : 0;
  view.mnemonic = r->mnemonic;
  view.mnemonicLength = r->mnemonic ? r->mnemonicLength : 0;
}

const char* stationOf(const _Ea_Record_struct* r) {
  for (const char* p = r->name; *p; ++p)
    if (*p == '@') return p;
  return nullptr;
}

void viewList(_Ea_Entl_struct& view, const _Ea_RecordPerm_struct* perm, int serviceLength,
              int methodLength) {
  view.service = perm->service;
  view.serviceLength = serviceLength >= 0 ? serviceLength : static_cast<int>(strlen(perm->service));
  view.method = perm->method;
  view.methodLength = methodLength >= 0 ? methodLength : static_cast<int>(strlen(perm->method));
}

void viewEntitlement(_Ea_Entl_struct& view, const _Ea_Entitlement_struct* e) {
  view.text = e->spec._text;
  view.textLength = e->spec._text_length;
  view.expression = e->expression;
  view.expressionLength = e->expression ? static_cast<int>(strlen(e->expression)) : 0;
  // Only action byte 0 is a grant; any other value is shown as a revoke. The lengths below must
  // match these two words.
  view.action = e->action == 0 ? "grant" : "revoke";
  view.actionLength = e->action == 0 ? 5 : 6;
  view.reference = e->reference;
  view.list = e->list;
  view.cache = e->cache;
  view.monitor = e->spec._type == ENTL_GROUP
                     ? reinterpret_cast<_Group_MonitorHandle_struct*>(e->spec._low_value)
                     : nullptr;
}

int traverse(_Ea_Cache_struct* c, Ea_TraverseCallback cb, void* closure, const char* action,
             const char* user, const char* method, const char* service, const char* subject,
             const char* station, int internal) {
  _Ea_SpecValues_struct* filter = nullptr;
  _Ea_SpecValues_struct local{};
  char textBuf[512], workBuf[512];
  bool borrowed = false;
  if (service && subject) {
    int rc =
        _Ea_SpecValues_ParseFilter(service, subject, -1, &local, textBuf, workBuf, sizeof textBuf);
    if (rc == EA_OK) {
      // The borrowed flag keeps done() from freeing this filter, whose texts lie in the local
      // buffers or belong to the caller.
      filter = &local;  // parsed in place: nothing to free afterwards
      borrowed = true;
    } else if (rc != -1) {
      return rc;
    } else {
      rc = _Ea_SpecValues_Parse(service, subject, &filter, nullptr);
      if (rc != EA_OK) {
        if (filter) {
          _Ea_SpecValues_Free_Contents(filter);
          Ea_Release(filter);
        }
        return rc;
      }
    }
  }
  auto done = [&](int rc) {
    if (filter && !borrowed) {
      _Ea_SpecValues_Free_Contents(filter);
      Ea_Release(filter);
    }
    return rc;
  };
  const ea_detail::Prefilter pf(filter);
  _Ea_Entl_struct view{};
  // The view's texts belong to the record and the view is refilled for the next entitlement, so a
  // callback that wants to keep one has to copy it.
  view.borrowed = 1;
  view.internal = internal;
  view.magic = kEntlMagic;
  // An action filter of "grant" passes action byte 0 only, "revoke" 1 only,
  // any other text every entitlement.
  const int onlyAction = !action                             ? -1
                         : props::sameText(action, "grant")  ? 0
                         : props::sameText(action, "revoke") ? 1
                                                             : -1;
  // Offers one entitlement of the current list to the callback when it
  // passes the filters: 0 to go on, else the callback's answer.
  auto offer = [&](const _Ea_Entitlement_struct* e,
                   size_t head) __attribute__((always_inline))->int {
    if (filter && !ea_detail::matchEntitlement(e, filter, head)) return 0;
    if (onlyAction >= 0 && e->action != onlyAction) return 0;
    viewEntitlement(view, e);
    return cb(c, closure, &view, EA_PROPERTY_EOA);
  };
  int guard = 0;
  for (_Ea_Record_struct* r = c->records; r && guard < 1000; r = r->next, ++guard) {
    // The user filter is compared with the whole record name, so u1 skips the record u1@s7. The
    // station filter below applies only to records that have a station; the others pass it.
    if (user && strcmp(r->name, user) != 0) continue;
    const char* at = stationOf(r);
    if (at && station && strcmp(at + 1, station) != 0) continue;
    // A view's name is text of its own: the record's name up to its station.
    std::string name;
    viewRecord(view, r, at, name);
    if (!r->permissions) continue;
    for (int pi = 0; pi < r->permissions->count; ++pi) {
      auto* perm = static_cast<_Ea_RecordPerm_struct*>(r->permissions->items[pi]);
      // A list's service and method equal the filters' when given, and so
      // do their lengths.
      int serviceLength = service ? props::sameLength(perm->service, service) : -1;
      if (service && serviceLength < 0) continue;
      int methodLength = method ? props::sameLength(perm->method, method) : -1;
      if (method && methodLength < 0) continue;
      viewList(view, perm, serviceLength, methodLength);
      int rc = ea_detail::forCandidates(perm, pf, offer);
      // A nonzero answer from the callback ends the traversal at once and is returned unchanged,
      // without the closing call below.
      if (rc != 0) return done(rc);
    }
  }
  // After the last record the callback is called once more with a null entitlement to mark the
  // end. If it answers EA_ERR_END_TRAVERSE the traversal returns EA_OK, otherwise
  // EA_ERR_END_TRAVERSE.
  int rc = cb(c, closure, nullptr, EA_PROPERTY_EOA);
  return done(rc == EA_ERR_END_TRAVERSE ? EA_OK : EA_ERR_END_TRAVERSE);
}

}  // namespace

int Ea_CacheTraverse(_Ea_Cache_struct* c, Ea_TraverseCallback cb, void* closure, ...) {
  va_list ap;
  va_start(ap, closure);
  props::Props ps;
  int rc = props::read(
      ap,
      {EA_PROPERTY_ACTION_NAME, EA_PROPERTY_USER_NAME, EA_PROPERTY_METHOD_NAME,
       EA_PROPERTY_SERVICE_NAME, EA_PROPERTY_SUBJECT_NAME, EA_PROPERTY_CBE, EA_PROPERTY_STATION},
      ps);
  va_end(ap);
  if (rc) return rc;
  if (!cacheValid(c) || !cb) return EA_ERR_BAD_PARAM;
  auto text = [&](int code) { return reinterpret_cast<const char*>(ps.get(code, 0)); };
  return traverse(c, cb, closure, text(EA_PROPERTY_ACTION_NAME), text(EA_PROPERTY_USER_NAME),
                  text(EA_PROPERTY_METHOD_NAME), text(EA_PROPERTY_SERVICE_NAME),
                  text(EA_PROPERTY_SUBJECT_NAME), text(EA_PROPERTY_STATION), 0);
}

int _Ea_CacheTraverse(_Ea_Cache_struct* c, Ea_TraverseCallback cb, void* closure,
                      const char* action, const char* user, const char* method, const char* service,
                      const char* subject, const char* expression, ...) {
  (void)expression;  // accepted, no effect
  va_list ap;
  va_start(ap, expression);
  props::Props ps;
  int rc = props::read(ap, {EA_PROPERTY_STATION, EA_PROPERTY_INTERNAL_FLAG}, ps);
  va_end(ap);
  if (rc) return rc;
  if (!cacheValid(c) || !cb) return EA_ERR_BAD_PARAM;
  return traverse(c, cb, closure, action, user, method, service, subject,
                  reinterpret_cast<const char*>(ps.get(EA_PROPERTY_STATION, 0)),
                  static_cast<int>(ps.get(EA_PROPERTY_INTERNAL_FLAG, 0)));
}

int _Ea_Entl_CopyOf(const _Ea_Record_struct* r, const _Ea_RecordPerm_struct* perm,
                    const _Ea_Entitlement_struct* e, int internal, _Ea_Entl_struct** out) {
  if (!recordValid(r) || !perm || !e) return EA_ERR_BAD_PARAM;
  _Ea_Entl_struct view{};
  view.borrowed = 1;
  view.internal = internal;
  view.magic = kEntlMagic;
  // The view points into this string when the record has a station, so it must stay alive until
  // Ea_Entl_Copy has returned.
  std::string name;
  viewRecord(view, r, stationOf(r), name);
  viewList(view, perm, -1, -1);
  viewEntitlement(view, e);
  return Ea_Entl_Copy(&view, out);
}

// ---- public record operations ------------------------------------------------------------------

int Ea_Record_LinkAllowed(const char* name, const char* target, ...) {
  va_list ap;
  va_start(ap, target);
  props::Props ps;
  int rc = props::read(ap, {}, ps);
  va_end(ap);
  if (rc) return rc;
  // A record may not link to itself, and "+" can be neither end of a link, since it closes the
  // chains. A target that is a valid user name is refused too.
  if (!name || !target || strcmp(name, target) == 0 || strcmp(name, "+") == 0 ||
      strcmp(target, "+") == 0 || is_valid_user_name(target))
    return EA_ERR_BAD_PARAM;
  return EA_OK;
}

int Ea_Record_Property_Get(_Ea_Lib_struct* lib, const char* name, const char* station, ...) {
  int rc = _Ea_ResolveLib(&lib);
  if (rc) return rc;
  va_list ap;
  va_start(ap, station);
  props::Props ps;
  rc = props::read(ap, {EA_PROPERTY_GROUP, EA_PROPERTY_MNEMONIC}, ps, true);
  va_end(ap);
  if (rc) return rc;
  if (!name || !*name) return EA_ERR_BAD_PARAM;
  bool hasStation = station && *station;
  std::string key = hasStation ? std::string(name) + "@" + station : name;
  _Ea_Record_struct* r = _Ea_Record_Find(lib, key.c_str());
  for (int i = 0; i < ps.n; ++i) {
    auto** slot = reinterpret_cast<char**>(ps.p[i].value);
    bool group = ps.p[i].code == EA_PROPERTY_GROUP;
    // The group belongs to a record without a station and the mnemonic to one with a station, so a
    // request that mixes them is refused. The slot must be null on entry.
    if (!slot || *slot || group == hasStation) return EA_ERR_BAD_PARAM;
    if (!r) return EA_ERR_NOT_FOUND;
    const char* v = group ? r->group : r->mnemonic;
    // A value that is not set leaves the slot null and still gives EA_OK. Otherwise the caller
    // gets a copy of its own.
    if (v) {
      *slot = Ea_StrDup(v);
      if (!*slot) return EA_ERR_NOMEM;
    }
  }
  return EA_OK;
}

int Ea_Record_Property_Set(_Ea_Lib_struct* lib, const char* name, const char* station, ...) {
  int rc = _Ea_ResolveLib(&lib);
  if (rc) return rc;
  va_list ap;
  va_start(ap, station);
  props::Props ps;
  rc = props::read(ap, {EA_PROPERTY_GROUP, EA_PROPERTY_MNEMONIC}, ps);
  va_end(ap);
  if (rc) return rc;
  if (!name || !*name) return EA_ERR_BAD_PARAM;
  if (station && !*station) station = nullptr;
  const char* selector = nullptr;
  // A group is refused with a station and a mnemonic without one, so one call can set only one of
  // the two. The value is placed in lib->config, and the selector tells the bus function which was
  // set.
  for (int i = 0; i < ps.n; ++i) {
    auto v = reinterpret_cast<const char*>(ps.p[i].value);
    if (ps.p[i].code == EA_PROPERTY_GROUP) {
      if (station) return EA_ERR_BAD_PARAM;
      if (!v || !*v) {
        lib->config.group[0] = '\0';
      } else {
        if ((rc = Ea_Record_LinkAllowed(name, v, 0)) != EA_OK) return rc;
        // The limit counts the terminator, so the strcpy that follows stays within the fixed
        // array.
        if (strlen(v) + 1 > sizeof lib->config.group) return EA_ERR_BAD_PARAM;
        strcpy(lib->config.group, v);
      }
      selector = "USER_PERM_GROUP";
    } else {
      if (!station) return EA_ERR_BAD_PARAM;
      // An empty mnemonic is stored as "?", whereas an empty group is stored as an empty text.
      const char* m = v && *v ? v : "?";
      if (strlen(m) + 1 > sizeof lib->config.mnemonic) return EA_ERR_BAD_PARAM;
      strcpy(lib->config.mnemonic, m);
      selector = "USER_PERM_MNEMONIC";
    }
  }
  if (!selector) return EA_OK;
  if (!lib->bus || !lib->bus->propertySet) return EA_ERR_NOQZHDL;
  return lib->bus->propertySet(lib, name, station, selector);
}

int Ea_Record_Drop(_Ea_Lib_struct* lib, const char* user, int code, ...) {
  int rc = _Ea_ResolveLib(&lib);
  if (rc) return rc;
  if (!user || !*user) return EA_ERR_BAD_PARAM;
  int status;
  switch (code) {
    case EA_DROP_RESTORE:
      status = 7;
      break;
    case EA_DROP_MIGRATE:
      status = 23;
      break;
    case EA_DROP_UPDATE:
      status = 1;
      break;
    default:
      return EA_ERR_BAD_PARAM;
  }
  va_list ap;
  va_start(ap, code);
  props::Props ps;
  rc = props::read(ap, {EA_PROPERTY_BYPASS_FLAG, EA_PROPERTY_STATION}, ps);
  va_end(ap);
  if (rc) return rc;
  // An instance with a nonzero level may drop records. A bypass flag, when given, replaces that
  // answer in either direction, so 0 takes the permission away. With a station, users may also
  // drop their own record.
  int permitted = lib->level != 0;
  if (ps.has(EA_PROPERTY_BYPASS_FLAG))
    permitted = static_cast<int>(ps.get(EA_PROPERTY_BYPASS_FLAG, 0));
  auto station = reinterpret_cast<const char*>(ps.get(EA_PROPERTY_STATION, 0));
  if (station && !*station) station = nullptr;
  if (station) {
    char* me = Ea_Username();
    if (me && strcmp(me, user) == 0) permitted = 1;
    free(me);
  }
  if (!permitted) return EA_ERR_PERMISSION_DENIED;
  if (code == EA_DROP_MIGRATE && !station) return EA_ERR_BAD_PARAM;
  // Length of the subject without terminator: 10 for USER.PERM., 4 for .SYS, the user, and one '@'
  // more when there is a station. User u1 with station s7 gives 2 + 14 + 3 = 19; 500 or more is
  // refused.
  size_t n = strlen(user) + 14 + (station ? strlen(station) + 1 : 0);
  if (n >= 500) return EA_ERR_BAD_PARAM;
  std::string subject =
      std::string("USER.PERM.") + user + (station ? std::string("@") + station : "") + ".SYS";
  if (!lib->bus || !lib->bus->drop) return EA_ERR_NOMEM;
  return lib->bus->drop(lib, subject.c_str(), code, status);
}
