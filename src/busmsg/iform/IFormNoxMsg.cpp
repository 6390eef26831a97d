// The IForm pieces that meet the message container: the packed FID map held
// as a message, maps and dictionaries made from one, and whole messages
// converted to IForm.
#include <cstring>

#include "busmsg/iform/IFormDictionary.h"
#include "busmsg/iform/IFormEncoder.h"
#include "busmsg/msg/NoxMsg.h"

namespace qmx {
namespace nox {

namespace {

// The wire image of a native message, or null.
const uint8_t* imageOf(NoxMsg& msg, uint32_t& length) {
  length = 0;
  if (msg.format != NOXMSG_FMT_NATIVE || !msg.start) return nullptr;
  char* image = msg.Packed();
  if (!image) return nullptr;
  length = msg.PackSize(nullptr);
  return reinterpret_cast<const uint8_t*>(image);
}

// A number of an INT or UINT value as held by the cursor, widened by its
// signedness.
bool integerOf(const NoxMsg_oneval& v, int64_t& out) {
  bool isSigned = v.type == NOXMSG_INT;
  switch (v.size) {
    case 1: out = isSigned ? v.val.i8 : v.val.u8; return true;
    case 2: out = isSigned ? v.val.i16 : v.val.u16; return true;
    case 4: out = isSigned ? static_cast<int64_t>(v.val.i32) : static_cast<int64_t>(v.val.u32); return true;
    case 8: out = v.val.i64; return true;
    default: return false;
  }
}

}  // namespace

void FidMap::attachPacked() {
  if (packed_image.empty()) return;
  NoxMsg* msg = new NoxMsg(nullptr, 0, NOXMSG_DYNAMIC);
  if (!msg->UnPackReceived(reinterpret_cast<char*>(packed_image.data()), packed_image.size()).ok()) {
    delete msg;
    return;
  }
  packed = msg;
}

void FidMap::releasePacked() {
  delete packed;
  packed = nullptr;
}

FidMap* FidMap::getSingleton(NoxMsg& packedMap) {
  if (FidMap* m = published()) return m;
  uint32_t length;
  const uint8_t* image = imageOf(packedMap, length);
  return getSingletonFromImage(image, length);
}

IFormDictionary* IFormDictionary::GetClientDictionary(NoxMsg& packedMap) {
  uint32_t length;
  const uint8_t* image = imageOf(packedMap, length);
  return GetClientDictionary(image, length);
}

IForm_Err EncodeMessage(NoxMsg& message, IFormEncoder& encoder) {
  encoder.ReUse();
  IFormDictionary* dict = IFormDictionary::GetServerDictionary();
  if (!dict) return iform_no_dictionary;
  NoxField f;
  if (!f.First(&message).ok()) return iform_no_such_fid;
  const bool measureText = message.format == NOXMSG_FMT_KFORM ||
                           message.format == NOXMSG_FMT_VODAD_BUS ||
                           message.format == NOXMSG_FMT_VODAD;
  uint32_t converted = 0;
  do {
    int32_t fid = dict->source != 0 ? f.tline_fid : f.dict_fid;
    int r;
    const NoxMsg_oneval& v = f.value;
    switch (v.type) {
      case NOXMSG_STRING:
        r = encoder.Append(fid, v.val.ptr, measureText ? 0 : v.size);
        break;
      case NOXMSG_OPAQUE:
        // An empty value has no bytes to copy; the field is written as zeros.
        r = encoder.Append(fid, v.val.ptr ? v.val.ptr : "", v.size);
        break;
      case NOXMSG_BOOLEAN: {
        int64_t b = 0;
        if (!integerOf(v, b)) return iform_no_such_fid;
        r = encoder.AppendBoolean(fid, b != 0 ? 1 : 0);
        break;
      }
      case NOXMSG_INT:
      case NOXMSG_UINT: {
        int64_t n = 0;
        if (!integerOf(v, n)) return iform_no_such_fid;
        r = v.size == 8 || n > INT32_MAX || n < INT32_MIN ? encoder.Append(fid, n)
                                                          : encoder.Append(fid, static_cast<int32_t>(n));
        break;
      }
      case NOXMSG_REAL:
        r = v.size == 4 ? encoder.Append(fid, v.val.f32) : encoder.Append(fid, v.val.f64);
        break;
      default:
        return iform_no_such_fid;
    }
    if (r < 0) return iform_bad_format;
    ++converted;
  } while (f.Next().ok());
  return converted ? iform_ok : iform_no_such_fid;
}

}  // namespace nox
}  // namespace qmx
