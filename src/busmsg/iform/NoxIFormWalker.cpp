// Walker of IForm records held in a NoxMsg: recognition of the record behind
// its 4-byte format magic, the first-field, next-field, decode and
// name-compare operations of the walker table, and the client dictionary
// loaded from a message.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "busmsg/iform/IFormDecoder.h"
#include "busmsg/iform/IFormDictionary.h"
#include "busmsg/iform/NoxIFormWalk.h"
#include "busmsg/runtime/NoxLocks.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

namespace {

constexpr uint32_t kMagicSize = 4;
// First byte of the record: below 64 a 2-byte header, else a 3-byte one.
constexpr uint8_t kLongHeaderBit = 0x40;
// Hints of time and date texts decoded from IForm.
constexpr uint16_t kHintDate = 0x100;
constexpr uint16_t kHintTimeFromDataDict = 0x101;
constexpr uint16_t kHintTime = 0x103;
constexpr uint16_t kHintTimeSeconds = 0x104;

const uint8_t* u(const char* p) { return reinterpret_cast<const uint8_t*>(p); }

// Bytes the field at `pos` may use: what remains of the record.
uint32_t available(const NoxMsg* msg, const char* pos) {
  if (pos == nullptr || msg->end == nullptr || pos >= msg->end) return 0;
  return static_cast<uint32_t>(msg->end - pos);
}

// The number the decoder produced, sign-extended from its width.
int64_t integerOf(const IFormField& f) {
  switch (f.type) {
    case IFORM_I8:
      return f.value.i8;
    case IFORM_I16:
      return f.value.i16;
    case IFORM_I32:
      return f.value.i32;
    case IFORM_I64:
      return f.value.i64;
    default:
      return 0;
  }
}

NoxMsg_type valueTypeOf(uint16_t dictType, uint8_t source, bool* realWithHint) {
  *realWithHint = false;
  switch (dictType) {
    case 1:
    case 7:
    case 9:
    case 18:
      return NOXMSG_INT;
    case 2:
    case 16:
    case 17:
      return NOXMSG_STRING;
    case 3:
      return NOXMSG_BOOLEAN;
    case 4:
    case 5:
    case 6:
    case 11:
      return NOXMSG_OPAQUE;
    case 8:
    case 10:
    case 15:
      return NOXMSG_REAL;
    case 19:
    case 20:
    case 21:
      return NOXMSG_UINT;
    case 14:
      if (source != 0) return NOXMSG_INT;
      *realWithHint = true;  // a double from the LUME data dictionary
      return NOXMSG_REAL;
    default:
      return NOXMSG_NODATA;
  }
}

// Copies `length` bytes into the message's work buffer with a NUL after them.
const char* toWorkBuffer(NoxMsg* msg, const void* bytes, uint32_t length) {
  if (!NoxMsgP::WorkBuffMemory(msg, length + 1)) return nullptr;
  if (length > 0) std::memcpy(msg->work_buffer, bytes, length);
  msg->work_buffer[length] = '\0';
  return msg->work_buffer;
}

void setHint(NoxField* field, uint16_t value) {
  NoxMsg_oneval& h = field->hint;
  h.type = NOXMSG_UINT;
  h.size = 2;
  h.val.u64 = 0;
  h.val.u16 = value;
  qmx::support::storeBe16(h.scratch, value);
  h.data = h.scratch;
}

// F32 values carry about seven significant digits: the value is rounded to
// them so that 12345.678f reads back as 12345.68.
double roundToSevenDigits(float v) {
  char text[64];
  snprintf(text, sizeof text, "%0.6f", static_cast<double>(v));
  const char* p = text[0] == '-' ? text + 1 : text;
  const char* dot = std::strchr(p, '.');
  int before = dot ? static_cast<int>(dot - p) : static_cast<int>(std::strlen(p));
  int precision = 7 - before;
  if (precision < 0) precision = 0;
  snprintf(text, sizeof text, "%0.*f", precision, static_cast<double>(v));
  double d = 0;
  sscanf(text, "%le", &d);
  return d;
}

bool storeInteger(NoxMsg_oneval& val, int64_t v, uint32_t size) {
  val.val.u64 = 0;
  switch (size) {
    case 1:
      val.val.i8 = static_cast<int8_t>(v);
      break;
    case 2:
      val.val.i16 = static_cast<int16_t>(v);
      break;
    case 4:
      val.val.i32 = static_cast<int32_t>(v);
      break;
    case 8:
      val.val.i64 = v;
      break;
    default:
      return false;
  }
  val.size = size;
  return true;
}

// Fills the cursor's value from the decoded field. False when memory for a
// text runs out.
bool fillValue(NoxMsg* msg, NoxField* field, const IFormDictionary* dict, const IFormField& f,
               NoxMsg_type type, bool realWithHint) {
  NoxMsg_oneval& val = field->value;
  val.type = type;
  val.size = 0;
  val.data = nullptr;
  val.val.u64 = 0;
  const uint32_t dictSize = dict->GetSize(f.cfid);
  switch (type) {
    case NOXMSG_STRING: {
      if (f.type == IFORM_STR) {
        const char* text = toWorkBuffer(msg, f.value.buf, f.length);
        if (text == nullptr) return false;
        val.val.ptr = val.data = text;
        val.size = dict->IsTickField(f.cfid) ? f.length : f.length + 1;
      } else if (f.type == IFORM_TIME || f.type == IFORM_DATE) {
        const uint32_t n = static_cast<uint32_t>(strnlen(f.value.buf, f.length));
        const char* text = toWorkBuffer(msg, f.value.buf, n);
        if (text == nullptr) return false;
        val.val.ptr = val.data = text;
        val.size = n + 1;
        uint16_t hint = kHintDate;
        if (f.type == IFORM_TIME) {
          const FidMap* map = dict->fid_map;
          if (map == nullptr || map->flag == 0) {
            hint = kHintTimeFromDataDict;
          } else {
            const uint16_t kind =
                f.cfid < map->size && f.cfid < map->hints.size() ? map->hints[f.cfid] : 0xFFFF;
            hint = kind == kHintTimeSeconds ? kHintTimeSeconds : kHintTime;
          }
        }
        setHint(field, hint);
      } else {
        val.type = NOXMSG_STRING;  // no value of another form
      }
      return true;
    }
    case NOXMSG_OPAQUE: {
      if (!f.HasBuffer()) return true;
      const char* bytes = toWorkBuffer(msg, f.value.buf, f.length);
      if (bytes == nullptr) return false;
      val.val.ptr = val.data = bytes;
      val.size = f.length;
      return true;
    }
    case NOXMSG_BOOLEAN:
      val.val.u8 = f.value.b ? 1 : 0;
      val.size = 1;
      return true;
    case NOXMSG_INT:
    case NOXMSG_UINT:
      storeInteger(val, integerOf(f), dictSize);
      return true;
    case NOXMSG_REAL: {
      double d;
      bool have = true;
      switch (f.type) {
        case IFORM_I8:
        case IFORM_I16:
        case IFORM_I32:
          d = static_cast<double>(integerOf(f));
          break;
        case IFORM_DOUBLE_INT:
        case IFORM_F64:
          d = f.value.f64;
          break;
        case IFORM_F32:
          d = roundToSevenDigits(f.value.f32);
          if (dictSize == 4 || dictSize == 5) {
            val.val.f32 = static_cast<float>(d);
            val.size = 4;
          } else if (dictSize == 8 || dictSize == 9) {
            val.val.f64 = d;
            val.size = 8;
          }
          have = false;
          break;
        default:
          have = false;
          break;
      }
      if (have) {
        val.val.f64 = d;
        val.size = 8;
      }
      if (realWithHint) {
        NoxMsg_oneval& h = field->hint;
        h.type = NOXMSG_UINT;
        h.size = 1;
        h.val.u64 = 0;
        h.data = reinterpret_cast<const char*>(h.val.bytes);
      }
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

int NoxMsgP::DecodeIFormMessage(NoxMsg* msg, char* buffer) {
  const uint32_t given = msg->given_length;
  if (given <= kMagicSize) return NoxMsg_NotNoxMsg;
  IFormDecoder decoder;
  if (decoder.IFormUnpack(u(buffer + kMagicSize), given - kMagicSize) != iform_ok)
    return NoxMsg_NotNoxMsg;
  uint16_t count = 0;
  if (decoder.GetNumFields(count) != iform_ok) return NoxMsg_NotNoxMsg;
  msg->iform_count = count;
  msg->format = NOXMSG_FMT_IFORM;
  msg->memory = NOXMSG_STATIC;
  msg->capacity = given;
  // The walk ends after the record's last field: bytes that follow it belong
  // to whatever comes next and are not fields.
  uint32_t size = 0;
  if (decoder.GetMessageSize(size) == iform_ok && size <= given - kMagicSize)
    msg->end = buffer + kMagicSize + size;
  else
    msg->end = buffer + given;
  return NoxMsg_OK;
}

char* NoxMsgP::FirstIFormField(NoxMsg* msg, char* start) {
  if (msg == nullptr || start == nullptr) return nullptr;
  msg->iform_index = 0;
  if (available(msg, start) <= kMagicSize) return msg->end;
  const bool longHeader = static_cast<uint8_t>(start[kMagicSize]) >= kLongHeaderBit;
  return start + kMagicSize + (longHeader ? 3 : 2);
}

char* NoxMsgP::NextIFormField(NoxMsg* msg, char* pos) {
  if (msg == nullptr) return nullptr;
  // Fields are numbered from 0; the one at `pos` is number iform_index.
  if (msg->iform_index + 1u >= msg->iform_count) return nullptr;
  char* next = nullptr;
  if (IFormFieldDecode(msg, nullptr, pos, next) != NoxMsg_OK) return nullptr;
  ++msg->iform_index;
  return next;
}

int NoxMsgP::IFormFieldDecode(NoxMsg* msg, NoxField* field, char* pos, char*& next) {
  next = nullptr;
  if (msg == nullptr || pos == nullptr) return NoxMsg_BadArgument;
  const IFormDictionary* dict = IFormDictionary::getSingleton();
  if (dict == nullptr) return NoxMsg_BadArgument;
  IFormField f;
  uint32_t used = 0;
  if (IFormDecoder::DecodeField(dict, u(pos), available(msg, pos), f, used, field != nullptr) !=
      iform_ok)
    return NoxMsg_BadArgument;
  if (field == nullptr) {
    next = pos + used;
    return NoxMsg_OK;
  }

  if (dict->fid_map != nullptr && dict->fid_map->flag != 0)
    field->tline_fid = f.fid;
  else
    field->dict_fid = static_cast<int16_t>(f.fid);
  const char* name = dict->GetName(f.cfid);
  if (name == nullptr) return NoxMsg_BadArgument;
  field->name = name;
  field->name_length = static_cast<uint32_t>(std::strlen(name));
  field->hint = NoxMsg_oneval();

  uint16_t dictType = 0;
  if (dict->GetType(f.cfid, dictType) != iform_ok) dictType = 0;
  bool realWithHint = false;
  const NoxMsg_type type = valueTypeOf(dictType, dict->source, &realWithHint);
  if (type != NOXMSG_NODATA && !fillValue(msg, field, dict, f, type, realWithHint))
    return NoxMsg_NoMemory;
  next = pos + used;
  return NoxMsg_OK;
}

int NoxMsgP::IFormNameCmp(NoxMsg* msg, char* pos, const char* name, uint32_t) {
  if (msg == nullptr || pos == nullptr || name == nullptr) return -1;
  const IFormDictionary* dict = IFormDictionary::getSingleton();
  if (dict == nullptr) return -1;
  IFormField f;
  uint32_t used = 0;
  if (IFormDecoder::DecodeField(dict, u(pos), available(msg, pos), f, used, false) != iform_ok)
    return -1;
  const char* stored = dict->GetName(f.cfid);
  if (stored == nullptr) return -1;
  return NoxStrCmp(stored, name);
}

NoxMsg_error NoxMsg::UnPackIFormDictionary(NoxMsg* dictionary) {
  if (dictionary == nullptr || dictionary->format != NOXMSG_FMT_NATIVE || dictionary->capacity == 0)
    return NoxMsg_BadArgument;
  NoxMsg_VodadLock();
  IFormDictionary* loaded = IFormDictionary::GetClientDictionary(*dictionary);
  NoxMsg_VodadUnlock();
  return loaded != nullptr ? NoxMsg_OK : NoxMsg_BadArgument;
}

}  // namespace nox
}  // namespace qmx
