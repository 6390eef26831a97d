// Loading a Tline dictionary from a dictionary message (layout in
// TlineDictMsg.cpp). Dictionaries come from servers: every count, slot,
// array shape, name length and offset is checked against the tables being
// built, and a message that does not fit is refused (code 1) with the
// dictionary left as it was.
#include <cstdlib>
#include <cstring>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxLocks.h"
#include "busmsg/tline/TlineDict.h"
#include "busmsg/tline/TlineWalk.h"

namespace qmx {
namespace nox {

namespace {

// Largest name and long-name blocks a message may ask for.
constexpr uint64_t kMaxTextBlock = 64u << 20;

// --- reading a message ---------------------------------------------------------

// An unsigned count held in a UINT (or non-negative INT) field.
bool readCount(const NoxField& f, uint64_t& out) {
  const NoxMsg_oneval& v = f.value;
  if (v.type != NOXMSG_UINT && v.type != NOXMSG_INT) return false;
  int64_t s = 0;
  switch (v.size) {
    case 1:
      out = v.val.u8;
      s = v.val.i8;
      break;
    case 2:
      out = v.val.u16;
      s = v.val.i16;
      break;
    case 4:
      out = v.val.u32;
      s = v.val.i32;
      break;
    case 8:
      out = v.val.u64;
      s = v.val.i64;
      break;
    default:
      return false;
  }
  if (v.type == NOXMSG_INT && s < 0) return false;
  return true;
}

// The elements of an ARRAY field of `count` elements of `type` and `size`.
const void* arrayOf(const NoxField& f, NoxMsg_type type, uint32_t size, uint32_t minCount,
                    uint32_t maxCount, uint32_t& count) {
  if (f.value.type != NOXMSG_ARRAY || f.hint.type != type || f.hint.size != size) return nullptr;
  if (f.value.size % size != 0) return nullptr;
  count = f.value.size / size;
  if (count < minCount || count > maxCount) return nullptr;
  if (count != 0 && f.value.val.ptr == nullptr) return nullptr;
  return f.value.val.ptr;
}

// The name bytes of a decoded field, without their NUL.
bool nameOf(const NoxField& f, const char*& name, uint32_t& length) {
  if (f.name == nullptr || f.name_length == 0) return false;
  name = f.name;
  length = f.name_length - 1;
  return true;
}

// A top-level field of the dictionary message, kept decoded (nested
// messages stay alive as long as the cursor does).
struct Part {
  NoxField field;
  bool present = false;
};

// Everything a dictionary message asks for, built aside and adopted only
// when all of it checks out.
struct Staged {
  NoxMsg_tline* tlines = nullptr;
  char* names = nullptr;
  TlineEnumTable* tables = nullptr;
  char** strings = nullptr;
  uint32_t* sorted = nullptr;
  char* text = nullptr;
  NoxMsg_textra* extras = nullptr;
  char* longNames = nullptr;
  ~Staged() {
    free(tlines);
    free(names);
    free(tables);
    free(strings);
    free(sorted);
    free(text);
    free(extras);
    free(longNames);
  }
};

class Reader {
 public:
  explicit Reader(NoxMsg* msg) : msg_(msg) {}

  // Decodes the top-level fields by name; false on a field that does not
  // decode.
  bool scan() {
    NoxField f;
    f.names_only = 1;
    NoxErr rc = f.First(msg_);
    while (rc.ok()) {
      Part* p = slot(f.name, f.name_length);
      if (p != nullptr) {
        p->field.UnPack(msg_, f.position);
        if (!p->field.error.ok()) return false;
        p->present = true;
      }
      rc = f.Next();
    }
    return rc.errCode == NoxMsg_FirstNext;
  }

  Part fnameBytes, numFids, posFids, fids, numEnums, numEnumVals, numEnumText, enumsText, enums,
      enumsVals, longBytes, efids;

