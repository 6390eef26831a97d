// Forms: the body table behind variable forms, creation and destruction,
// attributes and data, field ids and element access, copies, walks and
// printing. Every element offset and count read from memory is checked
// against the bytes of its sequence, since form bytes can be set wholesale
// by callers and by unpacking.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

#include "bus/flat_api/FormsInternal.h"
#include "busbase/NoxChannel.h"
#include "busbase/NoxFlatApi.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

extern "C" {
// Holds the outcome of the latest call that set it: 0 for success, otherwise a code that
// form_errstr turns into words. It is one plain global, so a later call overwrites it; read it
// before calling anything else here. form_copy_fields_by_name also refuses to start while it is
// non-zero.
int f_error = 0;
int formseq_err = 0;
// Shared placeholder that form_field_get hands out when its walk fails. It is built on first need,
// and form_destroy leaves it alone.
FORM null_form = nullptr;
}

// --- body table -------------------------------------------------------------

namespace {

// A handle packs the slot index into its low 20 bits and the slot's generation into the 12 bits
// above. Slot 5 gives 0x100005 in generation 1 and 0x200005 in generation 2. Generations start at
// 1, so no registered body has handle 0, and 0 can mean "no body" in a form.
constexpr uint32_t kIndexBits = 20;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kGenMask = 0xFFF;

struct BodySlot {
  void* data;
  uint32_t gen;  // 1..4095 while live or retired; a handle must match it
  bool live;
};

struct BodyTable {
  // Slots are reused but not erased, because the index inside a handle must keep pointing at the
  // same slot.
  std::vector<BodySlot> slots;
  std::vector<uint32_t> freeSlots;
  int live = 0;
};

BodyTable& bodies() {
  // Allocated once and not deleted, so the table is still there for forms destroyed while static
  // objects are being torn down at exit.
  static BodyTable* t = new BodyTable();
  return *t;
}

// Forms made in a caller's buffer: destroyed without freeing the buffer.
std::unordered_set<void*>& callerBuffers() {
  static auto* s = new std::unordered_set<void*>();
  return *s;
}

}  // namespace

