// The group database: instances, entries, handles, monitors, items, the
// flattened view, lookups, enumeration, traversal, text output, received
// images and local modification.
#include "bus/entitlement/Group.h"
#include "foundation/Plat/ByteOrder.h"

#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include <string>

int Ea_WildcardSubject(const char* subject, char separator);

namespace {

constexpr uint32_t kInstanceTag = 740;
constexpr uint32_t kEntryTag = 0x18764587;
constexpr uint32_t kEntryFreed = 0x182930ff;
constexpr uint32_t kItemTag = 0x2435afd0;
constexpr uint32_t kFlatTag = 0x1178598b;
constexpr uint32_t kHandleTag = 577;
constexpr uint32_t kMonitorTag = 607;
constexpr uint32_t kMonitorFreed = 608;
constexpr uint32_t kRecordTag = 115;
constexpr int kMaxNesting = 64;  // subgroup levels walked before a cycle is assumed

enum Mark { MARK_NONE = 0, MARK_REMOVE = 1, MARK_NEW = 2, MARK_KEPT = 3 };

// ---- property lists ----------------------------------------------------------

bool pointerValued(int code) {
  switch (code) {
    case GROUP_PROP_ITEM_DEPTH:
    case GROUP_PROP_NAME:
    case GROUP_PROP_CLOSURE:
    case GROUP_PROP_ITEM_STATUS_PTR:
    case GROUP_PROP_PFX_GROUP_NAME:
    case GROUP_PROP_PFX_DOV:
    case GROUP_PROP_SEPARATOR:
    case GROUP_PROP_PFX_SUBGROUP:
    case GROUP_PROP_SFX_SUBGROUP:
    case GROUP_PROP_PREFIX:
    case GROUP_PROP_INSTANCE:
    case GROUP_PROP_PENDING_GROUPS:
    case _GROUP_PROP_MEMORY_INFO:
    case _GROUP_PROP_DEPTH_INFO:
    case _GROUP_PROP_STRING_INFO:
    case _GROUP_PROP_USE_QZ:
      return true;
    default:
      return false;
  }
}

struct Prop {
  int code;
  intptr_t value;
};

struct Props {
  Prop p[48];
  int n = 0;
};

// Reads a property list; codes outside `accepted` end it with the error the
// rules give (the value of an unknown code is never read).
int readProps(va_list ap, std::initializer_list<int> accepted, Props& out) {
  for (;;) {
    int code = va_arg(ap, int);
    if (code == GROUP_PROP_EOP) return GROUP_OK;
    if (code < 1 || code > 46) return GROUP_ERR_PROP_INVALID;
    bool ok = false;
    for (int a : accepted) ok = ok || a == code;
    if (!ok) return GROUP_ERR_PROP_UNSUPPORTED;
    intptr_t v = pointerValued(code) ? reinterpret_cast<intptr_t>(va_arg(ap, void*))
                                     : static_cast<intptr_t>(va_arg(ap, int));
    if (out.n < 48) out.p[out.n++] = Prop{code, v};
  }
}

void applyDepth(_Group_DepthInfo_struct& d, const Props& ps) {
  for (int i = 0; i < ps.n; ++i) {
    switch (ps.p[i].code) {
      case GROUP_PROP_RESOLUTION:
        d.resolution = static_cast<int32_t>(ps.p[i].value);
        break;
      case GROUP_PROP_SUBGROUPS_REQUIRED:
        d.subgroupsRequired = static_cast<int32_t>(ps.p[i].value);
        break;
      case GROUP_PROP_MAX_DEPTH:
        d.maxDepth = static_cast<int32_t>(ps.p[i].value);
        break;
      case _GROUP_PROP_DEPTH_INFO:
        if (ps.p[i].value) d = *reinterpret_cast<_Group_DepthInfo_struct*>(ps.p[i].value);
        break;
      default:
        break;
    }
  }
}

void applyMemory(_Group_MemoryInfo_struct& m, const Props& ps) {
  for (int i = 0; i < ps.n; ++i) {
    switch (ps.p[i].code) {
      case GROUP_PROP_MEMORY_CHECK:
        m.check = static_cast<int32_t>(ps.p[i].value);
        break;
      case GROUP_PROP_MEMORY_PRINT:
        m.print = static_cast<int32_t>(ps.p[i].value);
        break;
      case GROUP_PROP_MEMORY_USER:
        m.user = static_cast<int32_t>(ps.p[i].value);
        break;
      case _GROUP_PROP_MEMORY_INFO:
        if (ps.p[i].value) m = *reinterpret_cast<_Group_MemoryInfo_struct*>(ps.p[i].value);
        break;
      default:
        break;
    }
  }
}

intptr_t propValue(const Props& ps, int code, intptr_t dflt) {
  for (int i = ps.n - 1; i >= 0; --i)
    if (ps.p[i].code == code) return ps.p[i].value;
  return dflt;
}

bool hasProp(const Props& ps, int code) {
  for (int i = 0; i < ps.n; ++i)
    if (ps.p[i].code == code) return true;
  return false;
}

// ---- texts -------------------------------------------------------------------

void textsFree(_Group_PropString_struct& t) {
  for (int i = 0; i < 6; ++i) {
    Ea_Release(t.text[i]);
    t.text[i] = nullptr;
    t.length[i] = 0;
  }
}

int textSet(_Group_PropString_struct& t, int i, const char* text) {
  char* copy = nullptr;
  if (text) {
    copy = Ea_StrDup(text);
    if (!copy) return GROUP_ERR_RESOURCE_DEPLETION;
  }
  Ea_Release(t.text[i]);
  t.text[i] = copy;
  t.length[i] = copy ? static_cast<int32_t>(strlen(copy)) : 0;
  return GROUP_OK;
}

int textsCopy(_Group_PropString_struct& dst, const _Group_PropString_struct& src) {
  for (int i = 0; i < 6; ++i)
    if (src.text[i] && textSet(dst, i, src.text[i]) != GROUP_OK)
      return GROUP_ERR_RESOURCE_DEPLETION;
  return GROUP_OK;
}

int textIndex(int code) {
  switch (code) {
    case GROUP_PROP_SEPARATOR:
      return 0;
    case GROUP_PROP_PFX_SUBGROUP:
      return 1;
    case GROUP_PROP_SFX_SUBGROUP:
      return 2;
    case GROUP_PROP_PFX_GROUP_NAME:
      return 3;
    case GROUP_PROP_PFX_DOV:
      return 4;
    case GROUP_PROP_PREFIX:
      return 5;
    default:
      return -1;
  }
}

// The texts a property list gives (25, 26, 27 and the record 43).
int textsFromProps(_Group_PropString_struct& t, const Props& ps) {
  for (int i = 0; i < ps.n; ++i) {
    int rc = GROUP_OK;
    if (ps.p[i].code == _GROUP_PROP_STRING_INFO && ps.p[i].value)
      rc = textsCopy(t, *reinterpret_cast<_Group_PropString_struct*>(ps.p[i].value));
    else if (ps.p[i].code >= GROUP_PROP_SEPARATOR && ps.p[i].code <= GROUP_PROP_SFX_SUBGROUP)
      rc = textSet(t, textIndex(ps.p[i].code), reinterpret_cast<const char*>(ps.p[i].value));
    if (rc != GROUP_OK) return rc;
  }
  return GROUP_OK;
}

const char* textOf(const _Group_PropString_struct& t, int i, const char* dflt) {
  return t.text[i] ? t.text[i] : dflt;
}

// ---- validity ----------------------------------------------------------------

bool instanceValid(const _Group_Instance_struct* g) { return g && g->tag == kInstanceTag; }
bool entryValid(const _Group_Entry_struct* e) { return e && e->tag == kEntryTag; }
bool monitorValid(const _Group_MonitorHandle_struct* m) {
  return m && m->tag == kMonitorTag && m->handle && m->handle->tag == kHandleTag &&
         entryValid(m->handle->entry);
}

bool terminalNameValid(const _Group_Instance_struct* g, const char* name) {
  const char* dov = textOf(g->texts, 4, "@");
  return strncmp(name, dov, strlen(dov)) != 0;
}

bool groupNameValid(const _Group_Instance_struct* g, const char* name) {
  const char* prefix = textOf(g->texts, 5, "GROUP.");
  return strncmp(name, prefix, strlen(prefix)) == 0 && strlen(name) <= 499 &&
         Ea_WildcardSubject(name, '.') == 0;
}

bool nameValidFor(const _Group_Instance_struct* g, const char* name, int type) {
  if (!name) return false;
  switch (type) {
    case GROUP_ITEMTYPE_TERMINAL:
    case GROUP_ITEMTYPE_ITEM:
      return terminalNameValid(g, name);
    case GROUP_ITEMTYPE_SUBGROUP:
      return groupNameValid(g, name);
    default:
      return false;
  }
}

// ---- items -------------------------------------------------------------------

void removeFlat(_Group_Entry_struct* e);
int cancelMonitor(_Group_MonitorHandle_struct* m, bool lastCallback);
void entryRelease(_Group_Entry_struct* e);

void itemDestroy(_Group_ItemEntry_struct* item) {
  if (!item) return;
  _Group_Entry_struct* owner = item->owner;
  if ((item->type & GROUP_ITEMTYPE_SUBGROUP) && item->monitor) {
    _Group_MonitorHandle_struct* m = item->monitor;
    item->monitor = nullptr;
    if (monitorValid(m)) {
      _Group_Entry_struct* sub = m->handle->entry;
      // The subgroup's back reference to this group goes with the item.
      if (sub->items && owner) {
        _Group_ItemEntry_struct* up = nullptr;
        if (sub->items->Lookup(sub->items, owner->name, &up, nullptr) == TABLE_OK && up &&
            up->type == _GROUP_ITEMTYPE_UPLINK) {
          sub->items->Remove(sub->items, owner->name, nullptr, nullptr);
          itemDestroy(up);
        }
      }
      if (!owner || !owner->instance || !owner->instance->shuttingDown) cancelMonitor(m, true);
    }
  }
  if (item->slotFree && item->slot) item->slotFree(item->slot);
  Ea_Release(item->name);
  item->tag = 0;
  Ea_Release(item);
}

Table_enum itemFreeCb(const char** key, _Group_ItemEntry_struct** value, void*) {
  if (!key && !value) return TABLE_ABORT;
  if (value && *value) itemDestroy(*value);
  return TABLE_DELETE;
}

Table_enum flatFreeCb(const char** key, _Group_FlatEntry_struct** value, void*) {
  if (!key || !value) return TABLE_ABORT;
  if (*value) {
    (*value)->tag = 0;
    Ea_Release(*value);
  }
  return TABLE_DELETE;
}

void removeFlat(_Group_Entry_struct* e) {
  if (!e->flat) return;
  int32_t n = 0;
  if (e->flat->Items(e->flat, &n, nullptr) == TABLE_OK) e->flatBuckets = static_cast<uint32_t>(n);
  e->flat->Traverse(e->flat, flatFreeCb, nullptr, nullptr, nullptr, nullptr);
  e->flat->Destructor(&e->flat, nullptr);
  e->flatValid = 0;
}

void contentsDestroy(_Group_Entry_struct* e) {
  if (e->items) {
    e->items->Traverse(e->items, itemFreeCb, nullptr, nullptr, nullptr, nullptr);
    e->items->Destructor(&e->items, nullptr);
  }
  removeFlat(e);
  _Group_Instance_struct* g = e->instance;
  if (g->bus.unsubscribe) g->bus.unsubscribe(e);
  if (e->timerRunning) {
    if (g->bus.removeTimer) g->bus.removeTimer(e, 0);
    e->timerRunning = 0;
  }
}

int ensureItems(_Group_Entry_struct* e, uint32_t buckets) {
  if (e->items) return GROUP_OK;
  e->items = TableConstructorGroup_Item_Group_ItemEntryPtr(e->name, _Cmp, _Group_Hash,
                                                           buckets ? buckets : 3, nullptr);
  if (!e->items) return GROUP_ERR_RESOURCE_DEPLETION;
  e->itemBuckets = buckets ? buckets : 3;
  return GROUP_OK;
}

int32_t itemCount(_Group_Entry_struct* e) {
  int32_t n = 0;
  if (!e->items || e->items->Items(e->items, &n, nullptr) != TABLE_OK) return 0;
  return n;
}

// ---- entries -----------------------------------------------------------------

void entryFree(_Group_Entry_struct* e) {
  _Group_Instance_struct* g = e->instance;
  if (e->state == 1 && g->pendingGroups > 0) --g->pendingGroups;
  textsFree(e->texts);
  contentsDestroy(e);
  if (g->directory) g->directory->Remove(g->directory, e->name, nullptr, nullptr);
  Ea_Release(e->name);
  e->tag = kEntryFreed;
  Ea_Release(e);
}

void entryRelease(_Group_Entry_struct* e) {
  if (!entryValid(e)) return;
  if (e->handleCount > 0) --e->handleCount;
  if (e->handleCount == 0 && e->transient && e->callbackDepth == 0) entryFree(e);
}

// ---- handles -----------------------------------------------------------------

void handleUnlink(_Group_Handle_struct* h) {
  _Group_Instance_struct* g = h->entry ? h->entry->instance : nullptr;
  if (!g) return;
  if (h->prev)
    h->prev->next = h->next;
  else if (g->handles == h)
    g->handles = h->next;
  if (h->next) h->next->prev = h->prev;
  h->next = h->prev = nullptr;
  --g->openHandles;
  ++g->handleStats;
}

void handleDestroy(_Group_Handle_struct* h) {
  h->closing = 1;
  handleUnlink(h);
  textsFree(h->texts);
  _Group_Entry_struct* e = h->entry;
  h->entry = nullptr;
  entryRelease(e);
  h->tag = 0;
  Ea_Release(h);
}

// ---- monitors ----------------------------------------------------------------

int callMonitor(_Group_CallbackRecord_struct* r, Group_MonitorCallback cb, void* closure,
                _Group_MsgHandle_struct* msg, const int* pairs, int n) {
  _Group_MonitorHandle_struct* m = r->monitor;
  switch (n) {
    case 0:
      return cb(m, closure, msg, 0);
    case 1:
      return cb(m, closure, msg, pairs[0], pairs[1], 0);
    case 2:
      return cb(m, closure, msg, pairs[0], pairs[1], pairs[2], pairs[3], 0);
    default:
      return cb(m, closure, msg, pairs[0], pairs[1], pairs[2], pairs[3], pairs[4], pairs[5], 0);
  }
}

void recordUnlink(_Group_Entry_struct* e, _Group_CallbackRecord_struct* r) {
  if (!e) return;
  bool linked = e->callbacks == r || r->prev || r->next;
  if (!linked) return;
  if (r->prev)
    r->prev->next = r->next;
  else if (e->callbacks == r)
    e->callbacks = r->next;
  if (r->next) r->next->prev = r->prev;
  r->next = r->prev = nullptr;
  --e->callbackCount;
  ++e->callbackStats;
}

void monitorUnlink(_Group_Instance_struct* g, _Group_MonitorHandle_struct* m) {
  if (m->prev)
    m->prev->next = m->next;
  else if (g->monitors == m)
    g->monitors = m->next;
  else
    return;
  if (m->next) m->next->prev = m->prev;
  m->next = m->prev = nullptr;
  --g->liveMonitors;
  ++g->monitorStats;
}

// Destroys a monitor; with `lastCallback` its callback hears the cancellation
// first unless the monitor already ended.
void monitorDestroy(_Group_MonitorHandle_struct* m, bool lastCallback) {
  _Group_Handle_struct* h = m->handle;
  _Group_Entry_struct* e = h ? h->entry : nullptr;
  _Group_Instance_struct* g = e ? e->instance : nullptr;
  if (m->record) {
    if (lastCallback && !m->ended && m->record->callback) {
      int pairs[4] = {GROUP_PROP_ASYNC_ERROR, GROUP_ERR_CANCELLED, GROUP_PROP_SYNC_CALLBACK, 1};
      m->ended = 1;
      callMonitor(m->record, m->record->callback, m->record->closure, nullptr, pairs, 2);
    }
    recordUnlink(e, m->record);
    m->record->tag = 0;
    Ea_Release(m->record);
    m->record = nullptr;
  }
  Ea_Release(m->reserved);
  textsFree(m->texts);
  if (g) monitorUnlink(g, m);
  if (h) handleDestroy(h);
  m->handle = nullptr;
  m->tag = kMonitorFreed;
  Ea_Release(m);
}

int cancelMonitor(_Group_MonitorHandle_struct* m, bool lastCallback) {
  _Group_Entry_struct* e = m->handle ? m->handle->entry : nullptr;
  if (e && e->callbackDepth > 0) {
    if (!m->cancelled) {
      m->cancelled = 1;
      ++e->monitorsToPurge;
    }
    return GROUP_OK;
  }
  monitorDestroy(m, lastCallback);
  return GROUP_OK;
}

int subgroupUplink(_Group_MonitorHandle_struct*, void*, _Group_MsgHandle_struct*, ...);

// ---- flattening --------------------------------------------------------------

int flattenWalk(_Group_Entry_struct* root, _Group_Entry_struct* e, int depth, int nesting);

struct FlatWalk {
  _Group_Entry_struct* root;
  int depth;
  int nesting;
  int rc;
};

Table_enum flattenItemCb(const char** key, _Group_ItemEntry_struct** value, void* closure) {
  if (!key || !value) return TABLE_OK;
  auto* w = static_cast<FlatWalk*>(closure);
  _Group_ItemEntry_struct* item = *value;
  if (item->type & GROUP_ITEMTYPE_SUBGROUP) {
    if (!item->monitor || !monitorValid(item->monitor)) return TABLE_OK;
    _Group_Entry_struct* sub = item->monitor->handle->entry;
    if (sub->flattening || w->nesting >= kMaxNesting) {
      w->rc = GROUP_ERR_CYCLE_DETECTED;
      return TABLE_ABORT;
    }
    int rc = _Group_Flatten(sub, 0, 0);
    if (rc == GROUP_OK) rc = flattenWalk(w->root, sub, w->depth + 1, w->nesting + 1);
    if (rc != GROUP_OK) {
      w->rc = rc;
      return TABLE_ABORT;
    }
    return TABLE_OK;
  }
  if ((item->type & 3) != GROUP_ITEMTYPE_TERMINAL) return TABLE_OK;
  auto* fe = static_cast<_Group_FlatEntry_struct*>(Ea_Alloc(sizeof(_Group_FlatEntry_struct)));
  if (!fe) {
    w->rc = GROUP_ERR_RESOURCE_DEPLETION;
    return TABLE_ABORT;
  }
  fe->item = item;
  fe->depth = w->depth;
  fe->tag = kFlatTag;
  Table_enum t = w->root->flat->Add(w->root->flat, item->name, fe, 0, nullptr);
  if (t == TABLE_DUPLICATE) {
    Ea_Release(fe);  // the first entry of a name stays
  } else if (t != TABLE_OK) {
    Ea_Release(fe);
    w->rc = GROUP_ERR_RESOURCE_DEPLETION;
    return TABLE_ABORT;
  }
  return TABLE_OK;
}

int flattenWalk(_Group_Entry_struct* root, _Group_Entry_struct* e, int depth, int nesting) {
  if (!e->items) return GROUP_OK;
  FlatWalk w{root, depth, nesting, GROUP_OK};
  int32_t was = e->flattening;
  e->flattening = 1;
  e->items->Traverse(e->items, flattenItemCb, &w, nullptr, nullptr, nullptr);
  e->flattening = was;
  return w.rc;
}

// ---- settings of an operation ------------------------------------------------

_Group_DepthInfo_struct depthDefaults() { return _Group_DepthInfo_struct{1, 2147483647, 0, 0}; }

int groupState(_Group_Entry_struct* e) {
  if (e->state == 1) return GROUP_ERR_PENDING;
  if (e->state != 2) return GROUP_ERR_GROUP_NONEXISTENT;
  return GROUP_OK;
}

// ---- pending marks and updates ------------------------------------------------

struct MarkPass {
  _Group_Entry_struct* e;
  int pass;
};

Table_enum markCb(const char** key, _Group_ItemEntry_struct** value, void* closure) {
  if (!key || !value) return TABLE_OK;
  auto* mp = static_cast<MarkPass*>(closure);
  _Group_ItemEntry_struct* item = *value;
  switch (mp->pass) {
    case 0:
      if (item->type == _GROUP_ITEMTYPE_UPLINK) break;
      if (item->status == GROUP_ITEMSTATUS_ADDED || item->status == GROUP_ITEMSTATUS_OLD)
        item->pending = MARK_REMOVE;
      else if (item->status == GROUP_ITEMSTATUS_REMOVED)
        item->pending = MARK_NONE;
      break;
    case 1:
    case 2:
      if (item->status == GROUP_ITEMSTATUS_ADDED || item->status == GROUP_ITEMSTATUS_OLD)
        item->pending = MARK_KEPT;
      else if (item->status == GROUP_ITEMSTATUS_REMOVED)
        item->pending = MARK_NONE;
      break;
    case 4:
      if (item->pending == MARK_NEW) {
        itemDestroy(item);
        return TABLE_DELETE;
      }
      break;
    default:
      break;
  }
  return TABLE_OK;
}

void markPass(_Group_Entry_struct* e, int pass) {
  if (!e->items) return;
  MarkPass mp{e, pass};
  e->items->Traverse(e->items, markCb, &mp, nullptr, nullptr, nullptr);
}

Table_enum updateCb(const char** key, _Group_ItemEntry_struct** value, void* closure) {
  if (!key || !value) return TABLE_OK;
  int pass = *static_cast<int*>(closure);
  _Group_ItemEntry_struct* item = *value;
  if (pass == 0) {
    if (item->status == GROUP_ITEMSTATUS_ADDED) {
      item->status = GROUP_ITEMSTATUS_OLD;
    } else if (item->status == GROUP_ITEMSTATUS_REMOVED) {
      itemDestroy(item);
      return TABLE_DELETE;
    }
  } else if (pass == 1) {
    if (item->pending == MARK_REMOVE)
      item->status = GROUP_ITEMSTATUS_REMOVED;
    else if (item->pending == MARK_KEPT)
      item->status = GROUP_ITEMSTATUS_OLD;
    item->pending = MARK_NONE;
  }
  return TABLE_OK;
}

void updatePass(_Group_Entry_struct* e, int pass) {
  if (e->items) e->items->Traverse(e->items, updateCb, &pass, nullptr, nullptr, nullptr);
  removeFlat(e);
}

// ---- one change ----------------------------------------------------------------

struct CycleWalk {
  const char* target;
  int nesting;
  bool found;
};

Table_enum cycleCb(const char** key, _Group_ItemEntry_struct** value, void* closure);

void cycleVisit(_Group_Entry_struct* e, CycleWalk& w) {
  if (!e || !e->items || w.found) return;
  if (w.nesting >= kMaxNesting) {
    w.found = true;
    return;
  }
  ++w.nesting;
  e->items->Traverse(e->items, cycleCb, &w, nullptr, nullptr, nullptr);
  --w.nesting;
}

Table_enum cycleCb(const char** key, _Group_ItemEntry_struct** value, void* closure) {
  if (!key || !value) return TABLE_OK;
  auto* w = static_cast<CycleWalk*>(closure);
  _Group_ItemEntry_struct* item = *value;
  if (item->pending == MARK_REMOVE) return TABLE_OK;
  if ((item->type == GROUP_ITEMTYPE_SUBGROUP || item->type == _GROUP_ITEMTYPE_UPLINK) &&
      strcmp(item->name, w->target) == 0) {
    w->found = true;
    return TABLE_ABORT;
  }
  if (item->type == _GROUP_ITEMTYPE_UPLINK && entryValid(item->parent)) {
    cycleVisit(item->parent, *w);
    if (w->found) return TABLE_ABORT;
  }
  return TABLE_OK;
}

int modifyCheck(_Group_Entry_struct* e, const char* name, int type, int code,
                _Group_ItemEntry_struct** out) {
  *out = nullptr;
  if (code == 1) {
    if (!name) return GROUP_ERR_ARGUMENT_INVALID;
    // A bare "item" type cannot be stored: an item is a terminal or a subgroup.
    if (type == GROUP_ITEMTYPE_ITEM) return GROUP_ERR_ARGUMENT_INVALID;
    if (!nameValidFor(e->instance, name, type)) return GROUP_ERR_NAME_INVALID;
    if (type == GROUP_ITEMTYPE_SUBGROUP) {
      CycleWalk w{name, 0, false};
      cycleVisit(e, w);
      if (w.found) return GROUP_ERR_CYCLE_DETECTED;
    }
    _Group_ItemEntry_struct* item = nullptr;
    if (e->items && e->items->Lookup(e->items, name, &item, nullptr) == TABLE_OK && item) {
      if (item->type == _GROUP_ITEMTYPE_UPLINK) return GROUP_ERR_CYCLE_DETECTED;
      if (item->pending != MARK_REMOVE) return GROUP_ERR_ALREADY_EXISTS;
      item->pending = MARK_KEPT;
      *out = item;
    }
    return GROUP_OK;
  }
  if (code == 2) {
    if (!name) return GROUP_ERR_ARGUMENT_INVALID;
    if (!nameValidFor(e->instance, name, type)) return GROUP_ERR_NAME_INVALID;
    _Group_ItemEntry_struct* item = nullptr;
    if (!e->items || e->items->Lookup(e->items, name, &item, nullptr) != TABLE_OK || !item)
      return GROUP_ERR_NOT_FOUND;
    *out = item;
  }
  return GROUP_OK;
}

_Group_ItemEntry_struct* itemNew(_Group_Entry_struct* owner, const char* name, int type, int status,
                                 int mark) {
  auto* item = static_cast<_Group_ItemEntry_struct*>(Ea_Alloc(sizeof(_Group_ItemEntry_struct)));
  if (!item) return nullptr;
  item->name = Ea_StrDup(name);
  if (!item->name) {
    Ea_Release(item);
    return nullptr;
  }
  item->owner = owner;
  item->type = type;
  item->status = status;
  item->pending = mark;
  item->tag = kItemTag;
  return item;
}

int modifyDo(_Group_Entry_struct* e, const char* name, int type, int code,
             _Group_ItemEntry_struct* found, int* valueSlot, int restore) {
  if (code == 2) {
    if (!found || !(found->type & 3)) return GROUP_ERR_NOT_FOUND;
    if (valueSlot) *valueSlot = found->value;
    found->pending = MARK_REMOVE;
    return GROUP_OK;
  }
  if (code != 1) return GROUP_OK;
  if (found) return GROUP_OK;  // an item marked for removal is kept again
  if (type == GROUP_ITEMTYPE_SUBGROUP && strcmp(name, e->name) == 0)
    return GROUP_ERR_CYCLE_DETECTED;
  int rc = ensureItems(e, 3);
  if (rc != GROUP_OK) return rc;
  _Group_ItemEntry_struct* item = itemNew(e, name, type, GROUP_ITEMSTATUS_ADDED, MARK_NEW);
  if (!item) return GROUP_ERR_RESOURCE_DEPLETION;
  item->value = valueSlot ? *valueSlot : 0;
  if (type == GROUP_ITEMTYPE_SUBGROUP) {
    _Group_MonitorHandle_struct* m = nullptr;
    rc = Group_Monitor(e->instance, &m, subgroupUplink, nullptr, name, _GROUP_PROP_RESTORE, restore,
                       GROUP_PROP_CREATE, 1, GROUP_PROP_EXCLUSIVE, 0, 0);
    if (rc != GROUP_OK) {
      itemDestroy(item);
      return rc == GROUP_ERR_RESOURCE_DEPLETION ? rc : GROUP_ERR_RESOURCE_DEPLETION;
    }
    item->monitor = m;
    _Group_Entry_struct* sub = m->handle->entry;
    uint32_t buckets = sub->itemBuckets | 1u;
    if (buckets < 3) buckets = 3;
    _Group_ItemEntry_struct* up = nullptr;
    if (ensureItems(sub, buckets) != GROUP_OK ||
        !(up = itemNew(sub, e->name, _GROUP_ITEMTYPE_UPLINK, GROUP_ITEMSTATUS_ADDED, MARK_NONE))) {
      itemDestroy(item);
      return GROUP_ERR_RESOURCE_DEPLETION;
    }
    up->parent = e;
    Table_enum t = sub->items->Add(sub->items, up->name, up, 0, nullptr);
    if (t != TABLE_OK) {
      itemDestroy(up);
      itemDestroy(item);
      return t == TABLE_DUPLICATE ? GROUP_ERR_CYCLE_DETECTED : GROUP_ERR_RESOURCE_DEPLETION;
    }
  }
  Table_enum t = e->items->Add(e->items, item->name, item, 0, nullptr);
  if (t != TABLE_OK) {
    itemDestroy(item);
    return t == TABLE_DUPLICATE ? GROUP_ERR_CYCLE_DETECTED : GROUP_ERR_RESOURCE_DEPLETION;
  }
  return GROUP_OK;
}

// ---- publishing ------------------------------------------------------------------

void put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
void put16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
uint32_t get32(const unsigned char* p) {
  return qmx::support::loadBe32(p);
}
uint32_t get16(const unsigned char* p) { return qmx::support::loadBe16(p); }

struct OutWalk {
  std::string names;
  std::string records;
  bool tooBig = false;
};

Table_enum outCb(const char** key, _Group_ItemEntry_struct** value, void* closure) {
  if (!key || !value) return TABLE_OK;
  auto* w = static_cast<OutWalk*>(closure);
  _Group_ItemEntry_struct* item = *value;
  if (item->type == _GROUP_ITEMTYPE_UPLINK) return TABLE_OK;
  size_t len = strlen(item->name) + 1;
  if (len > 0xffff || w->names.size() > 0xffff) {
    w->tooBig = true;
    return TABLE_ABORT;
  }
  unsigned char rec[GROUP_IMAGE_RECORD] = {};
  put16(rec, static_cast<uint32_t>(len));
  put16(rec + 2, static_cast<uint32_t>(w->names.size()));
  rec[4] = static_cast<unsigned char>(item->pending == MARK_REMOVE ? GROUP_ITEMSTATUS_REMOVED
                                                                   : item->status);
  rec[5] = static_cast<unsigned char>(item->type);
  w->records.append(reinterpret_cast<char*>(rec), sizeof rec);
  w->names.append(item->name, len);
  return TABLE_OK;
}

int groupOutgoing(_Group_Entry_struct* e) {
  OutWalk w;
  if (e->items) e->items->Traverse(e->items, outCb, &w, nullptr, nullptr, nullptr);
  if (w.tooBig) return GROUP_ERR_TOO_BIG;
  uint32_t count = static_cast<uint32_t>(w.records.size() / GROUP_IMAGE_RECORD);
  size_t size = GROUP_IMAGE_HEADER + w.records.size() + w.names.size();
  auto* image = static_cast<unsigned char*>(Ea_Alloc(size));
  if (!image) return GROUP_ERR_RESOURCE_DEPLETION;
  _Group_Instance_struct* g = e->instance;
  put32(image + 4, static_cast<uint32_t>(++e->sequence));
  put32(image + 8, g->hostId);
  put32(image + 12, g->userId);
  put32(image + 16, g->processId);
  put32(image + 20, e->entryId);
  put32(image + 64, count);
  put32(image + 68, static_cast<uint32_t>(GROUP_IMAGE_HEADER + w.records.size()));
  put32(image + 72, static_cast<uint32_t>(w.names.size()));
  put32(image + 76, GROUP_IMAGE_FORMAT);
  memcpy(image + GROUP_IMAGE_HEADER, w.records.data(), w.records.size());
  memcpy(image + GROUP_IMAGE_HEADER + w.records.size(), w.names.data(), w.names.size());
  // Without a bus binding that publishes images the change stays local, and
  // the caller is told so.
  int rc = g->bus.outgoing ? g->bus.outgoing(e, image, static_cast<uint32_t>(size))
                           : GROUP_ERR_NOT_PUBLISHED;
  Ea_Release(image);
  return rc;
}

// ---- text output -------------------------------------------------------------------

struct StringWalk {
  _Group_Instance_struct* g;
  const char* sep;
  const char* pfxSub;
  const char* sfxSub;
  const char* pfxName;
  int deep;
  int typeFilter;
  int statusFilter;
  int nesting;
  std::string out;
};

void stringWalk(_Group_Entry_struct* e, StringWalk& w);

Table_enum stringCb(const char** key, _Group_ItemEntry_struct** value, void* closure) {
  if (!key || !value) return TABLE_OK;
  auto* w = static_cast<StringWalk*>(closure);
  _Group_ItemEntry_struct* item = *value;
  if (w->deep && (item->type & GROUP_ITEMTYPE_SUBGROUP)) {
    w->out += w->pfxSub;
    size_t before = w->out.size();
    if (monitorValid(item->monitor) && w->nesting < kMaxNesting) {
      ++w->nesting;
      stringWalk(item->monitor->handle->entry, *w);
      --w->nesting;
    }
    size_t seplen = strlen(w->sep);
    if (w->out.size() > before && w->out.size() >= before + seplen)
      w->out.resize(w->out.size() - seplen);
    w->out += w->sfxSub;
    w->out += w->sep;
    return TABLE_OK;
  }
  if (!(item->type & w->typeFilter) || !(item->status & w->statusFilter)) return TABLE_OK;
  if (item->type & GROUP_ITEMTYPE_SUBGROUP) w->out += w->pfxName;
  w->out += item->name;
  w->out += w->sep;
  return TABLE_OK;
}

void stringWalk(_Group_Entry_struct* e, StringWalk& w) {
  if (e->items) e->items->Traverse(e->items, stringCb, &w, nullptr, nullptr, nullptr);
}

// ---- enumeration and traversal ----------------------------------------------------------

struct EnumWalk {
  int typeFilter, statusFilter;
  int n, cap;
  const char** names;
  int* types;
  int* values;
  int* depths;
  int* statuses;
};

void enumStore(EnumWalk* w, _Group_ItemEntry_struct* item, int depth) {
  if (!(item->type & w->typeFilter) || !(item->status & w->statusFilter)) return;
  if (w->n >= w->cap) return;
  if (w->names) w->names[w->n] = item->name;
  if (w->types) w->types[w->n] = item->type;
  if (w->values) w->values[w->n] = item->value;
  if (w->depths) w->depths[w->n] = depth;
  if (w->statuses) w->statuses[w->n] = item->status;
  ++w->n;
}

Table_enum enumItemCb(const char** key, _Group_ItemEntry_struct** value, void* closure) {
  if (key && value) enumStore(static_cast<EnumWalk*>(closure), *value, 0);
  return TABLE_OK;
}
Table_enum enumFlatCb(const char** key, _Group_FlatEntry_struct** value, void* closure) {
  if (key && value) enumStore(static_cast<EnumWalk*>(closure), (*value)->item, (*value)->depth);
  return TABLE_OK;
}

struct TravWalk {
  _Group_MonitorHandle_struct* m;
  Group_TraverseCallback cb;
  void* closure;
  int typeFilter, statusFilter;
  int rc;
};

Table_enum travVisit(TravWalk* w, _Group_ItemEntry_struct* item) {
  if (!(item->type & w->typeFilter) || !(item->status & w->statusFilter)) return TABLE_OK;
  w->rc = w->cb(w->m, w->closure, item->name, &item->type, &item->status, &item->value, 0);
  return w->rc == GROUP_OK ? TABLE_OK : TABLE_ABORT;
}
Table_enum travItemCb(const char** key, _Group_ItemEntry_struct** value, void* closure) {
  if (!key || !value) return TABLE_OK;
  return travVisit(static_cast<TravWalk*>(closure), *value);
}
Table_enum travFlatCb(const char** key, _Group_FlatEntry_struct** value, void* closure) {
  if (!key || !value) return TABLE_OK;
  return travVisit(static_cast<TravWalk*>(closure), (*value)->item);
}

// This host's identity in images: a hash of its name, computed once (the C
// library's host id may ask the name service, which can take seconds).
int32_t hostId() {
  static const int32_t id = [] {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return int32_t{0};
    return static_cast<int32_t>(_Group_Hash(name));
  }();
  return id;
}

}  // namespace

