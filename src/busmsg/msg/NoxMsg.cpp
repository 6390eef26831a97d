// NoxMsg and NoxField: construction, reuse, copying, destruction, the value
// descriptor and the field cursor's walk.
#include "busmsg/msg/NoxMsg.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "busmsg/msg/NoxMsgView.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace NoxMsgP {
// Replaceable allocators. The blocks they return are released with free(), so a replacement must
// hand out memory that free() accepts.
void* (*Malloc)(size_t size) = ::malloc;
void* (*Realloc)(void* p, size_t size) = ::realloc;
}  // namespace NoxMsgP

NoxMsg_validate_level NoxMsg::NoxMsg_level = 0;
ValidateReporter* NoxMsg::NoxMsg_reporter = nullptr;

// Tells equal from different and gives no order: the result is 0 or 1. Two null pointers are
// equal, while null and an empty string differ.
int NoxStrCmp(const char* a, const char* b) {
  if (a == b) return 0;
  if (!a || !b) return 1;
  return strcmp(a, b) == 0 ? 0 : 1;
}

void Nox_MemCopy(void* dst, const void* src, uint32_t length) {
  // Both branches give the same result, and 10 is merely where they change over. The ranges must
  // not overlap, since memcpy does not allow it.
  if (length < 10) {
    char* d = static_cast<char*>(dst);
    const char* s = static_cast<const char*>(src);
    for (uint32_t i = 0; i < length; ++i) d[i] = s[i];
  } else {
    memcpy(dst, src, length);
  }
}

// ---------------------------------------------------------------- NoxMsg

NoxMsg::NoxMsg(char* buffer, uint32_t size, NoxMsg_memory mode) : memory(mode) {
  data_dict = NoxMsgP::DefaultDataDict();
  tline_dict = NoxMsgP::DefaultTlineDict();
  if (mode == NOXMSG_DYNAMIC) {
    if (buffer && size >= NOXMSG_HEADER_SIZE) {
      capacity = size;
      // `caller_buffer` marks the block as borrowed; CleanUp compares it with `start` and leaves
      // it unfreed.
      start = caller_buffer = buffer;
      end = buffer + NOXMSG_HEADER_SIZE;
      wire_image = 1;
      writeHeader();
    }
    // A smaller buffer is ignored: the first edit allocates.
  } else {
    // No header is written in this mode: the buffer's bytes stay untouched and `end` equals
    // `start`. A null buffer counts as capacity 0 whatever `size` says.
    capacity = buffer ? size : 0;
    start = end = caller_buffer = buffer;
  }
}

NoxMsg::~NoxMsg() {
  // Nested objects created for this top-level message die with it.
  if (!outer && inner) NoxMsgP::DeleteSubmsgs(this);
  // On a nested object this deletes the enclosing one, whose own destructor does the same one step
  // further out, until the top-level object frees the buffer.
  CleanUp(1);
  detachDictionaries();
  free(work_buffer);
  work_buffer = nullptr;
  work_size = 0;
  ClearView();
}

// Bytes 0 to 3 hold the magic number, byte 4 the version and bytes 5 to 8 the length of what
// follows the header. `end` and `version` must be set before the call; an empty message stores
// length 0.
void NoxMsg::writeHeader() {
  SetU32(start, NOXMSG_MAGIC);
  start[4] = static_cast<char>(version);
  SetU32(start + 5, static_cast<uint32_t>(end - start) - NOXMSG_HEADER_SIZE);
}

// Destroys only the dictionaries this message owns and then falls back to the shared defaults, so
// neither pointer is left dangling. With the flags cleared, a second call destroys nothing.
void NoxMsg::detachDictionaries() {
  if (owns_data_dict) NoxMsgP::DestroyDataDict(data_dict);
  if (owns_tline_dict) NoxMsgP::DestroyTlineDict(tline_dict);
  owns_data_dict = owns_tline_dict = 0;
  data_dict = NoxMsgP::DefaultDataDict();
  tline_dict = NoxMsgP::DefaultTlineDict();
}

