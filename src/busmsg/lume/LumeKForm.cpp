// KForm builders and the removal of the LUME control fields from VOdad and
// KForm records.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "busbase/NoxFlatApi.h"
#include "busmsg/lume/LumeRecord.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/runtime/NoxPort.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace {

const char* const kControlNames[LUME_CTL_COUNT] = {"MSG_TYPE", "REC_TYPE", "SEQ_NO", "REC_STATUS"};

// Identifier word with the size class in bits 14-15.
void putWord(char* pos, int32_t fid, unsigned sizeClass) {
  wqt_set_u16(pos, static_cast<uint16_t>((fid & LUME_FID_MASK) | (sizeClass << 14)));
}

bool typeIn(unsigned type, std::initializer_list<unsigned> accepted) {
  for (unsigned t : accepted)
    if (t == type) return true;
  return false;
}

// Copies at most `room` of the caller's `length` bytes and zero-fills the
// rest of the room, so a short input is never read past its end.
void copyBounded(char* dst, uint32_t room, const void* src, int32_t length) {
  uint32_t n = length < 0 ? 0 : std::min<uint32_t>(room, static_cast<uint32_t>(length));
  memcpy(dst, src, n);
  memset(dst + n, 0, room - n);
}

}  // namespace

int32_t DataDictImpl::KFormAddMagic(char* pos) {
  if (!pos) return -1;
  wqt_set_u16(pos, LUME_KFORM_MAGIC);
  return 2;
}

NoxMsg_dict* DataDictImpl::KFormGetFid(int32_t& fid) const {
  fid &= LUME_FID_MASK;
  NoxMsg_dict* e = Fid2Dict(static_cast<uint32_t>(fid));
  if (!e) NoxOutput.Out("LUME KForm fid %d not in data dictionary\n", static_cast<int>(fid));
  return e;
}

int32_t DataDictImpl::KFormAddU32(char* pos, int32_t fid, uint32_t value) {
  if (!pos) return -1;
  NoxMsg_dict* e = KFormGetFid(fid);
  if (!e) return -1;
  if (!typeIn(e->type, {wqt_boolean, wqt_u_short, wqt_u_int, wqt_u_long})) {
    NoxOutput.Out("LUME KForm fid %d not unsigned data type\n", static_cast<int>(fid));
    return -1;
  }
  if (value < 127) {
    putWord(pos, fid, 0);
    wqt_set_u8(pos + 2, static_cast<uint8_t>(value));
    return 3;
  }
  if (value < 32767) {
    putWord(pos, fid, 1);
    wqt_set_u16(pos + 2, static_cast<uint16_t>(value));
    return 4;
  }
  putWord(pos, fid, 2);
  wqt_set_u32(pos + 2, value);
  return 6;
}

int32_t DataDictImpl::KFormAddI32(char* pos, int32_t fid, int32_t value) {
  if (!pos) return -1;
  NoxMsg_dict* e = KFormGetFid(fid);
  if (!e) return -1;
  if (!typeIn(e->type, {wqt_integer, wqt_byte, wqt_short, wqt_double_int, wqt_long})) {
    NoxOutput.Out("LUME KForm fid %d not signed data type\n", static_cast<int>(fid));
    return -1;
  }
  if (value >= -127 && value <= 126) {
    putWord(pos, fid, 0);
    wqt_set_i8(pos + 2, static_cast<int8_t>(value));
    return 3;
  }
  if (value >= -32767 && value <= 32766) {
    putWord(pos, fid, 1);
    wqt_set_i16(pos + 2, static_cast<int16_t>(value));
    return 4;
  }
  putWord(pos, fid, 2);
  wqt_set_i32(pos + 2, value);
  return 6;
}

int32_t DataDictImpl::KFormAddF64(char* pos, int32_t fid, double value) {
  if (!pos) return -1;
  NoxMsg_dict* e = KFormGetFid(fid);
  if (!e) return -1;
  if (e->type == wqt_float || e->type == wqt_double) return KFormAddGrocery(pos, fid, value, 0);
  if (e->type != wqt_double_int) {
    NoxOutput.Out("LUME KForm fid %d not floating point data type\n", static_cast<int>(fid));
    return -1;
  }
  if (value > -2147483648.0 && value < 2147483647.0)
    return KFormAddI32(pos, fid, static_cast<int32_t>(value));
  putWord(pos, fid, 3);
  wqt_set_f64(pos + 2, value);
  return 10;
}

