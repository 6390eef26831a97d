// Field views of a LUME3 service table and the update's extraction through
// them from the subject cache.
#include <cstring>

#include "bus/cache/NoxCache.h"
#include "bus/lume3/Lume3Internal.h"

namespace qmx {
namespace nox {

namespace {

class _NoxLume3View : public NoxLume3View {
 public:
  _NoxLume3View(NoxMsg* def, unsigned long n) : id(n) { definition.Copy(def); }
  ~_NoxLume3View() override { id = static_cast<unsigned long>(-1); }
  bool MatchingView(NoxLume3View* other) override {
    auto* o = dynamic_cast<_NoxLume3View*>(other);
    if (!o || (o->flags & 0x7fffffffu) != (flags & 0x7fffffffu)) return false;
    if ((flags & 0x80000000u) && (o->flags & 0x80000000u)) return cacheView.Matches(&o->cacheView);
    NoxField ha, hb;
    NoxMsg* a = Names(definition, ha);
    NoxMsg* b = Names(o->definition, hb);
    NoxField fa, fb;
    NoxErr ea = a ? fa.First(a) : NoxErr(NOX_ERR_CLASS_MSG, 11);
    NoxErr eb = b ? fb.First(b) : NoxErr(NOX_ERR_CLASS_MSG, 11);
    while (ea.ok() && eb.ok()) {
      if (!fa.name || !fb.name || strcmp(fa.name, fb.name) != 0) return false;
      ea = fa.Next();
      eb = fb.Next();
    }
    return true;
  }
  // The "CREATE_VIEW" sub-message of a definition, or null; it lives as
  // long as the holder.
  static NoxMsg* Names(NoxMsg& def, NoxField& holder) {
    if (!def.Get("CREATE_VIEW", holder).ok() || holder.value.type != NOXMSG_MESSAGE) return nullptr;
    return holder.value.val.msg;
  }
  bool Prepare(NoxCache* cache) {
    if (flags & 0x80000000u) return true;
    NoxField f;
    if (!definition.Get("CREATE_VIEW", f).ok() || f.value.type != NOXMSG_MESSAGE) return false;
    if (!cacheView.FromNoxMsg(cache, f.value.val.msg).ok()) return false;
    flags |= 0x80000000u;
    return true;
  }