// Gives up the buffer according to who owns it. With `release` 0 a dynamic buffer is kept for
// reuse.
void NoxMsg::CleanUp(uint32_t release) {
  if (outer) {
    // An active nested object: the enclosing chain up to the top-level
    // object goes, and the top-level object releases the buffer.
    NoxMsg* o = outer;
    // Both links are cut before the delete. Otherwise the destructor of `o` could still find this
    // object as its inner one and delete it too.
    outer = nullptr;
    o->inner = nullptr;
    delete o;
    return;
  }
  // A static buffer belongs to someone else, so it is forgotten rather than freed, whatever
  // `release` says, and the message becomes an empty dynamic one.
  if (memory == NOXMSG_STATIC) {
    start = nullptr;
    capacity = 0;
    memory = NOXMSG_DYNAMIC;
    return;
  }
  // `start` keeps its old value after the free, so a caller that passes 1 must give it a new block
  // at once or be destroying the object.
  if (release && start && start != caller_buffer) free(start);
}

void NoxMsg::ReUse() {
  error = NoxErr(NOX_ERR_CLASS_MSG, 0);
  // Must come before CleanUp, which on a nested object would delete the enclosing chain instead of
  // keeping the buffer.
  NoxMsgP::ReturnToTop(this);
  CleanUp(0);
  format = NOXMSG_FMT_NATIVE;
  // Reset before writeHeader, which stores the version in byte 4.
  read_version = version = 1;
  apply_names_only = 0;
  outer = inner = nullptr;
  memory = NOXMSG_DYNAMIC;
  // More than 8 bytes means room for the header, whose length field ends at byte 8. After a static
  // message `start` is null, and the other branch is taken.
  if (start && capacity > 8) {
    end = start + NOXMSG_HEADER_SIZE;
    wire_image = 1;
    writeHeader();
  } else {
    end = start;
    wire_image = 0;
  }
  given_length = 0;
  tline_entry = nullptr;
  tline_list_no = 0;
  tline_kind = 1;
  tline_rtl = 0;
  iform_count = iform_index = 0;
  tline_encode = 1;
  // Dictionaries attached to the message do not survive reuse; the defaults apply again.
  detachDictionaries();
  ClearView();
  fail_safe_level = 0;
  fail_safe_reporter = nullptr;
  fail_safe_set = 0;
}

// Looks outward and then inward from `self`. It does not compare `self` itself, so Copy tests that
// case separately.
static bool inChain(NoxMsg* self, NoxMsg* other) {
  for (NoxMsg* p = self->outer; p; p = p->outer)
    if (p == other) return true;
  for (NoxMsg* p = self->inner; p; p = p->inner)
    if (p == other) return true;
  return false;
}

NoxErr NoxMsg::Copy(NoxMsg* other) {
  // A relative in the chain is refused because ReturnToTop below deletes nested objects, and
  // `other` could be one of them or be swapped away.
  if (!other || other == this || !other->start || inChain(this, other)) return setError(1);
  NoxMsgP::ReturnToTop(this);
  const uint32_t n = static_cast<uint32_t>(other->end - other->start);

  // Everything that can fail is obtained first, so that a failure leaves
  // this message as it was.
  const bool inPlace = memory != NOXMSG_STATIC && start && capacity >= n;
  // A static message is not written to in place even when it is large enough; it gets a block of
  // its own.
  char* block = nullptr;
  if (!inPlace) {
    // An empty source has n of 0. One byte is requested then, because malloc(0) may return null,
    // which would look like a lack of memory.
    block = static_cast<char*>(NoxMsgP::Malloc(n ? n : 1));
    if (!block) return setError(6);
  }
  NoxMsgView* viewCopy = nullptr;
  // A view the source owns is duplicated so that each message can release its own; a view it
  // merely refers to is shared by pointer.
  if (other->owns_view && other->view) {
    viewCopy = NoxMsgP::ViewCopy(other->view);
    if (!viewCopy) {
      // `block` is null when copying in place, and free accepts that.
      free(block);
      return setError(6);
    }
  }

  if (inPlace) {
    CleanUp(0);
    // memmove, because the source may lie in this very buffer, for instance a static message laid
    // over part of it.
    memmove(start, other->start, n);
  } else {
    // Besides freeing the old block, this turns a static message into a dynamic one, so that the
    // new block is freed later.
    CleanUp(1);
    memcpy(block, other->start, n);
    start = block;
    capacity = n;
  }
  wire_image = other->wire_image;
  format = other->format;
  read_version = other->read_version;
  version = other->version;
  apply_names_only = 0;
  end = start + n;
  outer = inner = nullptr;
  ClearView();
  view = viewCopy ? viewCopy : other->view;
  owns_view = other->owns_view;
  iform_count = other->iform_count;
  return setError(0);
}

