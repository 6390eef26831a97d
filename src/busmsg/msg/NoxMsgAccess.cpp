// Named access to a NoxMsg: lookup by name, index or dotted path, typed
// getters, Apply, the format-independent field step, activation of nested
// messages, and the light reader IntNoxField over received native packets.
//
// Format-specific work (first and next field, name comparison, decoding) is
// done by the walker of the message's format; this file dispatches and
// composes them.
#include <cstring>
#include <vector>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/msg/NoxMsgEditInternal.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

namespace {

// Process-wide name separator; set during start-up, before messages are
// shared between threads.
char g_nameSeparator = '.';

uint32_t be32(const unsigned char* q) { return qmx::support::loadBe32(q); }

// Name length as stored: characters plus the NUL.
uint32_t storedLength(const char* name) { return static_cast<uint32_t>(strlen(name)) + 1; }

// Descends into the nested message of the field at `pos` of `outer`: the
// field is decoded (linked into the activation chain as `field` asks), the
// nested message takes the outer one's separator setting, and `inside`
// continues the lookup in it. A field that is no message is not found.
// Without `link` the nested object goes with the step: the field keeps its
// decoded content (which lies in the outer buffer) but cannot step on.
template <typename Inside>
NoxErr descendInto(NoxMsg* outer, char* pos, NoxField& field, uint32_t link, Inside inside) {
  NoxField step;
  step.link_nested = field.link_nested;
  NoxErr r = step.UnPack(outer, pos);
  if (!r.ok()) return outer->error = r;
  if (step.value.type != NOXMSG_MESSAGE || !step.value.val.msg)
    return outer->error = NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_NotFound);
  NoxMsg* nested = step.value.val.msg;
  nested->separator = outer->separator;
  nested->separator_set = outer->separator_set;
  outer->error = inside(nested);
  if (!link) {
    field.msg = nullptr;
    field.next = nullptr;
  }
  return outer->error;
}

}  // namespace

char NoxMsg::SetNameSeparator(char sep) {
  const char prev = g_nameSeparator;
  g_nameSeparator = sep;
  return prev;
}

char NoxMsg::GetNameSeparator() { return g_nameSeparator; }

char NoxMsg::SetInstanceNameSeparator(char sep) {
  const char prev = separator;
  separator = sep;
  separator_set = 1;
  return prev;
}

static char effectiveSeparator(const NoxMsg* m) {
  return m->separator_set ? m->separator : g_nameSeparator;
}

// ------------------------------------------------------------ field steps

char* NoxMsg::Next(char* pos) {
  if (!pos || !start || pos < start || pos >= end) return nullptr;
  char* n = nullptr;
  if (NoxMsgP::IsNativeLayout(format)) {
    n = NoxMsgP::NextNoxField(this, pos);
  } else {
    const NoxMsgWalker* w = NoxMsgP::Walker(format);
    if (!w || !w->next) return nullptr;
    n = w->next(this, pos);
  }
  // A step that does not move forward would make every walk endless.
  if (!n || n <= pos || n >= end) return nullptr;
  return n;
}

int NoxMsg::NameCmp(char* pos, const char* name, uint32_t nameLength) {
  if (!pos || !name || !start || pos < start || pos >= end) return -1;
  if (format == NOXMSG_FMT_NATIVE || format == NOXMSG_FMT_NATIVE_BUS) {
    const uint8_t stored = static_cast<uint8_t>(*pos);
    if (stored == 0 || stored != nameLength) return -1;
    // The stored name must lie inside the message and end in its NUL.
    if (static_cast<size_t>(end - pos) < 1u + stored || pos[stored] != '\0') return -1;
    return NoxStrCmp(pos + 1, name);
  }
  if (format == NOXMSG_FMT_ANSI_PAGE) return -1;
  const NoxMsgWalker* w = NoxMsgP::Walker(format);
  if (!w || !w->nameCmp) return -1;
  return w->nameCmp(this, pos, name, nameLength);
}

// ---------------------------------------------------------------- Find

char* NoxMsg::Find(const char* name) {
  if (!name) return nullptr;
  if (view && !NoxMsgP::ViewMatch(view, name)) return nullptr;
  const uint32_t len = storedLength(name);
  for (char* p = First(); p; p = Next(p)) {
    if (NameCmp(p, name, len) == 0) return p;
  }
  return nullptr;
}