// ---- subgroup monitor ----------------------------------------------------------------

namespace {
int subgroupUplink(_Group_MonitorHandle_struct* m, void* closure, _Group_MsgHandle_struct* msg,
                   ...) {
  va_list ap;
  va_start(ap, msg);
  int asyncError = GROUP_OK, myUpdate = 0, pairs[6], n = 0;
  for (;;) {
    int code = va_arg(ap, int);
    if (code == 0) break;
    if (code != GROUP_PROP_SYNC_CALLBACK && code != GROUP_PROP_ASYNC_ERROR &&
        code != GROUP_PROP_MY_UPDATE) {
      va_end(ap);
      return code >= 1 && code <= 46 ? GROUP_ERR_PROP_UNSUPPORTED : GROUP_ERR_PROP_INVALID;
    }
    int v = va_arg(ap, int);
    if (code == GROUP_PROP_ASYNC_ERROR) asyncError = v;
    if (code == GROUP_PROP_MY_UPDATE) myUpdate = v;
    if (n < 6) {
      pairs[n] = code;
      pairs[n + 1] = v;
      n += 2;
    }
  }
  va_end(ap);
  (void)closure;
  if (myUpdate && m->record && m->record->prevCallback) {
    callMonitor(m->record, m->record->prevCallback, m->record->prevClosure, msg, pairs, n / 2);
    return GROUP_OK;
  }
  if (msg || asyncError == GROUP_ERR_NOT_FOUND) return GROUP_OK;
  return GROUP_ERR_MONITOR_END;
}
}  // namespace

