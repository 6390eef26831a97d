// Editing of a NoxMsg in its packed form: Append, Update, Insert, the
// pre-encoded AppendFast/UpdateFast, Remove, Rename, and Adjust, the one
// routine that moves bytes, grows the buffer and keeps the header and every
// enclosing nested-message size right.
//
// Every edit works on the active message (a nested one after Activate). An
// edit that fails leaves the message's bytes as they were: fields are packed
// before the gap for them is kept, and a gap opened for a field that then
// fails to pack is closed again.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/msg/NoxMsgEditInternal.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

namespace {

constexpr uint32_t kFirstBlock = 2048;
constexpr uint32_t kMinGrowth = 1024;
// Fields up to this size are packed on the stack before they are placed.
constexpr uint32_t kStackPack = 512;

// The object holding the top-level buffer of `m`'s activation chain.
NoxMsg* topOf(NoxMsg* m) {
  while (m->outer) m = m->outer;
  return m;
}

bool inRange(const void* p, const char* lo, const char* hi) {
  const char* c = static_cast<const char*>(p);
  return p && c >= lo && c < hi;
}

// True when any byte the field's packing reads may lie in the buffer the edit
// moves (the top-level buffer of the chain): its name, a value or hint held by
// pointer, or a nested message viewing that buffer.
bool fieldAliases(NoxMsg* m, const NoxField* f) {
  NoxMsg* top = topOf(m);
  if (!top->start) return false;
  const char* lo = top->start;
  const char* hi = top->start + std::max<ptrdiff_t>(top->capacity, top->end - top->start);
  if (inRange(f->name, lo, hi)) return true;
  for (const NoxMsg_oneval* v : {&f->value, &f->hint}) {
    switch (v->type) {
      case NOXMSG_MESSAGE:
        if (v->val.msg && (v->val.msg == m || inRange(v->val.msg->start, lo, hi))) return true;
        break;
      case NOXMSG_STRING:
      case NOXMSG_OPAQUE:
      case NOXMSG_ARRAY:
      case NOXMSG_PARTIAL:
        if (inRange(v->val.ptr, lo, hi)) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// Bytes of the native field at `pos`, bounded by `end`; 0 when it does not
// fit. The layout is the one NoxField::Pack writes.
uint32_t nativeFieldSize(const char* pos, const char* end) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pos);
  const unsigned char* e = reinterpret_cast<const unsigned char*>(end);
  if (!pos || p >= e) return 0;
  auto take = [&](size_t n) {
    if (static_cast<size_t>(e - p) < n) return false;
    p += n;
    return true;
  };
  auto be32 = [](const unsigned char* q) { return qmx::support::loadBe32(q); };
  // A type byte and the 1- or 4-byte size its long-size flag asks for.
  auto typeAndSize = [&](uint8_t& typeByte, uint32_t& size) {
    if (p >= e) return false;
    typeByte = *p;
    if (typeByte & NOXMSG_FLAG_LONG_SIZE) {
      if (!take(1) || static_cast<size_t>(e - p) < 4) return false;
      size = be32(p);
      p += 4;
    } else {
      if (!take(1) || p >= e) return false;
      size = *p++;
    }
    return true;
  };
  if (!take(1u + *p)) return 0;
  uint8_t flags;
  uint32_t size;
  if (!typeAndSize(flags, size)) return 0;
  if (!take(size)) return 0;
  if (flags & NOXMSG_FLAG_HINT) {
    uint8_t h;
    uint32_t hsize;
    if (!typeAndSize(h, hsize)) return 0;
    const int t = flags & NOXMSG_TYPE_MASK;
    if (t != NOXMSG_ARRAY && t != NOXMSG_PARTIAL && !take(hsize)) return 0;
  }
  if ((flags & NOXMSG_FLAG_FID) && !take(4)) return 0;
  return static_cast<uint32_t>(reinterpret_cast<const char*>(p) - pos);
}

// Packed bytes of one field from its parts; 64 bits so nothing wraps.
uint64_t oneSize64(uint32_t nameLength, NoxMsg_type type, uint32_t size, NoxMsg_type hintType,
                   uint32_t hintSize) {
  uint64_t n = nameLength;
  n += (size >= 256 || type == NOXMSG_MESSAGE) ? uint64_t{size} + 6 : uint64_t{size} + 3;
  if (hintType != NOXMSG_NODATA) {
    n += hintSize >= 256 ? uint64_t{hintSize} + 5 : uint64_t{hintSize} + 2;
    if (type == NOXMSG_ARRAY || type == NOXMSG_PARTIAL) n -= hintSize;
  }
  return n;
}

uint64_t fieldPackSize64(const NoxField* f, bool inMessage) {
  uint64_t n = oneSize64(f->name_length, f->value.type, f->value.size, f->hint.type, f->hint.size);
  if (f->dict_fid || f->tline_fid) n += 4;
  if (!inMessage) n += NOXFIELD_HEADER_SIZE;
  return n;
}

// A field's bytes packed away from the message, on the stack when small.
class PackScratch {
 public:
  ~PackScratch() {
    if (heap_) free(heap_);
  }
  char* get(uint32_t n) {
    if (n <= kStackPack) return stack_;
    heap_ = static_cast<char*>(malloc(n));
    return heap_;
  }

 private:
  char stack_[kStackPack];
  char* heap_ = nullptr;
};

struct SavedCursor {
  bool saved = false;
  NoxMsg* msg = nullptr;
  char* position = nullptr;
  char* next = nullptr;

  explicit SavedCursor(NoxField* f) {
    if (f->msg) {
      saved = true;
      msg = f->msg;
      position = f->position;
      next = f->next;
    }
  }
  void restore(NoxField* f) const {
    if (!saved) return;
    f->msg = msg;
    f->position = position;
    f->next = next;
  }
};

void writeBe32(char* p, uint32_t v) { qmx::support::storeBe32(p, v); }

uint32_t readBe32(const char* p) { return qmx::support::loadBe32(p); }

}  // namespace

// The line logger's capture hook (installed with the views, which every
// program holding a NoxMsg links): each captured line becomes a STRING field
// named by the line's leader.
void NoxMsgP_LogCaptureAppend(NoxMsg* msg, const char* name, const char* text) {
  if (msg && text) msg->Append(name, text);
}

// ------------------------------------------------------------------ Adjust

NoxErr NoxMsg::Adjust(char* position, int32_t delta) {
  if (memory == NOXMSG_STATIC) return setError(NoxMsg_StaticMessage);
  if (delta == 0) return setError(NoxMsg_OK);

  if (outer) {
    // The nested bytes lie inside the enclosing buffer: that one moves, and
    // this level follows it and grows its own 4-byte size.
    const ptrdiff_t at = start - outer->start;
    const ptrdiff_t len = end - start;
    if (position < start || position > end || len + delta < 0) return setError(NoxMsg_BadArgument);
    NoxErr r = outer->Adjust(position, delta);
    if (!r.ok()) {
      error = r;
      return error;
    }
    start = outer->start + at;
    caller_buffer = start;
    end = start + len + delta;
    capacity = static_cast<uint32_t>(end - start);
    writeBe32(start - 4, readBe32(start - 4) + static_cast<uint32_t>(delta));
    return setError(NoxMsg_OK);
  }

  if (!start) {
    // No buffer yet: only a gap at the (empty) end can be opened.
    if (delta < 0) return setError(NoxMsg_BadArgument);
    if (memory == NOXMSG_FIXED) return setError(NoxMsg_FixedSize);
    const uint32_t size = std::max<uint32_t>(static_cast<uint32_t>(delta), kFirstBlock);
    char* block = static_cast<char*>(NoxMsgP::Malloc(size));
    if (!block) return setError(NoxMsg_NoMemory);
    start = block;
    end = block + delta;
    capacity = size;
    if (wire_image) writeBe32(start + 5, static_cast<uint32_t>(end - start - NOXMSG_HEADER_SIZE));
    return setError(NoxMsg_OK);
  }

  if (position < start || position > end) return setError(NoxMsg_BadArgument);
  const uint64_t used = static_cast<uint64_t>(end - start);

  if (delta < 0) {
    if (static_cast<uint64_t>(position - start) < static_cast<uint64_t>(-int64_t{delta}))
      return setError(NoxMsg_BadArgument);
    memmove(position + delta, position, static_cast<size_t>(end - position));
    end += delta;
  } else {
    const uint64_t need = used + static_cast<uint64_t>(delta);
    if (need <= capacity) {
      memmove(position + delta, position, static_cast<size_t>(end - position));
      end += delta;
    } else {
      if (memory == NOXMSG_FIXED) return setError(NoxMsg_FixedSize);
      // Grow by at least 1024 bytes, and always to hold what is needed (a
      // received buffer's capacity counts only its body).
      uint64_t grown =
          uint64_t{capacity} + std::max<uint64_t>(static_cast<uint64_t>(delta), kMinGrowth);
      grown = std::max(grown, need);
      if (grown > UINT32_MAX) return setError(NoxMsg_NoMemory);
      const ptrdiff_t at = position - start;
      if (start == caller_buffer) {
        char* block = static_cast<char*>(NoxMsgP::Malloc(static_cast<size_t>(grown)));
        if (!block) return setError(NoxMsg_NoMemory);
        memcpy(block, start, static_cast<size_t>(at));
        memcpy(block + at + delta, position, static_cast<size_t>(end - position));
        start = block;
      } else {
        char* block = static_cast<char*>(NoxMsgP::Realloc(start, static_cast<size_t>(grown)));
        if (!block) return setError(NoxMsg_NoMemory);
        start = block;
        memmove(start + at + delta, start + at, static_cast<size_t>(used - at));
      }
      end = start + used + delta;
      capacity = static_cast<uint32_t>(grown);
    }
  }
  if (wire_image) writeBe32(start + 5, static_cast<uint32_t>(end - start - NOXMSG_HEADER_SIZE));
  return setError(NoxMsg_OK);
}

// ------------------------------------------------------- placing a field

namespace {

// Checks what packing would otherwise trip over: a nested message whose
// size changed since the field was built (its bytes would not fit the size
// written), sizes that do not fit the message, a name too long for its
// length byte (it would be cut). Returns the packed size or 0.
uint32_t checkedPackSize(NoxField* f) {
  if (f->name && f->name_length >= NOXMSG_MAX_NAME_LENGTH &&
      strnlen(f->name, NOXMSG_MAX_NAME_LENGTH) == NOXMSG_MAX_NAME_LENGTH)
    return 0;
  if (f->value.type == NOXMSG_MESSAGE) {
    NoxMsg* nested = f->value.val.msg;
    if (!nested || nested->PackSize(f) != f->value.size) return 0;
  }
  const uint64_t n = fieldPackSize64(f, true);
  if (n > INT32_MAX) return 0;
  return static_cast<uint32_t>(n);
}

}  // namespace

// Opens a gap of the field's packed size at offset `at` from start and packs
// the field there. Fields that read from the message's own buffer, and all
// fields when `scratchFirst` is set, are packed aside first, so a failure
// changes nothing; otherwise a failed pack closes the gap again.
static NoxErr placeField(NoxMsg* m, NoxField* f, ptrdiff_t at, uint32_t size, bool scratchFirst) {
  PackScratch scratch;
  char* packed = nullptr;
  if (scratchFirst || fieldAliases(m, f)) {
    packed = scratch.get(size);
    if (!packed) {
      m->error = NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_NoMemory);
      return m->error;
    }
    NoxErr r = f->Pack(m, packed);
    if (!r.ok()) {
      m->error = r;
      return r;
    }
  }
  char* gap = m->start ? m->start + at : nullptr;
  NoxErr r = m->Adjust(gap, static_cast<int32_t>(size));
  if (!r.ok()) return r;
  gap = m->start + at;
  if (packed) {
    memcpy(gap, packed, size);
    f->msg = m;
    f->position = gap;
    f->next = gap + size;
    return m->error = NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_OK);
  }
  r = f->Pack(m, gap);
  if (!r.ok()) {
    m->Adjust(gap + size, -static_cast<int32_t>(size));
    m->error = r;
    return r;
  }
  return m->error = NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_OK);
}