char* NoxMsg::Find(uint32_t index) {
  uint32_t i = 0;
  for (char* p = First(); p; p = Next(p), ++i) {
    if (i < index) continue;
    if (!view) return p;
    NoxField f;
    f.names_only = 1;
    if (!f.UnPack(this, p).ok()) return nullptr;
    return NoxMsgP::ViewMatch(view, f.name) ? p : nullptr;
  }
  return nullptr;
}

// ------------------------------------------------------------ path lookup

NoxErr NoxMsg::GetChild(const char* name, NoxField& field, uint32_t link) {
  field.link_nested = link ? 1 : 0;
  if (!name) return setError(NoxMsg_BadArgument);
  const char sep = effectiveSeparator(this);
  const char* cut = sep ? strchr(name, sep) : nullptr;
  if (!cut) {
    char* pos = Find(name);
    if (!pos) return setError(NoxMsg_NotFound);
    error = field.UnPack(this, pos);
    error.errClass = NOX_ERR_CLASS_MSG;
    return error;
  }

  // First component, cut to 255 characters.
  char first[NOXMSG_MAX_NAME_LENGTH + 1];
  size_t n = static_cast<size_t>(cut - name);
  if (n > NOXMSG_MAX_NAME_LENGTH) n = NOXMSG_MAX_NAME_LENGTH;
  memcpy(first, name, n);
  first[n] = '\0';
  char* pos = Find(first);
  if (!pos) return setError(NoxMsg_NotFound);
  return descendInto(this, pos, field, link,
                     [&](NoxMsg* nested) { return nested->GetChild(cut + 1, field, link); });
}

NoxErr NoxMsg::GetChild(uint32_t* path, uint32_t length, uint32_t depth, NoxField& field,
                        uint32_t link) {
  field.link_nested = link ? 1 : 0;
  if (!path || length == 0 || depth >= length) return setError(NoxMsg_BadArgument);
  char* pos = Find(path[depth]);
  if (!pos) return setError(NoxMsg_NotFound);
  if (depth == length - 1) {
    error = field.UnPack(this, pos);
    return error;
  }
  return descendInto(this, pos, field, link, [&](NoxMsg* nested) {
    return nested->GetChild(path, length, depth + 1, field, link);
  });
}

NoxErr NoxMsg::Get(const char* name, NoxField& field) {
  if (!name) return setError(NoxMsg_BadArgument);
  field.ReUse();
  return GetChild(name, field, 0);
}

NoxErr NoxMsg::Get(uint32_t* path, uint32_t length, NoxField& field) {
  if (!path) return setError(NoxMsg_BadArgument);
  field.ReUse();
  return GetChild(path, length, 0, field, 0);
}

// ------------------------------------------------------------ typed getters

namespace {

template <typename T>
NoxErr getConverted(NoxMsg* m, const char* name, T& dst) {
  NoxField f;
  NoxErr r = m->Get(name, f);
  if (!r.ok()) return r;
  m->error.errCode = f.Convert(dst).errCode;
  return m->error;
}

}  // namespace

NoxErr NoxMsg::Get(const char* name, int8_t& v) { return getConverted(this, name, v); }
NoxErr NoxMsg::Get(const char* name, uint8_t& v) { return getConverted(this, name, v); }
NoxErr NoxMsg::Get(const char* name, int16_t& v) { return getConverted(this, name, v); }
NoxErr NoxMsg::Get(const char* name, uint16_t& v) { return getConverted(this, name, v); }
NoxErr NoxMsg::Get(const char* name, int32_t& v) { return getConverted(this, name, v); }
NoxErr NoxMsg::Get(const char* name, uint32_t& v) { return getConverted(this, name, v); }
NoxErr NoxMsg::Get(const char* name, int64_t& v) { return getConverted(this, name, v); }
NoxErr NoxMsg::Get(const char* name, uint64_t& v) { return getConverted(this, name, v); }
NoxErr NoxMsg::Get(const char* name, float& v) { return getConverted(this, name, v); }
NoxErr NoxMsg::Get(const char* name, double& v) { return getConverted(this, name, v); }

NoxErr NoxMsg::Get(const char* name, char* text, uint32_t capacity) {
  NoxField f;
  NoxErr r = Get(name, f);
  if (!r.ok()) return r;
  error.errCode = f.Convert(text, capacity).errCode;
  return error;
}

NoxErr NoxMsg::Get(const char* name, NoxMsg_type, uint8_t& v) {
  NoxField f;
  NoxErr r = Get(name, f);
  if (!r.ok()) return r;
  error.errCode = f.Convert(NOXMSG_BOOLEAN, 1, &v).errCode;
  return error;
}