  unsigned long id;
  uint32_t flags = 0;
  NoxMsg definition;
  NoxCacheView cacheView;
};

uint32_t CountFields(NoxMsg* m) {
  uint32_t n = 0;
  NoxField f;
  for (NoxErr e = f.First(m); e.ok(); e = f.Next()) ++n;
  return n;
}

}  // namespace

NoxErr NoxServiceTable::AddViewField(NoxMsg* definition, const char* name) {
  if (!impl_ || !definition || !name) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  NoxField cv;
  if (!definition->Get("CREATE_VIEW", cv).ok() || cv.value.type != NOXMSG_MESSAGE) {
    NoxMsg empty;
    definition->Append("CREATE_VIEW", &empty);
    if (!definition->Get("CREATE_VIEW", cv).ok()) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  }
  // Rebuilt in ascending byte order with the new name in its place.
  NoxMsg sorted;
  bool placed = false;
  NoxField f;
  for (NoxErr e = f.First(cv.value.val.msg); e.ok(); e = f.Next()) {
    if (!f.name) continue;
    int c = strcmp(f.name, name);
    if (c == 0) return Result(NOX_LUME3_ERR_NONE);
    if (c > 0 && !placed) {
      sorted.Append(name, "");
      placed = true;
    }
    sorted.Append(&f);
  }
  if (!placed) sorted.Append(name, "");
  definition->Update("CREATE_VIEW", &sorted);
  return Result(NOX_LUME3_ERR_NONE);
}

NoxErr NoxServiceTable::CreateView(NoxMsg* definition, NoxLume3View** out) {
  _NoxServiceTable* t = impl_;
  if (!t || !definition || !out) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  size_t slot = 0;
  while (slot < t->views.size() && t->views[slot]) ++slot;
  auto* v = new _NoxLume3View(definition, slot);
  if (slot == t->views.size())
    t->views.push_back(v);
  else
    t->views[slot] = v;
  NoxField holder;
  NoxMsg* names = _NoxLume3View::Names(v->definition, holder);
  v->flags = names ? CountFields(names) : 0;
  if (names && t->cache) v->Prepare(t->cache);
  *out = v;
  return Result(NOX_LUME3_ERR_NONE);
}

NoxErr NoxServiceTable::DestroyView(NoxLume3View* view) {
  _NoxServiceTable* t = impl_;
  if (!t || !view) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  for (NoxLume3View*& slot : t->views)
    if (slot == view) {
      slot = nullptr;
      delete view;
      return Result(NOX_LUME3_ERR_NONE);
    }
  return Result(NOX_LUME3_ERR_ENTITLEMENT);
}

bool _NoxLume3SubUpdate::IsCacheable() {
  if (attributes & 1) return false;
  return type != NOX_MSG_INITIAL_PASS_THRU && type != NOX_MSG_UPDATE_PASS_THRU;
}

NoxErr _NoxLume3SubUpdate::ViewData(NoxLume3View* view, char* buffer, unsigned long& length,
                                    char delta) {
  if (!view || !buffer) return NoxErr(NOX_ERR_CLASS_LUME3, 1);
  auto* v = dynamic_cast<_NoxLume3View*>(view);
  if (!v) return NoxErr(NOX_ERR_CLASS_LUME3, 1);
  if (!node || !node->currentCacheMsg) return NoxErr(NOX_ERR_CLASS_LUME3, 0);
  NoxMsg m;
  if (!data || !m.UnPackReceived(static_cast<char*>(data), dataSize).ok())
    return NoxErr(NOX_ERR_CLASS_LUME3, 3);
  _NoxServiceTable* t = node->Table();
  if (!t || !t->cache) return NoxErr(NOX_ERR_CLASS_LUME3, 5);
  if (!v->Prepare(t->cache)) return NoxErr(NOX_ERR_CLASS_LUME3, 9);
  NoxCacheView inter;
  if (!inter.FromIntersection(t->cache, &m, &v->cacheView).ok())
    return NoxErr(NOX_ERR_CLASS_LUME3, 5);
  NoxCacheMsg cm;
  if (!t->cache->Find(node->Subject(), &cm).ok()) return NoxErr(NOX_ERR_CLASS_LUME3, 5);
  (void)delta;
  NoxMsg out;
  NoxErr e = cm.MsgDataNoxMsg(&out, &inter);
  if (e.errCode == 6 || e.errCode == 14) {
    length = 0;
    return NoxErr(NOX_ERR_CLASS_LUME3, 0);
  }
  if (!e.ok()) return NoxErr(NOX_ERR_CLASS_LUME3, 5);
  const uint32_t n = out.PackSize(nullptr);
  char* packed = out.Packed();
  if (!packed || n > length) return NoxErr(NOX_ERR_CLASS_LUME3, 10);
  memcpy(buffer, packed, n);
  length = n;
  return NoxErr(NOX_ERR_CLASS_LUME3, 0);
}

NoxErr _NoxLume3SubUpdate::DeltaProcessedData(char* buffer, unsigned long& length) {
  if (!buffer) return NoxErr(NOX_ERR_CLASS_LUME3, 1);
  if (!node || !node->currentCacheMsg) return NoxErr(NOX_ERR_CLASS_LUME3, 0);
  _NoxServiceTable* t = node->Table();
  if (!t || !t->cache) return NoxErr(NOX_ERR_CLASS_LUME3, 5);
  NoxCacheMsg cm;
  if (!t->cache->Find(node->Subject(), &cm).ok()) return NoxErr(NOX_ERR_CLASS_LUME3, 5);
  NoxMsg out;
  NoxErr e = cm.MsgDataNoxMsg(&out, nullptr);
  if (!e.ok()) return NoxErr(NOX_ERR_CLASS_LUME3, e.errCode == 14 ? 11 : 5);
  const uint32_t n = out.PackSize(nullptr);
  char* packed = out.Packed();
  if (!packed || n > length) return NoxErr(NOX_ERR_CLASS_LUME3, 10);
  memcpy(buffer, packed, n);
  length = n;
  return NoxErr(NOX_ERR_CLASS_LUME3, 0);
}

}  // namespace nox
}  // namespace qmx