// A field with an identifier, or a nested message of a higher version, raises
// the version of the message it joins and of every enclosing level; the
// top-level header's version byte follows.
static void raiseVersion(NoxMsg* m, const NoxField* f) {
  uint8_t v = f->version;
  if (f->dict_fid || f->tline_fid) v = std::max<uint8_t>(v, 2);
  for (NoxMsg* p = m; p; p = p->outer) {
    if (v <= p->version) continue;
    p->version = v;
    if (p->wire_image && !p->outer && p->start) p->start[4] = static_cast<char>(v);
  }
}

// ------------------------------------------------------------------ Append

NoxErr NoxMsg::Append(NoxField* field) {
  if (!field) return setError(NoxMsg_BadArgument);
  if (!field->error.ok()) {
    error = field->error;
    return error;
  }
  if (capturing) return CaptureAppend(field);
  const SavedCursor cursor(field);
  const uint32_t size = checkedPackSize(field);
  if (size == 0) return setError(NoxMsg_BadArgument);
  if (memory == NOXMSG_STATIC) return setError(NoxMsg_StaticMessage);

  const ptrdiff_t at = start ? end - start : 0;
  // Small fields are packed aside first; large ones in place.
  NoxErr r = placeField(this, field, at, size, size <= kStackPack);
  if (r.ok()) raiseVersion(this, field);
  cursor.restore(field);
  return r;
}