// ---- public operations -------------------------------------------------------------------

int Group_Initialize(_Group_Instance_struct** out, ...) {
  va_list ap;
  va_start(ap, out);
  Props ps;
  int rc = readProps(ap, {3, 5, 13, 42, 7, 8, 9, 40, 12, 25, 26, 27, 43, 44, 45, 46}, ps);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  if (!out || *out) return GROUP_ERR_ARGUMENT_INVALID;
  if (hasProp(ps, _GROUP_PROP_USE_QZ) && !propValue(ps, _GROUP_PROP_USE_QZ, 0))
    return _GROUP_ERR_NO_QZ_SESSION;
  auto* g = static_cast<_Group_Instance_struct*>(Ea_Alloc(sizeof(_Group_Instance_struct)));
  if (!g) return GROUP_ERR_RESOURCE_DEPLETION;
  g->id = 1;
  g->tag = kInstanceTag;
  g->isPrivate = static_cast<int32_t>(propValue(ps, GROUP_PROP_PRIVATE, 0));
  g->cycleDebug = static_cast<int32_t>(propValue(ps, _GROUP_PROP_CYCLE_DEBUG, 0));
  g->noxDebug = static_cast<int32_t>(propValue(ps, _GROUP_PROP_NOX_DEBUG, 0));
  g->session = reinterpret_cast<void*>(propValue(ps, _GROUP_PROP_USE_QZ, 0));
  static const char* const defaults[6] = {",", "{", "}", "@", "@", "GROUP."};
  for (int i = 0; i < 6 && rc == GROUP_OK; ++i) rc = textSet(g->texts, i, defaults[i]);
  if (rc == GROUP_OK) rc = textsFromProps(g->texts, ps);
  if (rc == GROUP_OK) {
    g->directory =
        TableConstructorGroup_Name_Group_EntryPtr("group", _Cmp, _Group_Hash, 31, nullptr);
    if (!g->directory) rc = GROUP_ERR_RESOURCE_DEPLETION;
  }
  if (rc != GROUP_OK) {
    textsFree(g->texts);
    Ea_Release(g);
    return GROUP_ERR_RESOURCE_DEPLETION;
  }
  g->initialized = 1;
  applyMemory(g->memory, ps);
  g->depth = depthDefaults();
  applyDepth(g->depth, ps);
  g->userId = static_cast<uint32_t>(getuid());
  g->processId = static_cast<uint32_t>(getpid());
  g->hostId = static_cast<uint32_t>(hostId());
  g->nextEntryId = 1;
  *out = g;
  return GROUP_OK;
}

