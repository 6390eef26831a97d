// The VOdad codec: decoding entries into forms (any order and field order),
// encoding forms, buffers and page updates, the view cache and the default
// control blocks.
#include "bus/flat_api/Vodad.h"

#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "bus/flat_api/FormsInternal.h"
#include "busbase/NoxFlatApi.h"
#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

namespace {

// Converts between forms and records made of 16-bit class ids, each followed by its value.
// Decoding turns the form into rows of field ids and offsets, then either looks up the row of each
// entry or walks rows and entries together, filling the caller's arrays as it goes. Encoding
// writes a control block of four values and then the entries for the fields, buffer or page
// updates. All calls share one CodecState, whose tables and views are dropped when formclass_epoch
// changes; viewcache_add fills the views whose rows ordered decoding uses again.
uint16_t be16(const unsigned char* p) { return qmx::support::loadBe16(p); }
void putBe16(unsigned char* p, uint16_t v) { qmx::support::storeBe16(p, v); }

void swapBytes(unsigned char* p, int n) {
  for (int i = 0, j = n - 1; i < j; ++i, --j) {
    unsigned char t = p[i];
    p[i] = p[j];
    p[j] = t;
  }
}

// Reverses bytes without asking for the host's order, so it fits a little-endian host. The swap is
// its own inverse, which is why both directions share the code and toHost only picks the message.
// A value shorter than its type needs is left as it is.
void convert(void* data, int size, int dataType, bool toHost) {
  auto* p = static_cast<unsigned char*>(data);
  switch (dataType) {
    case wqt_pointer:
    case wqt_integer:
    case wqt_boolean:
    case wqt_long:
    case wqt_u_int:
    case wqt_u_long:
    case wqt_float:
      if (size >= 4) swapBytes(p, 4);
      return;
    case wqt_date:
    case wqt_time:
      // Up to three 16-bit parts, each swapped by itself: a 6-byte value is swapped at 0, 2 and 4,
      // and bytes past the sixth stay as they are.
      for (int i = 0; i + 2 <= size && i < 6; i += 2) swapBytes(p + i, 2);
      return;
    case wqt_price:
      // Two bytes, padding to 4, then the double.
      if (size >= 12) swapBytes(p + 4, 8);
      return;
    case wqt_short:
    case wqt_u_short:
      if (size >= 2) swapBytes(p, 2);
      return;
    case wqt_double:
    case wqt_double_int:
    case wqt_grocery:
      if (size >= 8) swapBytes(p, 8);
      return;
    case wqt_string:
    case wqt_byte:
    case wqt_opaque:
    case wqt_null:
    case wqt_reserved:
    case wqt_sdate:
    case wqt_stime:
      return;
    default:
      NoxOutput.Out(toHost ? "Nox API(rti) NET_TO_HOST: Unknown data "
                           : "Nox API(rti) hostToNet: Unknown data ");
      NoxOutput.Out("type: %d\n", dataType);
      return;
  }
}

// --- field tables -----------------------------------------------------------

struct Row {
  uint16_t id;
  int offset;  // of the element from the form's start; -1 for the form itself
  // Bytes the element takes in the form, including the 4-byte word that decodeEntry subtracts.
  int room;
  int partialNumber;
};

// Layout of the form decoded last by vodad_to_form. There is one table, so records that alternate
// between two classes rebuild it each time. last is the row matched last, where the next search
// starts.
struct DecodeTable {
  uint32_t word = 0;
  int epoch = -1;
  std::vector<Row> rows;
  size_t last = 0;
};

struct ViewEntry {
  std::vector<uint16_t> view;  // network order, ended by 0
  std::vector<Row> rows;
};

struct CodecState {
  DecodeTable table;
  std::unordered_map<uint32_t, ViewEntry> views;
  int viewEpoch = -1;
  int controlEpoch = -1;
  uint16_t msgType = 0, recType = 0, seqNo = 0, recStatus = 0, control = 0;
};

CodecState& state() {
  static auto* s = new CodecState();
  return *s;
}

int epoch() { return formclass_epoch(); }

bool buildRows(FORM form, std::vector<Row>& rows) {
  rows.clear();
  uint32_t w = formWord(form);
  if (wordPrimitive(w)) {
    rows.push_back(Row{static_cast<uint16_t>(w & FORM_ID_MASK), -1, 0, 0});
    return true;
  }
  int n = formElementCount(form);
  int partial = 0;
  for (int i = 0; i < n; ++i) {
    uint8_t* at;
    int room;
    if (!formElementAt(form, i, &at, &room)) return false;
    uint32_t ew = formWord(at);
    FC_STRUCT* fc = fcOfWord(ew);
    // Offsets count from the form's start, so the rows can be used for another form with the same
    // word. Fields that are partial, whole and partial get the numbers 1, 0 and 2.
    rows.push_back(Row{static_cast<uint16_t>(ew & FORM_ID_MASK),
                       static_cast<int>(at - static_cast<uint8_t*>(form)), room,
                       fc && fc->partial ? ++partial : 0});
  }
  return true;
}

// Clearing the views also ends the pointers that viewcache_add has handed out, so those must not
// be kept across an epoch change.
void resetIfStale(CodecState& s) {
  if (s.viewEpoch != epoch()) {
    s.views.clear();
    s.table = DecodeTable();
    s.viewEpoch = epoch();
  }
}

struct Outputs {
  int* count;
  FORM* fields;
  int* partialNumbers;
  int* offsets;
  int* lengths;
};

struct Cursor {
  const unsigned char* p;
  int len;
  int pos;
};

// Decodes the entry at the cursor into the field of `row`. Returns false
// (with the error reported) on a fault.
bool decodeEntry(const char* subject, FORM form, const Row& row, FC_STRUCT* fc, Cursor& c,
                 Outputs& o) {
  uint8_t* field =
      row.offset < 0 ? static_cast<uint8_t*>(form) : static_cast<uint8_t*>(form) + row.offset;
  uint32_t fw = formWord(field);
  int dataRoom;
  uint8_t* data;
  // A fixed field carries its data right after its 4-byte word. Any other field holds a length at
  // 4 and, at 8, a handle that has to be looked up; if there is no body, data is null and the room
  // is 0.
  if (wordFixed(fw)) {
    dataRoom = row.offset < 0 ? fc->size - 4 : row.room - 4;
    if (dataRoom > fc->dataSize) dataRoom = fc->dataSize;
    data = field + 4;
  } else {
    data = static_cast<uint8_t*>(formBodyLookup(rd32(field + 8)));
    dataRoom = data ? static_cast<int>(rd32(field + 4)) : 0;
  }
  if (*o.count >= VODAD_MAX_FIELDS) {
    NoxOutput.Err("Nox API: more than %d fields in a record, Subject = %s\n", VODAD_MAX_FIELDS,
                  subject ? subject : "");
    return false;
  }
  int index = *o.count;
  int offset = 0, length;
  // A partial entry brings its own offset and length: 10 and 5 overwrite bytes 10 to 14 of the
  // field and leave the others alone. The bytes are copied as they come, without convert.
  if (fc->partial) {
    if (c.pos + 4 > c.len) return false;
    offset = be16(c.p + c.pos);
    length = be16(c.p + c.pos + 2);
    c.pos += 4;
    if (c.pos + length > c.len) return false;
    if (!wordFixed(fw) && !data) {
      // A variable field without a body yet gets one of its data size.
      std::vector<uint8_t> zero(static_cast<size_t>(fc->dataSize > 0 ? fc->dataSize : 0));
      form_set_data(field, zero.data(), static_cast<int>(zero.size()));
      data = static_cast<uint8_t*>(formBodyLookup(rd32(field + 8)));
      dataRoom = data ? static_cast<int>(rd32(field + 4)) : 0;
    }
    if (offset + length > dataRoom) {
      NoxOutput.Err("Nox API: update of %d bytes at %d outside field %d, Subject = %s\n", length,
                    offset, row.id, subject ? subject : "");
      return false;
    }
    if (length) memcpy(data + offset, c.p + c.pos, static_cast<size_t>(length));
    c.pos += length;
  } else {
    // A whole value has no length in the record. The size comes from the class, so sender and
    // receiver need the same class sizes or the next id is read from the wrong place.
    length = fc->dataSize > 0 ? fc->dataSize : 0;
    if (c.pos + length > c.len) return false;
    // convert swaps in place and the input is const, so the value is copied first, to the stack up
    // to 512 bytes and to a vector above that.
    unsigned char value[512];
    std::vector<unsigned char> big;
    unsigned char* v = value;
    if (length > static_cast<int>(sizeof value)) {
      big.assign(c.p + c.pos, c.p + c.pos + length);
      v = big.data();
    } else {
      memcpy(value, c.p + c.pos, static_cast<size_t>(length));
    }
    convert(v, length, fc->dataType, true);
    if (wordFixed(fw) && wordPrimitive(fw)) {
      if (length > dataRoom) return false;
      memcpy(data, v, static_cast<size_t>(length));
    } else {
      form_set_data(field, v, length);
    }
    c.pos += length;
  }
  // Entries start at even offsets: a 2-byte id and a 3-byte value end at 5, so the next id is read
  // at 6.
  if ((c.pos & 1) != 0) ++c.pos;
  // The count goes up only for a complete entry, so after a fault it still covers just the fields
  // decoded before it.
  o.fields[index] = field;
  o.partialNumbers[index] = row.partialNumber;
  o.offsets[index] = offset;
  o.lengths[index] = length;
  *o.count = index + 1;
  return true;
}

// The class of an entry id, with the decoder's messages when there is none.
FC_STRUCT* entryClass(const char* subject, uint16_t id, FORM form) {
  // A null result ends the decode in both callers, because without the class the size of the value
  // is unknown and the next id cannot be found.
  int max = formclass_get_max_class_id();
  if (id >= max + 1) {
    FC_STRUCT* rc = fcOfWord(formWord(form));
    if (rc) NoxOutput.Err("Nox API: In update for formclass %s...\n", rc->name);
    NoxOutput.Err("Nox API: Formclass id %d is larger than allowed in nox_api.cf (%d)\n", id, max);
    NoxOutput.Err("Subject = %s\n", subject ? subject : "");
    return nullptr;
  }
  FC_STRUCT* fc = fcById(id);
  if (!fc) {
    NoxOutput.Err("Nox API: Received unknown formclass id:  %d\n", id);
    NoxOutput.Err("Nox API: Discarding rest of incoming message\n");
    NoxOutput.Err("Subject = %s\n", subject ? subject : "");
  }
  return fc;
}

// Skips an entry that belongs to no field of the form.
bool skipEntry(FC_STRUCT* fc, Cursor& c) {
  if (fc->partial) {
    if (c.pos + 4 > c.len) return false;
    c.pos += 4 + be16(c.p + c.pos + 2);
  } else {
    c.pos += fc->dataSize > 0 ? fc->dataSize : 0;
  }
  if (c.pos > c.len) return false;
  if ((c.pos & 1) != 0) ++c.pos;
  return true;
}

bool checkArgs(FORM form, const unsigned char* entries, int length, int* count, FORM* fields,
               int* partialNumbers, int* offsets, int* lengths) {
  if (count) *count = 0;
  return form && (entries || length == 0) && length >= 0 && count && fields && partialNumbers &&
         offsets && lengths && formWord(form) != 0;
}

uint16_t classIdNamed(const char* name, bool& missing) {
  FC_STRUCT* fc = formclass_get_handle_by_name(name);
  missing = fc == nullptr;
  return fc ? static_cast<uint16_t>(fc->word & FORM_ID_MASK) : 0;
}

void ensureControl(CodecState& s) {
  if (s.controlEpoch == epoch()) return;
  formclass_package_start();
  // Read after formclass_package_start, so an epoch change made by that call is already counted
  // and does not force a second lookup.
  s.controlEpoch = epoch();
  struct {
    const char* name;
    uint16_t* id;
  } named[] = {{"MSG_TYPE", &s.msgType},
               {"REC_TYPE", &s.recType},
               {"CONTROL", &s.control},
               {"SEQ_NO", &s.seqNo},
               {"REC_STATUS", &s.recStatus}};
  for (auto& n : named) {
    bool missing;
    *n.id = classIdNamed(n.name, missing);
    if (missing) {
      NoxOutput.Err("Nox_SetPubDefaults: Can't find %s formclass\n", n.name);
      NoxOutput.Err(", can't set publish defaults\n");
    }
  }
}

// Writes 16 bytes, four pairs of id and value. Values keep their low 16 bits, so 65537 is sent as
// 1.
void writeControl(unsigned char* p, const uint16_t ids[4], const int values[4]) {
  for (int i = 0; i < 4; ++i) {
    putBe16(p + 4 * i, ids[i]);
    putBe16(p + 4 * i + 2, static_cast<uint16_t>(values[i]));
  }
}

}  // namespace

