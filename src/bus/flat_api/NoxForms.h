// Forms and form classes of the flat bus API.
//
// A form is a block of memory whose first 32-bit word (the class word) names
// its form class: bits 0-13 the class id, bit 14 primitive, bit 15 fixed; a
// class word of 0 marks an empty form. A fixed form holds its body inline
// behind the class word; a variable form holds a 12-byte head (class word,
// 32-bit body length, 32-bit body handle) and a separately allocated body.
// The body handle names the body in a process-wide table with generations,
// so a copied, stale or forged handle is refused instead of dereferenced.
// A primitive body is one value; a composite body is a form sequence:
//
//   u16 total, u16 count, count x u16 offsets, 2 bytes padding when count is
//   odd, then the element forms, each in a slot rounded up to 4 bytes.
//
// Everything in memory is in host byte order. Packed forms (formats 0, 1, 2),
// their XDR encoding and form files keep the layouts given below byte for
// byte. Classes live in two process-wide tables (by id and by name).
//
// Errors: every form call sets f_error (0 or 100-123), every class call sets
// fc_error (0 or 1-22); form_errstr names both. Nothing here aborts: running
// out of memory and broken invariants set the error and return none.
// Nothing is locked: the tables and error words are process-wide and the
// callers run on the bus event loop's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The platform's XDR stream (rpc/xdr.h of libtirpc).
struct __rpc_xdr;