// ------------------------------------------------------------------ Update

NoxErr NoxMsg::Update(NoxField* field) {
  if (!field) return setError(NoxMsg_BadArgument);
  if (!field->error.ok()) {
    error = field->error;
    return error;
  }
  if (capturing) return CaptureUpdate(field);
  const SavedCursor cursor(field);
  if (!field->name) return setError(NoxMsg_NotFound);
  char* pos = Find(field->name);
  if (!pos) return setError(NoxMsg_NotFound);

  NoxField old;
  old.names_only = 1;
  NoxErr r = old.UnPack(this, pos);
  if (!r.ok()) {
    error = r;
    return error;
  }
  const ptrdiff_t at = pos - start;
  const uint32_t oldSize = static_cast<uint32_t>(old.next - pos);
  old.ReUse();

  const uint32_t size = checkedPackSize(field);
  if (size == 0) return setError(NoxMsg_BadArgument);
  if (memory == NOXMSG_STATIC) return setError(NoxMsg_StaticMessage);

  // The new field is packed aside first, so a failure leaves the old one.
  PackScratch scratch;
  char* packed = scratch.get(size);
  if (!packed) return setError(NoxMsg_NoMemory);
  r = field->Pack(this, packed);
  if (!r.ok()) {
    cursor.restore(field);
    error = r;
    return error;
  }
  if (size != oldSize) {
    r = Adjust(start + at + oldSize, static_cast<int32_t>(size) - static_cast<int32_t>(oldSize));
    if (!r.ok()) {
      cursor.restore(field);
      return r;
    }
  }
  memcpy(start + at, packed, size);
  field->msg = this;
  field->position = start + at;
  field->next = start + at + size;
  cursor.restore(field);
  return setError(NoxMsg_OK);
}