void formValueNetToHost(void* p, int size, int dataType) { convert(p, size, dataType, true); }
void formValueHostToNet(void* p, int size, int dataType) { convert(p, size, dataType, false); }

void vodad_reset_for_tests() {
  CodecState& s = state();
  s.views.clear();
  s.table = DecodeTable();
  s.viewEpoch = -1;
  s.controlEpoch = -1;
}

extern "C" {

int vodad_to_form(const char* subject, FORM form, const unsigned char* entries, int length,
                  int* count, FORM* fields, int* partialNumbers, int* offsets, int* lengths) {
  if (!checkArgs(form, entries, length, count, fields, partialNumbers, offsets, lengths))
    return VODAD_DECODE_ERROR;
  CodecState& s = state();
  resetIfStale(s);
  DecodeTable& t = s.table;
  uint32_t w = formWord(form);
  if (t.word != w || t.epoch != epoch()) {
    try {
      if (!buildRows(form, t.rows)) return VODAD_DECODE_ERROR;
    } catch (const std::bad_alloc&) {
      // Word 0 matches no form that checkArgs lets through, so rows cut short by a failed
      // allocation are not used again.
      t.word = 0;
      return VODAD_DECODE_ERROR;
    }
    t.word = w;
    t.epoch = epoch();
    t.last = 0;
  }
  Outputs o{count, fields, partialNumbers, offsets, lengths};
  Cursor c{entries, length, 0};
  // Id 0 or fewer than two bytes left ends the record, and both count as success.
  while (c.pos + 2 <= c.len) {
    uint16_t id = be16(c.p + c.pos) & FORM_ID_MASK;
    if (id == 0) break;
    c.pos += 2;
    FC_STRUCT* fc = entryClass(subject, id, form);
    if (!fc) return VODAD_DECODE_ERROR;
    size_t n = t.rows.size(), found = n;
    for (size_t k = 0; k < n; ++k) {
      // Starts at the row matched last and wraps around: with 10 rows and last at 7 the order is
      // 7, 8, 9, 0, 1 and on. Repeated updates of one field match at the first try, fields in form
      // order at the second.
      size_t r = (t.last + k) % n;
      if (t.rows[r].id == id) {
        found = r;
        break;
      }
    }
    if (found == n) {
      // A known class that this form lacks is no error, but its value still has to be measured to
      // reach the next id.
      if (!skipEntry(fc, c)) return VODAD_DECODE_ERROR;
      continue;
    }
    t.last = found;
    if (!decodeEntry(subject, form, t.rows[found], fc, c, o)) return VODAD_DECODE_ERROR;
  }
  return 0;
}

int ordered_vodad_unpack(const char* subject, FORM form, const unsigned char* entries, int length,
                         int* count, FORM* fields, int* partialNumbers, int* offsets,
                         int* lengths) {
  if (!checkArgs(form, entries, length, count, fields, partialNumbers, offsets, lengths))
    return VODAD_DECODE_ERROR;
  CodecState& s = state();
  resetIfStale(s);
  std::vector<Row> own;
  const std::vector<Row>* rows;
  // Rows left by viewcache_add are used if present. Otherwise they are built for this call alone,
  // and own is declared outside the branch because rows points at it.
  auto it = s.views.find(formWord(form));
  if (it != s.views.end()) {
    rows = &it->second.rows;
  } else {
    try {
      if (!buildRows(form, own)) return VODAD_DECODE_ERROR;
    } catch (const std::bad_alloc&) {
      return VODAD_DECODE_ERROR;
    }
    rows = &own;
  }
  Outputs o{count, fields, partialNumbers, offsets, lengths};
  Cursor c{entries, length, 0};
  for (const Row& row : *rows) {
    if (c.pos + 2 > c.len) break;
    uint16_t id = be16(c.p + c.pos) & FORM_ID_MASK;
    if (id == 0) break;
    // The row is passed over and the cursor stays, so entries may be missing but must follow row
    // order. With rows 5, 7, 9 and entries 5, 9, row 7 is skipped and entry 9 matches the third
    // row.
    if (id != row.id) continue;
    c.pos += 2;
    FC_STRUCT* fc = entryClass(subject, id, form);
    if (!fc) return VODAD_DECODE_ERROR;
    if (!decodeEntry(subject, form, row, fc, c, o)) return VODAD_DECODE_ERROR;
  }
  return 0;
}

int form_to_vodad(unsigned char* out, int capacity, int* lengthOut, FORMCLASS recordClass,
                  FORM form, int noHeader, int msgType, int recType, int seqNo, int status) {
  if (lengthOut) *lengthOut = 0;
  if (!out || !form) return 1;
  uint32_t classId =
      fcLive(recordClass) ? recordClass->word & FORM_ID_MASK : formWord(form) & FORM_ID_MASK;
  if (classId == 0) return 1;
  CodecState& s = state();
  ensureControl(s);
  int pos = 0;
  // noHeader leaves the block out only if all four values are 0; one nonzero value brings it back.
  // A record type of 0 is then written as the class id.
  bool block = msgType || recType || seqNo || status || !noHeader;
  if (block) {
    if (capacity < VODAD_CONTROL_SIZE) return 2;
    const uint16_t ids[4] = {s.msgType, s.recType, s.seqNo, s.recStatus};
    const int values[4] = {msgType, recType ? recType : static_cast<int>(classId), seqNo, status};
    writeControl(out, ids, values);
    pos = VODAD_CONTROL_SIZE;
  }
  uint32_t w = formWord(form);
  int n = wordPrimitive(w) ? 1 : formElementCount(form);
  for (int i = 0; i < n; ++i) {
    uint8_t* field;
    int room;
    if (wordPrimitive(w)) {
      field = static_cast<uint8_t*>(form);
    } else if (!formElementAt(form, i, &field, &room)) {
      continue;
    }
    uint32_t fw = formWord(field);
    uint16_t id = static_cast<uint16_t>(fw & FORM_ID_MASK);
    FC_STRUCT* fc = fcOfWord(fw);
    if (!fc || !wordPrimitive(fw)) continue;
    // The block already carries these values, so the form's own fields would repeat them. The test
    // for 0 is there because a control class that was not found has id 0.
    if (block && (id == s.msgType || id == s.recType || id == s.seqNo || id == s.recStatus) &&
        id != 0)
      continue;
    int size = fc->dataSize > 0 ? fc->dataSize : 0;
    // Counts a pad byte even if none is needed, and the check below keeps two more for the closing
    // id: a partial field of 80 bytes needs 2 + 4 + 80 + 1, or 87, plus 2.
    int need = 2 + (fc->partial ? 4 : 0) + size + 1;
    if (pos + need + 2 > capacity) return 2;
    putBe16(out + pos, id);
    pos += 2;
    if (fc->partial) {
      putBe16(out + pos, 0);
      putBe16(out + pos + 2, static_cast<uint16_t>(size));
      pos += 4;
    }
    const uint8_t* data;
    int have;
    if (wordFixed(fw)) {
      data = field + 4;
      have = size;
    } else {
      data = static_cast<const uint8_t*>(formBodyLookup(rd32(field + 8)));
      have = data ? static_cast<int>(rd32(field + 4)) : 0;
      if (have > size) have = size;
    }
    // A body shorter than the class size is filled up with zeros, since the entry is written at
    // the full class size.
    memset(out + pos, 0, static_cast<size_t>(size));
    if (have > 0) memcpy(out + pos, data, static_cast<size_t>(have));
    convert(out + pos, size, fc->dataType, false);
    pos += size;
    if (pos & 1) out[pos++] = 0;
  }
  if (pos + 2 > capacity) return 2;
  putBe16(out + pos, 0);
  pos += 2;
  if (lengthOut) *lengthOut = pos;
  return 0;
}

int buffer_to_vodad(unsigned char* out, int* lengthOut, FORMCLASS, const void* buffer,
                    int bufferLength) {
  if (lengthOut) *lengthOut = 0;
  formclass_package_start();
  FC_STRUCT* bufferClass = formclass_get_handle_by_name("BUFFER");
  FC_STRUCT* dataClass = formclass_get_handle_by_name("BUFFER_DATA");
  FC_STRUCT* lenClass = formclass_get_handle_by_name("BUFFER_LEN");
  if (!out || !bufferClass || !dataClass || !lenClass || bufferLength < 0 ||
      (bufferLength > 0 && !buffer))
    return 1;
  int dataSize = dataClass->dataSize > 0 ? dataClass->dataSize : 0;
  if (bufferLength > dataSize || bufferLength > 0xFFFF) return 1;
  CodecState& s = state();
  ensureControl(s);
  const uint16_t ids[4] = {s.msgType, s.recType, s.seqNo, s.recStatus};
  const int values[4] = {0, static_cast<int>(bufferClass->word & FORM_ID_MASK), 1, 0};
  writeControl(out, ids, values);
  int pos = VODAD_CONTROL_SIZE;
  putBe16(out + pos, static_cast<uint16_t>(dataClass->word & FORM_ID_MASK));
  pos += 2;
  // The data entry is sent at its full class size with zeros after the buffer's bytes; the
  // BUFFER_LEN entry carries the real count.
  memset(out + pos, 0, static_cast<size_t>(dataSize));
  if (bufferLength) memcpy(out + pos, buffer, static_cast<size_t>(bufferLength));
  pos += dataSize;
  putBe16(out + pos, static_cast<uint16_t>(lenClass->word & FORM_ID_MASK));
  putBe16(out + pos + 2, static_cast<uint16_t>(bufferLength));
  pos += 4;
  if (lengthOut) *lengthOut = pos;
  return 0;
}

int construct_page_vodad(unsigned char* out, int* lengthOut, FORMCLASS recordClass, int msgType,
                         int recType, int seqNo, int status, int updates, const uint16_t* ids,
                         const uint16_t* offsets, const uint16_t* lengths,
                         const unsigned char* const* data) {
  if (lengthOut) *lengthOut = 0;
  if (!out || updates < 0 || (updates > 0 && (!ids || !offsets || !lengths || !data))) return 1;
  formclass_package_start();
  // The record type is the caller's if given, else the id of a live recordClass, else that of
  // PAGE, else 1.
  int type = recType;
  if (!type && fcLive(recordClass)) type = static_cast<int>(recordClass->word & FORM_ID_MASK);
  if (!type) {
    FC_STRUCT* page = formclass_get_handle_by_name("PAGE");
    type = page ? static_cast<int>(page->word & FORM_ID_MASK) : 1;
  }
  const uint16_t cids[4] = {VODAD_PAGE_MSG_TYPE, VODAD_PAGE_REC_TYPE, VODAD_PAGE_SEQ_NO,
                            VODAD_PAGE_REC_STATUS};
  const int values[4] = {msgType, type, seqNo, status};
  writeControl(out, cids, values);
  int pos = VODAD_CONTROL_SIZE;
  for (int i = 0; i < updates; ++i) {
    FC_STRUCT* fc = fcById(ids[i] | 0xC000u);
    if (!fc) return 1;
    // For a whole field the class size counts and lengths[i] is ignored, so data[i] must supply
    // that many bytes.
    int size = fc->partial ? lengths[i] : (fc->dataSize > 0 ? fc->dataSize : 0);
    int end = pos + 2 + (fc->partial ? 4 : 0) + size;
    // Rounding adds the pad byte: from pos 100 a partial update of 5 bytes ends at 111, rounded to
    // 112, and 114 has to fit because the closing id follows.
    end += end & 1;
    if (end + 2 > VODAD_PAGE_MAX) {
      NoxOutput.Err("Nox_api (nrti): page update too long %d\n", end + 2);
      return 1;
    }
    putBe16(out + pos, static_cast<uint16_t>(fc->word & FORM_ID_MASK));
    pos += 2;
    if (fc->partial) {
      putBe16(out + pos, offsets[i]);
      putBe16(out + pos + 2, lengths[i]);
      pos += 4;
    }
    // The bytes go out as given, without convert, so the caller supplies them in network order. A
    // null pointer is accepted only for size 0.
    if (size > 0) {
      if (!data[i]) return 1;
      memcpy(out + pos, data[i], static_cast<size_t>(size));
    }
    pos += size;
    if (pos & 1) out[pos++] = 0;
  }
  putBe16(out + pos, 0);
  pos += 2;
  if (lengthOut) *lengthOut = pos;
  return 0;
}

// The view returned points into the cache, which keeps ownership. Failure leaves null and 0, and
// nrti_subscribe then goes on without a view.
void viewcache_add(const uint16_t** view, int* viewLength, FORM form) {
  if (view) *view = nullptr;
  if (viewLength) *viewLength = 0;
  if (!form || !view || !viewLength) return;
  CodecState& s = state();
  resetIfStale(s);
  uint32_t w = formWord(form);
  try {
    auto it = s.views.find(w);
    if (it == s.views.end()) {
      ViewEntry e;
      if (!buildRows(form, e.rows)) return;
      // Swaps the bytes of each id: 0x1234 is stored as 0x3412, which a little-endian host lays
      // out as 12 34.
      for (const Row& r : e.rows)
        e.view.push_back(static_cast<uint16_t>((r.id >> 8) | ((r.id & 0xFF) << 8)));
      e.view.push_back(0);
      it = s.views.emplace(w, std::move(e)).first;
    }
    *view = it->second.view.data();
    *viewLength = static_cast<int>(it->second.view.size() * 2);
  } catch (const std::bad_alloc&) {
    NoxOutput.Err("Error: calloc failed in viewcache_add\n");
  }
}

void nox_get_default_control(unsigned char* out) {
  CodecState& s = state();
  ensureControl(s);
  const uint16_t ids[4] = {s.msgType, s.recType, s.seqNo, s.recStatus};
  // Message type 9 with the CONTROL class as record type; out must have room for the 16 bytes that
  // writeControl stores.
  const int values[4] = {9, s.control, 0, 0};
  writeControl(out, ids, values);
}

}  // extern "C"

}  // namespace nox
}  // namespace qmx