NoxErr NoxMsg::Get(const char* name, NoxMsg_type type, uint32_t size, void* dst) {
  NoxField f;
  NoxErr r = Get(name, f);
  if (!r.ok()) return r;
  error.errCode = f.Convert(type, size, dst).errCode;
  return error;
}

NoxErr NoxMsg::Get(const char* name, char*& text) {
  NoxField f;
  NoxErr r = Get(name, f);
  if (!r.ok()) return r;
  if (f.value.type != NOXMSG_STRING) return setError(NoxMsg_NotFound);
  text = const_cast<char*>(f.value.val.ptr);
  return setError(NoxMsg_OK);
}

// ----------------------------------------------------------------- Apply

NoxErr NoxMsg::Apply(const char* name, int32_t (*fn)(NoxMsg*, NoxField*, void*), const void* arg) {
  if (!fn) return setError(NoxMsg_BadArgument);
  if (name && view && !NoxMsgP::ViewMatch(view, name)) return setError(NoxMsg_OK);
  const uint32_t len = name ? storedLength(name) : 0;
  char* p = First();
  while (p) {
    // The walk keeps its place as an offset: the function may edit the
    // message and move its buffer.
    const ptrdiff_t at = p - start;
    if (!name || NameCmp(p, name, len) == 0) {
      NoxField f;
      f.names_only = apply_names_only;
      NoxErr r = f.UnPack(this, p);
      if (!r.ok()) {
        error = r;
        return error;
      }
      if (!view || NoxMsgP::ViewMatch(view, f.name)) {
        if (fn(this, &f, const_cast<void*>(arg)) != 0) return setError(NoxMsg_ApplyCallback);
      }
    }
    if (!start || at >= end - start) break;
    p = Next(start + at);
  }
  return setError(NoxMsg_OK);
}

// -------------------------------------------------------------- activation

namespace {

// Makes the last MESSAGE field of the active level active.
NoxErr activateInner(NoxMsg* m) {
  char* last = nullptr;
  {
    NoxField h;
    h.names_only = 1;
    for (char* p = m->First(); p; p = m->Next(p)) {
      if (!h.UnPack(m, p).ok()) break;
      if (h.value.type == NOXMSG_MESSAGE) last = p;
    }
  }
  if (!last) return m->error = NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_NotFound);
  // Objects left below the active level by a linked lookup are stale.
  if (m->inner) NoxMsgP::DeleteSubmsgs(m);
  NoxField f;
  f.link_nested = 1;
  NoxErr r = f.UnPack(m, last);
  if (!r.ok()) {
    if (m->inner) NoxMsgP::DeleteSubmsgs(m);
    m->error = r;
    return r;
  }
  if (!m->inner) return m->error = NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_NotFound);
  NoxMsgP::SwapMsgs(m, m->inner);
  return m->error = NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_OK);
}

// Makes the enclosing level active and drops the object of the level left.
NoxErr activateOuter(NoxMsg* m) {
  if (!m->outer) return m->error = NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_NotFound);
  NoxMsgP::SwapMsgs(m, m->outer);
  NoxMsg* left = m->inner;
  if (left) {
    if (left->inner) NoxMsgP::DeleteSubmsgs(left);
    left->outer = nullptr;
    left->start = left->end = nullptr;
    delete left;
    m->inner = nullptr;
  }
  return m->error = NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_OK);
}

// Makes the nested message a linked lookup found the active level: `r` is
// the lookup's result and `f` the field it found. Anything but a message
// leaves the message at its top level.
NoxErr activateFound(NoxMsg* m, NoxErr r, const NoxField& f) {
  if (!r.ok()) {
    NoxMsgP::DeleteSubmsgs(m);
    return m->error = r;
  }
  if (f.value.type != NOXMSG_MESSAGE || !m->inner) {
    NoxMsgP::DeleteSubmsgs(m);
    return m->error = NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_NotFound);
  }
  NoxMsgP::FlipMsgs(m);
  return m->error = NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_OK);
}

}  // namespace

NoxErr NoxMsgP_ActivateInner(NoxMsg* m) { return activateInner(m); }
NoxErr NoxMsgP_ActivateOuter(NoxMsg* m) { return activateOuter(m); }

NoxErr NoxMsg::Activate(const char* name) {
  if (capturing) return CaptureActivate(name);
  const char sep = effectiveSeparator(this);
  if (name && sep && name[0] == sep) {
    if (name[1] == '\0') return activateInner(this);
    if (name[1] == sep && name[2] == '\0') return activateOuter(this);
  }
  NoxMsgP::ReturnToTop(this);
  if (!name) return setError(NoxMsg_OK);
  NoxField f;
  NoxErr r = GetChild(name, f, 1);
  return activateFound(this, r, f);
}