// ------------------------------------------------------------------ Insert

NoxErr NoxMsg::Insert(uint32_t index, NoxField* field) {
  if (!field) return setError(NoxMsg_BadArgument);
  if (!field->error.ok()) {
    error = field->error;
    return error;
  }
  if (capturing) return CaptureInsert(index, field);
  const SavedCursor cursor(field);
  const uint32_t size = checkedPackSize(field);
  if (size == 0) return setError(NoxMsg_BadArgument);
  if (memory == NOXMSG_STATIC) return setError(NoxMsg_StaticMessage);

  char* point = First();
  for (uint32_t i = 0; point && i < index; ++i) point = Next(point);
  if (!point) point = end;
  const ptrdiff_t at = start ? point - start : 0;
  NoxErr r = placeField(this, field, at, size, true);
  cursor.restore(field);
  return r;
}

// ---------------------------------------------------------- typed forms

#define NOX_TYPED_AU(Type, FieldType, Size)                         \
  NoxErr NoxMsg::Append(const char* name, Type v) {                 \
    NoxField f(name, FieldType, Size, &v);                          \
    return Append(&f);                                              \
  }                                                                 \
  NoxErr NoxMsg::Update(const char* name, Type v) {                 \
    NoxField f(name, FieldType, Size, &v);                          \
    return Update(&f);                                              \
  }                                                                 \
  NoxErr NoxMsg::Insert(uint32_t index, const char* name, Type v) { \
    NoxField f(name, FieldType, Size, &v);                          \
    return Insert(index, &f);                                       \
  }

