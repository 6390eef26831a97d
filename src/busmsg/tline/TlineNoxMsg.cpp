// The message container's Tline entry points: the static operations on the
// process-wide dictionary, per-message dictionaries, the NoxField facts from
// the dictionary's extra column, prices, enumeration expansion and the check
// of a Tline record with the message's dictionary.
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/msg/NoxValidate.h"
#include "busmsg/runtime/NoxLocks.h"
#include "busmsg/tline/TlineDict.h"
#include "busmsg/tline/TlineValidate.h"
#include "busmsg/tline/TlinePrice.h"
#include "busmsg/tline/TlineWalk.h"

namespace qmx {
namespace nox {

// The process-wide default, off until SetEnumExpansion() stores another value. A message can carry
// a setting of its own beside it.
uint8_t NoxMsg::NoxMsg_enum_expansion = 0;

namespace {

NoxTlineDict* global() { return NoxMsgP::GetGlobalTlineDictionary(); }

// The dictionary a field's facts come from.
NoxTlineDict* fieldDict(const NoxField* f) {
  // The message's own dictionary wins over the process-wide one. A field outside a message, or in
  // a message without a dictionary, falls through to the global one.
  if (f->msg != nullptr && f->msg->tline_dict != nullptr) return f->msg->tline_dict;
  return global();
}

NoxMsg_textra* extraOf(const NoxField* f) {
  // FID 0 marks a field without a Tline FID, so no dictionary is consulted. A null result makes
  // the field facts below fall back to the field's own data, or to 0.
  if (f->tline_fid == 0) return nullptr;
  NoxTlineDict* d = fieldDict(f);
  return d != nullptr ? d->Fid2Textra(f->tline_fid) : nullptr;
}

}  // namespace

// --- dictionaries the container uses ------------------------------------------

NoxTlineDict* NoxMsgP::DefaultTlineDict() { return global(); }

void NoxMsgP::DestroyTlineDict(NoxTlineDict* dict) { delete dict; }

// Gives the message a dictionary object of its own, copied from `dict`, which stays the caller's.
// Null returns the message to the shared process-wide dictionary.
NoxMsg_error NoxMsg::AttachTlineDictionary(const NoxTlineDict* dict) {
  if (dict != nullptr) {
    // An owned dictionary is assigned over in place, so tline_dict keeps its address. A shared one
    // must not be written through this message, so a new object takes its place and the flag
    // records that the message has to delete it.
    if (owns_tline_dict) {
      *tline_dict = *dict;
    } else {
      tline_dict = new NoxTlineDict(*dict);
      owns_tline_dict = 1;
    }
  } else {
    // With the flag at 0 the pointer may be the process-wide dictionary, which other messages use,
    // so only an owned one is deleted.
    if (owns_tline_dict) delete tline_dict;
    owns_tline_dict = 0;
    tline_dict = global();
  }
  return NoxMsg_OK;
}

// --- the process-wide dictionary ----------------------------------------------

NoxMsg_tline* NoxMsg::Fid2Tline(int32_t fid) { return global()->Fid2Tline(fid); }
NoxMsg_textra* NoxMsg::Fid2Textra(int32_t fid) { return global()->Fid2Textra(fid); }
NoxMsg_tline* NoxMsg::Fname2Tline(const char* name) { return global()->Fname2Tline(name); }
int32_t NoxMsg::Tline2Fid(NoxMsg_tline* entry) { return global()->Tline2Fid(entry); }
char* NoxMsg::EnumIndex2Value(NoxMsg_tline* entry, int32_t value) {
  return global()->EnumIndex2Value(entry, value);
}
int32_t NoxMsg::EnumValue2Index(NoxMsg_tline* entry, const char* text) {
  return global()->EnumValue2Index(entry, text, 0);
}
int32_t NoxMsg::EnumValue2Index(NoxMsg_tline* entry, const char* text, uint32_t length) {
  return global()->EnumValue2Index(entry, text, length);
}
NoxMsg_error NoxMsg::GetTlineDictionary(NoxMsg_tline*& table, uint16_t& numFids,
                                        uint16_t& posFids) {
  return global()->GetTlineDictionary(table, numFids, posFids);
}
NoxMsg_error NoxMsg::GetTlineExtra(NoxMsg_textra*& table, uint16_t& numFids, uint16_t& posFids) {
  return global()->GetTlineExtra(table, numFids, posFids);
}
NoxMsg_error NoxMsg::SetTlineDictionary(NoxMsg_tline* table, uint16_t numFids, uint16_t posFids) {
  return global()->SetTlineDictionary(table, numFids, posFids);
}
// Replaces the contents of the process-wide dictionary and keeps the object at its address, so
// pointers that messages hold to it stay valid. Null goes to the table form with no table and zero
// counts.
NoxMsg_error NoxMsg::SetTlineDictionary(const NoxTlineDict* dict) {
  if (dict == nullptr) return global()->SetTlineDictionary(nullptr, 0, 0);
  // Held for the whole copy, so code that takes the same lock does not meet a half-replaced
  // dictionary.
  NoxMsg_TlineLock();
  *global() = *dict;
  NoxMsg_TlineUnlock();
  return NoxMsg_OK;
}
NoxMsg_error NoxMsg::ReadTlineDictionary(const char* fieldFile, const char* enumFile) {
  return global()->ReadTlineDictionary(fieldFile, enumFile);
}
NoxMsg_error NoxMsg::PrintTlineDictionary(FILE* file) {
  return global()->PrintTlineDictionary(file);
}
NoxMsg_error NoxMsg::SetReadInt64TlineDictionary(uint8_t on) {
  return global()->SetReadInt64TlineDictionary(on);
}
NoxMsg_error NoxMsg::SetPackInt64TlineDictionary(uint8_t on) {
  return global()->SetPackInt64TlineDictionary(on);
}
NoxMsg_error NoxMsg::SetUnPackInt64TlineDictionary(uint8_t on) {
  return global()->SetUnPackInt64TlineDictionary(on);
}
uint8_t NoxMsg::GetReadInt64TlineDictionary() { return global()->GetReadInt64TlineDictionary(); }
uint8_t NoxMsg::GetPackInt64TlineDictionary() { return global()->GetPackInt64TlineDictionary(); }
uint8_t NoxMsg::GetUnPackInt64TlineDictionary() {
  return global()->GetUnPackInt64TlineDictionary();
}

// --- prices and enumeration expansion -------------------------------------------

void NoxMsg::ParseTlinePrice(NoxField* field, unsigned char* text, uint32_t length) {
  // The price is split over the field: the number goes to `value` as an 8-byte real, the way it
  // was written goes to `hint` as a one-byte code. "3 1/4" gives 3.25 and code 2, from which
  // FormatTlinePrice() can write the fraction again.
  double value;
  uint8_t code;
  nox_tline_parse_price(text, length, &value, &code);
  field->value.type = NOXMSG_REAL;
  field->value.size = 8;
  field->value.val.f64 = value;
  field->hint.type = NOXMSG_UINT;
  field->hint.size = 1;
  // Clears all 64 bits before the one-byte code is stored, so nothing of an earlier hint stays in
  // them.
  field->hint.val.u64 = 0;
  field->hint.val.u8 = code;
  field->hint.scratch[0] = static_cast<char>(code);
  // The pointer refers to storage inside this same field, so it holds only while the field stays
  // where it is.
  field->hint.data = field->hint.scratch;
}

void NoxMsg::FormatTlinePrice(double value, unsigned char code, unsigned char* out) {
  nox_tline_format_price(value, code, out);
}

NoxMsg_error NoxMsg::SetEnumExpansion(uint32_t on) {
  NoxMsg_enum_expansion = static_cast<uint8_t>(on);
  return NoxMsg_OK;
}

// Returns the setting it replaces, so a caller can put it back. The `set` flag is raised even when
// `on` is 0, which keeps an explicit "off" apart from a message that was given no setting.
uint8_t NoxMsg::SetInstanceEnumExpansion(uint32_t on) {
  uint8_t previous = enum_expansion;
  enum_expansion = static_cast<uint8_t>(on);
  enum_expansion_set = 1;
  return previous;
}

// --- field facts ------------------------------------------------------------------

const char* NoxField::LongName() {
  // Without an extra entry for the FID the field's own name serves as the long name.
  NoxMsg_textra* x = extraOf(this);
  return x != nullptr ? x->long_name : name;
}

uint32_t NoxField::StringSize() {
  NoxMsg_textra* x = extraOf(this);
  return x != nullptr ? x->string_size : value.size;
}

uint32_t NoxField::ExpandedSize() {
  NoxMsg_textra* x = extraOf(this);
  return x != nullptr ? x->expanded_size : value.size;
}

int32_t NoxField::IsInteger() {
  NoxMsg_textra* x = extraOf(this);
  return x != nullptr ? x->is_integer : 0;
}

// A field without a FID gives 0, a field in a message gives the message's format, and a field that
// has a FID but no message gives 1.
NoxMsg_tline_encode NoxField::GetTlineEncodeFormat() {
  if (tline_fid == 0) return 0;
  return msg != nullptr ? msg->tline_encode : 1;
}

// A Tline record is checked with the message's Tline dictionary.
NoxErr NoxMsgP::ValidateTlineRecord(NoxMsg* msg, char* buffer, uint32_t size,
                                    NoxMsg_validate_level level, ValidateReporter* reporter,
                                    ValidateDetail* detail) {
  NoxTlineDict* dict = msg->tline_dict ? msg->tline_dict : NoxMsgP::DefaultTlineDict();
  NoxMsg_tline* table = nullptr;
  uint16_t numFids = 0, posFids = 0;
  // The null test comes first because the call needs an object. An empty table is refused before
  // the walk, since from level 2 on it would turn each field into an unknown-FID warning.
  if (!dict || dict->GetTlineDictionary(table, numFids, posFids) != NoxMsg_OK || !table ||
      numFids == 0) {
    reporter->Error("Tline: Unable to get Tline dictionary.", nullptr);
    return NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_BufferProtocol);
  }
  return ValidateTlineBuffer(buffer, size, level, reporter, detail, dict);
}

}  // namespace nox
}  // namespace qmx