 private:
  Part* slot(const char* name, uint32_t length) {
    if (name == nullptr || length == 0) return nullptr;
    struct Named {
      const char* name;
      Part* part;
    };
    const Named table[] = {
        {"FNAME_BYTES", &fnameBytes},
        {"NUM_FIDS", &numFids},
        {"POS_FIDS", &posFids},
        {"FIDS", &fids},
        {"NUM_ENUMS", &numEnums},
        {"NUM_ENUM_VALS", &numEnumVals},
        {"NUM_ENUM_TEXT", &numEnumText},
        {"ENUMS_TEXT", &enumsText},
        {"ENUMS", &enums},
        {"ENUMS_VALS", &enumsVals},
        {"LONG_BYTES", &longBytes},
        {"EFIDS", &efids},
    };
    for (const Named& n : table)
      if (strlen(n.name) + 1 == length && memcmp(n.name, name, length) == 0) return n.part;
    return nullptr;
  }

  NoxMsg* msg_;
};

// Walks the fields of a nested message; `each` returns false to refuse.
template <typename Fn>
bool eachNested(const Part& part, Fn each) {
  if (!part.present) return true;
  if (part.field.value.type != NOXMSG_MESSAGE || part.field.value.val.msg == nullptr) return false;
  NoxField f;
  NoxErr rc = f.First(part.field.value.val.msg);
  while (rc.ok()) {
    if (!each(f)) return false;
    rc = f.Next();
  }
  return rc.errCode == NoxMsg_FirstNext;
}

// The sizes a dictionary message declares.
struct Counts {
  uint64_t numFids = 0, posFids = 0, fnameBytes = 0;
  uint64_t numEnums = 0, numEnumVals = 0, numEnumText = 0;
  uint64_t longBytes = 0;
};

// Phase 1: the counts, each checked against the bytes that back it.
NoxMsg_error readCounts(const Reader& in, Counts& n) {
  if (!readCount(in.numFids.field, n.numFids) || !readCount(in.posFids.field, n.posFids) ||
      !readCount(in.fnameBytes.field, n.fnameBytes) || n.numFids > UINT16_MAX ||
      n.posFids > n.numFids || n.fnameBytes > kMaxTextBlock)
    return NoxMsg_BadArgument;

  if (in.numEnums.present && !readCount(in.numEnums.field, n.numEnums)) return NoxMsg_BadArgument;
  if (n.numEnums == 0) return NoxMsg_OK;
  if ((in.numEnumVals.present && !readCount(in.numEnumVals.field, n.numEnumVals)) ||
      (in.numEnumText.present && !readCount(in.numEnumText.field, n.numEnumText)))
    return NoxMsg_BadArgument;
  // Every size must be backed by the bytes that carry it: the text block
  // by ENUMS_TEXT, the value positions by ENUMS_VALS, each table by at
  // least one value position.
  uint32_t textBytes = 0;
  if (in.enumsText.present) {
    if (in.enumsText.field.value.type != NOXMSG_OPAQUE) return NoxMsg_BadArgument;
    textBytes = in.enumsText.field.value.size;
  }
  uint32_t vals = 0;
  if (in.enumsVals.present &&
      arrayOf(in.enumsVals.field, NOXMSG_INT, 4, 0, UINT32_MAX, vals) == nullptr)
    return NoxMsg_BadArgument;
  if (textBytes != n.numEnumText || vals != n.numEnumVals || n.numEnums - 1 > n.numEnumVals)
    return NoxMsg_BadArgument;
  return NoxMsg_OK;
}

// Phase 2: the staged tables, sized by the counts.
NoxMsg_error allocateTables(const Counts& n, Staged& s) {
  const size_t slots = static_cast<size_t>(n.numFids) + 1;
  s.tlines = static_cast<NoxMsg_tline*>(calloc(slots, sizeof(NoxMsg_tline)));
  s.names = static_cast<char*>(calloc(n.fnameBytes + 1, 1));
  if (s.tlines == nullptr || s.names == nullptr) return NoxMsg_NoMemory;
  if (n.numEnums != 0) {
    s.tables = static_cast<TlineEnumTable*>(calloc(n.numEnums + 1, sizeof(TlineEnumTable)));
    s.strings = static_cast<char**>(calloc(n.numEnumVals + 1, sizeof(char*)));
    s.sorted = static_cast<uint32_t*>(calloc(n.numEnumVals + 1, sizeof(uint32_t)));
    s.text = static_cast<char*>(calloc(n.numEnumText + 1, 1));
    if (s.tables == nullptr || s.strings == nullptr || s.sorted == nullptr || s.text == nullptr)
      return NoxMsg_NoMemory;
  }
  return NoxMsg_OK;
}

// Phase 3, FIDS: names into the name block, entries into their slots.
NoxMsg_error readFids(const Reader& in, const Counts& n, Staged& s) {
  uint64_t used = 0;
  bool ok = eachNested(in.fids, [&](const NoxField& f) {
    uint32_t count;
    const char* name;
    uint32_t length;
    auto* el = static_cast<const uint16_t*>(arrayOf(f, NOXMSG_UINT, 2, 7, 7, count));
    if (el == nullptr || !nameOf(f, name, length)) return false;
    const uint16_t slot = el[0];
    if (slot == 0 || slot > n.numFids || el[5] > 0xFF || el[6] != length + 1 ||
        used + length + 1 > n.fnameBytes)
      return false;
    NoxMsg_tline& e = s.tlines[slot];
    e.name = s.names + used;
    memcpy(e.name, name, length);
    e.name[length] = '\0';
    used += length + 1;
    e.ripple = static_cast<int16_t>(el[1]);
    e.enum_table = el[2];
    e.size = el[3];
    e.hint = el[4];
    e.type = static_cast<uint8_t>(el[5]);
    e.name_size = static_cast<uint8_t>(el[6]);
    return true;
  });
  return ok ? NoxMsg_OK : NoxMsg_BadArgument;
}

// Phase 4, ENUMS: the tables, the value texts, and the entries' table
// numbers checked against the tables that exist.
NoxMsg_error readEnums(const Reader& in, const Counts& n, Staged& s) {
  const size_t slots = static_cast<size_t>(n.numFids) + 1;
  if (n.numEnums == 0) {
    for (size_t i = 0; i < slots; ++i) s.tlines[i].enum_table = 0;
    return NoxMsg_OK;
  }
  if (n.numEnumText != 0)
    memcpy(s.text, in.enumsText.field.value.val.ptr, static_cast<size_t>(n.numEnumText));
  uint32_t table = 1;
  bool ok = eachNested(in.enums, [&](const NoxField& f) {
    uint32_t count;
    auto* el = static_cast<const uint32_t*>(arrayOf(f, NOXMSG_UINT, 4, 3, 3, count));
    if (el == nullptr || table >= n.numEnums ||
        static_cast<uint64_t>(el[0]) + el[2] > n.numEnumVals)
      return false;
    s.tables[table++] = {el[0], el[1], el[2], 0};
    return true;
  });
  if (!ok) return NoxMsg_BadArgument;
  if (n.numEnumVals != 0) {
    auto* offsets = reinterpret_cast<const int32_t*>(in.enumsVals.field.value.val.ptr);
    for (uint64_t i = 0; i < n.numEnumVals; ++i) {
      if (offsets[i] == -1) continue;
      if (offsets[i] < 0 || static_cast<uint64_t>(offsets[i]) >= n.numEnumText)
        return NoxMsg_BadArgument;
      s.strings[i] = s.text + offsets[i];
    }
  }
  for (size_t i = 0; i < slots; ++i)
    if (s.tlines[i].enum_table >= n.numEnums) return NoxMsg_BadArgument;
  return NoxMsg_OK;
}

// Phase 5, EFIDS (version 2 only): the extra column. With `int64` an
// integer field becomes an INT.
NoxMsg_error readExtras(const Reader& in, Counts& n, bool int64, Staged& s) {
  if (!readCount(in.longBytes.field, n.longBytes) || n.longBytes > kMaxTextBlock)
    return NoxMsg_BadArgument;
  const size_t slots = static_cast<size_t>(n.numFids) + 1;
  s.extras = static_cast<NoxMsg_textra*>(calloc(slots, sizeof(NoxMsg_textra)));
  s.longNames = static_cast<char*>(calloc(n.longBytes + 1, 1));
  if (s.extras == nullptr || s.longNames == nullptr) return NoxMsg_NoMemory;
  uint64_t usedLong = 0;
  bool ok = eachNested(in.efids, [&](const NoxField& f) {
    uint32_t count;
    const char* name;
    uint32_t length;
    auto* el = static_cast<const uint16_t*>(arrayOf(f, NOXMSG_UINT, 2, 3, 4, count));
    if (el == nullptr || !nameOf(f, name, length)) return false;
    const uint16_t slot = el[0];
    if (slot == 0 || slot > n.numFids || usedLong + length + 1 > n.longBytes) return false;
    NoxMsg_textra& x = s.extras[slot];
    x.long_name = s.longNames + usedLong;
    memcpy(x.long_name, name, length);
    x.long_name[length] = '\0';
    usedLong += length + 1;
    x.string_size = el[1];
    x.expanded_size = el[2];
    x.is_integer = static_cast<NoxMsg_tline_field>(count >= 4 ? el[3] : 0);
    if (x.is_integer == NOX_TLINE_FIELD_INTEGER && int64) s.tlines[slot].type = NOXMSG_INT;
    return true;
  });
  return ok ? NoxMsg_OK : NoxMsg_BadArgument;
}

}  // namespace

// --- unpacking ----------------------------------------------------------------

NoxMsg_error TlineDictImpl::UnPackTlineDictionary(NoxMsg* msg) {
  NoxMsg_TlineLock();
  NoxMsg_error rc = UnPackTlineDictionaryThr(msg);
  NoxMsg_TlineUnlock();
  return rc;
}

NoxMsg_error TlineDictImpl::UnPackTlineDictionary2(NoxMsg* msg) {
  NoxMsg_TlineLock();
  NoxMsg_error rc = UnPackTlineDictionary2Thr(msg);
  NoxMsg_TlineUnlock();
  return rc;
}

NoxMsg_error TlineDictImpl::UnPackTlineDictionaryThr(NoxMsg* msg) { return unpack(msg, false); }

NoxMsg_error TlineDictImpl::UnPackTlineDictionary2Thr(NoxMsg* msg) { return unpack(msg, true); }

// Reads the message's fields, checks the counts, stages the tables phase by
// phase and adopts them only when every phase passed; the first failing
// phase's code is the result.
NoxMsg_error TlineDictImpl::unpack(NoxMsg* msg, bool withExtra) {
  if (msg == nullptr) return NoxMsg_BadArgument;
  Reader in(msg);
  const bool scanned = in.scan();
  if (withExtra && (!in.numFids.present || !in.posFids.present || !in.longBytes.present))
    return NoxMsg_BadArgument;
  if (num_fids != 0) return NoxMsg_DictLoaded;
  if (!scanned || !in.numFids.present || !in.posFids.present || !in.fnameBytes.present)
    return NoxMsg_BadArgument;

  Counts n;
  Staged s;
  NoxMsg_error rc = readCounts(in, n);
  if (rc == NoxMsg_OK) rc = allocateTables(n, s);
  if (rc == NoxMsg_OK) rc = readFids(in, n, s);
  if (rc == NoxMsg_OK) rc = readEnums(in, n, s);
  if (rc == NoxMsg_OK && withExtra) rc = readExtras(in, n, unpack_int64 == 1, s);
  if (rc != NoxMsg_OK) return rc;

  // Everything fits: adopt the new tables.
  DeleteTables();
  tlines = s.tlines;
  name_text = s.names;
  enum_tables = s.tables;
  enum_strings = s.strings;
  enum_sorted = s.sorted;
  enum_text = s.text;
  textras = s.extras;
  long_name_text = s.longNames;
  s.tlines = nullptr;
  s.names = s.text = s.longNames = nullptr;
  s.tables = nullptr;
  s.strings = nullptr;
  s.sorted = nullptr;
  s.extras = nullptr;
  owns_tables = 1;
  num_fids = static_cast<uint16_t>(n.numFids);
  pos_fids = static_cast<uint16_t>(n.posFids);
  fname_bytes = static_cast<uint32_t>(n.fnameBytes);
  long_bytes = static_cast<uint32_t>(n.longBytes);
  num_enums = static_cast<uint32_t>(n.numEnums);
  num_enum_vals = static_cast<uint32_t>(n.numEnumVals);
  num_enum_text = static_cast<uint32_t>(n.numEnumText);
  if (num_enums != 0) BuildEnumMap();
  return NoxMsg_OK;
}

// --- the process-wide dictionary ------------------------------------------------

NoxMsg_error NoxMsg::UnPackTlineDictionary(NoxMsg* msg) {
  return NoxMsgP::GetGlobalTlineDictionary()->UnPackTlineDictionary(msg);
}

NoxMsg_error NoxMsg::UnPackTlineDictionary2(NoxMsg* msg) {
  return NoxMsgP::GetGlobalTlineDictionary()->UnPackTlineDictionary2(msg);
}

}  // namespace nox
}  // namespace qmx