namespace {
Table_enum entryFreeCb(const char** key, _Group_Entry_struct** value, void*) {
  if (!key || !value) return TABLE_OK;
  _Group_Entry_struct* e = *value;
  e->transient = 1;
  e->state = 0;
  textsFree(e->texts);
  contentsDestroy(e);
  Ea_Release(e->name);
  e->tag = kEntryFreed;
  Ea_Release(e);
  return TABLE_DELETE;
}
}  // namespace

int _Group_Shutdown(_Group_Instance_struct** pg, ...) {
  if (!pg || !instanceValid(*pg)) return GROUP_ERR_INSTANCE_INVALID;
  va_list ap;
  va_start(ap, pg);
  Props ps;
  int rc = readProps(ap, {7, 8, 9, 40, 41}, ps);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  _Group_Instance_struct* g = *pg;
  g->shuttingDown = 1;
  textsFree(g->texts);
  // Items first: their subgroup monitors are not cancelled one by one while
  // shutting down, the monitor loop below ends them all.
  g->directory->Traverse(
      g->directory,
      [](const char** key, _Group_Entry_struct** value, void*) -> Table_enum {
        if (key && value) contentsDestroy(*value);
        return TABLE_OK;
      },
      nullptr, nullptr, nullptr, nullptr);
  while (g->monitors) monitorDestroy(g->monitors, false);
  while (g->handles) handleDestroy(g->handles);
  g->directory->Traverse(g->directory, entryFreeCb, nullptr, nullptr, nullptr, nullptr);
  g->directory->Destructor(&g->directory, nullptr);
  g->initialized = 0;
  g->tag = 0;
  Ea_Release(g);
  *pg = nullptr;
  return GROUP_OK;
}

_Group_Entry_struct* _Group_FindEntry(_Group_Instance_struct* g, const char* name) {
  if (!instanceValid(g) || !name) return nullptr;
  _Group_Entry_struct* e = nullptr;
  g->directory->Lookup(g->directory, name, &e, nullptr);
  return e;
}

int _Group_Open(_Group_Instance_struct* g, _Group_Handle_struct** out, const char* name, ...) {
  if (!instanceValid(g)) return GROUP_ERR_INSTANCE_INVALID;
  va_list ap;
  va_start(ap, name);
  Props ps;
  int rc = readProps(ap, {1, 2, 3, 5, 7, 8, 9, 11, 13, 25, 26, 27, 38, 40, 42, 43}, ps);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  if (!out || *out) return GROUP_ERR_ARGUMENT_INVALID;
  if (!name || !groupNameValid(g, name)) return GROUP_ERR_NAME_INVALID;
  int create = static_cast<int>(propValue(ps, GROUP_PROP_CREATE, 0));
  int exclusive = static_cast<int>(propValue(ps, GROUP_PROP_EXCLUSIVE, 0));
  int restore = static_cast<int>(propValue(ps, _GROUP_PROP_RESTORE, 0));

  auto* h = static_cast<_Group_Handle_struct*>(Ea_Alloc(sizeof(_Group_Handle_struct)));
  if (!h) return GROUP_ERR_RESOURCE_DEPLETION;
  h->tag = kHandleTag;
  h->depth = g->depth;
  applyDepth(h->depth, ps);
  h->memory = g->memory;
  applyMemory(h->memory, ps);

  _Group_Entry_struct* e = _Group_FindEntry(g, name);
  if (!e) {
    e = static_cast<_Group_Entry_struct*>(Ea_Alloc(sizeof(_Group_Entry_struct)));
    if (!e) {
      Ea_Release(h);
      return GROUP_ERR_RESOURCE_DEPLETION;
    }
    e->tag = kEntryTag;
    e->instance = g;
    e->create = create;
    e->exclusive = exclusive;
    e->transient = 1;
    e->depth = h->depth;
    e->memory = h->memory;
    e->entryId = g->nextEntryId++;
    e->name = Ea_StrDup(name);
    rc = e->name ? GROUP_OK : GROUP_ERR_RESOURCE_DEPLETION;
    if (rc == GROUP_OK) rc = ensureItems(e, 3);
    if (rc == GROUP_OK) rc = textsCopy(e->texts, g->texts);
    if (rc == GROUP_OK) rc = textsFromProps(e->texts, ps);
    if (rc == GROUP_OK) {
      e->nameLength = static_cast<int32_t>(strlen(name));
      Table_enum t = g->directory->Add(g->directory, e->name, e, 0, nullptr);
      if (t != TABLE_OK) rc = GROUP_ERR_RESOURCE_DEPLETION;
    }
    if (rc != GROUP_OK) {
      textsFree(e->texts);
      if (e->items) e->items->Destructor(&e->items, nullptr);
      Ea_Release(e->name);
      Ea_Release(e);
      Ea_Release(h);
      return rc;
    }
    if (!g->isPrivate && g->bus.subscribe) rc = g->bus.subscribe(e);
    if (rc == GROUP_OK) {
      if (restore) {
        e->state = 2;
      } else {
        int trc = g->bus.startTimer ? g->bus.startTimer(e, 1) : 0;
        if (trc != 0) {
          rc = GROUP_ERR_NOT_FOUND;
        } else {
          e->timerRunning = 1;
          e->state = 1;
          ++g->pendingGroups;
        }
      }
    }
    if (rc != GROUP_OK) {
      entryFree(e);
      Ea_Release(h);
      return rc;
    }
  } else if (create && exclusive && restore != 1 && !(create == 1 && e->state == 1)) {
    Ea_Release(h);
    return GROUP_ERR_ALREADY_EXISTS;
  }
  h->entry = e;
  if (textsCopy(h->texts, e->texts) != GROUP_OK || textsFromProps(h->texts, ps) != GROUP_OK) {
    textsFree(h->texts);
    Ea_Release(h);
    if (e->handleCount == 0 && e->transient) entryFree(e);
    return GROUP_ERR_RESOURCE_DEPLETION;
  }
  h->next = g->handles;
  if (g->handles) g->handles->prev = h;
  g->handles = h;
  ++g->handleStats;
  ++g->openHandles;
  ++e->handleCount;
  e->transient = 0;
  *out = h;
  return GROUP_OK;
}

