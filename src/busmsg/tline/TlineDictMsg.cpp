// The Tline dictionary as a message, versions 1 and 2.
//
//   FNAME_BYTES   UINT 4   bytes of all names with their NULs
//   NUM_FIDS      UINT 2   FID slots
//   POS_FIDS      UINT 2   highest positive FID
//   FIDS          MESSAGE  per filled slot, named by the field's name:
//                          ARRAY of 7 UINT 2: slot, ripple, enum table,
//                          size, hint, type, name size
//   NUM_ENUMS, NUM_ENUM_VALS, NUM_ENUM_TEXT   UINT 4 (only with enumerations)
//   ENUMS_TEXT    OPAQUE   every enumeration text with its NUL
//   ENUMS         MESSAGE  per table, unnamed: ARRAY of 3 UINT 4:
//                          values start, zero value, value count
//   ENUMS_VALS    ARRAY of INT 4: per value position its text's offset, or -1
//   LONG_BYTES    UINT 4   (version 2) bytes of all long names with NULs
//   EFIDS         MESSAGE  (version 2) per slot with a long name, named by
//                          it: ARRAY of 4 UINT 2: slot, string size,
//                          expanded size, integer flag
//
// Dictionaries come from servers: unpacking checks every count, slot,
// array shape, name length and offset against the tables it builds and
// refuses (code 1) a message that does not fit, leaving the dictionary as
// it was.
#include <vector>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/tline/TlineDict.h"
#include "busmsg/tline/TlineWalk.h"

namespace qmx {
namespace nox {

namespace {

NoxMsg_error packArray(NoxMsg* msg, const char* name, const void* elements, uint32_t count,
                       NoxMsg_type type, uint32_t elemSize) {
  static const char kNone = 0;
  NoxField f(name, NOXMSG_ARRAY, count * elemSize, count != 0 ? elements : &kNone, type, elemSize,
             nullptr);
  if (!f.error.ok()) return static_cast<NoxMsg_error>(f.error.errCode);
  return static_cast<NoxMsg_error>(msg->Append(&f).errCode);
}

NoxMsg_error packSubmessage(NoxMsg* msg, const char* name) {
  NoxMsg empty;
  NoxMsg_error rc = static_cast<NoxMsg_error>(msg->Append(name, &empty).errCode);
  if (rc != NoxMsg_OK) return rc;
  return static_cast<NoxMsg_error>(msg->Activate(name).errCode);
}

NoxMsg_error backToTop(NoxMsg* msg) {
  return static_cast<NoxMsg_error>(msg->Activate(static_cast<const char*>(nullptr)).errCode);
}

#define TRY(expr)                     \
  do {                                \
    NoxMsg_error rc_ = (expr);        \
    if (rc_ != NoxMsg_OK) return rc_; \
  } while (0)

}  // namespace

// --- packing ------------------------------------------------------------------

NoxMsg_error TlineDictImpl::PackTlineDictionary(NoxMsg* msg) const {
  if (msg == nullptr || tlines == nullptr) return NoxMsg_BadArgument;
  msg->ReUse();
  TRY(static_cast<NoxMsg_error>(msg->Append("FNAME_BYTES", fname_bytes).errCode));
  TRY(static_cast<NoxMsg_error>(msg->Append("NUM_FIDS", num_fids).errCode));
  TRY(static_cast<NoxMsg_error>(msg->Append("POS_FIDS", pos_fids).errCode));
  TRY(packSubmessage(msg, "FIDS"));
  for (uint32_t slot = 1; slot < num_fids; ++slot) {
    const NoxMsg_tline& e = tlines[slot];
    if (e.name == nullptr) continue;
    // Wide integers travel as REAL unless the receiver is told to expect
    // 64-bit integers.
    uint16_t type = (e.type == NOXMSG_INT && e.size == 8 && pack_int64 == 0) ? uint16_t{NOXMSG_REAL}
                                                                             : uint16_t{e.type};
    const uint16_t elements[7] = {static_cast<uint16_t>(slot),
                                  static_cast<uint16_t>(e.ripple),
                                  e.enum_table,
                                  e.size,
                                  e.hint,
                                  type,
                                  e.name_size};
    TRY(packArray(msg, e.name, elements, 7, NOXMSG_UINT, 2));
  }
  TRY(backToTop(msg));
  if (num_enums == 0) return NoxMsg_OK;

  TRY(static_cast<NoxMsg_error>(msg->Append("NUM_ENUMS", num_enums).errCode));
  TRY(static_cast<NoxMsg_error>(msg->Append("NUM_ENUM_VALS", num_enum_vals).errCode));
  TRY(static_cast<NoxMsg_error>(msg->Append("NUM_ENUM_TEXT", num_enum_text).errCode));
  static const char kNone = 0;
  TRY(static_cast<NoxMsg_error>(
      msg->Append("ENUMS_TEXT", NOXMSG_OPAQUE, num_enum_text,
                  enum_text != nullptr && num_enum_text != 0 ? enum_text : &kNone)
          .errCode));
  TRY(packSubmessage(msg, "ENUMS"));
  for (uint32_t t = 1; t < num_enums && enum_tables != nullptr; ++t) {
    const uint32_t elements[3] = {enum_tables[t].values_start, enum_tables[t].zero_value,
                                  enum_tables[t].value_count};
    TRY(packArray(msg, nullptr, elements, 3, NOXMSG_UINT, 4));
  }
  TRY(backToTop(msg));
  std::vector<int32_t> offsets(num_enum_vals);
  for (uint32_t i = 0; i < num_enum_vals; ++i) {
    const char* s = enum_strings != nullptr ? enum_strings[i] : nullptr;
    offsets[i] = s != nullptr ? static_cast<int32_t>(s - enum_text) : -1;
  }
  return packArray(msg, "ENUMS_VALS", offsets.data(), num_enum_vals, NOXMSG_INT, 4);
}

NoxMsg_error TlineDictImpl::PackTlineDictionary2(NoxMsg* msg) const {
  // Without an extra column (a table adopted or read from a version-1
  // message) there is nothing to write as version 2.
  if (msg == nullptr || tlines == nullptr || textras == nullptr) return NoxMsg_BadArgument;
  TRY(PackTlineDictionary(msg));
  TRY(static_cast<NoxMsg_error>(msg->Append("LONG_BYTES", long_bytes).errCode));
  TRY(packSubmessage(msg, "EFIDS"));
  for (uint32_t slot = 1; slot < num_fids; ++slot) {
    const NoxMsg_textra& x = textras[slot];
    if (x.long_name == nullptr) continue;
    const uint16_t elements[4] = {static_cast<uint16_t>(slot), x.string_size, x.expanded_size,
                                  static_cast<uint16_t>(x.is_integer)};
    TRY(packArray(msg, x.long_name, elements, 4, NOXMSG_UINT, 2));
  }
  return backToTop(msg);
}

// --- the process-wide dictionary ------------------------------------------------

NoxMsg_error NoxMsg::PackTlineDictionary(NoxMsg* msg) {
  return NoxMsgP::GetGlobalTlineDictionary()->PackTlineDictionary(msg);
}

NoxMsg_error NoxMsg::PackTlineDictionary2(NoxMsg* msg) {
  return NoxMsgP::GetGlobalTlineDictionary()->PackTlineDictionary2(msg);
}

}  // namespace nox
}  // namespace qmx