int32_t DataDictImpl::KFormAddGrocery(char* pos, int32_t fid, double value, unsigned char hint) {
  if (!pos) return -1;
  NoxMsg_dict* e = KFormGetFid(fid);
  if (!e) return -1;
  if (!typeIn(e->type, {wqt_float, wqt_double, wqt_grocery})) {
    NoxOutput.Out("LUME KForm fid %d not grocery data type\n", static_cast<int>(fid));
    return -1;
  }
  if (!packGrocery.load(std::memory_order_relaxed)) hint = 0;
  if (FitsInFloat(value) || e->type == wqt_float) {
    putWord(pos, fid, hint ? 2 : 0);
    wqt_set_f32(pos + 2, static_cast<float>(value));
    if (!hint) return 6;
    wqt_set_u8(pos + 6, hint);
    return 7;
  }
  putWord(pos, fid, hint ? 3 : 1);
  wqt_set_f64(pos + 2, value);
  if (!hint) return 10;
  wqt_set_u8(pos + 10, hint);
  return 11;
}

int32_t DataDictImpl::KFormAddString(char* pos, int32_t fid, int32_t length, const void* data) {
  if (!pos || !data) return -1;
  NoxMsg_dict* e = KFormGetFid(fid);
  if (!e) return -1;
  if (!typeIn(e->type, {wqt_string, wqt_sdate, wqt_stime})) {
    NoxOutput.Out("LUME KForm fid %d not string data type\n", static_cast<int>(fid));
    return -1;
  }
  if (length < 0) return -1;
  putWord(pos, fid, 0);
  if (e->type != wqt_string) {
    copyBounded(pos + 2, e->size, data, length);
    return 2 + e->size;
  }
  if (length <= 254) {
    // A text longer than the field is cut to the field: the reader refuses
    // a length above the dictionary size.
    uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(length), e->size);
    wqt_set_u8(pos + 2, static_cast<uint8_t>(n));
    memcpy(pos + 3, data, n);
    return static_cast<int32_t>(3 + n);
  }
  wqt_set_u8(pos + 2, 255);
  copyBounded(pos + 3, e->size, data, length);
  return 3 + e->size;
}

int32_t DataDictImpl::KFormAddOpaque(char* pos, int32_t fid, int32_t length, const void* data) {
  if (!pos || !data) return -1;
  NoxMsg_dict* e = KFormGetFid(fid);
  if (!e) return -1;
  if (!typeIn(e->type, {wqt_date, wqt_time, wqt_price, wqt_opaque})) {
    NoxOutput.Out("LUME KForm fid %d not opaque data type\n", static_cast<int>(fid));
    return -1;
  }
  if (length < 0) return -1;
  putWord(pos, fid, 0);
  copyBounded(pos + 2, e->size, data, length);
  return 2 + e->size;
}

int32_t DataDictImpl::KFormAddPartial(char* pos, int32_t fid, int32_t offset, int32_t length,
                                      const void* data) {
  if (!pos || !data) return -1;
  NoxMsg_dict* e = KFormGetFid(fid);
  if (!e) return -1;
  if (!e->isPartial()) {
    NoxOutput.Out("LUME KForm fid %d not partial data type\n", static_cast<int>(fid));
    return -1;
  }
  // Offset and length travel as 16-bit numbers.
  if (offset < 0 || offset > 0xFFFF || length < 0 || length > 0xFFFF) return -1;
  putWord(pos, fid, 0);
  wqt_set_u16(pos + 2, static_cast<uint16_t>(offset));
  wqt_set_u16(pos + 4, static_cast<uint16_t>(length));
  memcpy(pos + 6, data, static_cast<size_t>(length));
  return 6 + length;
}

char DataDictImpl::FitsInFloat(double value) {
  if (!(value <= 8388607.0 && value >= -8388607.0)) return 0;
  char text[64];
  snprintf(text, sizeof text, "%.8f", value);
  size_t n = strlen(text);
  while (n > 1 && text[n - 1] == '0') --n;
  if (n > 1 && text[n - 1] == '.') --n;
  size_t digits = (text[0] == '-') ? n - 1 : n;
  return digits <= 8 ? 1 : 0;
}

// ------------------------------------------------------ control removal

void DataDictImpl::lookUpControls() {
  if (!controlsPending) return;
  for (int i = 0; i < LUME_CTL_COUNT; ++i) {
    NoxMsg_dict* e = Fname2Dict(kControlNames[i]);
    controls[i].fid = static_cast<uint16_t>(e ? Dict2Fid(e) : 0);
    controls[i].value = 0;
  }
  controlsPending = 0;
}

namespace {

// Index of the control whose identifier is `fid`, or -1.
int controlIndex(const KFormControl* controls, unsigned fid) {
  if (fid == 0) return -1;  // a control missing from the dictionary
  for (int i = 0; i < LUME_CTL_COUNT; ++i)
    if (controls[i].fid == fid) return i;
  return -1;
}

}  // namespace