int _Group_Close(_Group_Handle_struct** ph, ...) {
  if (!ph || !*ph || (*ph)->tag != kHandleTag || (*ph)->closing || !entryValid((*ph)->entry))
    return GROUP_ERR_HANDLE_INVALID;
  va_list ap;
  va_start(ap, ph);
  Props ps;
  int rc = readProps(ap, {16, 17}, ps);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  _Group_Handle_struct* h = *ph;
  if (hasProp(ps, GROUP_PROP_DESTROY))
    h->entry->destroy = static_cast<int32_t>(propValue(ps, 16, 0));
  if (hasProp(ps, GROUP_PROP_TRANSIENT))
    h->entry->transient = static_cast<int32_t>(propValue(ps, 17, 0));
  *ph = nullptr;
  handleDestroy(h);
  return GROUP_OK;
}

int Group_Monitor(_Group_Instance_struct* g, _Group_MonitorHandle_struct** out,
                  Group_MonitorCallback callback, void* closure, const char* name, ...) {
  if (!instanceValid(g)) return GROUP_ERR_INSTANCE_INVALID;
  _Group_MonitorHandle_struct* existing = nullptr;
  for (_Group_MonitorHandle_struct* m = g->monitors; m && name; m = m->next)
    if (monitorValid(m) && strcmp(m->handle->entry->name, name) == 0) {
      existing = m;
      break;
    }
  va_list ap;
  va_start(ap, name);
  Props ps;
  int rc = readProps(ap, {1, 2, 3, 4, 5, 13, 16, 17, 38, 42}, ps);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  if (!out || *out) return GROUP_ERR_HANDLE_INVALID;
  if (!name || !groupNameValid(g, name)) return GROUP_ERR_NAME_INVALID;
  int sync = static_cast<int>(propValue(ps, GROUP_PROP_SYNC_CALLBACK, 1));

  auto* m =
      static_cast<_Group_MonitorHandle_struct*>(Ea_Alloc(sizeof(_Group_MonitorHandle_struct)));
  if (!m) return GROUP_ERR_RESOURCE_DEPLETION;
  m->tag = kMonitorTag;
  m->depth = g->depth;
  applyDepth(m->depth, ps);
  if (callback) {
    m->record =
        static_cast<_Group_CallbackRecord_struct*>(Ea_Alloc(sizeof(_Group_CallbackRecord_struct)));
    if (!m->record) {
      Ea_Release(m);
      return GROUP_ERR_RESOURCE_DEPLETION;
    }
    m->record->monitor = m;
    m->record->callback = callback;
    m->record->closure = closure;
    m->record->tag = kRecordTag;
    if (existing && existing->record) {
      m->record->prevCallback = existing->record->callback;
      m->record->prevClosure = existing->record->closure;
    }
  }
  rc = _Group_Open(g, &m->handle, name, GROUP_PROP_CREATE, static_cast<int>(propValue(ps, 1, 0)),
                   GROUP_PROP_EXCLUSIVE, static_cast<int>(propValue(ps, 2, 0)), _GROUP_PROP_RESTORE,
                   static_cast<int>(propValue(ps, 38, 0)), 0);
  if (rc != GROUP_OK) {
    Ea_Release(m->record);
    Ea_Release(m);
    return rc;
  }
  if (textsCopy(m->texts, m->handle->texts) != GROUP_OK) {
    m->tag = kMonitorTag;
    monitorDestroy(m, false);
    return GROUP_ERR_RESOURCE_DEPLETION;
  }
  _Group_Entry_struct* e = m->handle->entry;
  m->next = g->monitors;
  if (g->monitors) g->monitors->prev = m;
  g->monitors = m;
  ++g->liveMonitors;
  ++g->monitorStats;
  if (e->callbackDepth > 0) {
    // A monitor made from inside a callback of the same group is refused.
    Ea_Release(m->record);
    m->record = nullptr;
    monitorDestroy(m, false);
    return GROUP_ERR_INTERNAL_ERROR;
  }
  if (m->record) {
    m->record->next = e->callbacks;
    if (e->callbacks) e->callbacks->prev = m->record;
    e->callbacks = m->record;
    ++e->callbackCount;
    ++e->callbackStats;
  }
  *out = m;
  if (callback && sync && e->state != 1) {
    _Group_MsgHandle_struct msg{m, e->name, {nullptr, nullptr}};
    m->inFirstCallback = 1;
    ++e->callbackDepth;
    int cbrc;
    if (e->state == 2) {
      int pairs[2] = {GROUP_PROP_SYNC_CALLBACK, 1};
      cbrc = callMonitor(m->record, callback, closure, &msg, pairs, 1);
    } else {
      int pairs[4] = {GROUP_PROP_SYNC_CALLBACK, 1, GROUP_PROP_ASYNC_ERROR, GROUP_ERR_NOT_FOUND};
      cbrc = callMonitor(m->record, callback, closure, nullptr, pairs, 2);
    }
    --e->callbackDepth;
    m->inFirstCallback = 0;
    if (cbrc == GROUP_ERR_MONITOR_END || cbrc == _GROUP_ERR_DLC_REMOVED || m->cancelled ||
        cbrc != GROUP_OK) {
      if (m->cancelled && e->monitorsToPurge > 0) --e->monitorsToPurge;
      m->ended = 1;
      monitorDestroy(m, false);
      *out = nullptr;
      return cbrc == GROUP_OK ? GROUP_ERR_CANCELLED : cbrc;
    }
  }
  return GROUP_OK;
}

int Group_Cancel(_Group_MonitorHandle_struct** pm, ...) {
  if (!pm || !*pm || (*pm)->tag != kMonitorTag) return GROUP_ERR_HANDLE_INVALID;
  va_list ap;
  va_start(ap, pm);
  Props ps;
  int rc = readProps(ap, {7, 8, 9, 16, 17, 40}, ps);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  _Group_MonitorHandle_struct* m = *pm;
  *pm = nullptr;
  _Group_Entry_struct* e = m->handle ? m->handle->entry : nullptr;
  if (!entryValid(e)) {
    monitorDestroy(m, false);
    return GROUP_OK;
  }
  int destroy = static_cast<int>(propValue(ps, GROUP_PROP_DESTROY, 0));
  if (hasProp(ps, GROUP_PROP_DESTROY)) e->destroy = destroy;
  if (hasProp(ps, GROUP_PROP_TRANSIENT))
    e->transient = static_cast<int32_t>(propValue(ps, GROUP_PROP_TRANSIENT, 0));
  if (destroy) {
    e->transient = 1;
    _Group_Instance_struct* g = e->instance;
    if (!g->isPrivate && g->bus.cancel) {
      // The monitor stays until the group's drop comes back over the bus (or
      // the instance shuts down), when it is released.
      m->destroyDeferred = 1;
      return g->bus.cancel(g, e);
    }
  }
  return cancelMonitor(m, true);
}

int Group_Lookup(_Group_MonitorHandle_struct* m, const char** names, int* types, int* values,
                 int* count, ...) {
  if (!m || m->tag != kMonitorTag || !monitorValid(m)) return GROUP_ERR_HANDLE_INVALID;
  va_list ap;
  va_start(ap, count);
  Props ps;
  int rc = readProps(ap, {3, 5, 13, 42}, ps);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  if (!names || !types || !count || *count <= 0) return GROUP_ERR_ARGUMENT_INVALID;
  _Group_DepthInfo_struct d = m->depth;
  applyDepth(d, ps);
  int n = *count;
  *count = 0;
  _Group_Entry_struct* e = m->handle->entry;
  if ((rc = groupState(e)) != GROUP_OK) return rc;
  if (!e->items || itemCount(e) == 0) return GROUP_ERR_NOT_FOUND;
  if (d.resolution == 2 && !e->flatValid) {
    rc = _Group_Flatten(e, 1, _GROUP_PROP_DEPTH_INFO, &d, 0);
    if (rc != GROUP_OK) return rc;
  }
  _Group_Instance_struct* g = e->instance;
  for (int i = 0; i < n; ++i) {
    *count = i;
    if (!names[i]) return GROUP_ERR_ARGUMENT_INVALID;
    int want = types[i] & 3;
    if (want == 0 || !nameValidFor(g, names[i], want == 2 ? 2 : 1)) return GROUP_ERR_NAME_INVALID;
    _Group_ItemEntry_struct* item = nullptr;
    if (d.resolution == 2) {
      if (types[i] == GROUP_ITEMTYPE_SUBGROUP) return GROUP_ERR_UNIMPLEMENTED;
      _Group_FlatEntry_struct* fe = nullptr;
      if (e->flat && e->flat->Lookup(e->flat, names[i], &fe, nullptr) == TABLE_OK && fe)
        item = fe->item;
    } else {
      e->items->Lookup(e->items, names[i], &item, nullptr);
    }
    if (!item || item->type == _GROUP_ITEMTYPE_UPLINK) return GROUP_ERR_NOT_FOUND;
    bool shares = (item->type & want) != 0;
    types[i] = item->type;
    if (!shares) return GROUP_ERR_TYPE_INVALID;
    if (values) values[i] = item->value;
  }
  *count = n;
  return GROUP_OK;
}

int Group_Enumerate(_Group_MonitorHandle_struct* m, const char*** names, int** types, int** values,
                    int* count, ...) {
  if (!m || m->tag != kMonitorTag || !monitorValid(m)) return GROUP_ERR_HANDLE_INVALID;
  va_list ap;
  va_start(ap, count);
  Props ps;
  int rc = readProps(ap, {3, 5, 13, 14, 20, 21, 22, 42}, ps);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  auto** depthsOut = reinterpret_cast<int**>(propValue(ps, GROUP_PROP_ITEM_DEPTH, 0));
  auto** statusOut = reinterpret_cast<int**>(propValue(ps, GROUP_PROP_ITEM_STATUS_PTR, 0));
  if (!count || *count != 0 || (names && *names) || (types && *types) || (values && *values) ||
      (depthsOut && *depthsOut) || (statusOut && *statusOut))
    return GROUP_ERR_ARGUMENT_INVALID;
  _Group_DepthInfo_struct d = m->depth;
  applyDepth(d, ps);
  int typeFilter = static_cast<int>(propValue(ps, GROUP_PROP_ITEM_TYPE, 3)) & 3;
  int statusFilter = static_cast<int>(propValue(ps, GROUP_PROP_ITEM_STATUS, 3));
  _Group_Entry_struct* e = m->handle->entry;
  if ((rc = groupState(e)) != GROUP_OK) return rc;
  if (!e->items || itemCount(e) == 0) return GROUP_ERR_NOT_FOUND;
  int32_t size = 0;
  if (d.resolution == 2) {
    rc = _Group_Flatten(e, 0, _GROUP_PROP_DEPTH_INFO, &d, 0);
    if (rc != GROUP_OK) return rc;
    e->flat->Items(e->flat, &size, nullptr);
  } else {
    size = itemCount(e);
  }
  EnumWalk w{typeFilter, statusFilter, 0, size, nullptr, nullptr, nullptr, nullptr, nullptr};
  size_t n = size > 0 ? static_cast<size_t>(size) : 1;
  bool failed = false;
  if (depthsOut && !(w.depths = static_cast<int*>(Ea_Alloc(n * sizeof(int))))) failed = true;
  if (!failed && statusOut && !(w.statuses = static_cast<int*>(Ea_Alloc(n * sizeof(int)))))
    failed = true;
  if (!failed && names && !(w.names = static_cast<const char**>(Ea_Alloc(n * sizeof(char*)))))
    failed = true;
  if (!failed && values && !(w.values = static_cast<int*>(Ea_Alloc(n * sizeof(int)))))
    failed = true;
  if (!failed && types && !(w.types = static_cast<int*>(Ea_Alloc(n * sizeof(int))))) failed = true;
  if (failed) {
    Ea_Release(w.depths);
    Ea_Release(w.statuses);
    Ea_Release(w.names);
    Ea_Release(w.values);
    Ea_Release(w.types);
    return GROUP_ERR_RESOURCE_DEPLETION;
  }
  if (d.resolution == 2)
    e->flat->Traverse(e->flat, enumFlatCb, &w, nullptr, nullptr, nullptr);
  else
    e->items->Traverse(e->items, enumItemCb, &w, nullptr, nullptr, nullptr);
  *count = w.n;
  if (names) *names = w.names;
  if (types) *types = w.types;
  if (values) *values = w.values;
  if (depthsOut) *depthsOut = w.depths;
  if (statusOut) *statusOut = w.statuses;
  return GROUP_OK;
}