// On success the table owns `data`, and formBodyRelease later passes it to free, so it must come
// from malloc, calloc or realloc. A return of 0 means nothing was registered and the block still
// belongs to the caller, which has to free it.
uint32_t formBodyRegister(void* data) {
  if (!data) return 0;
  BodyTable& t = bodies();
  uint32_t index;
  try {
    if (!t.freeSlots.empty()) {
      index = t.freeSlots.back();
      t.freeSlots.pop_back();
    } else {
      // The index must fit its 20 bits, so the table stops at 1048576 slots; one more would spill
      // into the generation bits of the handle.
      if (t.slots.size() > kIndexMask) return 0;
      t.slots.push_back(BodySlot{nullptr, 0, false});
      index = static_cast<uint32_t>(t.slots.size() - 1);
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  BodySlot& s = t.slots[index];
  // Each reuse of a slot moves its generation on, so handles from the earlier use stop matching. A
  // new slot goes from 0 to 1, and 4095 wraps to 1, skipping 0 so that a handle cannot become 0.
  s.gen = (s.gen % kGenMask) + 1;
  s.data = data;
  s.live = true;
  ++t.live;
  return (s.gen << kIndexBits) | index;
}

void* formBodyLookup(uint32_t handle) {
  if (handle == 0) return nullptr;
  BodyTable& t = bodies();
  uint32_t index = handle & kIndexMask;
  if (index >= t.slots.size()) return nullptr;
  const BodySlot& s = t.slots[index];
  // Release leaves the generation as it was, so the live flag is what turns away a handle just
  // released. Once the slot is registered again, the generation comparison does that work.
  return s.live && s.gen == (handle >> kIndexBits) ? s.data : nullptr;
}

void formBodyRelease(uint32_t handle) {
  // A zero, stale or already released handle is ignored here, so releasing the same handle twice
  // frees the block once.
  if (!formBodyLookup(handle)) return;
  BodyTable& t = bodies();
  BodySlot& s = t.slots[handle & kIndexMask];
  free(s.data);
  s.data = nullptr;
  s.live = false;
  --t.live;
  try {
    t.freeSlots.push_back(handle & kIndexMask);
  } catch (const std::bad_alloc&) {
    // The slot stays retired; its generation already refuses the handle.
  }
}

int formBodyLiveCount() { return bodies().live; }

// --- layout ---------------------------------------------------------------

int formFixedSpan(uint32_t word) {
  // A variable form takes the same head whatever its body holds, so no class is needed for it. A
  // fixed form gets its size from its class, and -1 reports that the class is not known.
  if (!wordFixed(word)) return FORM_VARIABLE_HEAD;
  FC_STRUCT* fc = fcOfWord(word);
  return fc ? fc->size : -1;
}

int form_size_of_word(uint32_t classWord) {
  int s = formFixedSpan(classWord);
  return s < 0 ? 0 : s;
}

namespace {

// The bytes a form takes from its start, at most `room`; -1 when its class
// is unknown or it does not fit.
int spanOf(const uint8_t* form, int room) {
  if (room < 4) return -1;
  uint32_t w = formWord(form);
  int span;
  // A classless form has no class that records its size, so the span comes from the form itself:
  // the 16-bit sequence total after the class word, plus 4 for the word. A total of 20 gives a
  // span of 24.
  if ((w & FORM_ID_MASK) == (FORM_CLASSLESS_WORD & FORM_ID_MASK) && wordFixed(w) &&
      !wordPrimitive(w)) {
    if (room < 8) return -1;
    span = rd16(form + 4) + 4;
  } else {
    span = formFixedSpan(w);
  }
  return span < 0 || span > room ? -1 : span;
}

struct Elem {
  uint8_t* at;
  int room;  // bytes of its slot
};

// Element i of a sequence, checked against the sequence's bytes.
bool seqElement(const SeqView& seq, int i, Elem& out) {
  if (!seq.base || seq.room < 4) return false;
  int total = rd16(seq.base);
  int count = rd16(seq.base + 2);
  // The stored total is only a claim, so it is cut down to the bytes really present before any
  // offset is compared with it.
  if (total > seq.room) total = seq.room;
  if (i < 0 || i >= count || seqFirstElement(count) > total) return false;
  int off = rd16(seq.base + 4 + 2 * i);
  if (off < seqFirstElement(count) || off + 4 > total) return false;
  int end = total;
  // An element's slot runs up to the next element's offset, or to the end of the sequence for the
  // last one. Offsets 16 and 24 in a sequence of 40 bytes give slots of 8 and 16 bytes. A next
  // offset that goes backwards or past the total is not used as a limit.
  if (i + 1 < count) {
    int nextOff = rd16(seq.base + 4 + 2 * (i + 1));
    if (nextOff > off && nextOff <= total) end = nextOff;
  }
  out.at = seq.base + off;
  out.room = end - off;
  return true;
}

// Loops over elements take their bound from here. A sequence whose header claims more bytes than
// it has, or whose offset table does not fit in its total, counts as empty, so such loops skip it
// entirely.
int seqCount(const SeqView& seq) {
  if (!seq.base || seq.room < 4) return 0;
  int count = rd16(seq.base + 2);
  int total = rd16(seq.base);
  if (total > seq.room || seqFirstElement(count) > total) return 0;
  return count;
}

}  // namespace

// The view points into the form itself for a fixed composite and into the registered body for a
// variable one. It therefore goes stale as soon as that body is released or replaced. Primitives,
// empty slots and unresolvable handles give a view with a null base, which seqCount and seqElement
// treat as having no elements.
SeqView formSeq(void* form, int formRoom) {
  auto* f = static_cast<uint8_t*>(form);
  SeqView v{nullptr, 0};
  if (!f || formRoom < 4) return v;
  uint32_t w = formWord(f);
  if (wordPrimitive(w) || w == 0) return v;
  if (wordFixed(w)) {
    int span = spanOf(f, formRoom);
    if (span < 8) return v;
    v.base = f + 4;
    v.room = span - 4;
  } else {
    if (formRoom < FORM_VARIABLE_HEAD) return v;
    auto* body = static_cast<uint8_t*>(formBodyLookup(rd32(f + 8)));
    int len = static_cast<int>(rd32(f + 4));
    // A stored length above 2147483647 turns negative in the cast, so this one test refuses it
    // along with lengths too short for the total and count.
    if (!body || len < 4) return v;
    v.base = body;
    v.room = len;
  }
  return v;
}

namespace {

// --- creation ---------------------------------------------------------------

bool initInPlace(uint8_t* at, int room, FC_STRUCT* fc, int depth);

// Lays out a sequence of `total` bytes; a class whose recorded size no
// longer matches its fields (a field class changed after it was used) is
// refused instead of written past its slot.
void initSequence(uint8_t* seq, int total, const uint32_t* words, int n, int depth, bool& ok) {
  // The total and the offsets are stored in 16 bits, so a longer sequence could not be described
  // by its own header.
  if (total < seqFirstElement(n) || total > 0xFFFF) {
    ok = false;
    return;
  }
  wr16(seq, static_cast<uint16_t>(total));
  wr16(seq + 2, static_cast<uint16_t>(n));
  int off = seqFirstElement(n);
  for (int i = 0; i < n; ++i) {
    FC_STRUCT* ec = fcById(words[i]);
    if (!ec || off + round4(ec->size) > total) {
      ok = false;
      return;
    }
    // Slots are rounded up to 4 bytes to keep the next class word aligned within the sequence. A
    // class of size 6 takes 8 bytes, so the element after it starts 8 further on.
    wr16(seq + 4 + 2 * i, static_cast<uint16_t>(off));
    if (!initInPlace(seq + off, round4(ec->size), ec, depth + 1)) ok = false;
    off += round4(ec->size);
  }
}

// Writes only class words and sequence headers, and relies on the memory being zeroed beforehand.
// Those zeros are what give new variable elements length 0 and handle 0, that is, an empty body.
// Fixed composites recurse through initSequence; the depth limit ends the recursion for classes
// nested too deeply.
bool initInPlace(uint8_t* at, int room, FC_STRUCT* fc, int depth) {
  if (depth > 64 || fc->size > room) return false;
  formSetWord(at, fc->word);
  if (!fc->fixed || wordPrimitive(fc->word) || fc->numFields == 0) return true;
  std::vector<uint32_t> words(static_cast<size_t>(fc->numFields));
  for (int i = 0; i < fc->numFields; ++i) words[i] = fc->fields[i].classWord;
  bool ok = true;
  initSequence(at + 4, fc->size - 4, words.data(), fc->numFields, depth, ok);
  return ok;
}

void releaseBodies(uint8_t* form, int room, int depth);

// Releases the bodies inside the elements of a sequence. An element that is
// empty or a fixed primitive holds none: it is passed over without a walk
// into it, so a record of plain values costs one look at each element.
void releaseSeqBodies(const SeqView& seq, int depth) {
  const int n = seqCount(seq);
  if (n == 0) return;
  const int total = rd16(seq.base);
  const int first = seqFirstElement(n);
  for (int i = 0; i < n; ++i) {
    const int off = rd16(seq.base + 4 + 2 * i);
    if (off < first || off + 4 > total) continue;
    const uint32_t ew = formWord(seq.base + off);
    if (ew == 0 || (wordFixed(ew) && wordPrimitive(ew))) continue;
    Elem e;
    if (seqElement(seq, i, e)) releaseBodies(e.at, e.room, depth + 1);
  }
}

// Releases every variable body inside a form (not the form's own memory).
void releaseBodies(uint8_t* form, int room, int depth) {
  if (depth > 64 || room < 4) return;
  uint32_t w = formWord(form);
  if (w == 0) return;
  if (!wordFixed(w)) {
    if (room < FORM_VARIABLE_HEAD) return;
    uint32_t h = rd32(form + 8);
    // Nested bodies go before the outer one, because the elements that hold their handles lie in
    // the outer body's memory. After formBodyRelease those handles could no longer be read.
    if (!wordPrimitive(w)) releaseSeqBodies(formSeq(form, room), depth);
    formBodyRelease(h);
    // Clearing length and handle leaves a valid empty form, so releasing it again does nothing and
    // it can be filled anew.
    wr32(form + 4, 0);
    wr32(form + 8, 0);
    return;
  }
  if (wordPrimitive(w)) return;
  releaseSeqBodies(formSeq(form, room), depth);
}

// Gives every variable form inside `form` a copy of the body its handle
// names, so the form owns its bodies. A handle naming nothing becomes an
// empty body.
bool duplicateBodies(uint8_t* form, int room, int depth) {
  if (depth > 64 || room < 4) return false;
  uint32_t w = formWord(form);
  if (w == 0 || (wordFixed(w) && wordPrimitive(w))) return true;
  bool ok = true;
  if (!wordFixed(w)) {
    if (room < FORM_VARIABLE_HEAD) return false;
    uint32_t len = rd32(form + 4);
    void* src = formBodyLookup(rd32(form + 8));
    uint32_t h = 0;
    // The form's bytes were copied from another form, so its handle still names the source's body.
    // That body is copied and not released here, since the source goes on owning it.
    if (src && len > 0) {
      void* copy = malloc(len);
      if (copy) {
        memcpy(copy, src, len);
        h = formBodyRegister(copy);
        if (!h) free(copy);
      }
      if (!h) ok = false;
    }
    if (!h) wr32(form + 4, 0);
    // The new handle must be stored before formSeq runs below. The recursion then walks the copied
    // body and replaces the nested handles there, leaving those in the source's body untouched.
    wr32(form + 8, h);
    if (!h || wordPrimitive(w)) return ok;
  }
  SeqView seq = formSeq(form, room);
  for (int i = 0, n = seqCount(seq); i < n; ++i) {
    Elem e;
    if (seqElement(seq, i, e) && !duplicateBodies(e.at, e.room, depth + 1)) ok = false;
  }
  return ok;
}

// The memory room of a top-level form: its span as far as known.
int topRoom(FORM form) {
  auto* f = static_cast<uint8_t*>(form);
  uint32_t w = formWord(f);
  if (!wordFixed(w)) return FORM_VARIABLE_HEAD;
  // Two classless forms share a class word but can differ in size, so the room is read from the
  // sequence total in the form.
  if ((w & FORM_ID_MASK) == (FORM_CLASSLESS_WORD & FORM_ID_MASK)) return rd16(f + 4) + 4;
  int s = formFixedSpan(w);
  // With an unknown class only the 4-byte class word is counted as present, which keeps the other
  // functions from reading past it.
  return s < 4 ? 4 : s;
}

// Walks a field id to its element: the element and its slot's bytes.
bool walkField(FORM form, const int16_t* fid, Elem& out, Elem* parent = nullptr,
               int* lastIndex = nullptr) {
  if (!form || !fid) {
    f_error = FORM_ILLEGAL_HANDLE;
    return false;
  }
  uint32_t w = formWord(form);
  // The first entry of a field id is the low 16 bits of the form's class word. This ties the id to
  // the class it was made for, and an id built for another class is refused before any index is
  // used.
  if (static_cast<uint16_t>(fid[0]) != (w & 0xFFFF)) {
    f_error = FORM_ILLEGAL_CLASS_ID;
    return false;
  }
  Elem cur{static_cast<uint8_t*>(form), topRoom(form)};
  // The path starts at entry 2 and ends at -1, or after FORM_MAX_DEPTH levels. With 2, 0, -1
  // there, the walk takes element 2 of the form and then element 0 inside that. An empty path
  // yields the form itself and leaves `parent` and `lastIndex` untouched.
  for (int level = 0; level < FORM_MAX_DEPTH && fid[2 + level] != -1; ++level) {
    SeqView seq = formSeq(cur.at, cur.room);
    Elem next;
    if (!seqElement(seq, fid[2 + level], next)) {
      f_error = FORM_ILLEGAL_HANDLE;
      return false;
    }
    if (parent) *parent = cur;
    if (lastIndex) *lastIndex = fid[2 + level];
    cur = next;
  }
  out = cur;
  return true;
}

bool setData(uint8_t* form, int room, const void* data, int size) {
  uint32_t w = formWord(form);
  if (size < 0 || (size > 0 && !data)) {
    f_error = FORM_SIZE_ERROR;
    return false;
  }
  if (wordFixed(w)) {
    FC_STRUCT* fc = fcOfWord(w);
    int span = spanOf(form, room);
    if (span < 0) {
      f_error = FORM_UNKNOWN_CLASS_ID;
      return false;
    }
    // A fixed primitive accepts at most the data size of its class, while a fixed composite
    // accepts everything after its class word, including the sequence header. Shorter data
    // replaces just the leading bytes and leaves the rest as they were.
    int capacity = fc && wordPrimitive(w) ? fc->dataSize : span - 4;
    if (size > capacity || size > span - 4) {
      f_error = FORM_SIZE_ERROR;
      return false;
    }
    if (size > 0) memcpy(form + 4, data, static_cast<size_t>(size));
    return true;
  }
  if (room < FORM_VARIABLE_HEAD) {
    f_error = FORM_ILLEGAL_HANDLE;
    return false;
  }
  uint32_t len = rd32(form + 4);
  uint32_t h = rd32(form + 8);
  void* body = formBodyLookup(h);
  // A body is kept and overwritten only when its length already matches. Otherwise the old body
  // and everything nested in it are released and a new block is registered, so pointers from
  // form_get_data go stale when the length changes.
  if (!body || len != static_cast<uint32_t>(size)) {
    if (!wordPrimitive(w))
      releaseBodies(form, room, 0);
    else
      formBodyRelease(h);
    wr32(form + 4, 0);
    wr32(form + 8, 0);
    body = nullptr;
    h = 0;
    // Size 0 allocates nothing: the form ends up with length 0 and handle 0, the same state as a
    // newly created variable form.
    if (size > 0) {
      body = calloc(1, static_cast<size_t>(size));
      h = body ? formBodyRegister(body) : 0;
      if (!h) {
        free(body);
        f_error = FORM_SIZE_ERROR;
        return false;
      }
    }
  } else if (!wordPrimitive(w)) {
    // Same length: the nested bodies of the old contents go first.
    SeqView seq = formSeq(form, room);
    for (int i = 0, n = seqCount(seq); i < n; ++i) {
      Elem e;
      if (seqElement(seq, i, e)) releaseBodies(e.at, e.room, 1);
    }
  }
  // The bytes are taken as they are. Handles inside composite data are not duplicated, so from
  // here on the form releases the bodies they name.
  if (size > 0) memcpy(body, data, static_cast<size_t>(size));
  wr32(form + 4, static_cast<uint32_t>(size));
  wr32(form + 8, h);
  return true;
}

}  // namespace

// Leaves `at` and `room` unwritten when it returns false, so callers must test the result before
// using them.
bool formElementAt(void* form, int i, uint8_t** at, int* room) {
  Elem e;
  if (!form || !seqElement(formSeq(form, topRoom(form)), i, e)) return false;
  *at = e.at;
  *room = e.room;
  return true;
}

int formElementCount(void* form) {
  if (!form || wordPrimitive(formWord(form))) return 0;
  return seqCount(formSeq(form, topRoom(form)));
}

// Frees the placeholder so that the next formNullFormEnsure builds it afresh. Pointers to it
// handed out earlier by form_field_get dangle after this.
void formNullFormReset() {
  if (null_form) free(null_form);
  null_form = nullptr;
}

// The placeholder is just a class word. If its class is not found or memory runs out, null_form
// stays null and that is returned, so form_field_get can also give a null pointer.
FORM formNullFormEnsure() {
  if (!null_form) {
    FC_STRUCT* fc = fcById(6);
    if (fc) {
      null_form = calloc(1, 4);
      if (null_form) formSetWord(null_form, fc->word);
    }
  }
  return null_form;
}

extern "C" {

FORM form_create(FORMCLASS fc) {
  fcEnsureStarted();
  if (!fcLive(fc)) {
    f_error = FORM_UNKNOWN_CLASS;
    return nullptr;
  }
  // The zeroing matters: initInPlace does not write the length and handle of variable forms. At
  // least 4 bytes are taken so that the class word fits.
  auto* form = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(fc->size < 4 ? 4 : fc->size)));
  if (!form) {
    f_error = FORM_FORMCLASS_CALL;
    return nullptr;
  }
  if (!initInPlace(form, fc->size < 4 ? 4 : fc->size, fc, 0)) {
    free(form);
    f_error = FORM_UNKNOWN_CLASS_ID;
    return nullptr;
  }
  // Counted only once the form is complete, because the failure paths above do not go through
  // form_destroy, which takes the count back down.
  fcInstanceAdd(fc, 1);
  f_error = 0;
  return form;
}

// Builds a fixed form straight from a list of class ids. It uses `buffer` when that is large
// enough and otherwise falls back to the heap without an error, so callers must go on with the
// returned pointer and not assume it is their buffer. A count of 0 is accepted and gives a form
// with no elements.
FORM form_create_class_less(const uint32_t* classWords, int count, void* buffer, int size) {
  fcEnsureStarted();
  if (count < 0 || count > FORM_CLASSLESS_MAX || (count > 0 && !classWords)) {
    f_error = FORM_ID_ERROR;
    return nullptr;
  }
  // Adds up the class word, the sequence header with its offset table, and each element rounded to
  // 4 bytes. Elements of sizes 8 and 6 add 8 and 8. initSequence lays the elements out with the
  // same rounding, so the two must change together.
  long need = 4 + seqFirstElement(count);
  for (int i = 0; i < count; ++i) {
    FC_STRUCT* ec = fcById(classWords[i]);
    if (!ec) {
      f_error = FORM_UNKNOWN_CLASS_ID;
      return nullptr;
    }
    need += round4(ec->size);
  }
  if (need - 4 > 0xFFFF) {
    f_error = FORM_SIZE_ERROR;
    return nullptr;
  }
  uint8_t* form;
  bool inCaller = buffer && size >= need;
  if (inCaller) {
    form = static_cast<uint8_t*>(buffer);
    memset(form, 0, static_cast<size_t>(need));
  } else {
    form = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(need)));
    if (!form) {
      f_error = FORM_SIZE_ERROR;
      return nullptr;
    }
  }
  formSetWord(form, FORM_CLASSLESS_WORD);
  bool ok = true;
  initSequence(form + 4, static_cast<int>(need - 4), classWords, count, 0, ok);
  if (!ok) {
    if (!inCaller) free(form);
    f_error = FORM_UNKNOWN_CLASS_ID;
    return nullptr;
  }
  if (inCaller) {
    try {
      // Remembering the address is what later keeps form_destroy from calling free on memory it
      // did not allocate.
      callerBuffers().insert(form);
    } catch (const std::bad_alloc&) {
      f_error = FORM_SIZE_ERROR;
      return nullptr;
    }
  }
  f_error = 0;
  return form;
}