// First() of a format with a walker of its own.
char* NoxMsg::firstByWalker() {
  // Null when the format has no walker or its walker has no `first`.
  const NoxMsgWalker* w = NoxMsgP::Walker(format);
  if (!w || !w->first) return nullptr;
  return w->first(this, start);
}

// Exchanges contents, buffers and chain links between two objects that stay at their addresses. A
// field added to the message state must be added here too, or it stays behind with the wrong
// message. The links still need the repair that SwapMsgs makes afterwards.
void NoxMsg::swapState(NoxMsg& o) {
  std::swap(format, o.format);
  std::swap(read_version, o.read_version);
  std::swap(version, o.version);
  std::swap(wire_image, o.wire_image);
  std::swap(apply_names_only, o.apply_names_only);
  std::swap(capturing, o.capturing);
  std::swap(capacity, o.capacity);
  std::swap(start, o.start);
  std::swap(end, o.end);
  std::swap(caller_buffer, o.caller_buffer);
  std::swap(given_length, o.given_length);
  std::swap(outer, o.outer);
  std::swap(inner, o.inner);
  std::swap(memory, o.memory);
  std::swap(work_buffer, o.work_buffer);
  std::swap(work_size, o.work_size);
  std::swap(tline_entry, o.tline_entry);
  std::swap(tline_list_no, o.tline_list_no);
  std::swap(tline_kind, o.tline_kind);
  std::swap(tline_rtl, o.tline_rtl);
  std::swap(separator, o.separator);
  std::swap(separator_set, o.separator_set);
  std::swap(enum_expansion, o.enum_expansion);
  std::swap(enum_expansion_set, o.enum_expansion_set);
  std::swap(iform_count, o.iform_count);
  std::swap(iform_index, o.iform_index);
  std::swap(tline_encode, o.tline_encode);
  std::swap(data_dict, o.data_dict);
  std::swap(tline_dict, o.tline_dict);
  std::swap(owns_data_dict, o.owns_data_dict);
  std::swap(owns_tline_dict, o.owns_tline_dict);
  std::swap(view, o.view);
  std::swap(owns_view, o.owns_view);
  std::swap(fail_safe_level, o.fail_safe_level);
  std::swap(fail_safe_reporter, o.fail_safe_reporter);
  std::swap(fail_safe_set, o.fail_safe_set);
  std::swap(error, o.error);
}

// ---------------------------------------------------------------- NoxMsgP