void DataDictImpl::GetOneKFormControl(char*& position, char* end, KFormControl* controls) {
  if (!position || !end || position >= end) return;
  size_t left = static_cast<size_t>(end - position);
  if (left < 2) return;
  uint16_t word = wqt_get_u16(position);
  int i = controlIndex(controls, word & LUME_FID_MASK);
  if (i < 0) return;
  unsigned sizeClass = word >> 14;
  // A class-3 control carries an 8-byte value that is passed without being
  // stored; the position never stops inside a value.
  static const size_t kValueBytes[4] = {1, 2, 4, 8};
  size_t need = 2 + kValueBytes[sizeClass];
  if (need > left) {
    position = end + 1;  // tells the caller the entry does not fit
    return;
  }
  const char* v = position + 2;
  switch (sizeClass) {
    case 0:
      controls[i].value = wqt_get_i8(v);
      break;
    case 1:
      controls[i].value = wqt_get_i16(v);
      break;
    case 2:
      controls[i].value = wqt_get_i32(v);
      break;
    default:
      break;
  }
  position += need;
}

uint32_t DataDictImpl::RemoveLumeControls(char* record, uint32_t length) {
  if (!record || IsEmpty()) return length;
  lookUpControls();
  if (length < 4) return length;
  uint32_t first = wqt_get_u32(record);
  if (first != 4 && first != 5 && first != LUME_VODAD_MAGIC) {
    if (length >= 2 && wqt_get_u16(record) == LUME_KFORM_MAGIC)
      return RemoveLumeKFormControls(record, length);
    return length;
  }
  if (length < 8) return length;
  uint32_t body = wqt_get_u32(record + 4);
  if (body < 16 || body > length - 8) return length;

  // The body starts with four 4-byte control entries: MSG_TYPE, then
  // REC_TYPE and SEQ_NO in either order, then REC_STATUS. A record that does
  // not start with four control entries is left as it is.
  char* base = record + 8;
  int at[4];
  for (int k = 0; k < 4; ++k) {
    at[k] = controlIndex(controls, wqt_get_u16(base + 4 * k) & LUME_FID_MASK);
    if (at[k] < 0) return length;
  }
  char kept[8];
  uint32_t keptBytes = 0;
  for (int k = 0; k < 4; ++k) {
    int16_t value = wqt_get_i16(base + 4 * k + 2);
    controls[at[k]].value = value;
    bool keep = (k == 0 && value != 0 && value != 1 && value != 8) || (k == 3 && value != 0);
    if (keep) {
      memcpy(kept + keptBytes, base + 4 * k, 4);
      keptBytes += 4;
    }
  }
  uint32_t rest = body - 16;
  memcpy(base, kept, keptBytes);
  memmove(base + keptBytes, base + 16, rest);
  // At least two entries were dropped, so the two bytes fit in the record.
  memset(base + keptBytes + rest, 0, 2);
  uint32_t newBody = keptBytes + rest;
  wqt_set_u32(record + 4, newBody);
  return newBody <= 2 ? 0 : newBody + 8;
}

uint32_t DataDictImpl::RemoveLumeKFormControls(char* record, uint32_t length) {
  if (!record || IsEmpty() || length < 2) return length;
  lookUpControls();
  controls[LUME_CTL_MSG_TYPE].value = 0;
  controls[LUME_CTL_REC_STATUS].value = 0;
  char* end = record + length;
  char* pos = record + 2;
  for (int k = 0; k < 4 && pos < end; ++k) {
    char* before = pos;
    GetOneKFormControl(pos, end, controls);
    if (pos == before) break;
    if (pos > end) return length;
  }
  size_t consumed = static_cast<size_t>(pos - (record + 2));

  // The controls that stay are built aside first: a value written in its
  // shortest class can need more room than it had (a signed byte of -128),
  // and then the record cannot be rebuilt in place.
  char head[16];
  size_t headBytes = 0;
  int32_t msgType = controls[LUME_CTL_MSG_TYPE].value;
  int32_t recStatus = controls[LUME_CTL_REC_STATUS].value;
  if (msgType != 0 && msgType != 1 && msgType != 8) {
    int32_t n = KFormAddI32(head + headBytes, controls[LUME_CTL_MSG_TYPE].fid, msgType);
    if (n > 0) headBytes += static_cast<size_t>(n);
  }
  if (recStatus != 0) {
    int32_t n = KFormAddI32(head + headBytes, controls[LUME_CTL_REC_STATUS].fid, recStatus);
    if (n > 0) headBytes += static_cast<size_t>(n);
  }
  if (headBytes > consumed) return length;
  size_t rest = static_cast<size_t>(end - pos);
  memcpy(record + 2, head, headBytes);
  memmove(record + 2 + headBytes, pos, rest);
  uint32_t newLength = static_cast<uint32_t>(2 + headBytes + rest);
  return newLength <= 2 ? 0 : newLength;
}

}  // namespace nox
}  // namespace qmx
