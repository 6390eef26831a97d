// The message container's side of the LUME forms: the VOdad and KForm
// walkers, the process-wide dictionary entry points, dictionary attachment
// and the KForm builder statics.
#include <cstdio>
#include <cstring>

#include "busmsg/lume/LumeRecord.h"
#include "busmsg/lume/LumeWalk.h"
#include "busmsg/msg/NoxValidate.h"
#include "busmsg/runtime/NoxLocks.h"
#include "busmsg/runtime/NoxPort.h"

namespace qmx {
namespace nox {

namespace NoxMsgP {

NoxDataDict* MsgDataDict(NoxMsg* msg) {
  return msg && msg->data_dict ? msg->data_dict : GetGlobalDataDictionary();
}

namespace {

using Decoder = int (*)(const DataDictImpl&, const uint8_t*, const uint8_t*, bool, lume::Entry&,
                        const uint8_t*&);

// Fills the field from a decoded entry.
int fillField(NoxField* field, const lume::Entry& e, bool kform) {
  field->dict_fid = static_cast<int32_t>(e.fid);
  field->name = e.dict->name;
  size_t nameLength = strlen(e.dict->name) + 1;
  field->name_length = static_cast<uint32_t>(nameLength > 255 ? 255 : nameLength);
  if (kform) field->form_tag = static_cast<int32_t>(e.wireLength);

  NoxMsg_oneval& v = field->value;
  v.type = static_cast<NoxMsg_type>(e.type);
  v.size = e.size;
  v.data = reinterpret_cast<const char*>(e.data);
  v.val.u64 = 0;
  switch (e.kind) {
    case lume::kValueSigned:
    case lume::kValueUnsigned: {
      uint64_t bits = e.kind == lume::kValueSigned ? static_cast<uint64_t>(e.i) : e.u;
      switch (e.size) {
        case 1:
          v.val.u8 = static_cast<uint8_t>(bits);
          break;
        case 2:
          v.val.u16 = static_cast<uint16_t>(bits);
          break;
        default:
          v.val.u32 = static_cast<uint32_t>(bits);
          break;
      }
      break;
    }
    case lume::kValueReal:
      if (e.size == 4)
        v.val.f32 = static_cast<float>(e.d);
      else
        v.val.f64 = e.d;
      break;
    case lume::kValueText: {
      // A zero-terminated copy, zero-filled to the field's size so that all
      // `size` bytes of the value can be read.
      if (!WorkBuffMemory(field, e.size + 1)) return NoxMsg_NoMemory;
      memset(field->work, 0, e.size + 1);
      memcpy(field->work, e.data, e.textLength);
      v.val.ptr = field->work;
      break;
    }
    default:
      v.val.ptr = v.data;
      break;
  }

  NoxMsg_oneval& h = field->hint;
  h = NoxMsg_oneval();
  if (e.hintType == lume::kTypeNoData) return 0;
  h.type = static_cast<NoxMsg_type>(e.hintType);
  h.size = e.hintSize;
  if (e.type == lume::kTypePartial) return 0;  // the size carries the offset
  if (e.hintSize == 2) {
    h.val.u16 = static_cast<uint16_t>(e.hintValue);
    wqt_set_u16(h.scratch, static_cast<uint16_t>(e.hintValue));
    h.data = h.scratch;
  } else {
    h.val.u8 = static_cast<uint8_t>(e.hintValue);
    if (e.hintData) {
      h.data = reinterpret_cast<const char*>(e.hintData);
    } else {
      h.scratch[0] = static_cast<char>(e.hintValue);
      h.data = h.scratch;
    }
  }
  return 0;
}

int decode(Decoder fn, NoxMsg* msg, NoxField* field, char* entry, char*& next) {
  next = nullptr;
  if (!msg || !entry) return NoxMsg_BadArgument;
  NoxDataDict* dict = MsgDataDict(msg);
  lume::Entry e;
  const uint8_t* nx = nullptr;
  bool values = field && !field->names_only;
  int rc = fn(*dict->impl, reinterpret_cast<const uint8_t*>(entry),
              reinterpret_cast<const uint8_t*>(msg->end), values, e, nx);
  if (rc != 0) return rc;
  if (field) {
    rc = fillField(field, e, fn == &lume::decodeKFormEntry);
    if (rc != 0) return rc;
  }
  next = reinterpret_cast<char*>(const_cast<uint8_t*>(nx));
  return 0;
}

int nameCmp(unsigned char* entry, const char* name, NoxDataDict* dict) {
  if (!entry || !dict) return -1;
  const NoxMsg_dict* e = dict->Fid2Dict(wqt_get_u16(entry) & LUME_FID_MASK);
  if (!e) return -1;
  return name && strcmp(e->name, name) == 0 ? 0 : 1;
}

// The table's name comparison reads the word only when it lies before the
// record's end.
int nameCmpAt(NoxMsg* msg, char* pos, const char* name) {
  if (!msg || !pos || pos + 2 > msg->end) return -1;
  return nameCmp(reinterpret_cast<unsigned char*>(pos), name, MsgDataDict(msg));
}

}  // namespace

char* FirstLumeField(NoxMsg* msg, char* record) {
  if (!msg || !record) return nullptr;
  char* first = record + 8;
  // A record holding only the terminator has no field.
  if (msg->end - first >= 2 && first[0] == 0 && first[1] == 0) return msg->end;
  return first;
}

char* NextLumeField(NoxMsg* msg, char* entry) {
  char* next = nullptr;
  decode(&lume::decodeVodadEntry, msg, nullptr, entry, next);
  return next;
}

int LumeFieldDecode(NoxMsg* msg, NoxField* field, char* entry, char*& next) {
  return decode(&lume::decodeVodadEntry, msg, field, entry, next);
}

int LumeNameCmp(unsigned char* entry, const char* name, uint32_t, NoxDataDict* dict) {
  return nameCmp(entry, name, dict);
}

char* FirstKFormField(NoxMsg* msg, char* record) { return msg && record ? record + 2 : nullptr; }

char* NextKFormField(NoxMsg* msg, char* entry) {
  char* next = nullptr;
  decode(&lume::decodeKFormEntry, msg, nullptr, entry, next);
  return next;
}

int KFormFieldDecode(NoxMsg* msg, NoxField* field, char* entry, char*& next) {
  return decode(&lume::decodeKFormEntry, msg, field, entry, next);
}

int KFormNameCmp(unsigned char* entry, const char* name, uint32_t, NoxDataDict* dict) {
  return nameCmp(entry, name, dict);
}

int LumeNameCmpMsg(NoxMsg* msg, char* pos, const char* name, uint32_t) {
  return nameCmpAt(msg, pos, name);
}

int KFormNameCmpMsg(NoxMsg* msg, char* pos, const char* name, uint32_t) {
  return nameCmpAt(msg, pos, name);
}

}  // namespace NoxMsgP

// ------------------------------------------------------------------ NoxMsg

namespace {
NoxDataDict& global() { return *NoxMsgP::GetGlobalDataDictionary(); }
}  // namespace

NoxMsg_dict* NoxMsg::Fid2Dict(uint32_t fid) { return global().Fid2Dict(fid); }
NoxMsg_dict* NoxMsg::Fname2Dict(const char* name) { return global().Fname2Dict(name); }
uint32_t NoxMsg::Dict2Fid(NoxMsg_dict* entry) { return global().Dict2Fid(entry); }
NoxMsg_error NoxMsg::GetDataDictionary(NoxMsg_dict*& array, uint16_t& highest) {
  return global().GetDataDictionary(array, highest);
}
NoxMsg_error NoxMsg::SetDataDictionary(NoxMsg_dict* array, uint16_t highest) {
  return global().SetDataDictionary(array, highest);
}
NoxMsg_error NoxMsg::ReadDataDictionary(const char* path) {
  return global().ReadDataDictionary(path);
}
NoxMsg_error NoxMsg::PrintDataDictionary(FILE* fp) { return global().PrintDataDictionary(fp); }

NoxMsg_error NoxMsg::SetDataDictionary(const NoxDataDict* dict) {
  if (!dict) return SetDataDictionary(nullptr, 0);
  NoxMsg_VodadLock();
  global() = *dict;
  NoxMsg_VodadUnlock();
  return NoxMsg_OK;
}

NoxMsg_error NoxMsg::AttachDataDictionary(const NoxDataDict* dict) {
  if (!dict) {
    if (owns_data_dict) NoxMsgP::DestroyDataDict(data_dict);
    owns_data_dict = 0;
    data_dict = NoxMsgP::DefaultDataDict();
    return NoxMsg_OK;
  }
  if (owns_data_dict && data_dict) {
    *data_dict = *dict;
  } else {
    data_dict = new NoxDataDict(*dict);
    owns_data_dict = 1;
  }
  return NoxMsg_OK;
}

NoxErr NoxMsg::VOdadData(unsigned char*& first, unsigned char*& last) {
  first = last = nullptr;
  if (format != NOXMSG_FMT_VODAD || !start || (reinterpret_cast<uintptr_t>(start) & 1) != 0 ||
      end < start + 8) {
    error = NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_BadArgument);
    return error;
  }
  first = reinterpret_cast<unsigned char*>(start + 8);
  last = reinterpret_cast<unsigned char*>(end);
  error = NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_OK);
  return error;
}