namespace qmx {
namespace nox {

class NoxCfile;
class NoxCfileToken;
class NoxMsg;

extern "C" {

typedef void* FORM;
// A class record; its contents are private to the class table.
typedef struct FC_STRUCT* FORMCLASS;

// A field id: word 0 the class word of the form it applies to, word 1 the
// element count of the first level, then one element index per nesting
// level (at most FORM_MAX_DEPTH), ended by -1.
constexpr int FORM_MAX_DEPTH = 16;
constexpr int FORM_FIELD_ID_WORDS = FORM_MAX_DEPTH + 3;
typedef int16_t FIELD_ID[FORM_FIELD_ID_WORDS];

// Class word bits.
constexpr uint32_t FORM_ID_MASK = 0x3FFF;
constexpr uint32_t FORM_PRIMITIVE_BIT = 0x4000;
constexpr uint32_t FORM_FIXED_BIT = 0x8000;
// The class word of class-less forms (a fixed composite of id 16383).
constexpr uint32_t FORM_CLASSLESS_WORD = 0xBFFF;
// Size of a variable form's head.
constexpr int FORM_VARIABLE_HEAD = 12;
// Largest element count of a class-less form.
constexpr int FORM_CLASSLESS_MAX = 2000;
// Packing buffer and work area of formats 1 and 2.
constexpr int FORM_PACK_BUFFER = 16384;
// Largest id the class table holds, whatever the configuration says.
constexpr int FORMCLASS_ID_LIMIT = 16380;
constexpr int FORMCLASS_NAME_MAX = 31;

// Form attributes (form_get).
enum {
  FORM_ID = 0,
  FORM_LENGTH = 1,
  FORM_SIZE = 2,
  FORM_NUM_FIELDS = 3,
  FORM_FIXED = 4,
  FORM_PRIMITIVE = 5
};

// Class attributes (formclass_get, formclass_create).
enum {
  FORMCLASS_SIZE = 0,
  FORMCLASS_NAME = 1,
  FORMCLASS_ID = 2,
  FORMCLASS_NUM_FIELDS = 3,
  FORMCLASS_INSTANCES = 4,
  FORMCLASS_FIXED = 5,
  FORMCLASS_PRIMITIVE = 6,
  FORMCLASS_DATA_TYPE = 7,
  FORMCLASS_DATA_SIZE = 8,
  FORMCLASS_CFILE = 9,
  FORMCLASS_PARTIAL = 10
};

// formclass_add_field keys.
enum { FORMCLASS_FIELD_CLASS_ID = 1, FORMCLASS_FIELD_CLASS_NAME = 2, FORMCLASS_FIELD_NAME = 3 };

// formclass_field_get kinds.
enum { FORMCLASS_FIELD_INDEX = 0, FORMCLASS_FIELD_CLASS = 1, FORMCLASS_FIELD_NAME_TEXT = 3 };

// Pack formats.
enum { FORM_PACK_SIMPLE = 0, FORM_PACK_XDR = 1, FORM_PACK_CRUNCHED = 2 };

// Form errors.
enum {
  FORM_NO_SIZE = 101,
  FORM_UNKNOWN_ATTRIBUTE = 102,
  FORM_FORMCLASS_CALL = 103,
  FORM_DATA_ID_MISMATCH = 104,
  FORM_ID_ERROR = 105,
  FORM_FIXED_LENGTH = 106,
  FORM_DIFFERENT_ID = 107,
  FORM_SEQ_DELETE = 108,
  FORM_SEQ_SET = 109,
  FORM_SEQ_GET = 110,
  FORM_POINTER_TO_FIXED = 111,
  FORM_EXTRACTION = 112,
  FORM_UNKNOWN_PACK_FORMAT = 113,
  FORM_UNKNOWN_DATA_TYPE = 114,
  FORM_IS_PRIMITIVE = 115,
  FORM_UNKNOWN_CLASS_ID = 116,
  FORM_UNKNOWN_CLASS = 117,
  FORM_ILLEGAL_CLASS_ID = 118,
  FORM_PRIMITIVE_ATTRIBUTE = 119,
  FORM_ILLEGAL_HANDLE = 120,
  FORM_READ = 121,
  FORM_WRITE = 122,
  FORM_SIZE_ERROR = 123
};

// Class errors.
enum {
  FC_INSTANCES_EXIST = 1,
  FC_FORM_DESTROY = 2,
  FC_UNKNOWN_ATTRIBUTE = 3,
  FC_NOT_SUPPORTED = 4,
  FC_FIELD_GET = 5,
  FC_ILLEGAL_CFILE = 6,
  FC_NO_PATH = 7,
  FC_NO_CLASS_ID = 8,
  FC_NO_IS_FIXED = 9,
  FC_NO_DATA_TYPE = 10,
  FC_CFILE_READ = 11,
  FC_UNDEFINED_FIELD_CLASS = 12,
  FC_ID_ASSIGNED = 13,
  FC_ILLEGAL_HANDLE = 14,
  FC_UNKNOWN_NAME = 15,
  FC_UNKNOWN_FIELD = 16,
  FC_ILLEGAL_ID = 17,
  FC_NO_CONSTRAIN = 18,
  FC_EXISTS = 19,
  FC_ID_TOO_LARGE = 20,
  FC_ADD_FIELD = 21,
  FC_NAME_TOO_LONG = 22,
  // Not of the class table: memory ran out.
  FC_NO_MEMORY = 23
};

extern int f_error;
extern int fc_error;
extern int formseq_err;
// A form of the class "null", returned where a field lookup fails.
extern FORM null_form;

// --- forms -------------------------------------------------------------------

FORM form_create(FORMCLASS fc);
// A fixed composite form (class word 0xBFFF) of up to 2000 elements of the
// given classes, in `buffer` when it holds `size` bytes, else allocated.
FORM form_create_class_less(const uint32_t* classWords, int count, void* buffer, int size);
void form_destroy(FORM form);
// The value of an attribute; -1 with f_error set on failure.
long form_get(FORM form, int attribute);
// The body (inline or out of line); null for an empty variable body.
void* form_get_data(FORM form);
void form_set_data(FORM form, const void* data, int size);
// Variable forms only: the form takes `data` (from malloc) as its body.
void form_set_data_pointer(FORM form, void* data, int size);
FORM form_field_get(FORM form, const int16_t* fid);
void* form_field_get_data(FORM form, const int16_t* fid);
void form_field_set_data(FORM form, const int16_t* fid, const void* data, int size);
void form_field_set(FORM form, const int16_t* fid, const void* data);
int form_field_id_first(FORM form, int16_t* fid);
int form_field_id_next(FORM form, int16_t* fid);
int form_field_append(FORM form, FORM element);
void form_field_delete(FORM form, const int16_t* fid);
int* form_copy(FORM dest, FORM src);
int form_copy_fields_by_name(FORM dest, FORM src);
typedef int (*form_walk_fn)(FORM form, void* user);
int form_for_all(FORM form, form_walk_fn fn, void* user);
typedef void (*form_print_fn)(void* user, int depth, uint32_t classWord, const char* label,
                              const char* value);
void form_print(FORM form, form_print_fn fn, void* user);
// A newly allocated text (free it) with one line per printed value.
char* form_show(FORM form);
// Packs into *buffer (16384 bytes; allocated with malloc when *buffer is
// null). The packed length, or -1.
int form_pack(FORM form, int format, char** buffer);
// Unpacks `length` bytes into *form (allocated when null); fc may be null.
void form_unpack(const char* buffer, int length, FORMCLASS fc, FORM* form);
void form_write(FILE* file, FORM form);
void form_read(FILE* file, FORM* form);
// XDR of a form; `size` is the running size of variable bodies. Decoding
// allocates a form into *form. 1 on success, 0 on failure.
int xdr_form(__rpc_xdr* xdrs, FORM* form, int* size, uint32_t classWord);
// XDR of one value of `dataType` in `length` bytes at `data`.
int xdr_form_data(__rpc_xdr* xdrs, int length, int dataType, int partial, void* data);
// Null-terminated (class name, value) pairs.
FORM form_subset_create(const char* name, ...);
const char* form_errstr(int code);

// --- form classes ---------------------------------------------------------

long formclass_get(FORMCLASS fc, int attribute);
void formclass_set(FORMCLASS fc, int attribute, long value);
int formclass_get_max_class_id(void);
FORMCLASS formclass_get_handle_by_id(int id);
FORMCLASS formclass_get_handle_by_name(const char* name);
void formclass_get_field_id(FORMCLASS fc, const char* path, int16_t* fid);
long formclass_field_get(FORMCLASS fc, const int16_t* fid, int what);
// Pairs of (key, value) ended by -1.
void formclass_add_field(FORMCLASS fc, ...);
// Pairs of (attribute, value) ended by -1; or (9, NoxCfile*, class name, -1).
FORMCLASS formclass_create(int attribute, ...);
int formclass_create_from_cfile_token(NoxCfile* cfile, NoxCfileToken* token);
void formclass_create_classes_from_cfile(NoxCfile* cfile, NoxCfileToken* token);
int formclass_create_classes_from_file(const char* path);
int formclass_create_classes_from_DOV(NoxMsg* msg);
void formclass_destroy(FORMCLASS fc);

}  // extern "C"

// --- for this library's own codecs ---------------------------------------

// Starts the class package (reads "nox_api.cf" once). Returns 1.
int formclass_package_start();
// Forgets every class and form prototype and starts again on next use;
// for tests only. Forms still alive must not be used afterwards.
void formclass_package_reset_for_tests();
// The fixed-size part of a form of this class word as laid out in memory;
// 0 when the class is unknown.
int form_size_of_word(uint32_t classWord);

}  // namespace nox
}  // namespace qmx