void form_destroy(FORM form) {
  if (!form) {
    f_error = FORM_ILLEGAL_HANDLE;
    return;
  }
  // The placeholder can reach a caller as the result of a failed form_field_get, so destroying it
  // counts as success and does nothing. Freeing it would leave null_form dangling for later
  // callers.
  if (form == null_form) {
    f_error = 0;
    return;
  }
  auto* f = static_cast<uint8_t*>(form);
  uint32_t w = formWord(f);
  // The bodies go first, since their handles are stored in the form's own memory. The class word
  // was read before this for the same reason: it may not be touched after the free below.
  releaseBodies(f, topRoom(form), 0);
  fcInstanceAdd(fcOfWord(w), -1);
  auto& cb = callerBuffers();
  auto it = cb.find(form);
  if (it != cb.end()) {
    // Forgetting the address matters as well: if the caller gives the buffer back to the heap, a
    // later form could be allocated there and would then not be freed.
    cb.erase(it);
  } else {
    free(form);
  }
  f_error = 0;
}

long form_get(FORM form, int attribute) {
  if (!form) {
    f_error = FORM_ILLEGAL_HANDLE;
    return -1;
  }
  auto* f = static_cast<uint8_t*>(form);
  uint32_t w = formWord(f);
  f_error = 0;
  switch (attribute) {
    case FORM_ID:
      return w;
    case FORM_LENGTH:
    case FORM_SIZE:
      // For variable forms, length and size both mean the bytes in the body, without the head.
      if (!wordFixed(w)) return rd32(f + 4);
      if (wordPrimitive(w)) {
        if (attribute == FORM_LENGTH) {
          f_error = FORM_NO_SIZE;
          return -1;
        }
        FC_STRUCT* fc = fcOfWord(w);
        if (!fc) {
          f_error = FORM_UNKNOWN_CLASS_ID;
          return -1;
        }
        return fc->size;
      }
      // A fixed composite reports its sequence total, which leaves out the class word: a form
      // created from a class of size 24 answers 20. A fixed primitive, by contrast, answers with
      // the whole size of its class.
      return rd16(f + 4);
    case FORM_NUM_FIELDS:
      if (wordPrimitive(w)) {
        f_error = FORM_PRIMITIVE_ATTRIBUTE;
        return -1;
      }
      return seqCount(formSeq(f, topRoom(form)));
    case FORM_FIXED:
      return wordFixed(w) ? 1 : 0;
    case FORM_PRIMITIVE:
      return wordPrimitive(w) ? 1 : 0;
    default:
      f_error = FORM_UNKNOWN_ATTRIBUTE;
      return -1;
  }
}

