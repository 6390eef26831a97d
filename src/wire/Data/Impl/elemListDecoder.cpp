// Element list decoder and the element list set-definition database.
#include "wire/Data/Impl/xnlContainerTools.h"
#include "wire/Data/xnlContainers.h"

using namespace xnl_impl;

namespace {

const XnlElementSetDef* findDef(uint16_t setId, const XnlGlobalElementListSetDb* g,
                                const XnlLocalElementListSetDb* l) {
  if (setId < LYNX_LOCAL_SET_DEFS) return l ? l->definitions[setId] : nullptr;
  if (g == nullptr || g->definitions == nullptr || static_cast<int32_t>(setId) > g->maxSetId)
    return nullptr;
  return g->definitions[setId];
}

void* carve(XnlLocalElementListSetDb* db, size_t n) {
  n = (n + 7) & ~size_t{7};
  size_t used = static_cast<size_t>(db->poolNext - db->pool);
  if (used + n >= LYNX_SET_DEF_POOL) return nullptr;
  void* p = db->poolNext;
  db->poolNext += n;
  return p;
}

}  // namespace

int lynxDecodeElementList(XnlElementList* list, XnlDecIterator* it,
                          const XnlGlobalElementListSetDb* globalDb,
                          const XnlLocalElementListSetDb* localDb, const XnlBuffer* buffer) {
  if (buffer->length == 0) return LYNX_RET_INCOMPLETE_DATA;
  decSetup(it, buffer, list);
  const char* p = buffer->data;
  const char* end = it->endPos;
  list->flags = u8at(p++);
  if (list->flags & LYNX_ELF_HAS_ELEMENT_LIST_INFO) {
    if (end - p < 1) return LYNX_RET_INCOMPLETE_DATA;
    uint8_t infoLen = u8at(p++);
    if (end - p < infoLen || infoLen < 2) return LYNX_RET_INCOMPLETE_DATA;
    list->elementListNumber = static_cast<int16_t>(loadBe16(p));
    p += infoLen;
  }
  list->setData = XnlBuffer{0, nullptr};
  list->entriesData = XnlBuffer{0, nullptr};
  if (!(list->flags & LYNX_ELF_HAS_SET_DATA)) {
    list->count = 0;
    if (list->flags & LYNX_ELF_HAS_STANDARD_DATA) {
      if (end - p < 2) return LYNX_RET_INCOMPLETE_DATA;
      list->count = loadBe16(p);
      p += 2;
      list->entriesData = XnlBuffer{static_cast<uint32_t>(end - p), const_cast<char*>(p)};
      it->entryCount = list->count;
      it->curPos = const_cast<char*>(p);
    } else {
      it->curPos = nullptr;
    }
    return LYNX_RET_SUCCESS;
  }
  uint16_t setId = 0;
  if ((list->flags & LYNX_ELF_HAS_SET_ID) && !getU15(&p, end, &setId))
    return LYNX_RET_INCOMPLETE_DATA;
  list->setId = setId;
  const XnlElementSetDef* def = findDef(setId, globalDb, localDb);
  if (def == nullptr) return LYNX_RET_ELEMENT_SET_DEF_MISSING;
  list->setDef = def;
  if (list->flags & LYNX_ELF_HAS_STANDARD_DATA) {
    if (!getSpan15(&p, end, &list->setData)) return LYNX_RET_INCOMPLETE_DATA;
    const char* setStart = p - list->setData.length;
    if (end - p < 2) return LYNX_RET_INCOMPLETE_DATA;
    list->count = loadBe16(p);
    p += 2;
    if (static_cast<uint32_t>(list->count) + def->count > 0xFFFF) return LYNX_RET_TOO_MANY_ITEMS;
    list->entriesData = XnlBuffer{static_cast<uint32_t>(end - p), const_cast<char*>(p)};
    it->setEntryCount = def->count;
    it->entryCount = static_cast<uint16_t>(list->count + def->count);
    it->curPos = const_cast<char*>(def->count ? setStart : p);
  } else {
    list->setData =
        XnlBuffer{static_cast<uint32_t>(end - p), end > p ? const_cast<char*>(p) : nullptr};
    it->entryCount = it->setEntryCount = def->count;
    it->curPos = const_cast<char*>(p);
  }
  return LYNX_RET_SUCCESS;
}

