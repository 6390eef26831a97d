// Element list encoder and element list set-definition blocks.
//
//   flags(1) [L(1)=2 elementListNumber(2)]              with 0x01
//   [setId(u15)] [setDataLen(u15)] setData              with 0x02 (as field lists)
//   [count(2) { nameLen(u15) name type(1) [len(u16) value] }...]   with 0x08
// An element of type 128 (no data) ends after its type byte.
#include "wire/Data/Impl/xnlContainerTools.h"
#include "wire/Data/xnlContainers.h"
#include "wire/Data/xnlPrimitives.h"

using namespace xnl_impl;

static XnlElementList* elementList(XnlEncIterator* it) {
  return static_cast<XnlElementList*>(it->container);
}

static int reserveCount(XnlEncIterator* it) {
  if (room(it) < 2) return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
  it->countPos = it->curPos;
  it->curPos += 2;
  it->state = LYNX_ES_ENTRIES;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeElementListInit(XnlBuffer* buffer, XnlElementList* list, XnlEncIterator* it,
                              uint16_t setDataMaxSize) {
  encSetup(it, buffer, LYNX_DF_ELEMENT_LIST - LYNX_DF_NO_DATA, list);
  if (room(it) < 1) return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
  *it->curPos++ = static_cast<char>(list->flags);
  if (list->flags & LYNX_ELF_HAS_ELEMENT_LIST_INFO) {
    if (room(it) < 3) return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
    *it->curPos++ = 2;
    storeBe16(it->curPos, static_cast<uint16_t>(list->elementListNumber));
    it->curPos += 2;
  }
  if (!(list->flags & LYNX_ELF_HAS_SET_DATA)) {
    if (list->flags & LYNX_ELF_HAS_STANDARD_DATA) return reserveCount(it);
    it->state = LYNX_ES_COMPLETE_ONLY;
    return LYNX_RET_SUCCESS;
  }
  if (room(it) < 4) return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
  if (list->flags & LYNX_ELF_HAS_SET_ID) {
    if (list->setId > 0x7FFF) return headerFail(it, LYNX_RET_ENCODING_UNAVAILABLE);
    it->curPos = putU15(it->curPos, list->setId);
  }
  const XnlBuffer& sd = list->setData;
  if (list->flags & LYNX_ELF_HAS_STANDARD_DATA) {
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

int lynxEncodeElementListSetDataComplete(XnlEncIterator* it, uint8_t success) {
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
  if (elementList(it)->flags & LYNX_ELF_HAS_STANDARD_DATA) return reserveCount(it);
  it->state = LYNX_ES_COMPLETE_ONLY;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeElementListSetElementInit(XnlEncIterator* it, uint16_t maxSize) {
  if (room(it) < u16MarkSize(maxSize)) return LYNX_RET_BUFFER_TOO_SMALL;
  it->entryStart = it->curPos;
  it->state = LYNX_ES_SET_ENTRY_OPEN;
  it->curPos = _lynxSetupU16Mark(&it->entryMark, maxSize, it->curPos);
  return LYNX_RET_SUCCESS;
}

int lynxEncodeElementListSetElementComplete(XnlEncIterator* it, uint8_t success) {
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

namespace {

// Name length, name and type; false when the name is too long for its form.
bool nameFits(const XnlElementEntry* e) { return e->name.length <= 0x7FFF; }
size_t headSize(const XnlElementEntry* e) { return u15Size(e->name.length) + e->name.length + 1; }
void putHead(XnlEncIterator* it, const XnlElementEntry* e) {
  it->curPos = wrBytes(it->curPos, &e->name, static_cast<uint16_t>(e->name.length), true);
  *it->curPos++ = static_cast<char>(e->dataType);
}

}  // namespace

int lynxEncodeElementListElement(XnlEncIterator* it, const XnlElementEntry* entry,
                                 const void* value) {
  if (countFull(it)) return LYNX_RET_TOO_MANY_ITEMS;
  if (!nameFits(entry)) return LYNX_RET_ENCODING_UNAVAILABLE;
  if (room(it) < headSize(entry)) return LYNX_RET_BUFFER_TOO_SMALL;
  it->entryStart = it->curPos;
  putHead(it, entry);
  if (entry->dataType == LYNX_DF_NO_DATA) {
    it->entryStart = nullptr;
    it->state = LYNX_ES_ENTRIES;
    ++it->entryCount;
    return LYNX_RET_SUCCESS;
  }
  it->state = LYNX_ES_ENTRY_WHOLE;
  XnlEntryEncoder enc =
      entry->dataType < LYNX_DT_INT32_1 ? _lynxDataTypeInfo[entry->dataType].entryEncoder : nullptr;
  int r = enc ? enc(it, value) : LYNX_RET_UNSUPPORTED_DATA_TYPE;
  it->state = LYNX_ES_ENTRIES;
  if (r != LYNX_RET_SUCCESS) it->curPos = it->entryStart;
  it->entryStart = nullptr;
  if (r != LYNX_RET_SUCCESS) return r;
  ++it->entryCount;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeElementListElementPreEncoded(XnlEncIterator* it, const XnlElementEntry* entry) {
  if (countFull(it)) return LYNX_RET_TOO_MANY_ITEMS;
  if (!nameFits(entry)) return LYNX_RET_ENCODING_UNAVAILABLE;
  bool hasValue = entry->dataType != LYNX_DF_NO_DATA;
  uint32_t len = entry->value.length;
  if (hasValue && len > 0xFFFF) return LYNX_RET_ENCODING_UNAVAILABLE;
  if (room(it) < headSize(entry) + (hasValue ? u16Size(len) + len : 0))
    return LYNX_RET_BUFFER_TOO_SMALL;
  putHead(it, entry);
  if (hasValue) it->curPos = wrBytes(it->curPos, &entry->value, static_cast<uint16_t>(len), false);
  ++it->entryCount;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeElementListElementAsBlank(XnlEncIterator* it, const XnlElementEntry* entry) {
  if (countFull(it)) return LYNX_RET_TOO_MANY_ITEMS;
  if (!nameFits(entry)) return LYNX_RET_ENCODING_UNAVAILABLE;
  bool hasValue = entry->dataType != LYNX_DF_NO_DATA;
  if (room(it) < headSize(entry) + (hasValue ? 1 : 0)) return LYNX_RET_BUFFER_TOO_SMALL;
  putHead(it, entry);
  if (hasValue) *it->curPos++ = 0;
  ++it->entryCount;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeElementListElementInit(XnlEncIterator* it, const XnlElementEntry* entry,
                                     uint16_t maxSize) {
  if (countFull(it)) return LYNX_RET_TOO_MANY_ITEMS;
  if (!nameFits(entry)) return LYNX_RET_ENCODING_UNAVAILABLE;
  bool hasValue = entry->dataType != LYNX_DF_NO_DATA;
  if (room(it) < headSize(entry) + (hasValue ? u16MarkSize(maxSize) : 0))
    return LYNX_RET_BUFFER_TOO_SMALL;
  it->entryStart = it->curPos;
  putHead(it, entry);
  it->state = LYNX_ES_ENTRY_OPEN;
  if (!hasValue)
    it->containerMark = XnlLengthMark{it->curPos, 0};
  else
    it->curPos = _lynxSetupU16Mark(&it->containerMark, maxSize, it->curPos);
  return LYNX_RET_SUCCESS;
}

int lynxEncodeElementListElementComplete(XnlEncIterator* it, uint8_t success) {
  return entryComplete(it, success);
}

int lynxEncodeElementListComplete(XnlEncIterator* it, uint8_t success) {
  if (success) {
    if (it->state == LYNX_ES_ENTRIES) storeBe16(it->countPos, it->entryCount);
  } else {
    it->curPos = it->buffer->data;
  }
  it->state = LYNX_ES_COMPLETE;
  return LYNX_RET_SUCCESS;
}

// ---------------------------------------------------------------------------
// Set-definition blocks: flags(1)=0 count(1) { setId(u15) n(1) { nameLen(u15) name type(1) }...
// }...

int lynxEncodeElementListSetDefInit(XnlBuffer* buffer, XnlEncIterator* it) {
  encSetup(it, buffer, LYNX_DF_ELEMENT_LIST - LYNX_DF_NO_DATA, nullptr);
  it->state = LYNX_ES_SET_DEFS;
  if (room(it) < 2) return LYNX_RET_BUFFER_TOO_SMALL;
  *it->curPos++ = 0;
  it->countPos = it->curPos++;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeElementListSetDef(const XnlElementSetDef* def, XnlEncIterator* it) {
  if (room(it) < 3) return LYNX_RET_BUFFER_TOO_SMALL;
  if (def->setId > 0x7FFF) return LYNX_RET_ENCODING_UNAVAILABLE;
  it->curPos = putU15(it->curPos, def->setId);
  *it->curPos++ = static_cast<char>(def->count);
  if (room(it) < 3u * def->count) return LYNX_RET_BUFFER_TOO_SMALL;
  if (def->wireEntries.data != nullptr) {
    if (room(it) < def->wireEntries.length) return LYNX_RET_BUFFER_TOO_SMALL;
    memcpy(it->curPos, def->wireEntries.data, def->wireEntries.length);
    it->curPos += def->wireEntries.length;
  } else {
    for (unsigned i = 0; i < def->count; ++i) {
      const XnlElementSetDefEntry& e = def->entries[i];
      if (e.name.length > 0x7FFF) return LYNX_RET_ENCODING_UNAVAILABLE;
      if (room(it) < u15Size(e.name.length) + e.name.length + 1) return LYNX_RET_BUFFER_TOO_SMALL;
      it->curPos = wrBytes(it->curPos, &e.name, static_cast<uint16_t>(e.name.length), true);
      *it->curPos++ = static_cast<char>(e.dataType);
    }
  }
  ++it->entryCount;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeElementListSetDefComplete(XnlEncIterator* it, uint8_t success) {
  if (success)
    *it->countPos = static_cast<char>(it->entryCount);
  else
    it->curPos = it->buffer->data;
  it->state = LYNX_ES_COMPLETE_ONLY;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeElementListSetDefinitionsDb(XnlBuffer* buffer, const XnlLocalElementListSetDb* db,
                                          XnlEncIterator* it) {
  encSetup(it, buffer, LYNX_DF_ELEMENT_LIST - LYNX_DF_NO_DATA,
           const_cast<XnlLocalElementListSetDb*>(db));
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
      int r = lynxEncodeElementListSetDef(db->definitions[id], it);
      if (r != LYNX_RET_SUCCESS) return r;
    }
    *it->countPos = static_cast<char>(it->entryCount);
  }
  it->state = LYNX_ES_COMPLETE;
  return LYNX_RET_SUCCESS;
}
