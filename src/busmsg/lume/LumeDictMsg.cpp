// The LUME dictionary as a message:
//
//   FIDS        nested message, one field per identifier in ascending order:
//     <name>    UINT 2 bytes, the identifier; hint UINT 4 bytes, the entry's
//               word (size bits 0-15, type 16-23, partial flag bit 24)
//   MAX_FID     UINT 2 bytes, the highest identifier
//   NAME_BYTES  UINT 4 bytes, the names' bytes with their terminators
//
// Dictionary messages come from servers: every identifier, name and count is
// checked before it is stored.
#include <cstdlib>
#include <cstring>

#include "busmsg/lume/LumeRecord.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxLocks.h"

namespace qmx {
namespace nox {

namespace {

// Names travel with at most 254 characters.
constexpr size_t kMaxNameChars = 254;

size_t packedNameLength(const char* name) {
  size_t n = strlen(name);
  return (n > kMaxNameChars ? kMaxNameChars : n) + 1;
}

}  // namespace

NoxMsg_error DataDictImpl::PackDataDictionary(NoxMsg* msg) {
  if (!msg || IsEmpty() || !entries) return NoxMsg_BadArgument;
  msg->ReUse();
  NoxMsg fids;
  NoxErr r = msg->Append("FIDS", &fids);
  if (!r.ok()) return static_cast<NoxMsg_error>(r.errCode);
  r = msg->Activate("FIDS");
  if (!r.ok()) return static_cast<NoxMsg_error>(r.errCode);
  uint32_t nameBytes = 0;
  for (uint32_t fid = 1; fid <= maxFid; ++fid) {
    const NoxMsg_dict& e = entries[fid];
    if (!e.name) continue;
    uint16_t id = static_cast<uint16_t>(fid);
    uint32_t word = e.word() & 0x01FFFFFFu;  // size, type and partial flag
    NoxField f(e.name, NOXMSG_UINT, 2, &id, NOXMSG_UINT, 4, &word);
    r = msg->Append(&f);
    if (!r.ok()) {
      msg->Activate(static_cast<const char*>(nullptr));
      return static_cast<NoxMsg_error>(r.errCode);
    }
    nameBytes += static_cast<uint32_t>(packedNameLength(e.name));
  }
  msg->Activate(static_cast<const char*>(nullptr));
  r = msg->Append("MAX_FID", static_cast<uint16_t>(maxFid));
  if (r.ok()) r = msg->Append("NAME_BYTES", nameBytes);
  return static_cast<NoxMsg_error>(r.errCode);
}

NoxMsg_error DataDictImpl::UnPackDataDictionary(NoxMsg* msg) {
  NoxMsg_VodadLock();
  NoxMsg_error r = UnPackDataDictionaryThr(msg);
  NoxMsg_VodadUnlock();
  return r;
}

NoxMsg_error DataDictImpl::UnPackDataDictionaryThr(NoxMsg* msg) {
  if (!msg) return NoxMsg_BadArgument;
  if (!IsEmpty()) return NoxMsg_DictLoaded;
  uint16_t highest = 0;
  uint32_t nameBytes = 0;
  NoxField fidsField;
  if (!msg->Get("MAX_FID", highest).ok() || !msg->Get("NAME_BYTES", nameBytes).ok() ||
      !msg->Get("FIDS", fidsField).ok() || fidsField.value.type != NOXMSG_MESSAGE ||
      !fidsField.value.val.msg || highest > NOX_DATA_DICT_MAX_FID)
    return NoxMsg_BadArgument;
  // The names come from the message itself: a count of name bytes larger
  // than the whole message cannot be right.
  if (nameBytes > static_cast<uint64_t>(msg->end - msg->start)) return NoxMsg_BadArgument;

  NoxMsg_DeleteDataDictionary();
  size_t arrayBytes = (highest + 1u) * sizeof(NoxMsg_dict);
  auto* block = static_cast<char*>(calloc(1, arrayBytes + nameBytes + 1));
  if (!block) return NoxMsg_NoMemory;
  entries = reinterpret_cast<NoxMsg_dict*>(block);
  ownsArray = 1;
  ownsNames = 0;  // the names live in the same block
  maxFid = highest;
  char* names = block + arrayBytes;
  uint32_t used = 0;

  NoxMsg* fids = fidsField.value.val.msg;
  NoxField f;
  for (NoxErr r = f.First(fids); r.ok(); r = f.Next()) {
    uint32_t value = 0, word = 0;
    bool ok = f.name && f.name_length > 0 && f.Convert(value).ok() && f.HintConvert(word).ok();
    uint32_t fid = value & LUME_FID_MASK;
    if (ok && (fid == 0 || fid > highest)) ok = false;
    // The name, with its terminator, must fit the declared name bytes.
    size_t length = ok ? strnlen(f.name, f.name_length) + 1 : 0;
    if (ok && length > nameBytes - used) ok = false;
    if (!ok) {
      NoxMsg_DeleteDataDictionary();
      return NoxMsg_BadArgument;
    }
    memcpy(names + used, f.name, length - 1);
    names[used + length - 1] = '\0';
    NoxMsg_dict& e = entries[fid];
    e.name = names + used;
    e.size = static_cast<uint16_t>(word & 0xFFFF);
    e.type = static_cast<uint8_t>((word >> 16) & 0xFF);
    e.flags = NoxMsg_dict::makeFlags((word >> 24) & 1, f.name_length);
    used += static_cast<uint32_t>(length);
  }
  if (!f.error.ok() && f.error.errCode != NoxMsg_FirstNext) {
    NoxMsg_DeleteDataDictionary();
    return NoxMsg_BadArgument;
  }
  return NoxMsg_OK;
}

NoxMsg_error NoxMsg::PackDataDictionary(NoxMsg* msg) {
  return NoxMsgP::GetGlobalDataDictionary()->PackDataDictionary(msg);
}

NoxMsg_error NoxMsg::UnPackDataDictionary(NoxMsg* msg) {
  return NoxMsgP::GetGlobalDataDictionary()->UnPackDataDictionary(msg);
}

}  // namespace nox
}  // namespace qmx