NOX_TYPED_AU(int8_t, NOXMSG_INT, 1)
NOX_TYPED_AU(uint8_t, NOXMSG_UINT, 1)
NOX_TYPED_AU(int16_t, NOXMSG_INT, 2)
NOX_TYPED_AU(uint16_t, NOXMSG_UINT, 2)
NOX_TYPED_AU(int32_t, NOXMSG_INT, 4)
NOX_TYPED_AU(uint32_t, NOXMSG_UINT, 4)
NOX_TYPED_AU(int64_t, NOXMSG_INT, 8)
NOX_TYPED_AU(uint64_t, NOXMSG_UINT, 8)
NOX_TYPED_AU(float, NOXMSG_REAL, 4)
NOX_TYPED_AU(double, NOXMSG_REAL, 8)

#undef NOX_TYPED_AU

NoxErr NoxMsg::Append(const char* name, const char* text) {
  NoxField f(name, NOXMSG_STRING, 0, text);
  return Append(&f);
}
NoxErr NoxMsg::Update(const char* name, const char* text) {
  NoxField f(name, NOXMSG_STRING, 0, text);
  return Update(&f);
}
NoxErr NoxMsg::Insert(uint32_t index, const char* name, const char* text) {
  NoxField f(name, NOXMSG_STRING, 0, text);
  return Insert(index, &f);
}

// A null nested message stands for a new empty one.
NoxErr NoxMsg::Append(const char* name, NoxMsg* msg) {
  NoxMsg empty(nullptr, 0, NOXMSG_DYNAMIC);
  NoxField f(name, NOXMSG_MESSAGE, 0, msg ? msg : &empty);
  return Append(&f);
}
NoxErr NoxMsg::Update(const char* name, NoxMsg* msg) {
  NoxMsg empty(nullptr, 0, NOXMSG_DYNAMIC);
  NoxField f(name, NOXMSG_MESSAGE, 0, msg ? msg : &empty);
  return Update(&f);
}
NoxErr NoxMsg::Insert(uint32_t index, const char* name, NoxMsg* msg) {
  NoxMsg empty(nullptr, 0, NOXMSG_DYNAMIC);
  NoxField f(name, NOXMSG_MESSAGE, 0, msg ? msg : &empty);
  return Insert(index, &f);
}

NoxErr NoxMsg::Append(const char* name, NoxMsg_type, uint8_t v) {
  NoxField f(name, NOXMSG_BOOLEAN, 1, &v);
  return Append(&f);
}
NoxErr NoxMsg::Update(const char* name, NoxMsg_type, uint8_t v) {
  NoxField f(name, NOXMSG_BOOLEAN, 1, &v);
  return Update(&f);
}

NoxErr NoxMsg::Append(const char* name, const void* bytes, uint32_t size, uint32_t offset) {
  NoxField f(name, NOXMSG_PARTIAL, size, bytes, NOXMSG_UINT, offset, nullptr);
  return Append(&f);
}
NoxErr NoxMsg::Update(const char* name, const void* bytes, uint32_t size, uint32_t offset) {
  NoxField f(name, NOXMSG_PARTIAL, size, bytes, NOXMSG_UINT, offset, nullptr);
  return Update(&f);
}