void NoxMsg::KFormPackGrocery(int flag) { global().KFormPackGrocery(flag); }
int32_t NoxMsg::KFormAddMagic(char* pos) { return DataDictImpl::KFormAddMagic(pos); }
int32_t NoxMsg::KFormAddU32(char* pos, int32_t fid, uint32_t value) {
  return global().KFormAddU32(pos, fid, value);
}
int32_t NoxMsg::KFormAddI32(char* pos, int32_t fid, int32_t value) {
  return global().KFormAddI32(pos, fid, value);
}
int32_t NoxMsg::KFormAddF64(char* pos, int32_t fid, double value) {
  return global().KFormAddF64(pos, fid, value);
}
int32_t NoxMsg::KFormAddGrocery(char* pos, int32_t fid, double value, unsigned char hint) {
  return global().KFormAddGrocery(pos, fid, value, hint);
}
int32_t NoxMsg::KFormAddString(char* pos, int32_t fid, int32_t length, const void* data) {
  return global().KFormAddString(pos, fid, length, data);
}
int32_t NoxMsg::KFormAddOpaque(char* pos, int32_t fid, int32_t length, const void* data) {
  return global().KFormAddOpaque(pos, fid, length, data);
}
int32_t NoxMsg::KFormAddPartial(char* pos, int32_t fid, int32_t offset, int32_t length,
                                const void* data) {
  return global().KFormAddPartial(pos, fid, offset, length, data);
}
uint32_t NoxMsg::RemoveLumeControls(char* record, uint32_t length) {
  return global().RemoveLumeControls(record, length);
}

}  // namespace nox
}  // namespace qmx