// Returns a pointer into the form or its body, not a copy, so it must not be freed and lasts only
// as long as that memory. For a variable form without a body the result is null while f_error
// stays 0.
void* form_get_data(FORM form) {
  if (!form) {
    f_error = FORM_ILLEGAL_HANDLE;
    return nullptr;
  }
  auto* f = static_cast<uint8_t*>(form);
  f_error = 0;
  if (wordFixed(formWord(f))) return f + 4;
  return formBodyLookup(rd32(f + 8));
}

void form_set_data(FORM form, const void* data, int size) {
  if (!form) {
    f_error = FORM_ILLEGAL_HANDLE;
    return;
  }
  f_error = 0;
  setData(static_cast<uint8_t*>(form), topRoom(form), data, size);
}

// Hands a block over to the form without copying it. On success the block will be passed to free
// when the body is released, so it must be a heap block the caller no longer frees. If
// registration fails, the old contents are already gone, the form is empty and the block remains
// the caller's.
void form_set_data_pointer(FORM form, void* data, int size) {
  if (!form) {
    f_error = FORM_ILLEGAL_HANDLE;
    return;
  }
  auto* f = static_cast<uint8_t*>(form);
  uint32_t w = formWord(f);
  if (wordFixed(w)) {
    f_error = FORM_POINTER_TO_FIXED;
    return;
  }
  if (size < 0 || (size > 0 && !data)) {
    f_error = FORM_SIZE_ERROR;
    return;
  }
  releaseBodies(f, FORM_VARIABLE_HEAD, 0);
  uint32_t h = data ? formBodyRegister(data) : 0;
  if (data && !h) {
    f_error = FORM_SIZE_ERROR;
    return;
  }
  wr32(f + 4, h ? static_cast<uint32_t>(size) : 0);
  wr32(f + 8, h);
  f_error = 0;
}

// The result lies inside the parent form, so it must not be destroyed on its own and goes stale
// when the body around it is rebuilt. A failed walk returns the placeholder, so check f_error and
// not just the pointer.
FORM form_field_get(FORM form, const int16_t* fid) {
  Elem e;
  if (!walkField(form, fid, e)) return formNullFormEnsure();
  f_error = 0;
  return e.at;
}