static uint32_t arrayBytes(uint32_t count, uint32_t elemSize, bool* ok) {
  const uint64_t n = uint64_t{count} * elemSize;
  *ok = n <= UINT32_MAX;
  return static_cast<uint32_t>(n);
}

NoxErr NoxMsg::Append(const char* name, const void* elements, uint32_t count, NoxMsg_type elemType,
                      uint32_t elemSize) {
  bool ok;
  const uint32_t n = arrayBytes(count, elemSize, &ok);
  if (!ok) return setError(NoxMsg_BadArgument);
  NoxField f(name, NOXMSG_ARRAY, n, elements, elemType, elemSize, nullptr);
  return Append(&f);
}
NoxErr NoxMsg::Update(const char* name, const void* elements, uint32_t count, NoxMsg_type elemType,
                      uint32_t elemSize) {
  bool ok;
  const uint32_t n = arrayBytes(count, elemSize, &ok);
  if (!ok) return setError(NoxMsg_BadArgument);
  NoxField f(name, NOXMSG_ARRAY, n, elements, elemType, elemSize, nullptr);
  return Update(&f);
}

NoxErr NoxMsg::Append(const char* name, NoxMsg_type type, uint32_t size, const void* bytes) {
  NoxField f(name, type, size, bytes);
  return Append(&f);
}
NoxErr NoxMsg::Update(const char* name, NoxMsg_type type, uint32_t size, const void* bytes) {
  NoxField f(name, type, size, bytes);
  return Update(&f);
}

NoxErr NoxMsg::Append(const char* name, NoxMsg_type type, uint32_t size, const void* bytes,
                      NoxMsg_type hintType, uint32_t hintSize, const void* hintBytes) {
  NoxField f(name, type, size, bytes, hintType, hintSize, hintBytes);
  return Append(&f);
}
NoxErr NoxMsg::Update(const char* name, NoxMsg_type type, uint32_t size, const void* bytes,
                      NoxMsg_type hintType, uint32_t hintSize, const void* hintBytes) {
  NoxField f(name, type, size, bytes, hintType, hintSize, hintBytes);
  return Update(&f);
}

// ------------------------------------------------------ pre-encoded forms

namespace {

// Writes a pre-encoded field at `p` (exactly `need` bytes). For MESSAGE the
// value bytes are zeroed and `value` receives their position.
void writeFast(char* p, const char* name, uint32_t nameLength, NoxMsg_type type, uint32_t size,
               char*& value, NoxMsg_type hintType, uint32_t hintSize, const char* hint) {
  *p++ = static_cast<char>(nameLength);
  if (nameLength) {
    // The name is written with its NUL, never read past it.
    const size_t n = strnlen(name, nameLength - 1);
    memcpy(p, name, n);
    memset(p + n, 0, nameLength - n);
    p += nameLength;
  }
  uint8_t t = static_cast<uint8_t>(type);
  if (hintType != NOXMSG_NODATA) t |= NOXMSG_FLAG_HINT;
  const bool longSize = size >= 256 || type == NOXMSG_MESSAGE;
  if (longSize) t |= NOXMSG_FLAG_LONG_SIZE;
  *p++ = static_cast<char>(t);
  if (longSize) {
    writeBe32(p, size);
    p += 4;
  } else {
    *p++ = static_cast<char>(size);
  }
  if (type == NOXMSG_MESSAGE) {
    memset(p, 0, size);
    value = p;
  } else if (size) {
    memmove(p, value, size);
  }
  p += size;
  if (hintType != NOXMSG_NODATA) {
    uint8_t h = static_cast<uint8_t>(hintType);
    const bool longHint = hintSize >= 256;
    if (longHint) h |= NOXMSG_FLAG_LONG_SIZE;
    *p++ = static_cast<char>(h);
    if (longHint) {
      writeBe32(p, hintSize);
      p += 4;
    } else {
      *p++ = static_cast<char>(hintSize);
    }
    if (type != NOXMSG_ARRAY && type != NOXMSG_PARTIAL && hintSize) memmove(p, hint, hintSize);
  }
}

// Argument checks shared by AppendFast and UpdateFast: the parts must be
// encodable and every byte to copy must be given; the name must end within
// its length (a longer one would be cut into another name).
bool fastArgsValid(const char* name, uint32_t nameLength, NoxMsg_type type, uint32_t size,
                   const char* value, NoxMsg_type hintType, uint32_t hintSize, const char* hint) {
  if (nameLength > NOXMSG_MAX_NAME_LENGTH || (nameLength && !name)) return false;
  if (nameLength && strnlen(name, nameLength) == nameLength) return false;
  if (static_cast<uint32_t>(type) > NOXMSG_IPDATA ||
      static_cast<uint32_t>(hintType) > NOXMSG_IPDATA)
    return false;
  if (type != NOXMSG_MESSAGE && size && !value) return false;
  if (hintType != NOXMSG_NODATA && type != NOXMSG_ARRAY && type != NOXMSG_PARTIAL && hintSize &&
      !hint)
    return false;
  return true;
}

}  // namespace

