// Checking of a received Tline record before it is decoded: the frame, the
// header and the field separators at every level; FIDs and values against
// the dictionary at levels 2 and 3; the content of dates, times, prices,
// enumerations and partial updates at level 3.
//
// Every finding goes to the reporter: structural faults as Error (the check
// stops, code 15), content faults as Warning (the check goes on while the
// reporter answers 0 and ends with code 16; a non-zero answer stops it with
// code 15). A finding's detail holds its offset from the buffer's start, a
// message size of 0 and the buffer's size. The checkers never change the
// buffer and never allocate.
//
// Record: FS, a type of three characters, header items, then fields
// (RS fid US value) and a closing FS:
//   316/x12/x17:  FS type [US tag] GS name [US rtl] (RS fid US value)* FS
//   340/x18:      FS type [US tag] [RS] GS name [RS] US list US rtl (RS ...)* FS
//   4xx:          FS type [RS...] US subtype RS list (RS ...)* FS
#pragma once

#include <cstdint>

#include "busmsg/msg/NoxValidate.h"
#include "busmsg/runtime/NoxErr.h"

namespace qmx {
namespace nox {

class NoxTlineDict;
struct NoxMsg_tline;
struct NoxMsg_textra;

// The whole record of `size` bytes. A null reporter means the printing
// base reporter.
NoxErr ValidateTlineBuffer(char* buffer, uint32_t size, NoxMsg_validate_level level,
                           ValidateReporter* reporter, ValidateDetail* detail, NoxTlineDict* dict);

// The FID between the RS at `rs` and the US at `us`; `fid` receives it.
NoxErr ValidateTlineFid(unsigned char* buffer, unsigned char* rs, unsigned char* us, uint32_t size,
                        ValidateReporter* reporter, ValidateDetail* detail, int32_t& fid);

// One value between the US at `us` and the RS or FS at `end`, against its
// dictionary entry and extra-column entry (which may be null).
NoxErr ValidateTlineData(unsigned char* buffer, unsigned char* us, unsigned char* end,
                         uint32_t size, NoxMsg_validate_level level, ValidateReporter* reporter,
                         ValidateDetail* detail, NoxMsg_tline* entry, NoxMsg_textra* extra,
                         NoxTlineDict* dict);

// Content of one value of `length` bytes at `value`.
NoxErr ValidateTlineDate(unsigned char* buffer, unsigned char* value, uint32_t length,
                         uint32_t size, ValidateReporter* reporter, ValidateDetail* detail);
NoxErr ValidateTlineTime(unsigned char* buffer, unsigned char* value, uint32_t length,
                         uint32_t size, ValidateReporter* reporter, ValidateDetail* detail);
NoxErr ValidateTlineTimeSeconds(unsigned char* buffer, unsigned char* value, uint32_t length,
                                uint32_t size, ValidateReporter* reporter, ValidateDetail* detail);
NoxErr ValidateTlinePrice(unsigned char* buffer, unsigned char* value, uint32_t length,
                          uint32_t size, ValidateReporter* reporter, ValidateDetail* detail);

// Control sequences (partial updates, repeats) of a text value [value, end).
NoxErr ValidateTlineAlphanumeric(unsigned char* buffer, unsigned char* value, unsigned char* end,
                                 uint32_t size, ValidateReporter* reporter, ValidateDetail* detail,
                                 NoxMsg_tline* entry);

// Header items between `start` and `end`: the tag, the RTL and the
// field-list number.
NoxErr ValidateTlineTAG(unsigned char* buffer, char* start, char* end, uint32_t size,
                        ValidateReporter* reporter, ValidateDetail* detail);
NoxErr ValidateTlineRTL(unsigned char* buffer, char* start, char* end, uint32_t size,
                        ValidateReporter* reporter, ValidateDetail* detail);
NoxErr ValidateTlineRID(unsigned char* buffer, char* start, char* end, uint32_t size,
                        ValidateReporter* reporter, ValidateDetail* detail);

// The first GS, RS, US or FS from `p` (an FS ends the search). The text
// must contain an FS at or after `p`.
const char* Tline_Sequence(const char* p);
// 1 when the bytes at `p` begin with 0x9B or ESC "[", else 0.
int NoxMsg_TlineControl(unsigned char* p);

}  // namespace nox
}  // namespace qmx