void* form_field_get_data(FORM form, const int16_t* fid) {
  Elem e;
  if (!walkField(form, fid, e)) return nullptr;
  f_error = 0;
  if (wordFixed(formWord(e.at))) return e.at + 4;
  return e.room >= FORM_VARIABLE_HEAD ? formBodyLookup(rd32(e.at + 8)) : nullptr;
}

void form_field_set_data(FORM form, const int16_t* fid, const void* data, int size) {
  Elem e;
  if (!walkField(form, fid, e)) return;
  f_error = 0;
  // Too long a size for a fixed element is first cut to the slot: 20 bytes for a slot of 12 become
  // 8. setData then still refuses more than the class's data size. Variable elements are not cut,
  // as their body is allocated to fit.
  if (wordFixed(formWord(e.at)) && size > e.room - 4) size = e.room - 4;
  setData(e.at, e.room, data, size);
}

void form_field_set(FORM form, const int16_t* fid, const void* data) {
  Elem e;
  if (!walkField(form, fid, e)) {
    // A bad index is reported as a failed set, while a class mismatch keeps its own code.
    if (f_error == FORM_ILLEGAL_HANDLE) f_error = FORM_SEQ_SET;
    return;
  }
  if (!data) {
    f_error = FORM_SEQ_SET;
    return;
  }
  // The bytes replace the slot; bodies the old contents held and the new
  // ones do not name are released.
  std::vector<uint8_t> old(e.at, e.at + e.room);
  // Copies the whole slot, class word included, so `data` must hold at least `room` readable bytes
  // in form layout. Handles in it are adopted as they stand and not duplicated.
  memcpy(e.at, data, static_cast<size_t>(e.room));
  if (!wordFixed(formWord(old.data())) && e.room >= FORM_VARIABLE_HEAD &&
      rd32(old.data() + 8) != rd32(e.at + 8))
    releaseBodies(old.data(), e.room, 0);
  f_error = 0;
}

// Starts an iteration over the top-level elements and stores their count in entry 1, where
// form_field_id_next finds its limit. The caller's array needs at least four entries. With no
// elements the id is still filled in, but the result is -1.
int form_field_id_first(FORM form, int16_t* fid) {
  if (!form || !fid) {
    f_error = FORM_ILLEGAL_HANDLE;
    return -1;
  }
  uint32_t w = formWord(form);
  int n = wordPrimitive(w) ? 0 : seqCount(formSeq(form, topRoom(form)));
  fid[0] = static_cast<int16_t>(w);
  fid[1] = static_cast<int16_t>(n);
  fid[2] = 0;
  fid[3] = -1;
  f_error = 0;
  return n > 0 ? 0 : -1;
}

int form_field_id_next(FORM form, int16_t* fid) {
  if (!form || !fid) {
    f_error = FORM_ILLEGAL_HANDLE;
    return -1;
  }
  f_error = 0;
  // The limit is the count saved by form_field_id_first, so elements appended since then are not
  // visited. With a count of 3, the calls return 1, 2 and then -1, and the id stays on the last
  // element.
  int next = fid[2] + 1;
  if (next >= fid[1] || fid[2] < 0) return -1;
  fid[2] = static_cast<int16_t>(next);
  return next;
}

}  // extern "C"

namespace {

// Rebuilds a variable composite's body from its element slots, with
// `insert` (bytes, slot size) appended or element `drop` removed. The old
// elements' bytes move, so their own bodies stay theirs.
bool rebuildSequence(uint8_t* form, const uint8_t* insert, int insertSize, int drop) {
  // The room is taken for granted here, so `form` must be a variable composite; both callers check
  // this first. When this function fails, the form still has its old body.
  SeqView seq = formSeq(form, FORM_VARIABLE_HEAD);
  int n = seqCount(seq);
  std::vector<Elem> elems;
  for (int i = 0; i < n; ++i) {
    Elem e;
    if (!seqElement(seq, i, e)) return false;
    if (i != drop) elems.push_back(e);
  }
  int m = static_cast<int>(elems.size()) + (insert ? 1 : 0);
  long total = seqFirstElement(m);
  // Each slot is rounded up, so an inserted element of 10 bytes takes 12. The copy loop below must
  // advance by the same amounts, or it would run past the block sized here.
  for (const Elem& e : elems) total += round4(e.room);
  if (insert) total += round4(insertSize);
  if (total > 0xFFFF) return false;
  auto* body = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(total)));
  if (!body) return false;
  wr16(body, static_cast<uint16_t>(total));
  wr16(body + 2, static_cast<uint16_t>(m));
  int off = seqFirstElement(m);
  int i = 0;
  for (const Elem& e : elems) {
    wr16(body + 4 + 2 * i++, static_cast<uint16_t>(off));
    memcpy(body + off, e.at, static_cast<size_t>(e.room));
    off += round4(e.room);
  }
  if (insert) {
    wr16(body + 4 + 2 * i, static_cast<uint16_t>(off));
    memcpy(body + off, insert, static_cast<size_t>(insertSize));
  }
  uint32_t h = formBodyRegister(body);
  if (!h) {
    free(body);
    return false;
  }
  // Only now may the old body go, since `elems` points into it. formBodyRelease is used and not
  // releaseBodies, because the nested handles were moved to the new body and must stay alive.
  formBodyRelease(rd32(form + 8));
  wr32(form + 4, static_cast<uint32_t>(total));
  wr32(form + 8, h);
  return true;
}

}  // namespace