NoxErr NoxMsg::AppendFast(const char* name, uint32_t nameLength, NoxMsg_type type, uint32_t size,
                          char*& value, NoxMsg_type hintType, uint32_t hintSize, char*& hint) {
  // A static message is read-only, whatever room its buffer has.
  if (memory == NOXMSG_STATIC) return setError(NoxMsg_StaticMessage);
  if (!fastArgsValid(name, nameLength, type, size, value, hintType, hintSize, hint))
    return setError(NoxMsg_BadArgument);
  const uint64_t need64 = oneSize64(nameLength, type, size, hintType, hintSize);
  if (need64 > INT32_MAX) return setError(NoxMsg_BadArgument);
  const uint32_t need = static_cast<uint32_t>(need64);

  const ptrdiff_t at = start ? end - start : 0;
  const bool room = start && !outer && static_cast<uint64_t>(at) + need <= capacity;
  // Bytes to copy that lie in this buffer must survive its move.
  const char* src = type == NOXMSG_MESSAGE ? nullptr : value;
  const char* hsrc = hint;
  PackScratch saved;
  if (!room) {
    NoxMsg* top = topOf(this);
    if (top->start) {
      const char* lo = top->start;
      const char* hi = top->start + std::max<ptrdiff_t>(top->capacity, top->end - top->start);
      const bool hintBytes =
          hintType != NOXMSG_NODATA && type != NOXMSG_ARRAY && type != NOXMSG_PARTIAL && hintSize;
      const bool aliasName = nameLength && inRange(name, lo, hi);
      const bool aliasValue = src && size && inRange(src, lo, hi);
      const bool aliasHint = hintBytes && inRange(hsrc, lo, hi);
      if (aliasName || aliasValue || aliasHint) {
        // Pack the whole field aside and place it after the move.
        char* tmp = saved.get(need);
        if (!tmp) return setError(NoxMsg_NoMemory);
        char* v = value;
        writeFast(tmp, name, nameLength, type, size, v, hintType, hintSize, hsrc);
        NoxErr r = Adjust(start ? start + at : nullptr, static_cast<int32_t>(need));
        if (!r.ok()) return r;
        memcpy(start + at, tmp, need);
        return setError(NoxMsg_OK);
      }
    }
    NoxErr r = Adjust(start ? start + at : nullptr, static_cast<int32_t>(need));
    if (!r.ok()) return r;
  } else {
    end += need;
  }
  writeFast(start + at, name, nameLength, type, size, value, hintType, hintSize, hsrc);
  if (wire_image && !outer)
    writeBe32(start + 5, static_cast<uint32_t>(end - start - NOXMSG_HEADER_SIZE));
  return setError(NoxMsg_OK);
}