NoxErr NoxMsg::Activate(uint32_t* path, uint32_t length) {
  if (capturing) return CaptureActivate(path, length);
  NoxMsgP::ReturnToTop(this);
  if (!path) return setError(NoxMsg_OK);
  if (length == 0) return setError(NoxMsg_BadArgument);
  NoxField f;
  NoxErr r = GetChild(path, length, 0, f, 1);
  return activateFound(this, r, f);
}

// ------------------------------------------------------------ IntNoxField

namespace {

// Reads a flags byte and its 1- or 4-byte size at `p`; false when they do not
// fit before `e`.
bool readTypeAndSize(const unsigned char*& p, const unsigned char* e, uint8_t& flags,
                     uint32_t& size) {
  if (e - p < 2) return false;
  flags = *p++;
  if (flags & NOXMSG_FLAG_LONG_SIZE) {
    if (e - p < 4) return false;
    size = be32(p);
    p += 4;
  } else {
    size = *p++;
  }
  return true;
}

}  // namespace

bool IntNoxField::getNextField(IntNoxMsg& m) {
  if (!m.pos || !m.end || m.end - m.pos < 3) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(m.pos);
  const unsigned char* e = reinterpret_cast<const unsigned char*>(m.end);
  const uint8_t nl = *p++;
  const unsigned char* nm = p;
  if (static_cast<size_t>(e - p) < nl) return false;
  p += nl;
  uint8_t f;
  uint32_t sz;
  if (!readTypeAndSize(p, e, f, sz)) return false;
  if (static_cast<size_t>(e - p) < sz) return false;
  const unsigned char* v = p;
  p += sz;
  int32_t id = 0;
  if (!(f & NOXMSG_FLAG_HINT) && (f & NOXMSG_FLAG_FID)) {
    if (e - p < 4) return false;
    id = static_cast<int32_t>(be32(p));
    p += 4;
  }
  name_length = nl;
  name = nl ? reinterpret_cast<const char*>(nm) : nullptr;
  flags = f;
  type = f & NOXMSG_TYPE_MASK;
  size = sz;
  value = reinterpret_cast<const char*>(v);
  fid = id;
  m.pos = reinterpret_cast<const char*>(p);
  return true;
}

bool IntNoxField::getHint(IntNoxMsg& m) {
  if (!m.pos || !m.end || m.pos >= m.end) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(m.pos);
  const unsigned char* e = reinterpret_cast<const unsigned char*>(m.end);
  uint8_t h;
  uint32_t sz;
  if (!readTypeAndSize(p, e, h, sz)) return false;
  // An ARRAY's hint size is its element size and a PARTIAL's the slice
  // offset: neither is followed by bytes.
  const bool noBytes = type == NOXMSG_ARRAY || type == NOXMSG_PARTIAL;
  const unsigned char* v = p;
  if (!noBytes) {
    if (static_cast<size_t>(e - p) < sz) return false;
    p += sz;
  }
  int32_t id = fid;
  if (h & NOXMSG_FLAG_FID) {
    if (e - p < 4) return false;
    id = static_cast<int32_t>(be32(p));
    p += 4;
  }
  flags = h;
  type = h & NOXMSG_TYPE_MASK;
  size = sz;
  value = noBytes ? nullptr : reinterpret_cast<const char*>(v);
  fid = id;
  m.pos = reinterpret_cast<const char*>(p);
  return true;
}

bool IntNoxField::getNextSimpleUScalar(IntNoxMsg& m) {
  if (!m.pos || !m.end || m.pos >= m.end) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(m.pos);
  const unsigned char* e = reinterpret_cast<const unsigned char*>(m.end);
  const uint8_t nl = *p++;
  const unsigned char* nm = p;
  if (static_cast<size_t>(e - p) < nl) return false;
  p += nl;
  uint8_t f;
  uint32_t sz;
  if (!readTypeAndSize(p, e, f, sz)) return false;
  // The caller reads the value next: it must lie inside the packet.
  if (static_cast<size_t>(e - p) < sz) return false;
  name_length = nl;
  name = nl ? reinterpret_cast<const char*>(nm) : nullptr;
  flags = f;
  type = f & NOXMSG_TYPE_MASK;
  size = sz;
  value = reinterpret_cast<const char*>(p);
  m.pos = value;
  return type == NOXMSG_UINT;
}

}  // namespace nox
}  // namespace qmx