int lynxDecodeElement(XnlElementEntry* entry, XnlDecIterator* it) {
  if (it->entriesDecoded >= it->entryCount) return LYNX_RET_END_OF_CONTAINER;
  const XnlElementList* list = static_cast<const XnlElementList*>(it->container);
  if (it->setEntriesDecoded < it->setEntryCount) {
    const XnlElementSetDefEntry& d = list->setDef->entries[it->setEntriesDecoded];
    entry->name = d.name;
    entry->dataType = d.dataType;
    XnlEntryDecoder dec =
        d.dataType <= LYNX_DT_MAX_DEFINED ? _lynxDataTypeInfo[d.dataType].entryDecoder : nullptr;
    if (dec == nullptr) return LYNX_RET_UNSUPPORTED_DATA_TYPE;
    char* end = it->endPos;
    it->endPos = list->setData.data ? list->setData.data + list->setData.length : it->curPos;
    int r = dec(it, &entry->value);  // moves curPos only on success
    it->endPos = end;
    if (r != LYNX_RET_SUCCESS) return r;
    ++it->entriesDecoded;
    if (++it->setEntriesDecoded == it->setEntryCount) it->curPos = list->entriesData.data;
    return LYNX_RET_SUCCESS;
  }
  if (it->curPos == nullptr || left(it) < 3) return LYNX_RET_INCOMPLETE_DATA;
  const char* p = it->curPos;
  const char* end = it->endPos;
  XnlBuffer name;
  if (!getSpan15(&p, end, &name) || end - p < 1) return LYNX_RET_INCOMPLETE_DATA;
  uint8_t type = u8at(p++);
  XnlBuffer value{0, nullptr};
  if (type != LYNX_DF_NO_DATA && !getSpan16(&p, end, &value, false))
    return LYNX_RET_INCOMPLETE_DATA;
  entry->name = name;
  entry->dataType = type;
  entry->value = value;
  it->curPos = const_cast<char*>(p);
  ++it->entriesDecoded;
  return LYNX_RET_SUCCESS;
}

int lynxDecodeElementListSetDefinitionCount(const XnlBuffer* block, uint8_t* count) {
  if (block->length == 0) return LYNX_RET_ELEMENT_SET_DEF_MISSING;
  if (block->length == 1) return LYNX_RET_INCOMPLETE_DATA;
  *count = u8at(block->data + 1);
  return LYNX_RET_SUCCESS;
}

int lynxDecodeElementListSetDefinitionsDb(XnlLocalElementListSetDb* db, const XnlBuffer* block) {
  if (block->length < 2) return LYNX_RET_INCOMPLETE_DATA;
  uint8_t count = u8at(block->data + 1);
  if (count == 0) return LYNX_RET_ELEMENT_SET_DEF_MISSING;
  if (count > LYNX_LOCAL_SET_DEFS - 1) return LYNX_RET_TOO_MANY_SET_DEFS;
  for (auto& d : db->definitions) d = nullptr;
  for (auto& w : db->wireDefinitions) w = XnlBuffer{0, nullptr};
  db->definitionCount = 0;
  db->poolNext = db->pool;
  const char* p = block->data + 2;
  const char* end = block->data + block->length;
  for (unsigned i = 0; i < count; ++i) {
    if (end - p < 2) return LYNX_RET_INCOMPLETE_DATA;
    const char* start = p;
    uint16_t setId;
    if (!getU15(&p, end, &setId) || end - p < 1) return LYNX_RET_INCOMPLETE_DATA;
    uint8_t n = u8at(p++);
    if (setId >= LYNX_LOCAL_SET_DEFS) return LYNX_RET_SET_ID_TOO_LARGE;
    if (db->definitions[setId] != nullptr) return LYNX_RET_DUPLICATE_SET_DEF;
    auto* def = static_cast<XnlElementSetDef*>(carve(db, sizeof(XnlElementSetDef)));
    if (def == nullptr) return LYNX_RET_SET_DEF_DB_FULL;
    if (end - p < 3 * n) return LYNX_RET_INCOMPLETE_DATA;
    auto* entries =
        static_cast<XnlElementSetDefEntry*>(carve(db, sizeof(XnlElementSetDefEntry) * n));
    if (n && entries == nullptr) return LYNX_RET_SET_DEF_DB_FULL;
    const char* entriesStart = p;
    for (unsigned k = 0; k < n; ++k) {
      if (!getSpan15(&p, end, &entries[k].name) || end - p < 1) return LYNX_RET_INCOMPLETE_DATA;
      entries[k].dataType = u8at(p++);
    }
    def->setId = setId;
    def->count = n;
    def->entries = entries;
    def->wireEntries =
        XnlBuffer{static_cast<uint32_t>(p - entriesStart), const_cast<char*>(entriesStart)};
    // Filed only once whole, so a failure leaves no half-made definition.
    db->definitions[setId] = def;
    db->wireDefinitions[i] = XnlBuffer{static_cast<uint32_t>(p - start), const_cast<char*>(start)};
    ++db->definitionCount;
  }
  return LYNX_RET_SUCCESS;
}
