// Walking a received Tline record in place.
//
//   FS type header... RS fid US value RS fid US value ... FS
//
// Fields are a decimal FID (optionally signed) and a text value; the
// message's Tline dictionary gives each FID its name, type and size, and the
// walker turns the text into a typed value: prices become REAL with a price
// code hint, integers INT, texts STRING (with a kind-code hint for dates,
// times and enumerations), and ESC "[" offset "`" text sequences become
// PARTIAL slices of a text field. A value holding a second offset sequence
// yields a further PARTIAL field of the same FID on the next decode.
//
// Every scan is bounded by the message's end; malformed fields end the walk
// with code 11 after a notice through NoxOutput.Out.
#pragma once

#include <cstdint>

#include "busmsg/msg/NoxMsg.h"

namespace qmx {
namespace nox {

class NoxTlineDict;

namespace NoxMsgP {

// The process-wide Tline dictionary, created on first use.
NoxTlineDict* GetGlobalTlineDictionary();

// Format recognition of a buffer whose first byte is FS: reads the header.
// 0, or 2 when given_length is 0 or the last byte is not FS.
int DecodeTlineMsg(NoxMsg* msg, unsigned char* buffer, unsigned char*& end);
// The walker operations.
unsigned char* FirstTlineField(NoxMsg* msg, unsigned char* data);
unsigned char* NextTlineField(NoxMsg* msg, unsigned char* pos);
int TlineFieldDecode(NoxMsg* msg, NoxField* cursor, unsigned char* pos, unsigned char*& next);
// 0 when the field at `pos` has `name` (nameSize counts the NUL). The record
// must end with an FS.
int TlineNameCmp(unsigned char* pos, const char* name, uint32_t nameSize, NoxTlineDict* dict);
// Decodes a partial update at `value` (ESC "["); `next` holds the end of the
// value on entry and where the next decode starts on return.
void ParseStringData(NoxMsg* msg, NoxField* cursor, unsigned char* value, unsigned char*& next,
                     NoxMsg_tline* entry);
// Replaces an enumeration number by its text.
void ExpandTlineEnum(NoxField* cursor, unsigned char* text, uint32_t length, NoxMsg_tline* entry,
                     NoxTlineDict* dict);

// Format recognition and the Tline row of the walker table.
int TlineWalkRecognise(NoxMsg* msg, char* buffer, char*& end);
char* TlineWalkFirst(NoxMsg* msg, char* start);
char* TlineWalkNext(NoxMsg* msg, char* pos);
int TlineWalkDecode(NoxMsg* msg, NoxField* field, char* pos, char*& next);
int TlineWalkNameCmp(NoxMsg* msg, char* pos, const char* name, uint32_t nameLength);

}  // namespace NoxMsgP

// Header scanners; each returns null at an FS met before its goal.
// The first position from p holding c.
const char* Nox_strchr(const char* p, int c);
// p when it holds US or RS, else the first following US or RS.
const char* Nox_strchr2(const char* p);
// Skips one leading sign (unless it is c), scans to c, and adds the leading
// digits to `number` (negated after a "-").
const char* Nox_strchr3(const char* p, int c, int& number);

}  // namespace nox
}  // namespace qmx
