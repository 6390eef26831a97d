// Field list encoder and field list set-definition blocks.
//
//   flags(1) [L(1) dictId(1|2) fieldListNumber(2)]      with 0x01
//   [setId(u15)]                                        with 0x02 and 0x04
//   [setDataLen(u15)] setData                           with 0x02 (length only with 0x08)
//   [count(2) { fieldId(2) len(u16) value }...]          with 0x08
#include "wire/Data/Impl/xnlContainerTools.h"
#include "wire/Data/xnlContainers.h"
#include "wire/Data/xnlPrimitives.h"

using namespace xnl_impl;

static XnlFieldList* fieldList(XnlEncIterator* it) {
  return static_cast<XnlFieldList*>(it->container);
}

static int reserveCount(XnlEncIterator* it) {
  if (room(it) < 2) return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
  it->countPos = it->curPos;
  it->curPos += 2;
  it->state = LYNX_ES_ENTRIES;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeFieldListInit(XnlBuffer* buffer, XnlFieldList* list, XnlEncIterator* it,
                            uint16_t setDataMaxSize) {
  encSetup(it, buffer, LYNX_DF_FIELD_LIST - LYNX_DF_NO_DATA, list);
  if (room(it) < 1) return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
  *it->curPos++ = static_cast<char>(list->flags);
  if (list->flags & LYNX_FLF_HAS_FIELD_LIST_INFO) {
    if (room(it) < 5) return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
    int id = list->dictionaryId;
    if (id < -16384 || id > 16383) return headerFail(it, LYNX_RET_ENCODING_UNAVAILABLE);
    char* lenPos = it->curPos++;
    if (id + 64 < 128 && id + 64 >= 0) {
      *it->curPos++ = static_cast<char>(id & 0x7F);
    } else {
      *it->curPos++ = static_cast<char>(0x80 | ((id >> 8) & 0x7F));
      *it->curPos++ = static_cast<char>(id);
    }
    storeBe16(it->curPos, static_cast<uint16_t>(list->fieldListNumber));
    it->curPos += 2;
    *lenPos = static_cast<char>(it->curPos - lenPos - 1);
  }
  if (!(list->flags & LYNX_FLF_HAS_SET_DATA)) {
    if (list->flags & LYNX_FLF_HAS_STANDARD_DATA) return reserveCount(it);
    it->state = LYNX_ES_COMPLETE_ONLY;
    return LYNX_RET_SUCCESS;
  }
  if (room(it) < 4) return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
  if (list->flags & LYNX_FLF_HAS_SET_ID) {
    if (list->setId > 0x7FFF) return headerFail(it, LYNX_RET_ENCODING_UNAVAILABLE);
    it->curPos = putU15(it->curPos, list->setId);
  }
  const XnlBuffer& sd = list->setData;
  if (list->flags & LYNX_FLF_HAS_STANDARD_DATA) {
    if (sd.data == nullptr) {
      it->curPos = _lynxSetupU15Mark(&it->containerMark, setDataMaxSize, it->curPos);
      it->state = LYNX_ES_SET_DATA;
      return LYNX_RET_SUCCESS;
    }
    if (sd.length > 0x7FFF) return headerFail(it, LYNX_RET_ENCODING_UNAVAILABLE);
    if (room(it) < u15Size(sd.length) + sd.length + 2)
      return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
    it->curPos = wrBytes(it->curPos, &sd, static_cast<uint16_t>(sd.length), true);
    return reserveCount(it);
  }
  if (sd.data == nullptr) {
    it->containerMark = XnlLengthMark{it->curPos, 0};
    it->state = LYNX_ES_SET_DATA;
    return LYNX_RET_SUCCESS;
  }
  if (room(it) < sd.length) return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
  if (sd.length) memcpy(it->curPos, sd.data, sd.length);
  it->curPos += sd.length;
  it->state = LYNX_ES_COMPLETE_ONLY;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeFieldListSetDataComplete(XnlEncIterator* it, uint8_t success) {
  if (!success) {
    it->curPos = it->containerMark.pos;
    it->containerMark = XnlLengthMark{nullptr, 0};
    it->state = LYNX_ES_COMPLETE_ONLY;
    return LYNX_RET_SUCCESS;
  }
  if (it->containerMark.size == 0) {
    it->containerMark = XnlLengthMark{nullptr, 0};
    it->state = LYNX_ES_COMPLETE_ONLY;
    return LYNX_RET_SUCCESS;
  }
  int r = _lynxFinishU15Mark(&it->containerMark, it->curPos);
  if (r != LYNX_RET_SUCCESS) return headerFail(it, r);
  if (fieldList(it)->flags & LYNX_FLF_HAS_STANDARD_DATA) return reserveCount(it);
  it->state = LYNX_ES_COMPLETE_ONLY;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeFieldListSetFieldInit(XnlEncIterator* it, uint16_t maxSize) {
  if (room(it) < u16MarkSize(maxSize)) return LYNX_RET_BUFFER_TOO_SMALL;
  it->entryStart = it->curPos;
  it->state = LYNX_ES_SET_ENTRY_OPEN;
  it->curPos = _lynxSetupU16Mark(&it->entryMark, maxSize, it->curPos);
  return LYNX_RET_SUCCESS;
}

int lynxEncodeFieldListSetFieldComplete(XnlEncIterator* it, uint8_t success) {
  if (success) {
    int r = _lynxFinishU16Mark(&it->entryMark, it->curPos);
    if (r != LYNX_RET_SUCCESS) {
      it->entryStart = nullptr;
      return headerFail(it, r);
    }
  } else {
    it->curPos = it->entryStart;
  }
  it->entryMark = XnlLengthMark{nullptr, 0};
  it->entryStart = nullptr;
  it->state = LYNX_ES_SET_DATA;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeFieldListField(XnlEncIterator* it, const XnlFieldEntry* entry, uint8_t dataType,
                             const void* value) {
  if (countFull(it)) return LYNX_RET_TOO_MANY_ITEMS;
  if (room(it) < 2) return LYNX_RET_BUFFER_TOO_SMALL;
  char* start = it->curPos;
  XnlEntryEncoder enc =
      dataType < LYNX_DT_INT32_1 ? _lynxDataTypeInfo[dataType].entryEncoder : nullptr;
  if (enc == nullptr) return LYNX_RET_UNSUPPORTED_DATA_TYPE;
  storeBe16(it->curPos, static_cast<uint16_t>(entry->fieldId));
  it->curPos += 2;
  it->state = LYNX_ES_ENTRY_WHOLE;
  int r = enc(it, value);
  it->state = LYNX_ES_ENTRIES;
  if (r != LYNX_RET_SUCCESS) {
    it->curPos = start;
    return r;
  }
  ++it->entryCount;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeFieldListFieldPreEncoded(XnlEncIterator* it, const XnlFieldEntry* entry) {
  if (countFull(it)) return LYNX_RET_TOO_MANY_ITEMS;
  uint32_t len = entry->value.length;
  if (len > 0xFFFF) return LYNX_RET_ENCODING_UNAVAILABLE;
  if (room(it) < 2 + u16Size(len) + len) return LYNX_RET_BUFFER_TOO_SMALL;
  storeBe16(it->curPos, static_cast<uint16_t>(entry->fieldId));
  it->curPos = wrBytes(it->curPos + 2, &entry->value, static_cast<uint16_t>(len), false);
  ++it->entryCount;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeFieldListFieldAsBlank(XnlEncIterator* it, const XnlFieldEntry* entry) {
  if (countFull(it)) return LYNX_RET_TOO_MANY_ITEMS;
  if (room(it) < 3) return LYNX_RET_BUFFER_TOO_SMALL;
  storeBe16(it->curPos, static_cast<uint16_t>(entry->fieldId));
  it->curPos[2] = 0;
  it->curPos += 3;
  ++it->entryCount;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeFieldListFieldInit(XnlEncIterator* it, const XnlFieldEntry* entry, uint16_t maxSize) {
  if (countFull(it)) return LYNX_RET_TOO_MANY_ITEMS;
  if (room(it) < 2 + u16MarkSize(maxSize)) return LYNX_RET_BUFFER_TOO_SMALL;
  it->entryStart = it->curPos;
  storeBe16(it->curPos, static_cast<uint16_t>(entry->fieldId));
  it->curPos += 2;
  it->state = LYNX_ES_ENTRY_OPEN;
  it->curPos = _lynxSetupU16Mark(&it->containerMark, maxSize, it->curPos);
  return LYNX_RET_SUCCESS;
}

int lynxEncodeFieldListFieldComplete(XnlEncIterator* it, uint8_t success) {
  return entryComplete(it, success);
}

int lynxEncodeFieldListComplete(XnlEncIterator* it, uint8_t success) {
  if (success) {
    if (it->state == LYNX_ES_ENTRIES) storeBe16(it->countPos, it->entryCount);
  } else {
    it->curPos = it->buffer->data;
  }
  it->state = LYNX_ES_COMPLETE;
  return LYNX_RET_SUCCESS;
}

// ---------------------------------------------------------------------------
// Set-definition blocks: flags(1)=0 count(1) { setId(u15) n(1) { fieldId(2) type(1) }... }...

int lynxEncodeFieldListSetDefInit(XnlBuffer* buffer, XnlEncIterator* it) {
  encSetup(it, buffer, LYNX_DF_FIELD_LIST - LYNX_DF_NO_DATA, nullptr);
  it->state = LYNX_ES_SET_DEFS;
  if (room(it) < 2) return LYNX_RET_BUFFER_TOO_SMALL;
  *it->curPos++ = 0;
  it->countPos = it->curPos++;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeFieldListSetDef(const XnlFieldSetDef* def, XnlEncIterator* it) {
  if (room(it) < 3) return LYNX_RET_BUFFER_TOO_SMALL;
  if (def->setId > 0x7FFF) return LYNX_RET_ENCODING_UNAVAILABLE;
  it->curPos = putU15(it->curPos, def->setId);
  *it->curPos++ = static_cast<char>(def->count);
  if (def->wireEntries.data != nullptr) {
    if (room(it) < def->wireEntries.length) return LYNX_RET_BUFFER_TOO_SMALL;
    memcpy(it->curPos, def->wireEntries.data, def->wireEntries.length);
    it->curPos += def->wireEntries.length;
  } else {
    if (room(it) < 3u * def->count) return LYNX_RET_BUFFER_TOO_SMALL;
    for (unsigned i = 0; i < def->count; ++i) {
      storeBe16(it->curPos, static_cast<uint16_t>(def->entries[i].fieldId));
      it->curPos[2] = static_cast<char>(def->entries[i].dataType);
      it->curPos += 3;
    }
  }
  ++it->entryCount;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeFieldListSetDefComplete(XnlEncIterator* it, uint8_t success) {
  if (success)
    *it->countPos = static_cast<char>(it->entryCount);
  else
    it->curPos = it->buffer->data;
  it->state = LYNX_ES_COMPLETE_ONLY;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeFieldListSetDefinitionsDb(XnlBuffer* buffer, const XnlLocalFieldListSetDb* db,
                                        XnlEncIterator* it) {
  encSetup(it, buffer, LYNX_DF_FIELD_LIST - LYNX_DF_NO_DATA,
           const_cast<XnlLocalFieldListSetDb*>(db));
  it->state = LYNX_ES_SET_DEFS;
  if (room(it) < 2) return LYNX_RET_BUFFER_TOO_SMALL;
  *it->curPos++ = 0;
  if (db->definitionCount != 0) {
    *it->curPos++ = static_cast<char>(db->definitionCount);
    for (unsigned i = 0; i < db->definitionCount && i < LYNX_LOCAL_SET_DEFS; ++i) {
      const XnlBuffer& w = db->wireDefinitions[i];
      if (room(it) < w.length) return LYNX_RET_BUFFER_TOO_SMALL;
      memcpy(it->curPos, w.data, w.length);
      it->curPos += w.length;
    }
  } else {
    it->countPos = it->curPos++;
    for (unsigned id = 0; id < LYNX_LOCAL_SET_DEFS; ++id) {
      if (db->definitions[id] == nullptr) continue;
      int r = lynxEncodeFieldListSetDef(db->definitions[id], it);
      if (r != LYNX_RET_SUCCESS) return r;
    }
    *it->countPos = static_cast<char>(it->entryCount);
  }
  it->state = LYNX_ES_COMPLETE;
  return LYNX_RET_SUCCESS;
}

// ---------------------------------------------------------------------------
// Unchecked field encoders.

static inline void fid_nc(XnlEncIterator* it, int16_t fieldId) {
  storeBe16(it->curPos, static_cast<uint16_t>(fieldId));
  it->curPos += 2;
  ++it->entryCount;
}

void lynxEncodeFieldListAsBlank_nc(XnlEncIterator* it, int16_t f) {
  fid_nc(it, f);
  *it->curPos++ = 0;
}
void lynxEncodeFieldListInt32_nc(XnlEncIterator* it, int16_t f, int32_t v) {
  fid_nc(it, f);
  lynxEncInt32_nc(it, v);
}
void lynxEncodeFieldListUInt32_nc(XnlEncIterator* it, int16_t f, uint32_t v) {
  fid_nc(it, f);
  lynxEncUInt32_nc(it, v);
}
void lynxEncodeFieldListInt64_nc(XnlEncIterator* it, int16_t f, int64_t v) {
  fid_nc(it, f);
  lynxEncInt64_nc(it, v);
}
void lynxEncodeFieldListUInt64_nc(XnlEncIterator* it, int16_t f, uint64_t v) {
  fid_nc(it, f);
  lynxEncUInt64_nc(it, v);
}
void lynxEncodeFieldListFloat_nc(XnlEncIterator* it, int16_t f, float v) {
  fid_nc(it, f);
  lynxEncFloat_nc(it, v);
}
void lynxEncodeFieldListDouble_nc(XnlEncIterator* it, int16_t f, double v) {
  fid_nc(it, f);
  lynxEncDouble_nc(it, v);
}
void lynxEncodeFieldListReal32_nc(XnlEncIterator* it, int16_t f, const XnlReal32* v) {
  fid_nc(it, f);
  lynxEncReal32_nc(it, v);
}
void lynxEncodeFieldListReal64_nc(XnlEncIterator* it, int16_t f, const XnlReal* v) {
  fid_nc(it, f);
  lynxEncReal64_nc(it, v);
}
void lynxEncodeFieldListDate_nc(XnlEncIterator* it, int16_t f, const XnlDate* v) {
  fid_nc(it, f);
  lynxEncDate_nc(it, v);
}
void lynxEncodeFieldListTime_nc(XnlEncIterator* it, int16_t f, const XnlTime* v) {
  fid_nc(it, f);
  lynxEncTime_nc(it, v);
}
void lynxEncodeFieldListDateTime_nc(XnlEncIterator* it, int16_t f, const XnlDateTime* v) {
  fid_nc(it, f);
  lynxEncDateTime_nc(it, v);
}
void lynxEncodeFieldListQos_nc(XnlEncIterator* it, int16_t f, const XnlQos* v) {
  fid_nc(it, f);
  lynxEncQos_nc(it, v);
}
void lynxEncodeFieldListState_nc(XnlEncIterator* it, int16_t f, const XnlState* v) {
  fid_nc(it, f);
  lynxEncState_nc(it, v);
}
void lynxEncodeFieldListEnum_nc(XnlEncIterator* it, int16_t f, uint16_t v) {
  fid_nc(it, f);
  lynxEncEnum_nc(it, v);
}
void lynxEncodeFieldListBuffer_nc(XnlEncIterator* it, int16_t f, const XnlBuffer* v) {
  fid_nc(it, f);
  lynxEncBuffer_nc(it, v);
}
void lynxEncodeFieldListChar_nc(XnlEncIterator* it, int16_t f, char v) {
  fid_nc(it, f);
  lynxEncChar_nc(it, v);
}