extern "C" {

// Adds a copy of `element` and returns the new element count, or -1. The caller keeps its element
// and must still destroy it. The body is rebuilt on each append, so element pointers obtained
// earlier go stale.
int form_field_append(FORM form, FORM element) {
  if (!form || !element) {
    f_error = FORM_ILLEGAL_HANDLE;
    return -1;
  }
  auto* f = static_cast<uint8_t*>(form);
  uint32_t w = formWord(f);
  if (wordFixed(w)) {
    f_error = FORM_FIXED_LENGTH;
    return -1;
  }
  if (wordPrimitive(w)) {
    f_error = FORM_IS_PRIMITIVE;
    return -1;
  }
  FC_STRUCT* fc = fcOfWord(w);
  uint32_t ew = formWord(element);
  // The first field of the class stands for every appended element, so only forms with exactly
  // that class word are taken.
  if (!fc || fc->numFields < 1 || fc->fields[0].classWord != ew) {
    f_error = FORM_DATA_ID_MISMATCH;
    return -1;
  }
  int span = spanOf(static_cast<uint8_t*>(element), topRoom(element));
  if (span < 4) {
    f_error = FORM_UNKNOWN_CLASS_ID;
    return -1;
  }
  // The bytes are copied first so that duplicateBodies can change handles without touching the
  // caller's element. After a successful rebuild the duplicated bodies belong to the form, and the
  // vector gives up only its bytes.
  std::vector<uint8_t> copy(static_cast<uint8_t*>(element), static_cast<uint8_t*>(element) + span);
  if (!duplicateBodies(copy.data(), span, 0) || !rebuildSequence(f, copy.data(), span, -1)) {
    releaseBodies(copy.data(), span, 0);
    f_error = FORM_SEQ_SET;
    return -1;
  }
  f_error = 0;
  return seqCount(formSeq(f, FORM_VARIABLE_HEAD));
}

void form_field_delete(FORM form, const int16_t* fid) {
  Elem e, parent;
  int index = -1;
  // An empty path names the form itself and leaves the index at -1. There is then no parent to
  // remove it from, so it is refused.
  if (!walkField(form, fid, e, &parent, &index) || index < 0) {
    f_error = FORM_SEQ_DELETE;
    return;
  }
  uint32_t pw = formWord(parent.at);
  if (wordFixed(pw) || wordPrimitive(pw)) {
    f_error = FORM_SEQ_DELETE;
    return;
  }
  // The removed element's bodies must be released before the rebuild, which frees the memory
  // holding their handles.
  releaseBodies(e.at, e.room, 0);
  if (!rebuildSequence(parent.at, nullptr, 0, index)) {
    f_error = FORM_SEQ_DELETE;
    return;
  }
  f_error = 0;
}

// Deep copy between forms with the same class word. The result is the address of f_error and not a
// status, so it is never null; callers have to look at the value behind it, which later calls
// change.
int* form_copy(FORM dest, FORM src) {
  if (!dest || !src) {
    f_error = FORM_ILLEGAL_HANDLE;
    return &f_error;
  }
  if (formWord(dest) != formWord(src)) {
    f_error = FORM_DIFFERENT_ID;
    return &f_error;
  }
  // Needed before the release below: with both names on one form, that release would destroy the
  // very contents to be copied.
  if (dest == src) {
    f_error = 0;
    return &f_error;
  }
  int room = topRoom(src);
  // Equal class words do not ensure equal sizes for classless forms, so a destination shorter than
  // the source is refused.
  if (topRoom(dest) < room) {
    f_error = FORM_SIZE_ERROR;
    return &f_error;
  }
  // The destination's handles are about to be overwritten, and after that its old bodies could no
  // longer be found or released.
  releaseBodies(static_cast<uint8_t*>(dest), topRoom(dest), 0);
  memcpy(dest, src, static_cast<size_t>(room));
  f_error = duplicateBodies(static_cast<uint8_t*>(dest), room, 0) ? 0 : FORM_SEQ_SET;
  return &f_error;
}

}  // extern "C"

namespace {

int copyByName(uint8_t* dest, int destRoom, uint8_t* src, int srcRoom, int depth) {
  uint32_t dw = formWord(dest), sw = formWord(src);
  // With the same class word no names are needed: the bytes are copied whole and the bodies
  // duplicated. This branch also handles matching elements reached from the loop below.
  if (dw == sw) {
    std::vector<uint8_t> tmp(src, src + srcRoom);
    releaseBodies(dest, destRoom, 0);
    int n = srcRoom < destRoom ? srcRoom : destRoom;
    memcpy(dest, tmp.data(), static_cast<size_t>(n));
    duplicateBodies(dest, n, 0);
    return 0;
  }
  FC_STRUCT* dc = fcOfWord(dw);
  FC_STRUCT* sc = fcOfWord(sw);
  if (depth > FORM_MAX_DEPTH || wordPrimitive(sw)) return 1;
  SeqView sseq = formSeq(src, srcRoom);
  SeqView dseq = formSeq(dest, destRoom);
  int missed = 0;
  for (int i = 0, n = seqCount(sseq); i < n; ++i) {
    Elem se;
    if (!seqElement(sseq, i, se)) {
      ++missed;
      continue;
    }
    // The name comes from the source class's field at the same position. An element with no such
    // field, for instance one past the class's field list, cannot be matched and counts as missed.
    const char* name = sc && i < sc->numFields ? sc->fields[i].name : nullptr;
    int di = -1;
    for (int k = 0; name && dc && k < dc->numFields; ++k)
      if (strcmp(dc->fields[k].name, name) == 0) di = k;
    Elem de;
    if (di < 0 || !seqElement(dseq, di, de)) {
      ++missed;
      continue;
    }
    uint32_t ew = formWord(de.at), sew = formWord(se.at);
    if (ew == sew) {
      copyByName(de.at, de.room, se.at, se.room, depth + 1);
    } else if (wordPrimitive(ew) && wordPrimitive(sew)) {
      FC_STRUCT* a = fcOfWord(ew);
      FC_STRUCT* b = fcOfWord(sew);
      void* data = wordFixed(sew) ? se.at + 4 : formBodyLookup(rd32(se.at + 8));
      int len = wordFixed(sew) ? (b ? b->dataSize : 0) : static_cast<int>(rd32(se.at + 4));
      // A variable destination takes a value of any length, a fixed one only up to its data size.
      // A 5-byte value fits a fixed field of 10 and fills its first 5 bytes, while 12 bytes count
      // as missed. The data types must be equal too; nothing is converted.
      bool fits = !wordFixed(ew) || (a && len <= a->dataSize);
      if (a && b && a->dataType == b->dataType && fits && (data || len == 0)) {
        setData(de.at, de.room, data, len);
      } else {
        ++missed;
      }
    } else if (wordPrimitive(ew) != wordPrimitive(sew)) {
      ++missed;
    } else {
      copyByName(de.at, de.room, se.at, se.room, depth + 1);
    }
  }
  return missed;
}

}  // namespace

extern "C" {

// Unlike the other calls, this one does not clear f_error first. An error left from earlier makes
// it return -1 at once, so callers must start with f_error at 0. Otherwise the result is the
// number of source fields at the outer level that found no match, with 0 meaning none were missed.
int form_copy_fields_by_name(FORM dest, FORM src) {
  if (f_error != 0) return -1;
  if (!dest || !src) {
    f_error = FORM_ILLEGAL_HANDLE;
    return -1;
  }
  return copyByName(static_cast<uint8_t*>(dest), topRoom(dest), static_cast<uint8_t*>(src),
                    topRoom(src), 0);
}

}  // extern "C"