int _Group_Flatten(_Group_Entry_struct* e, int force, ...) {
  if (!entryValid(e)) return GROUP_ERR_HANDLE_INVALID;
  va_list ap;
  va_start(ap, force);
  Props ps;
  int rc = readProps(ap, {3, 5, 13, 42}, ps);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  if (e->flattening) return GROUP_ERR_CYCLE_DETECTED;
  if (force && e->flat) removeFlat(e);
  if (e->flatValid && e->flat) return GROUP_OK;
  if (e->flat) removeFlat(e);
  if (e->flatBuckets == 0) e->flatBuckets = 17;
  e->flat = TableConstructorGroup_Flat_Group_FlatEntryPtr(e->name, _Cmp, _Group_Hash,
                                                          e->flatBuckets, nullptr);
  if (!e->flat) return GROUP_ERR_RESOURCE_DEPLETION;
  rc = flattenWalk(e, e, 0, 0);
  e->flatValid = 1;
  if (rc != GROUP_OK) removeFlat(e);
  return rc;
}

int Group_Traverse(_Group_MonitorHandle_struct* m, Group_TraverseCallback cb, void* closure, ...) {
  if (!m || m->tag != kMonitorTag || !monitorValid(m)) return GROUP_ERR_HANDLE_INVALID;
  va_list ap;
  va_start(ap, closure);
  Props ps;
  int rc = readProps(ap, {3, 5, 13, 20, 21, 22, 42}, ps);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  if (!cb) return GROUP_ERR_ARGUMENT_INVALID;
  _Group_DepthInfo_struct d = m->depth;
  applyDepth(d, ps);
  _Group_Entry_struct* e = m->handle->entry;
  if ((rc = groupState(e)) != GROUP_OK) return rc;
  if (!e->items || itemCount(e) == 0) return GROUP_ERR_NOT_FOUND;
  TravWalk w{m,
             cb,
             closure,
             static_cast<int>(propValue(ps, GROUP_PROP_ITEM_TYPE, 3)),
             static_cast<int>(propValue(ps, GROUP_PROP_ITEM_STATUS, 3)),
             GROUP_OK};
  if (d.resolution == 2) {
    rc = _Group_Flatten(e, 0, _GROUP_PROP_DEPTH_INFO, &d, 0);
    if (rc != GROUP_OK) return rc;
    e->flat->Traverse(e->flat, travFlatCb, &w, nullptr, nullptr, nullptr);
  } else {
    e->items->Traverse(e->items, travItemCb, &w, nullptr, nullptr, nullptr);
  }
  if (w.rc == GROUP_OK) w.rc = cb(m, closure, nullptr, nullptr, nullptr, nullptr, 0);
  return w.rc == GROUP_ERR_TRAVERSE_END ? GROUP_OK : w.rc;
}

int Group_String(_Group_MonitorHandle_struct* m, char** buffer, int* size, ...) {
  if (!m || m->tag != kMonitorTag || !monitorValid(m)) return GROUP_ERR_HANDLE_INVALID;
  va_list ap;
  va_start(ap, size);
  Props ps;
  int rc = readProps(ap, {3, 5, 13, 20, 21, 25, 26, 27, 42, 43}, ps);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  if (!size || (*size > 0 && (!buffer || !*buffer))) return GROUP_ERR_ARGUMENT_INVALID;
  _Group_DepthInfo_struct d = m->depth;
  applyDepth(d, ps);
  _Group_PropString_struct t{};
  if (textsCopy(t, m->texts) != GROUP_OK || textsFromProps(t, ps) != GROUP_OK) {
    textsFree(t);
    return GROUP_ERR_RESOURCE_DEPLETION;
  }
  _Group_Entry_struct* e = m->handle->entry;
  rc = groupState(e);
  if (rc == GROUP_OK && !e->items) rc = GROUP_ERR_NOT_FOUND;
  if (rc != GROUP_OK) {
    textsFree(t);
    return rc;
  }
  StringWalk w{e->instance,
               textOf(t, 0, ","),
               textOf(t, 1, "{"),
               textOf(t, 2, "}"),
               textOf(t, 3, "@"),
               d.resolution == 2,
               static_cast<int>(propValue(ps, GROUP_PROP_ITEM_TYPE, 3)),
               static_cast<int>(propValue(ps, GROUP_PROP_ITEM_STATUS, 3)),
               0,
               {}};
  stringWalk(e, w);
  size_t seplen = strlen(w.sep);
  textsFree(t);
  if (w.out.empty()) return GROUP_ERR_NOT_FOUND;
  // The counted length holds the text and its last separator; the NUL takes
  // the separator's place, or a byte of its own when the separator is empty.
  size_t text = w.out.size() - seplen;
  size_t counted = w.out.size();
  size_t needed = counted > text ? counted : text + 1;
  if (needed > 0x7fffffff) return GROUP_ERR_TOO_BIG;
  if (buffer && !*buffer) {
    char* out = static_cast<char*>(Ea_Alloc(needed));
    if (!out) return GROUP_ERR_RESOURCE_DEPLETION;
    memcpy(out, w.out.data(), text);
    out[text] = '\0';
    *buffer = out;
    *size = static_cast<int>(needed);
    return GROUP_OK;
  }
  if (*size == 0 || !buffer) {
    *size = static_cast<int>(needed);
    return GROUP_OK;
  }
  if (static_cast<size_t>(*size) < text + 1) {
    size_t keep = static_cast<size_t>(*size) - 1;
    memcpy(*buffer, w.out.data(), keep);
    (*buffer)[keep] = '\0';
    *size = static_cast<int>(needed);
    return GROUP_ERR_TOO_BIG;
  }
  memcpy(*buffer, w.out.data(), text);
  (*buffer)[text] = '\0';
  *size = static_cast<int>(needed);
  return GROUP_OK;
}

namespace {

int propGetSet(int set, Props& ps, _Group_DepthInfo_struct* d, _Group_MemoryInfo_struct* mem,
               _Group_PropString_struct* t, const char* name, _Group_Instance_struct* g,
               _Group_MonitorHandle_struct* m, bool instance) {
  for (int i = 0; i < ps.n; ++i) {
    int code = ps.p[i].code;
    intptr_t v = ps.p[i].value;
    if (!set) {
      if (!v) return GROUP_ERR_PROP_INVALID;
      void** slot = reinterpret_cast<void**>(v);
      int32_t* ival = reinterpret_cast<int32_t*>(v);
      switch (code) {
        case 3:
        case 5:
        case 13:
        case 7:
        case 8:
        case 15:
        case 19:
        case 37:
        case 44:
        case 45:
          if (code == 19 ? *slot != nullptr : *ival != 0) return GROUP_ERR_PROP_INVALID;
          break;
        default:
          if (*slot) return GROUP_ERR_PROP_INVALID;
      }
      switch (code) {
        case 3:
          *ival = d->resolution;
          break;
        case 5:
          *ival = d->subgroupsRequired;
          break;
        case 13:
          *ival = d->maxDepth;
          break;
        case 7:
          *ival = mem->check;
          break;
        case 8:
          *ival = mem->print;
          break;
        case 15:
          *ival = g->initialized;
          break;
        case 37:
          *ival = g->pendingGroups;
          break;
        case 44:
          *ival = g->cycleDebug;
          break;
        case 45:
          *ival = g->noxDebug;
          break;
        case 19:
          *slot = m->record ? m->record->closure : nullptr;
          break;
        case 33:
          *slot = g;
          break;
        case 18: {
          char* c = Ea_StrDup(name);
          if (!c) return GROUP_ERR_RESOURCE_DEPLETION;
          *slot = c;
          break;
        }
        default: {
          int ti = textIndex(code);
          if (ti < 0) return GROUP_ERR_PROP_UNSUPPORTED;
          if (t->text[ti]) {
            char* c = Ea_StrDup(t->text[ti]);
            if (!c) return GROUP_ERR_RESOURCE_DEPLETION;
            *slot = c;
          }
        }
      }
    } else {
      switch (code) {
        case 3:
          d->resolution = static_cast<int32_t>(v);
          break;
        case 5:
          d->subgroupsRequired = static_cast<int32_t>(v);
          break;
        case 13:
          d->maxDepth = static_cast<int32_t>(v);
          break;
        case 7:
          mem->check = static_cast<int32_t>(v);
          break;
        case 8:
          mem->print = static_cast<int32_t>(v);
          break;
        case 44:
          g->cycleDebug = static_cast<int32_t>(v);
          break;
        case 45:
          g->noxDebug = static_cast<int32_t>(v);
          break;
        case 19:
          if (m->record) m->record->closure = reinterpret_cast<void*>(v);
          break;
        case 25:
        case 26:
        case 27:
          if (!v) return GROUP_ERR_PROP_INVALID;
          if (textSet(*t, textIndex(code), reinterpret_cast<const char*>(v)) != GROUP_OK)
            return GROUP_ERR_RESOURCE_DEPLETION;
          break;
        default:
          return GROUP_ERR_UNSUPPORTED;  // read only
      }
    }
  }
  (void)instance;
  return GROUP_OK;
}

// In get mode every value is an out pointer; in set mode the texts and the
// closure are pointers and the settings ints.
int readGetSet(va_list ap, int set, std::initializer_list<int> accepted, Props& ps) {
  for (;;) {
    int code = va_arg(ap, int);
    if (code == 0) return GROUP_OK;
    if (code < 1 || code > 46) return GROUP_ERR_PROP_INVALID;
    bool ok = false;
    for (int a : accepted) ok = ok || a == code;
    if (!ok) return GROUP_ERR_PROP_UNSUPPORTED;
    bool ptr = !set || code == 19 || (code >= 23 && code <= 29) || code == 18 || code == 33;
    intptr_t v = ptr ? reinterpret_cast<intptr_t>(va_arg(ap, void*))
                     : static_cast<intptr_t>(va_arg(ap, int));
    if (ps.n < 48) ps.p[ps.n++] = Prop{code, v};
  }
}

}  // namespace

int Group_InstanceProperty(_Group_Instance_struct* g, int set, ...) {
  if (!instanceValid(g)) return GROUP_ERR_INSTANCE_INVALID;
  if (set != 0 && set != 1) return GROUP_ERR_ARGUMENT_INVALID;
  va_list ap;
  va_start(ap, set);
  Props ps;
  int rc = readGetSet(ap, set, {3, 5, 13, 7, 8, 15, 23, 24, 29, 25, 26, 27, 37, 44, 45}, ps);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  return propGetSet(set, ps, &g->depth, &g->memory, &g->texts, nullptr, g, nullptr, true);
}