namespace NoxMsgP {

void DeleteSubmsgs(NoxMsg* msg) {
  NoxMsg* p = msg->inner;
  // Detached first, so `msg` keeps no link to objects about to be deleted.
  msg->inner = nullptr;
  while (p) {
    NoxMsg* nx = p->inner;
    // Cleared first so that the object's destruction releases nothing of
    // the enclosing buffer and touches no other object of the chain.
    p->outer = nullptr;
    p->inner = nullptr;
    p->start = nullptr;
    delete p;
    p = nx;
  }
}

bool WorkBuffMemory(NoxMsg* msg, uint32_t size) {
  if (size < msg->work_size) return true;
  // The buffer test matters for size 0 on a new message: both sizes are 0, yet nothing is
  // allocated, so one byte is obtained.
  if (size == msg->work_size && msg->work_buffer) return true;
  // The result goes to a separate pointer, so after a failure the old buffer and its size are
  // still valid.
  void* p = Realloc(msg->work_buffer, size ? size : 1);
  if (!p) return false;
  msg->work_buffer = static_cast<char*>(p);
  msg->work_size = size;
  return true;
}

bool WorkBuffMemory(NoxField* field, uint32_t size) {
  if (size < field->work_size) return true;
  // The inline area is part of the field and cannot be passed to Realloc. Its contents are not
  // carried into the first heap block.
  if (field->work == field->work_inline) {
    void* p = Malloc(size ? size : 1);
    if (!p) return false;
    field->work = static_cast<char*>(p);
  } else {
    void* p = Realloc(field->work, size ? size : 1);
    if (!p) return false;
    field->work = static_cast<char*>(p);
  }
  field->work_size = size;
  return true;
}

bool NullTermString(NoxField* field, const char*& p, uint32_t length) {
  // A length of UINT32_MAX would wrap to 0 and pass the test of the room.
  if (length + 1 < length) return false;
  // The inline area holds work_size + 1 bytes; a heap block exactly work_size.
  const uint32_t room = field->work == field->work_inline ? field->work_size + 1 : field->work_size;
  if (length + 1 > room && !WorkBuffMemory(field, length + 1)) return false;
  // The text may already lie in the work area, so the ranges can overlap.
  memmove(field->work, p, length);
  field->work[length] = '\0';
  // The caller's pointer now refers to the terminated copy, which lasts until the work buffer is
  // next written or released.
  p = field->work;
  return true;
}

void SwapMsgs(NoxMsg* a, NoxMsg* b) {
  if (a == b) return;
  a->swapState(*b);
  // Each object now sits in the other's place: links that pointed at
  // itself (the two were neighbours) point at the other one, and the
  // neighbours learn who now sits beside them.
  for (NoxMsg* x : {a, b}) {
    NoxMsg* other = x == a ? b : a;
    // If a encloses b, then after the swap `a->outer` is a and `b->inner` is b. This turns them
    // into `a->outer` = b and `b->inner` = a, so b now encloses a.
    if (x->outer == x) x->outer = other;
    if (x->inner == x) x->inner = other;
  }
  for (NoxMsg* x : {a, b}) {
    // Runs after both objects have correct links of their own, since it follows those links to set
    // the way back.
    if (x->outer) x->outer->inner = x;
    if (x->inner) x->inner->outer = x;
  }
}

// Trades places with the far end of the chain: a nested object swaps with the outermost, the
// outermost with the innermost. For a message without neighbours `t` stays `m`, and SwapMsgs does
// nothing.
void FlipMsgs(NoxMsg* m) {
  NoxMsg* t = m;
  if (m->outer) {
    while (t->outer) t = t->outer;
  } else {
    while (t->inner) t = t->inner;
  }
  SwapMsgs(m, t);
}

// After the flip, `m` holds the top-level contents and the former top-level object sits inside it,
// where DeleteSubmsgs deletes it. Pointers to any other object of the chain are invalid
// afterwards.
void ReturnToTop(NoxMsg* m) {
  if (m->outer) FlipMsgs(m);
  if (m->inner) DeleteSubmsgs(m);
}

int ViewMatch(const NoxMsgView* view, const char* name) { return view->isMatch(name) ? 1 : 0; }

NoxMsgView* ViewCopy(const NoxMsgView* view) {
  NoxMsgView* copy = new (std::nothrow) NoxMsgView(*view);
  // The copy can exist and still have failed, which it reports in its own `error`. Such a copy is
  // deleted, so a caller needs to test only for null.
  if (copy && !copy->error.ok()) {
    delete copy;
    return nullptr;
  }
  return copy;
}

}  // namespace NoxMsgP

// ---------------------------------------------------------------- NoxField

NoxField::NoxField() {
  work_inline[0] = '\0';
  init();
}

uint32_t NoxField::NameLength(const char* name) {
  if (!name) return 0;
  // The count includes the NUL and is capped at NOXMSG_MAX_NAME_LENGTH: an empty name gives 1, a
  // null one 0.
  size_t n = strnlen(name, NOXMSG_MAX_NAME_LENGTH) + 1;
  return n > NOXMSG_MAX_NAME_LENGTH ? NOXMSG_MAX_NAME_LENGTH : static_cast<uint32_t>(n);
}