namespace {

// Visits a form before its elements. A callback result of 0 ends the whole walk, since the 0 is
// passed up through every level; a branch that is too deep returns 1, so its siblings are still
// visited.
int forAll(uint8_t* form, int room, form_walk_fn fn, void* user, int depth) {
  if (depth > 64) return 1;
  int r = fn(form, user);
  if (r == 0) return 0;
  uint32_t w = formWord(form);
  if (wordPrimitive(w)) return 1;
  // The view is kept while the callback runs on the elements. A callback must therefore not
  // replace or release the body of a form that encloses the one it was given, though it may change
  // its own form before the elements are read.
  SeqView seq = formSeq(form, room);
  for (int i = 0, n = seqCount(seq); i < n; ++i) {
    Elem e;
    if (seqElement(seq, i, e) && forAll(e.at, e.room, fn, user, depth + 1) == 0) return 0;
  }
  return 1;
}

void trimmed(char* out, size_t size, double v) { NoxMsg_FormatF64(out, size, v); }

// The printed value of a primitive form.
void valueText(const uint8_t* form, int room, char* out, size_t outSize) {
  uint32_t w = formWord(form);
  FC_STRUCT* fc = fcOfWord(w);
  const uint8_t* d;
  int len;
  if (wordFixed(w)) {
    d = form + 4;
    len = fc ? fc->dataSize : 0;
    // The class may claim more data than the slot holds, so the length is limited to the bytes
    // present.
    if (len > room - 4) len = room - 4;
  } else {
    d = static_cast<const uint8_t*>(formBodyLookup(room >= 12 ? rd32(form + 8) : 0));
    len = d ? static_cast<int>(rd32(form + 4)) : 0;
  }
  int type = fc ? fc->dataType : -1;
  // Each case asks for the bytes it reads; if they are not there, it leaves the switch and the
  // text becomes "<No conversion>". Values are read with memcpy because form data is not
  // necessarily aligned for the type.
  auto need = [&](int n) { return d && len >= n; };
  char num[NOX_F64_TEXT_MAX];
  double dv;
  int32_t iv;
  int16_t sv;
  float fv;
  switch (type) {
    case wqt_pointer:
      if (!need(4)) break;
      memcpy(&iv, d, 4);
      snprintf(out, outSize, "%#lx", static_cast<unsigned long>(static_cast<uint32_t>(iv)));
      return;
    case wqt_integer:
    case wqt_long:
      if (!need(4)) break;
      memcpy(&iv, d, 4);
      snprintf(out, outSize, "%d", iv);
      return;
    case wqt_u_int:
    case wqt_u_long:
      if (!need(4)) break;
      memcpy(&iv, d, 4);
      snprintf(out, outSize, "%u", static_cast<uint32_t>(iv));
      return;
    case wqt_string:
    case wqt_sdate:
    case wqt_stime:
      if (!d) {
        snprintf(out, outSize, "null");
      } else {
        // The text need not end in a zero byte, so its length is bounded by the data and passed to
        // the format as a precision.
        int n =
            static_cast<int>(strnlen(reinterpret_cast<const char*>(d), static_cast<size_t>(len)));
        snprintf(out, outSize, "\"%.*s\"", n, reinterpret_cast<const char*>(d));
      }
      return;
    case wqt_boolean:
      if (!need(1)) break;
      snprintf(out, outSize, "%s", d[0] ? "True" : "False");
      return;
    case wqt_date:
    case wqt_time: {
      if (!need(6)) break;
      int16_t a, b, c;
      memcpy(&a, d, 2);
      memcpy(&b, d + 2, 2);
      memcpy(&c, d + 4, 2);
      // The three 16-bit parts are printed in stored order: 3, 7 and 24 appear as " 3-07-24" for a
      // date and " 3:07:24" for a time.
      snprintf(out, outSize, type == wqt_date ? "%2d-%02d-%02d" : "%2d:%02d:%02d", a, b, c);
      return;
    }
    case wqt_price:
      if (!need(12)) break;
      // The double begins 4 bytes into the data, which is why 12 bytes are required; the first 4
      // are not printed.
      memcpy(&dv, d + 4, 8);
      snprintf(out, outSize, "%.4f", dv);
      return;
    case wqt_byte:
      if (!need(1)) break;
      snprintf(out, outSize, "%d", d[0]);
      return;
    case wqt_float:
      if (!need(4)) break;
      memcpy(&fv, d, 4);
      trimmed(out, outSize, fv);
      return;
    case wqt_short:
      if (!need(2)) break;
      memcpy(&sv, d, 2);
      snprintf(out, outSize, "%hd", sv);
      return;
    case wqt_u_short:
      if (!need(2)) break;
      memcpy(&sv, d, 2);
      snprintf(out, outSize, "%hu", static_cast<uint16_t>(sv));
      return;
    case wqt_double:
      if (!need(8)) break;
      memcpy(&dv, d, 8);
      trimmed(out, outSize, dv);
      return;
    case wqt_double_int:
      if (!need(8)) break;
      memcpy(&dv, d, 8);
      snprintf(out, outSize, "%.0f", dv);
      return;
    case wqt_opaque: {
      size_t o = 0;
      out[0] = '\0';
      // Each byte is written in hex followed by a space, at most 5 characters such as "0xff ".
      // Stopping while fewer than 9 characters remain keeps `o` inside the buffer, so long data is
      // cut at a whole byte.
      for (int i = 0; d && i < len && o + 8 < outSize; ++i)
        o += static_cast<size_t>(
            snprintf(out + o, outSize - o, "%#lx ", static_cast<unsigned long>(d[i])));
      return;
    }
    case wqt_null:
      snprintf(out, outSize, "(null)");
      return;
    case wqt_reserved:
      snprintf(out, outSize, "(reserved)");
      return;
    case wqt_grocery: {
      if (!need(9)) break;
      memcpy(&dv, d, 8);
      int hint = d[8];
      trimmed(num, sizeof num, dv);
      // The ninth byte says how the number is meant to be shown. Hint 3 prints denominator 8, as 1
      // << 3, and hint 18 prints 2 decimals, as 18 - 16. From 25 up only the hint itself is given,
      // and 0 leaves just the number.
      if (hint >= 1 && hint <= 16)
        snprintf(out, outSize, "%-20s[hint %d = denominator %d]", num, hint, 1 << hint);
      else if (hint >= 17 && hint <= 24)
        snprintf(out, outSize, "%-20s[hint %d = %d decimals]", num, hint, hint - 16);
      else if (hint >= 25)
        snprintf(out, outSize, "%-20s[hint %d]", num, hint);
      else
        snprintf(out, outSize, "%s", num);
      return;
    }
    default:
      break;
  }
  snprintf(out, outSize, "<No conversion>");
}

void printForm(uint8_t* form, int room, int depth, form_print_fn fn, void* user) {
  if (depth > 64 || room < 4) return;
  uint32_t w = formWord(form);
  FC_STRUCT* fc = fcOfWord(w);
  const char* name = fc ? fc->name : "";
  if (wordPrimitive(w)) {
    // The text lives on the stack, so it is valid only during the callback, which must copy what
    // it wants to keep. Values that do not fit in 1024 bytes are cut.
    char text[1024];
    valueText(form, room, text, sizeof text);
    fn(user, depth, w, name, text);
    return;
  }
  // For a composite the class name is passed as the value under the label "formclass", while a
  // primitive passes it as the label. The elements follow one level deeper.
  fn(user, depth, w, "formclass", name);
  SeqView seq = formSeq(form, room);
  for (int i = 0, n = seqCount(seq); i < n; ++i) {
    Elem e;
    if (seqElement(seq, i, e)) printForm(e.at, e.room, depth + 1, fn, user);
  }
}

struct ShowText {
  char* text = nullptr;
  // Characters written so far without the final zero byte, so the next line starts at this offset
  // and overwrites that zero.
  size_t len = 0;
  size_t cap = 0;
  bool failed = false;
};

void showLine(void* user, int depth, uint32_t, const char* label, const char* value) {
  auto* s = static_cast<ShowText*>(user);
  if (s->failed) return;
  // The first pass only measures the line, so the buffer can be grown before anything is written.
  int n = snprintf(nullptr, 0, "%*s%-12s:  %s\n", depth * 4, "", label, value);
  if (n < 0) return;
  // The extra 1 is for the final zero byte. With 390 characters stored and a line of 30, 421 bytes
  // are needed, so a buffer of 400 grows to 800.
  while (s->len + static_cast<size_t>(n) + 1 > s->cap) {
    auto* grown = static_cast<char*>(realloc(s->text, s->cap + 400));
    if (!grown) {
      // A failed realloc leaves the old block valid, so the text so far is kept, still terminated.
      // The flag makes later lines drop out, which avoids a text with a gap in the middle.
      s->failed = true;
      return;
    }
    s->text = grown;
    s->cap += 400;
  }
  snprintf(s->text + s->len, s->cap - s->len, "%*s%-12s:  %s\n", depth * 4, "", label, value);
  s->len += static_cast<size_t>(n);
}

}  // namespace

