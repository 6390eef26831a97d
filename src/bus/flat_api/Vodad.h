// The VOdad codec of the flat API: records of the LUME engine as a control
// block and a list of (field class id, value) entries in network byte order,
// converted to and from forms.
//
// Record as delivered (big-endian): u32 kind (4 VOdad, 5 in the order of the
// receiving form's fields), u32 body length, then the body: the control
// block (four entries of u16 class id and u16 value: MSG_TYPE, REC_TYPE,
// SEQ_NO, REC_STATUS), the entries, and a u16 0 end mark. An entry is a u16
// class id (low 14 bits), then for a class with the partial flag a u16
// offset, a u16 length L and L bytes placed at that offset of the field,
// else the value in the class's data size; each entry starts at an even
// offset.
//
// Decoding checks every id, offset, length and count against the form, the
// caller's arrays and the bytes that remain, and stops with 3 at the first
// fault, keeping what was decoded. The field tables and the view cache are
// process-wide and unlocked: callers run on the bus event loop's thread.
#pragma once

#include <cstdint>

#include "bus/flat_api/NoxForms.h"

namespace qmx {
namespace nox {

extern "C" {

constexpr int VODAD_KIND = 4;
constexpr int VODAD_ORDERED_KIND = 5;
constexpr int VODAD_CONTROL_SIZE = 16;
// Entries a decode reports at most (the callers' arrays).
constexpr int VODAD_MAX_FIELDS = 2000;
// Largest page record.
constexpr int VODAD_PAGE_MAX = 20480;
// Fixed control ids of page records.
constexpr uint16_t VODAD_PAGE_MSG_TYPE = 4001;
constexpr uint16_t VODAD_PAGE_REC_TYPE = 4002;
constexpr uint16_t VODAD_PAGE_SEQ_NO = 4003;
constexpr uint16_t VODAD_PAGE_REC_STATUS = 4005;
constexpr int VODAD_DECODE_ERROR = 3;

// Decodes entries (the bytes after the control block) into `form`, in any
// order. Every decoded field is appended to the outputs (each of
// VODAD_MAX_FIELDS entries): its element form, its partial-field number (0
// for other fields), and for partial fields the offset and length updated,
// for others 0 and the value length. 0, or 3 on the first fault.
int vodad_to_form(const char* subject, FORM form, const unsigned char* entries, int length,
                  int* count, FORM* fields, int* partialNumbers, int* offsets, int* lengths);
// The same for entries in the order of the form's fields (or of its cached
// view): an entry that does not belong to the next field waits for a later
// one.
int ordered_vodad_unpack(const char* subject, FORM form, const unsigned char* entries, int length,
                         int* count, FORM* fields, int* partialNumbers, int* offsets, int* lengths);
// Encodes a form into a record body in `out` of `capacity` bytes. 0; 1 when
// neither the class nor the form gives a class id; 2 when it does not fit.
int form_to_vodad(unsigned char* out, int capacity, int* lengthOut, FORMCLASS recordClass,
                  FORM form, int noHeader, int msgType, int recType, int seqNo, int status);
// A buffer record: control block, a "BUFFER_DATA" entry with the bytes, a
// "BUFFER_LEN" entry with their length; no end mark. `out` holds 22 plus the
// BUFFER_DATA data size. 0, or 1 when the classes are missing or the buffer
// is longer than BUFFER_DATA.
int buffer_to_vodad(unsigned char* out, int* lengthOut, FORMCLASS recordClass, const void* buffer,
                    int bufferLength);
// A page record of updates into `out` of VODAD_PAGE_MAX bytes. 0 or 1.
int construct_page_vodad(unsigned char* out, int* lengthOut, FORMCLASS recordClass, int msgType,
                         int recType, int seqNo, int status, int updates, const uint16_t* ids,
                         const uint16_t* offsets, const uint16_t* lengths,
                         const unsigned char* const* data);
// The view of the form's class: field class ids in network order ended by
// 0, and its length in bytes; none (length 0) when memory runs out.
void viewcache_add(const uint16_t** view, int* viewLength, FORM form);
// The control block of synthetic transients (MSG_TYPE 9, REC_TYPE the class
// "CONTROL").
void nox_get_default_control(unsigned char* out);

}  // extern "C"

// Forgets the field tables and view cache (the class tables were reset).
void vodad_reset_for_tests();

}  // namespace nox
}  // namespace qmx