NoxField::NoxField(const char* n, NoxMsg_type type, uint32_t size, const void* v) {
  work_inline[0] = '\0';
  init();
  name = n;
  name_length = NameLength(n);
  // The value must be set up before the hint, because InitOneVal reads `value.type` when it
  // handles the hint.
  if (InitOneVal(value, type, size, v) || InitOneVal(hint, NOXMSG_NODATA, 0, nullptr)) {
    NoxOutput.Out("Incorrect initialization of NoxField object:\n  Name=%s, Type=%d, Size=%u\n",
                  n ? n : "<null>", static_cast<int>(type), size);
    ReUse();
    // Set last, so that ReUse cannot overwrite it.
    error = NoxErr(NOX_ERR_CLASS_MSG, 1);
  }
}

NoxField::NoxField(const char* n, NoxMsg_type type, uint32_t size, const void* v,
                   NoxMsg_type hintType, uint32_t hintSize, const void* h) {
  work_inline[0] = '\0';
  init();
  name = n;
  name_length = NameLength(n);
  if (InitOneVal(value, type, size, v) || InitOneVal(hint, hintType, hintSize, h)) {
    NoxOutput.Out(
        "Incorrect initialization of NoxField object:\n  Name=%s, Type=%d, Size=%u, HintType=%d, "
        "HintSize=%u\n",
        n ? n : "<null>", static_cast<int>(type), size, static_cast<int>(hintType), hintSize);
    ReUse();
    error = NoxErr(NOX_ERR_CLASS_MSG, 1);
  }
}

NoxField::~NoxField() { CleanUp(); }

void NoxField::releaseValue(NoxMsg_oneval& val) {
  if (!val.owned) return;
  // The type decides how an owned value is released, so it must not change while `owned` is set.
  // Owned bytes must come from a malloc-compatible allocator.
  if (val.type == NOXMSG_MESSAGE)
    delete val.val.msg;
  else
    free(const_cast<char*>(val.val.ptr));
  val.val.u64 = 0;
  val.owned = 0;
}

void NoxField::CleanUp() {
  releaseValue(value);
  releaseValue(hint);
  if (work != work_inline) free(work);
  work = work_inline;
  // One less than the real inline size, leaving a place for a NUL; NullTermString adds it back.
  work_size = NOXMSG_WORK_INLINE - 1;
}

// Expects a field on its inline work area that owns nothing, since old pointers are overwritten
// without being released. operator= calls CleanUp first for this reason.
void NoxField::copyFrom(const NoxField& o) {
  magic = o.magic;
  version = o.version;
  names_only = o.names_only;
  link_nested = o.link_nested;
  nested_view = o.nested_view;
  dict_fid = o.dict_fid;
  tline_fid = o.tline_fid;
  name_length = o.name_length;
  name = o.name;
  value = o.value;
  hint = o.hint;
  // The copy only borrows: its pointers may refer to memory the source still owns and will
  // release, so it must not outlive that memory.
  value.owned = hint.owned = 0;
  msg = o.msg;
  position = o.position;
  next = o.next;
  enum_index = o.enum_index;
  form_tag = o.form_tag;
  limit_ = o.limit_;

  // The work buffer's contents come along; pointers into the source's work
  // buffer are moved onto this field's copy so they do not dangle.
  const bool heap = o.work != o.work_inline;
  const uint32_t bytes = heap ? o.work_size : NOXMSG_WORK_INLINE;
  if (heap) {
    char* p = static_cast<char*>(NoxMsgP::Malloc(bytes ? bytes : 1));
    if (p) {
      memcpy(p, o.work, bytes);
      work = p;
      work_size = o.work_size;
    }
  } else {
    memcpy(work_inline, o.work_inline, NOXMSG_WORK_INLINE);
  }
  const char* lo = o.work;
  const char* hi = o.work + bytes;
  auto rebase = [&](const char*& p) {
    // A name at offset 12 of the source's work buffer moves to offset 12 of this one. If the heap
    // copy could not be allocated, the pointer becomes null instead of referring to the source's
    // memory.
    if (p && p >= lo && p < hi) p = (work != work_inline || !heap) ? work + (p - lo) : nullptr;
  };
  rebase(name);
  rebase(value.data);
  rebase(hint.data);
  // For a MESSAGE the union holds an object pointer, which must not be treated as text.
  if (value.type != NOXMSG_MESSAGE) rebase(value.val.ptr);
}

NoxField::NoxField(const NoxField& o) {
  work_inline[0] = '\0';
  init();
  copyFrom(o);
}