int Group_MonitorHandleProperty(_Group_MonitorHandle_struct* m, int set, ...) {
  if (!monitorValid(m)) return GROUP_ERR_HANDLE_INVALID;
  if (set != 0 && set != 1) return GROUP_ERR_ARGUMENT_INVALID;
  va_list ap;
  va_start(ap, set);
  Props ps;
  int rc = readGetSet(ap, set, {3, 5, 13, 7, 8, 18, 19, 23, 24, 29, 25, 26, 27, 33}, ps);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  _Group_Entry_struct* e = m->handle->entry;
  return propGetSet(set, ps, &m->depth, &m->memory, &m->texts, e->name, e->instance, m, false);
}

int Group_Property(_Group_MonitorHandle_struct* m, int set, ...) {
  if (!monitorValid(m)) return GROUP_ERR_HANDLE_INVALID;
  if (set != 0 && set != 1) return GROUP_ERR_ARGUMENT_INVALID;
  va_list ap;
  va_start(ap, set);
  Props ps;
  int rc = readGetSet(ap, set, {3, 5, 13, 7, 8, 18, 23, 24, 29, 25, 26, 27}, ps);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  _Group_Entry_struct* e = m->handle->entry;
  return propGetSet(set, ps, &e->depth, &e->memory, &e->texts, e->name, e->instance, m, false);
}

void* Group_Alloc(_Group_Instance_struct*, size_t size, const char*, int, ...) {
  return Ea_Alloc(size);
}

int Group_Free(void* address, const char*, int line, ...) {
  va_list ap;
  va_start(ap, line);
  Props ps;
  int rc = readProps(ap, {7, 8, 9, 40}, ps);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  _Group_MemoryInfo_struct mem{};
  applyMemory(mem, ps);
  void** p = static_cast<void**>(address);
  if (mem.user == 1 && (!p || !*p)) return GROUP_ERR_ARGUMENT_INVALID;
  if (p) {
    Ea_Release(*p);
    *p = nullptr;
  }
  return GROUP_OK;
}

int Group_MemoryCheck(_Group_Instance_struct*, ...) { return GROUP_OK; }

int Group_ValidName(_Group_Instance_struct* g, const char* name, int type) {
  if (!instanceValid(g)) return 0;
  return nameValidFor(g, name, type) ? 1 : 0;
}

int Group_Modify(_Group_MonitorHandle_struct* m, const char** names, int* types, int* values,
                 int* codes, int* count, ...) {
  if (!m || m->tag != kMonitorTag || !monitorValid(m)) return GROUP_ERR_HANDLE_INVALID;
  va_list ap;
  va_start(ap, count);
  Props ps;
  int rc = readProps(ap, {11, 38, 39}, ps);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  if (!names || !types || !codes || !count || *count <= 0) return GROUP_ERR_ARGUMENT_INVALID;
  int partial = static_cast<int>(propValue(ps, GROUP_PROP_PARTIAL, 1));
  int restore = static_cast<int>(propValue(ps, _GROUP_PROP_RESTORE, 0));
  int skip = static_cast<int>(propValue(ps, _GROUP_PROP_SKIP_UPDATE, 0));
  int n = *count;
  *count = 0;
  _Group_Entry_struct* e = m->handle->entry;
  if (!restore && e->state == 1) return GROUP_ERR_PENDING;
  if ((rc = ensureItems(e, 3)) != GROUP_OK) return rc;
  markPass(e, 1);
  auto fail = [&](int code) {
    markPass(e, 4);
    removeFlat(e);
    return code;
  };
  if (partial) {
    for (int i = 0; i < n; ++i) {
      *count = i;
      _Group_ItemEntry_struct* item = nullptr;
      rc = modifyCheck(e, names[i], types[i], codes[i], &item);
      if (rc == GROUP_OK)
        rc =
            modifyDo(e, names[i], types[i], codes[i], item, values ? &values[i] : nullptr, restore);
      if (rc != GROUP_OK) return fail(rc);
    }
  } else {
    for (int i = 0; i < n; ++i) {
      *count = i;
      _Group_ItemEntry_struct* item = nullptr;
      rc = modifyCheck(e, names[i], types[i], codes[i], &item);
      if (rc != GROUP_OK) return fail(rc);
    }
    for (int i = 0; i < n; ++i) {
      *count = i;
      _Group_ItemEntry_struct* item = nullptr;
      if (codes[i] == 2) modifyCheck(e, names[i], types[i], codes[i], &item);
      if (codes[i] == 1 && e->items) {
        _Group_ItemEntry_struct* cur = nullptr;
        if (e->items->Lookup(e->items, names[i], &cur, nullptr) == TABLE_OK && cur &&
            cur->pending == MARK_KEPT)
          item = cur;
      }
      rc = modifyDo(e, names[i], types[i], codes[i], item, values ? &values[i] : nullptr, restore);
      if (rc != GROUP_OK) return fail(rc);
    }
  }
  *count = n;
  removeFlat(e);
  if (!skip) {
    rc = groupOutgoing(e);
    // A change the bus cannot carry stays local; the caller is told so.
    if (rc == GROUP_ERR_NOT_PUBLISHED) return rc;
    if (rc != GROUP_OK) return fail(rc);
  }
  return GROUP_OK;
}

int Group_Replace(_Group_MonitorHandle_struct* m, const char** names, int* types, int* values,
                  int* count, ...) {
  if (!m || m->tag != kMonitorTag || !monitorValid(m)) return GROUP_ERR_HANDLE_INVALID;
  va_list ap;
  va_start(ap, count);
  Props ps;
  int rc = readProps(ap, {11, 39}, ps);
  va_end(ap);
  if (rc != GROUP_OK) return rc;
  _Group_Entry_struct* e = m->handle->entry;
  removeFlat(e);
  if ((rc = ensureItems(e, 3)) != GROUP_OK) return rc;
  if (!count || *count < 0 || (*count > 0 && (!names || !types))) return GROUP_ERR_ARGUMENT_INVALID;
  if (e->state == 1) return GROUP_ERR_PENDING;
  int skip = static_cast<int>(propValue(ps, _GROUP_PROP_SKIP_UPDATE, 0));
  int n = *count;
  *count = 0;
  markPass(e, 0);
  for (int i = 0; i < n; ++i) {
    *count = i;
    _Group_ItemEntry_struct* item = nullptr;
    rc = modifyCheck(e, names[i], types[i], 1, &item);
    if (rc == GROUP_OK && (!item || item->pending != MARK_KEPT)) {
      int zero = 0;
      rc = modifyDo(e, names[i], types[i], 1, item, values ? &values[i] : &zero, 0);
    }
    if (rc != GROUP_OK) {
      markPass(e, 4);
      return rc;
    }
  }
  *count = n;
  if (!skip) {
    rc = groupOutgoing(e);
    if (rc == GROUP_ERR_NOT_PUBLISHED) return rc;
    if (rc != GROUP_OK) {
      markPass(e, 4);
      return rc;
    }
  }
  return GROUP_OK;
}

bool Group_ImageReadHeader(const unsigned char* image, uint32_t size, Group_ImageHeader* out) {
  if (!image || size < GROUP_IMAGE_HEADER || !out) return false;
  out->sequence = get32(image + 4);
  out->hostId = get32(image + 8);
  out->userId = get32(image + 12);
  out->processId = get32(image + 16);
  out->entryId = get32(image + 20);
  out->count = static_cast<int32_t>(get32(image + 64));
  out->nameOffset = get32(image + 68);
  out->nameLength = get32(image + 72);
  out->format = get32(image + 76);
  return true;
}

bool Group_ImageReadItem(const unsigned char* image, uint32_t size, const Group_ImageHeader& h,
                         int32_t index, Group_ImageItem* out) {
  if (index < 0 || index >= h.count) return false;
  uint64_t at = GROUP_IMAGE_HEADER + uint64_t{GROUP_IMAGE_RECORD} * static_cast<uint64_t>(index);
  if (at + GROUP_IMAGE_RECORD > size) return false;
  const unsigned char* r = image + at;
  uint32_t len = get16(r);
  uint64_t off = uint64_t{h.nameOffset} + get16(r + 2);
  out->status = r[4];
  out->type = r[5];
  // The name, with its NUL, must lie inside the image and end where its
  // length says.
  if (len == 0 || off + len > size) return false;
  const char* name = reinterpret_cast<const char*>(image + off);
  if (name[len - 1] != '\0' || memchr(name, '\0', len - 1)) return false;
  out->name = name;
  out->nameLength = len - 1;
  return true;
}

void _Group_TimerExpired(_Group_Entry_struct* e) {
  if (!entryValid(e)) return;
  _Group_Instance_struct* g = e->instance;
  if (e->state == 1 && g->pendingGroups > 0) --g->pendingGroups;
  e->timerRunning = 0;
  int result;
  if (e->create) {
    e->state = 2;
    result = GROUP_OK;
  } else {
    e->state = 3;
    result = GROUP_ERR_NOT_FOUND;
  }
  e->transient = 0;
  _Group_InvokeCallbacks(&e, 1, result);
}

void _Group_Incoming(_Group_Entry_struct* e, const unsigned char* image, uint32_t size, int) {
  if (!entryValid(e)) return;
  _Group_Instance_struct* g = e->instance;
  Group_ImageHeader h{};
  if (!image || !Group_ImageReadHeader(image, size, &h)) {
    if (e->timerRunning) {
      if (g->bus.removeTimer) g->bus.removeTimer(e, 1);
      _Group_TimerExpired(e);
    }
    return;
  }
  // Only the records that lie inside the image can be read.
  int32_t fit = static_cast<int32_t>((size - GROUP_IMAGE_HEADER) / GROUP_IMAGE_RECORD);
  int32_t n = h.count > 0 ? (h.count < fit ? h.count : fit) : 0;
  if (!e->items) {
    uint32_t buckets = static_cast<uint32_t>(n) + 5;
    if (ensureItems(e, buckets) != GROUP_OK) {
      _Group_InvokeCallbacks(&e, 1, GROUP_ERR_RESOURCE_DEPLETION);
      return;
    }
  }
  if (e->timerRunning) {
    if (g->bus.removeTimer) g->bus.removeTimer(e, 0);
    e->timerRunning = 0;
  }
  bool own = h.hostId == g->hostId && h.processId == g->processId && h.userId == g->userId &&
             h.entryId == e->entryId && static_cast<int32_t>(h.sequence) == e->sequence;
  e->myUpdate = own ? 1 : 0;
  if (own && e->state == 3) e->state = 2;
  int result = GROUP_OK;
  if (own && e->state == 2) {
    updatePass(e, 1);
  } else {
    bool update = e->state == 2;
    if (!update) {
      if (e->state == 1 && g->pendingGroups > 0) --g->pendingGroups;
      result = (e->create == 1 && e->exclusive) ? GROUP_ERR_ALREADY_EXISTS : GROUP_OK;
      e->state = 2;
    }
    markPass(e, 2);
    for (int32_t i = 0; i < n; ++i) {
      Group_ImageItem it{};
      // Records outside the image, or with a name outside it, are skipped
      // like any other record that cannot be applied.
      if (!Group_ImageReadItem(image, size, h, i, &it)) continue;
      if (!(it.type & 3)) continue;
      int code;
      if (update) {
        if (it.status == GROUP_ITEMSTATUS_ADDED)
          code = 1;
        else if (it.status == GROUP_ITEMSTATUS_REMOVED)
          code = 2;
        else
          continue;
      } else {
        if (it.status != GROUP_ITEMSTATUS_ADDED && it.status != GROUP_ITEMSTATUS_OLD) continue;
        code = 1;
      }
      int type = it.type & 3;
      _Group_ItemEntry_struct* item = nullptr;
      int rc = modifyCheck(e, it.name, type, code, &item);
      if (rc == GROUP_OK) rc = modifyDo(e, it.name, type, code, item, nullptr, 0);
      if (rc == GROUP_ERR_RESOURCE_DEPLETION) {
        result = rc;
        break;
      }
    }
    if (update)
      updatePass(e, 1);
    else
      updatePass(e, 0);
  }
  updatePass(e, 0);
  _Group_InvokeCallbacks(&e, 1, result);
}