extern "C" {

int form_for_all(FORM form, form_walk_fn fn, void* user) {
  if (!form || !fn) {
    f_error = FORM_ILLEGAL_HANDLE;
    return 0;
  }
  f_error = 0;
  if (formWord(form) == 0) return 1;
  return forAll(static_cast<uint8_t*>(form), topRoom(form), fn, user, 0);
}

void form_print(FORM form, form_print_fn fn, void* user) {
  if (!form || !fn) {
    f_error = FORM_ILLEGAL_HANDLE;
    return;
  }
  f_error = 0;
  printForm(static_cast<uint8_t*>(form), topRoom(form), 0, fn, user);
}

// Collects the output of form_print in one heap string, which the caller must release with free. A
// null form gives an empty string with f_error set, and a null result means the first allocation
// failed.
char* form_show(FORM form) {
  ShowText s;
  s.text = static_cast<char*>(malloc(400));
  if (!s.text) return nullptr;
  s.cap = 400;
  s.text[0] = '\0';
  form_print(form, showLine, &s);
  return s.text;
}

// Takes pairs of class name and pointer to value, ended by a null name. The terminator must be
// passed as a pointer, because the arguments are read as pointers.
FORM form_subset_create(const char* name, ...) {
  if (!name) {
    NoxOutput.Out("%s: no arguments!\n", "form_subset_create");
    f_error = FORM_ID_ERROR;
    return nullptr;
  }
  fcEnsureStarted();
  std::vector<uint32_t> words;
  std::vector<const void*> values;
  va_list ap;
  va_start(ap, name);
  int args = 0;
  for (const char* n = name; n; n = va_arg(ap, const char*)) {
    ++args;
    const void* value = va_arg(ap, const void*);
    // A null value cannot be told from a missing one. It stops the loop with an odd argument
    // count, which the check after the loop rejects: one full pair and a lone name make 3.
    if (!value) {
      // A name without a value ends the list short.
      break;
    }
    ++args;
    FORMCLASS fc = formclass_get_handle_by_name(n);
    if (!fc) {
      NoxOutput.Out("form_create_class_less: can't find %s formclass, error = %d\n", n, fc_error);
      va_end(ap);
      f_error = FORM_UNKNOWN_CLASS;
      return nullptr;
    }
    words.push_back(fc->word);
    values.push_back(value);
    // One entry beyond the limit is enough for form_create_class_less to refuse the list, so there
    // is no need to read more arguments.
    if (words.size() > static_cast<size_t>(FORM_CLASSLESS_MAX)) break;
  }
  va_end(ap);
  if (args % 2 != 0) {
    NoxOutput.Out("%s: uneven number of name-value arguments (%d)\n", "form_subset_create", args);
    f_error = FORM_ID_ERROR;
    return nullptr;
  }
  FORM form = form_create_class_less(words.data(), static_cast<int>(words.size()), nullptr, 0);
  if (!form) {
    NoxOutput.Out(" form_create_class_less error = %d\n", f_error);
    return nullptr;
  }
  FIELD_ID fid;
  form_field_id_first(form, fid);
  for (size_t i = 0; i < words.size(); ++i) {
    fid[2] = static_cast<int16_t>(i);
    FC_STRUCT* fc = fcById(words[i]);
    // The class decides how many bytes are read, not the value, so each pointer must lead to at
    // least that many. The lookup cannot come back empty here, because creating the form already
    // required each id to resolve.
    int size = fc->dataSize > 0 ? fc->dataSize : 0;
    form_field_set_data(form, fid, values[i], size);
  }
  f_error = 0;
  return form;
}

const char* form_errstr(int code) {
  static const char* const classTexts[] = {"no error",
                                           "can't destroy while instances exist",
                                           "error in form destroy",
                                           "unknown attribute",
                                           "attribute not supported",
                                           "error in form field get",
                                           "illegal cfile handle",
                                           "can't find path name",
                                           "CLASS_ID not specified",
                                           "IS_FIXED not specified",
                                           "DATA_SIZE or DATA_TYPE missing",
                                           "error reading cfile",
                                           "undefined field class",
                                           "formclass ID already assigned",
                                           "illegal handle",
                                           "unknown formclass name",
                                           "unknown field name",
                                           "illegal formclass ID",
                                           "can't find constrain",
                                           "formclass already exists",
                                           "formclass ID too large",
                                           "can't add field",
                                           "formclass name too long"};
  static const char* const formTexts[] = {"unknown form error",
                                          "no size attribute for fixed length primitive form",
                                          "unknown attribute",
                                          "error in formclass call",
                                          "data ID doesn't match description",
                                          "error in ID",
                                          "fixed length form",
                                          "different ID",
                                          "error in sequence delete",
                                          "error in sequence set",
                                          "error in sequence get",
                                          "can't assign pointer to fixed form",
                                          "error in data extraction",
                                          "unknown data pack format",
                                          "unknown data type",
                                          "primitive form",
                                          "unknown formclass ID",
                                          "unknown formclass",
                                          "illegal formclass ID",
                                          "illegal attribute for primitive form",
                                          "illegal handle",
                                          "error in read",
                                          "error in write",
                                          "error with form size"};
  if (code >= 0 && code <= FC_NAME_TOO_LONG) return classTexts[code];
  // Form codes start above 100 and the table is indexed by what is left, so 120 gives entry 20,
  // "illegal handle". Entry 0 only fills the place of 100. Both tables must keep the order of
  // their codes, and the returned strings are static and must not be freed.
  if (code >= FORM_NO_SIZE && code <= FORM_SIZE_ERROR) return formTexts[code - 100];
  return "unknown form error";
}

}  // extern "C"

}  // namespace nox
}  // namespace qmx
