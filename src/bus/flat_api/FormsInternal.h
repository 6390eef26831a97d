// What the form, class and codec sources of the flat API share: the class
// record, the body table behind variable forms, and small layout helpers.
#pragma once

#include <cstdint>
#include <cstring>

#include "bus/flat_api/NoxForms.h"

namespace qmx {
namespace nox {

struct FC_STRUCT;

struct FcField {
  int index;
  uint32_t classWord;
  char name[FORMCLASS_NAME_MAX + 2];
  FC_STRUCT* cls;  // the class of classWord as last resolved (fcFieldClass)
};

// The class record (the handle type of the C interface).
struct FC_STRUCT {
  FC_STRUCT* self;  // points at itself while the record is live
  char name[FORMCLASS_NAME_MAX + 1];
  uint32_t word;
  int size;
  int fixed;
  int dataType;
  int dataSize;
  int partial;
  int instances;
  int numFields;
  int fieldCap;
  int nextFieldIndex;
  FcField* fields;
  FC_STRUCT* nameNext;
  int resolvedGeneration;  // fcShapeGeneration when fields[].cls were resolved
};

// --- body table -------------------------------------------------------------
// A variable form's 32-bit body handle: the slot index in the low 20 bits, the
// slot's generation in the high 12 bits (never 0 for a live body, so a zero
// handle is "no body").

// Registers `data` (from malloc) and returns its handle; 0 when the table is
// full or memory ran out (the data is then not taken).
uint32_t formBodyRegister(void* data);
// The body a handle names, or null for 0, a stale or a forged handle.
void* formBodyLookup(uint32_t handle);
// Frees the body a handle names and retires the handle; nothing for a stale one.
void formBodyRelease(uint32_t handle);
// Live bodies, for tests.
int formBodyLiveCount();

// --- form layout ------------------------------------------------------------

inline uint32_t formWord(const void* form) {
  uint32_t w;
  memcpy(&w, form, 4);
  return w;
}
inline void formSetWord(void* form, uint32_t w) { memcpy(form, &w, 4); }
inline bool wordFixed(uint32_t w) { return (w & FORM_FIXED_BIT) != 0; }
inline bool wordPrimitive(uint32_t w) { return (w & FORM_PRIMITIVE_BIT) != 0; }
inline uint32_t rd32(const void* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline void wr32(void* p, uint32_t v) { memcpy(p, &v, 4); }
inline uint16_t rd16(const void* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
inline void wr16(void* p, uint16_t v) { memcpy(p, &v, 2); }
inline int round4(int n) { return (n + 3) & ~3; }
// Byte offset of the first element of a sequence of n elements.
inline int seqFirstElement(int n) { return 4 + 2 * n + ((n & 1) ? 2 : 0); }

// The live class record of an id (low 14 bits), or null.
FC_STRUCT* fcById(uint32_t id);
inline bool fcLive(const FC_STRUCT* fc) { return fc != nullptr && fc->self == fc; }
// Changes every time the class tables start afresh, so caches of class
// facts know when to drop them.
int formclass_epoch();
// Starts the class package when needed; false when it could not start.
bool fcEnsureStarted();
void fcInstanceAdd(FC_STRUCT* fc, int delta);
// The class whose fixed part a form of `word` takes: by the id of the word.
// The class-less word has none.
inline FC_STRUCT* fcOfWord(uint32_t word) {
  if ((word & FORM_ID_MASK) == (FORM_CLASSLESS_WORD & FORM_ID_MASK)) return nullptr;
  return fcById(word & FORM_ID_MASK);
}

// Changes whenever a class is entered, removed or given a field, so that
// field classes resolved before are resolved again. Never 0.
extern int fcShapeGeneration;
// Resolves the class of every field of `fc` for the current generation.
void fcResolveFields(FC_STRUCT* fc);
// The class of field i (< numFields) of a live class, or null: resolved once
// per generation instead of looked up per form.
inline FC_STRUCT* fcFieldClass(FC_STRUCT* fc, int i) {
  if (fc->resolvedGeneration != fcShapeGeneration) fcResolveFields(fc);
  return fc->fields[i].cls;
}

// A sequence of a composite form: at `seq` with `room` bytes known to be
// addressable; null when the form has none (empty variable body).
struct SeqView {
  uint8_t* base;
  int room;
};
// The sequence of a composite form and the bytes it may span; base null for
// a primitive form or a variable form without body.
SeqView formSeq(void* form, int formRoom);
// The bytes a form occupies in memory from its start when it is `word`'s
// class (12 for variable forms); -1 when unknown.
int formFixedSpan(uint32_t word);

// Top-level element i of a composite form and its slot's bytes; false
// when the form has no such element.
bool formElementAt(void* form, int i, uint8_t** at, int* room);
// Elements of a composite form's top level (0 for a primitive form).
int formElementCount(void* form);

// The form of class "null" (null_form), created once the classes exist.
FORM formNullFormEnsure();
void formNullFormReset();

// Natural size of a data type; 0 when it has none.
int formDataNaturalSize(int dataType);

// The byte-order helpers of the codec: convert one value of `dataType` held
// in `size` bytes at `p` in place. Unknown types print a line on standard
// output and leave the bytes as they are.
void formValueNetToHost(void* p, int size, int dataType);
void formValueHostToNet(void* p, int size, int dataType);

}  // namespace nox
}  // namespace qmx