NoxErr NoxMsg::UpdateFast(const char* name, uint32_t nameLength, NoxMsg_type type, uint32_t size,
                          char*& value, NoxMsg_type hintType, uint32_t hintSize, char*& hint) {
  if (!name) return setError(NoxMsg_NotFound);
  char* pos = Find(name);
  if (!pos) return setError(NoxMsg_NotFound);
  if (memory == NOXMSG_STATIC) return setError(NoxMsg_StaticMessage);
  if (!fastArgsValid(name, nameLength, type, size, value, hintType, hintSize, hint))
    return setError(NoxMsg_BadArgument);
  // The field is rewritten in place: the new one must take exactly the old
  // one's bytes, or the fields after it would be overwritten or cut.
  const uint32_t oldSize = nativeFieldSize(pos, end);
  if (oldSize == 0 || oneSize64(nameLength, type, size, hintType, hintSize) != oldSize)
    return setError(NoxMsg_BadArgument);
  writeFast(pos, name, nameLength, type, size, value, hintType, hintSize, hint);
  return setError(NoxMsg_OK);
}

// ------------------------------------------------------- Remove, Rename

NoxErr NoxMsg::Remove(char* position) {
  if (!position) return setError(NoxMsg_NotFound);
  if (!start || position < start || position >= end) return setError(NoxMsg_BadArgument);
  NoxField old;
  old.names_only = 1;
  NoxErr r = old.UnPack(this, position);
  if (!r.ok()) {
    error = r;
    return error;
  }
  if (!old.next || old.next <= position) return setError(NoxMsg_BadArgument);
  const int32_t size = static_cast<int32_t>(old.next - position);
  old.ReUse();
  return Adjust(position + size, -size);
}

NoxErr NoxMsg::Remove(const char* name) {
  if (!name) return setError(NoxMsg_NotFound);
  if (capturing) return CaptureRemove(name);
  char* pos = Find(name);
  if (!pos) return setError(NoxMsg_NotFound);
  return Remove(pos);
}

NoxErr NoxMsg::Remove(uint32_t index) {
  if (capturing) return CaptureRemove(index);
  char* pos = Find(index);
  if (!pos) return setError(NoxMsg_NotFound);
  return Remove(pos);
}

NoxErr NoxMsg::Rename(const char* oldName, const char* newName) {
  if (!oldName) return setError(NoxMsg_NotFound);
  // A new name the length byte cannot hold is refused, not cut.
  if (newName && strnlen(newName, NOXMSG_MAX_NAME_LENGTH) == NOXMSG_MAX_NAME_LENGTH)
    return setError(NoxMsg_BadArgument);
  if (capturing) return CaptureRename(oldName, newName);
  char* pos = Find(oldName);
  if (!pos) return setError(NoxMsg_NotFound);
  NoxField old;
  old.names_only = 1;
  NoxErr r = old.UnPack(this, pos);
  if (!r.ok()) {
    error = r;
    return error;
  }
  old.ReUse();
  if (memory == NOXMSG_STATIC) return setError(NoxMsg_StaticMessage);

  // The new name is copied first: it may point into this buffer, which the
  // edit moves.
  char copy[NOXMSG_MAX_NAME_LENGTH];
  uint32_t n = 0;
  if (newName) {
    const size_t len = strnlen(newName, NOXMSG_MAX_NAME_LENGTH - 1);
    memcpy(copy, newName, len);
    copy[len] = '\0';
    n = static_cast<uint32_t>(len) + 1;
  }
  const uint32_t c = static_cast<uint8_t>(*pos);
  const ptrdiff_t at = pos - start;
  if (n != c) {
    r = Adjust(pos + 1 + c, static_cast<int32_t>(n) - static_cast<int32_t>(c));
    if (!r.ok()) return r;
    pos = start + at;
  }
  pos[0] = static_cast<char>(n);
  if (n) memcpy(pos + 1, copy, n);
  return setError(NoxMsg_OK);
}

}  // namespace nox
}  // namespace qmx