NoxField& NoxField::operator=(const NoxField& o) {
  // Without this, CleanUp would release the very values about to be copied.
  if (this == &o) return *this;
  CleanUp();
  copyFrom(o);
  return *this;
}

// Returns 0 when type, size and bytes fit together and 1 otherwise; by then the descriptor is
// partly filled, so the constructors reset the field. The hint is recognised by its address and
// follows stricter rules.
int NoxField::InitOneVal(NoxMsg_oneval& val, NoxMsg_type type, uint32_t size, const void* bytes) {
  const bool isHint = &val == &hint;
  val.type = type;
  val.size = size;
  val.data = static_cast<const char*>(bytes);
  val.scratch[0] = val.scratch[1] = 0;
  val.owned = 0;
  // Clears the whole union, so a value shorter than eight bytes has zeros after it.
  val.val.u64 = 0;

  const uint32_t t = static_cast<uint32_t>(type);
  if (isHint) {
    if (type == NOXMSG_MESSAGE || type == NOXMSG_ARRAY || type == NOXMSG_PARTIAL || t > 10)
      return 1;
    // An ARRAY's hint carries the element type and size, a PARTIAL's the
    // slice offset: no bytes.
    if (value.type == NOXMSG_ARRAY || value.type == NOXMSG_PARTIAL) return 0;
  }
  if (t > 10) return 1;
  if (type != NOXMSG_NODATA && !bytes) return 1;

  switch (type) {
    case NOXMSG_NODATA:
      return 0;
    case NOXMSG_MESSAGE: {
      NoxMsg* m = static_cast<NoxMsg*>(const_cast<void*>(bytes));
      val.val.msg = m;
      // The message computes its own size, and the `size` argument is ignored.
      val.size = m->PackSize(this);
      // The field's version is only ever raised here, so it is at least that of the message it
      // carries.
      if (m->version > version) version = m->version;
      return 0;
    }
    case NOXMSG_STRING:
      // Size 0 stands for a terminated text to be measured, NUL included: "abc" gives 4.
      if (size == 0) val.size = static_cast<uint32_t>(strlen(static_cast<const char*>(bytes)) + 1);
      val.val.ptr = static_cast<const char*>(bytes);
      return 0;
    case NOXMSG_OPAQUE:
    case NOXMSG_ARRAY:
    case NOXMSG_PARTIAL:
      // Only the pointer is kept, as for STRING, so the caller's bytes must outlive their use
      // through the field.
      val.val.ptr = static_cast<const char*>(bytes);
      return 0;
    case NOXMSG_BOOLEAN:
    case NOXMSG_INT:
    case NOXMSG_UINT:
      if (size != 1 && size != 2 && size != 4 && size != 8) return 1;
      // Numbers and flags are copied, so the caller's variable may change or vanish afterwards.
      memcpy(val.val.bytes, bytes, size);
      return 0;
    case NOXMSG_REAL:
      if (size != 4 && size != 8) return 1;
      memcpy(val.val.bytes, bytes, size);
      return 0;
    case NOXMSG_IPDATA:
      if (size != 2 && size != 4) return 1;
      memcpy(val.val.bytes, bytes, size);
      return 0;
    default:
      return 1;
  }
}

uint32_t NoxField::Offset() const {
  // A slice carries its offset in the size of a UINT hint, not in the hint's value; without such a
  // hint the offset is 0.
  return value.type == NOXMSG_PARTIAL && hint.type == NOXMSG_UINT ? hint.size : 0;
}

NoxMsg_type NoxField::EntryType() const {
  return value.type == NOXMSG_ARRAY ? hint.type : NOXMSG_NODATA;
}

uint32_t NoxField::EntrySize() const {
  if (value.type != NOXMSG_ARRAY || hint.type == NOXMSG_NODATA) return 0;
  return hint.size;
}

uint32_t NoxField::NumEntries() const {
  // The test for an element size of 0 also guards the division below.
  if (value.type != NOXMSG_ARRAY || hint.type == NOXMSG_NODATA || hint.size == 0) return 0;
  // An incomplete last element is not counted: 10 bytes of 4-byte elements give 2.
  return value.size / hint.size;
}

}  // namespace nox
}  // namespace qmx