void _Group_Dropped(_Group_Entry_struct* e) {
  if (!entryValid(e)) return;
  _Group_Instance_struct* g = e->instance;
  int transient = e->transient;
  contentsDestroy(e);
  if (e->state == 1 && g->pendingGroups > 0) --g->pendingGroups;
  e->state = 3;
  // Monitors whose cancellation announced this drop are released now.
  for (_Group_MonitorHandle_struct* m = g->monitors; m;) {
    _Group_MonitorHandle_struct* next = m->next;
    if (m->destroyDeferred && m->handle && m->handle->entry == e) {
      m->destroyDeferred = 0;
      m->ended = 1;
      if (e->callbackDepth > 0) {
        if (!m->cancelled) {
          m->cancelled = 1;
          ++e->monitorsToPurge;
        }
      } else {
        ++e->handleCount;  // hold the entry while its monitor goes
        monitorDestroy(m, false);
        --e->handleCount;
      }
    }
    m = next;
  }
  _Group_Entry_struct* held = e;
  ++held->handleCount;
  _Group_InvokeCallbacks(&held, 1, GROUP_ERR_DESTROYED);
  --held->handleCount;
  if (held->handleCount == 0 && held->transient) {
    entryFree(held);
    return;
  }
  if (!transient && !g->isPrivate && g->bus.subscribe) g->bus.subscribe(held);
}

int _Group_InvokeCallbacks(_Group_Entry_struct** pe, int all, int result) {
  if (!pe || !entryValid(*pe)) return GROUP_ERR_HANDLE_INVALID;
  _Group_Entry_struct* e = *pe;
  if (result != GROUP_ERR_RESOURCE_DEPLETION) {
    int rc = _Group_Flatten(e, 1, 0);
    if (rc != GROUP_OK) result = rc;
  }
  ++e->callbackDepth;
  int pairs[4];
  int np = 0;
  if (e->myUpdate) {
    pairs[np * 2] = GROUP_PROP_MY_UPDATE;
    pairs[np * 2 + 1] = 1;
    ++np;
  }
  if (result != GROUP_OK) {
    pairs[np * 2] = GROUP_PROP_ASYNC_ERROR;
    pairs[np * 2 + 1] = result;
    ++np;
  }
  for (_Group_CallbackRecord_struct* r = e->callbacks; r;) {
    _Group_CallbackRecord_struct* next = r->next;
    _Group_MonitorHandle_struct* m = r->monitor;
    if (m->cancelled || !(all == 1 || m->depth.resolution == 2)) {
      r = next;
      continue;
    }
    _Group_MsgHandle_struct msg{m, e->name, {nullptr, nullptr}};
    int rc =
        callMonitor(r, r->callback, r->closure, result == GROUP_OK ? &msg : nullptr, pairs, np);
    if (rc == GROUP_ERR_MONITOR_END) {
      if (!m->cancelled) {
        m->cancelled = 1;
        m->ended = 1;
        ++e->monitorsToPurge;
      }
    } else if (rc != GROUP_OK && rc != _GROUP_ERR_DLC_REMOVED) {
      break;
    }
    r = next;
  }
  --e->callbackDepth;
  if (e->callbackDepth == 0 && e->monitorsToPurge > 0) {
    ++e->handleCount;
    for (_Group_CallbackRecord_struct* r = e->callbacks; r;) {
      _Group_CallbackRecord_struct* next = r->next;
      if (r->monitor->cancelled) monitorDestroy(r->monitor, true);
      r = next;
    }
    e->monitorsToPurge = 0;
    --e->handleCount;
  }
  // Groups that contain this one hear about the change too.
  if (e->items) {
    struct Up {
      _Group_Entry_struct* parents[64];
      int n;
    } up{{}, 0};
    e->items->Traverse(
        e->items,
        [](const char** key, _Group_ItemEntry_struct** value, void* closure) -> Table_enum {
          if (!key || !value) return TABLE_OK;
          auto* u = static_cast<Up*>(closure);
          if ((*value)->type == _GROUP_ITEMTYPE_UPLINK && u->n < 64)
            u->parents[u->n++] = (*value)->parent;
          return TABLE_OK;
        },
        &up, nullptr, nullptr, nullptr);
    ++e->callbackDepth;  // the parents' callbacks must not free this entry
    for (int i = 0; i < up.n; ++i) {
      _Group_Entry_struct* p = up.parents[i];
      if (entryValid(p) && p->callbackDepth == 0) _Group_InvokeCallbacks(&p, 0, result);
    }
    --e->callbackDepth;
  }
  if (e->handleCount == 0 && e->transient && e->callbackDepth == 0) {
    entryFree(e);
    *pe = nullptr;
  }
  return GROUP_OK;
}

int _get_processid() { return static_cast<int>(getpid()); }

namespace {
const char* const kErrNames[] = {"GROUP_OK",
                                 "GROUP_ERR_FORMINIT_FAILED",
                                 "GROUP_ERR_UNINITIALIZED",
                                 "GROUP_ERR_HANDLE_INVALID",
                                 "GROUP_ERR_INSTANCE_INVALID",
                                 "GROUP_ERR_ARGUMENT_INVALID",
                                 "GROUP_ERR_TYPE_INVALID",
                                 "GROUP_ERR_NAME_INVALID",
                                 "GROUP_ERR_PROP_INVALID",
                                 "GROUP_ERR_PROP_UNIMPLEMENTED",
                                 "GROUP_ERR_PROP_UNSUPPORTED",
                                 "GROUP_ERR_NOT_FOUND",
                                 "GROUP_ERR_GROUP_NONEXISTENT",
                                 "GROUP_ERR_UNIMPLEMENTED",
                                 "GROUP_ERR_UNSUPPORTED",
                                 "GROUP_ERR_ALREADY_EXISTS",
                                 "GROUP_ERR_TOO_BIG",
                                 "GROUP_ERR_CYCLE_DETECTED",
                                 "GROUP_ERR_RESOURCE_DEPLETION",
                                 "GROUP_ERR_INCOMPLETE",
                                 "GROUP_ERR_TRAVERSE_END",
                                 "GROUP_ERR_MONITOR_END",
                                 "GROUP_ERR_PENDING",
                                 "GROUP_ERR_PRIVATE_GROUP",
                                 "GROUP_ERR_DESTROYED",
                                 "GROUP_ERR_CANCELLED",
                                 "GROUP_ERR_INTERNAL_ERROR",
                                 "GROUP_ERR_NOX_ERROR",
                                 "GROUP_ERR_FORM_ERROR",
                                 "GROUP_ERR_EVM_ERROR",
                                 "GROUP_ERR_PERMISSION_DENIED",
                                 "_GROUP_ERR_DLC_REMOVED",
                                 "_GROUP_ERR_NO_MEMORY",
                                 "_GROUP_ERR_NO_QZ_SESSION",
                                 "_GROUP_ERR_ZZZ",
                                 "GROUP_ERR_NOT_PUBLISHED"};
const char* const kPropNames[] = {"GROUP_PROP_EOP",
                                  "GROUP_PROP_CREATE",
                                  "GROUP_PROP_EXCLUSIVE",
                                  "GROUP_PROP_RESOLUTION",
                                  "GROUP_PROP_SYNC_CALLBACK",
                                  "GROUP_PROP_SUBGROUPS_REQUIRED",
                                  "GROUP_PROP_CHANGED_SUBGROUP",
                                  "GROUP_PROP_MEMORY_CHECK",
                                  "GROUP_PROP_MEMORY_PRINT",
                                  "GROUP_PROP_MEMORY_USER",
                                  "GROUP_PROP_MEMORY_INDEX",
                                  "GROUP_PROP_PARTIAL",
                                  "GROUP_PROP_PRIVATE",
                                  "GROUP_PROP_MAX_DEPTH",
                                  "GROUP_PROP_ITEM_DEPTH",
                                  "GROUP_PROP_INITIALIZED",
                                  "GROUP_PROP_DESTROY",
                                  "GROUP_PROP_TRANSIENT",
                                  "GROUP_PROP_NAME",
                                  "GROUP_PROP_CLOSURE",
                                  "GROUP_PROP_ITEM_TYPE",
                                  "GROUP_PROP_ITEM_STATUS",
                                  "GROUP_PROP_ITEM_STATUS_PTR",
                                  "GROUP_PROP_PFX_GROUP_NAME",
                                  "GROUP_PROP_PFX_DOV",
                                  "GROUP_PROP_SEPARATOR",
                                  "GROUP_PROP_PFX_SUBGROUP",
                                  "GROUP_PROP_SFX_SUBGROUP",
                                  "GROUP_PROP_MSG_COPY",
                                  "GROUP_PROP_PREFIX",
                                  "GROUP_PROP_PFX_CHAR",
                                  "GROUP_PROP_FILE_SIZE",
                                  "GROUP_PROP_ASYNC_ERROR",
                                  "GROUP_PROP_INSTANCE",
                                  "GROUP_PROP_ROBUST",
                                  "GROUP_PROP_ECHO_FILTER",
                                  "GROUP_PROP_MY_UPDATE",
                                  "GROUP_PROP_PENDING_GROUPS",
                                  "_GROUP_PROP_RESTORE",
                                  "_GROUP_PROP_SKIP_UPDATE",
                                  "_GROUP_PROP_MEMORY_INFO",
                                  "_GROUP_PROP_MEMORY_CLEAN",
                                  "_GROUP_PROP_DEPTH_INFO",
                                  "_GROUP_PROP_STRING_INFO",
                                  "_GROUP_PROP_CYCLE_DEBUG",
                                  "_GROUP_PROP_NOX_DEBUG",
                                  "_GROUP_PROP_USE_QZ",
                                  "_GROUP_PROP_ZZZ"};
}  // namespace

const char* Group_ErrString(int v) {
  if (v < 0 || v >= static_cast<int>(sizeof kErrNames / sizeof *kErrNames)) return "<unknown>";
  return kErrNames[v];
}

const char* Group_Prop_String(int v) {
  if (v < 0 || v >= static_cast<int>(sizeof kPropNames / sizeof *kPropNames)) return "<unknown>";
  return kPropNames[v];
}

const char* Group_ItemType_String(int v) {
  switch (v) {
    case 0:
      return "GROUP_ITEMTYPE_NONE";
    case 1:
      return "GROUP_ITEMTYPE_TERMINAL";
    case 2:
      return "GROUP_ITEMTYPE_SUBGROUP";
    case 3:
      return "GROUP_ITEMTYPE_ITEM";
    case 4:
      return "_GROUP_ITEMTYPE_UPLINK";
    case 255:
      return "_GROUP_ITEMTYPE_ANY";
    case 256:
      return "_GROUP_ITEMTYPE_ZZZ";
    default:
      return "<unknown>";
  }
}

const char* Group_ItemStatus_String(int v) {
  switch (v) {
    case 0:
      return "GROUP_ITEMSTATUS_NONE";
    case 1:
      return "GROUP_ITEMSTATUS_ADDED";
    case 2:
      return "GROUP_ITEMSTATUS_OLD";
    case 3:
      return "GROUP_ITEMSTATUS_CURRENT";
    case 4:
      return "GROUP_ITEMSTATUS_REMOVED";
    case 255:
      return "GROUP_ITEMSTATUS_ANY";
    case 256:
      return "_GROUP_ITEMSTATUS_ZZZ";
    default:
      return "<unknown>";
  }
}
