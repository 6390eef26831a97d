// Field list decoder and the field list set-definition database.
#include "wire/Data/Impl/xnlContainerTools.h"
#include "wire/Data/xnlContainers.h"

using namespace xnl_impl;

namespace {

// Signed 15-bit form: one byte with bit 7 clear (7-bit two's complement), or
// two bytes with bit 7 of the first set (15-bit two's complement).
bool getSigned15(const char** pos, const char* end, int16_t* v) {
  const char* p = *pos;
  if (end - p < 1) return false;
  uint8_t b = u8at(p);
  if (!(b & 0x80)) {
    *v = static_cast<int16_t>((b & 0x40) ? static_cast<int>(b) - 128 : b);
    *pos = p + 1;
    return true;
  }
  if (end - p < 2) return false;
  int x = (b & 0x7F) << 8 | u8at(p + 1);
  *v = static_cast<int16_t>((x & 0x4000) ? x - 32768 : x);
  *pos = p + 2;
  return true;
}

const XnlFieldSetDef* findDef(uint16_t setId, const XnlGlobalFieldListSetDb* g,
                              const XnlLocalFieldListSetDb* l) {
  if (setId < LYNX_LOCAL_SET_DEFS) return l ? l->definitions[setId] : nullptr;
  if (g == nullptr || g->definitions == nullptr || static_cast<int32_t>(setId) > g->maxSetId)
    return nullptr;
  return g->definitions[setId];
}

// Carves n bytes (8-aligned) from the pool; null when its use would reach the
// pool's size.
template <typename Db>
void* carve(Db* db, size_t n) {
  n = (n + 7) & ~size_t{7};
  size_t used = static_cast<size_t>(db->poolNext - db->pool);
  if (used + n >= LYNX_SET_DEF_POOL) return nullptr;
  void* p = db->poolNext;
  db->poolNext += n;
  return p;
}

}  // namespace

int lynxDecodeFieldList(XnlFieldList* list, XnlDecIterator* it,
                        const XnlGlobalFieldListSetDb* globalDb,
                        const XnlLocalFieldListSetDb* localDb, const XnlBuffer* buffer) {
  if (buffer->length == 0) return LYNX_RET_INCOMPLETE_DATA;
  decSetup(it, buffer, list);
  const char* p = buffer->data;
  const char* end = it->endPos;
  list->flags = u8at(p++);
  if (list->flags & LYNX_FLF_HAS_FIELD_LIST_INFO) {
    if (end - p < 1) return LYNX_RET_INCOMPLETE_DATA;
    uint8_t infoLen = u8at(p++);
    if (end - p < infoLen) return LYNX_RET_INCOMPLETE_DATA;
    const char* info = p;
    const char* infoEnd = p + infoLen;
    if (!getSigned15(&info, infoEnd, &list->dictionaryId) || infoEnd - info < 2)
      return LYNX_RET_INCOMPLETE_DATA;
    list->fieldListNumber = static_cast<int16_t>(loadBe16(info));
    p = infoEnd;
  }
  list->setData = XnlBuffer{0, nullptr};
  list->entriesData = XnlBuffer{0, nullptr};
  if (!(list->flags & LYNX_FLF_HAS_SET_DATA)) {
    list->count = 0;
    if (list->flags & LYNX_FLF_HAS_STANDARD_DATA) {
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
  if ((list->flags & LYNX_FLF_HAS_SET_ID) && !getU15(&p, end, &setId))
    return LYNX_RET_INCOMPLETE_DATA;
  list->setId = setId;
  const XnlFieldSetDef* def = findDef(setId, globalDb, localDb);
  if (def == nullptr) return LYNX_RET_FIELD_SET_DEF_MISSING;
  list->setDef = def;
  if (list->flags & LYNX_FLF_HAS_STANDARD_DATA) {
    const char* setStart = p;
    if (!getSpan15(&p, end, &list->setData)) return LYNX_RET_INCOMPLETE_DATA;
    setStart = p - list->setData.length;
    if (end - p < 2) return LYNX_RET_INCOMPLETE_DATA;
    list->count = loadBe16(p);
    p += 2;
    // Set-defined and standard entries share the 16-bit iterator count.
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

int lynxDecodeField(XnlFieldEntry* entry, XnlDecIterator* it) {
  if (it->entriesDecoded >= it->entryCount) return LYNX_RET_END_OF_CONTAINER;
  const XnlFieldList* list = static_cast<const XnlFieldList*>(it->container);
  if (it->setEntriesDecoded < it->setEntryCount) {
    const XnlFieldSetDefEntry& d = list->setDef->entries[it->setEntriesDecoded];
    entry->fieldId = d.fieldId;
    XnlEntryDecoder dec =
        d.dataType <= LYNX_DT_MAX_DEFINED ? _lynxDataTypeInfo[d.dataType].entryDecoder : nullptr;
    if (dec == nullptr) return LYNX_RET_UNSUPPORTED_DATA_TYPE;
    // Set-defined values must lie within the set data.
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
  size_t start = 3, len = u8at(p + 2);
  if (len >= 0xFE) {
    if (left(it) < 5) return LYNX_RET_INCOMPLETE_DATA;
    len = loadBe16(p + 3);
    start = 5;
  }
  if (left(it) - start < len) return LYNX_RET_INCOMPLETE_DATA;
  entry->fieldId = static_cast<int16_t>(loadBe16(p));
  entry->value = XnlBuffer{static_cast<uint32_t>(len), it->curPos + start};
  it->curPos += start + len;
  ++it->entriesDecoded;
  return LYNX_RET_SUCCESS;
}

int lynxDecodeFieldListSetDefinitionCount(const XnlBuffer* block, uint8_t* count) {
  if (block->length == 0) return LYNX_RET_FIELD_SET_DEF_MISSING;
  if (block->length == 1) return LYNX_RET_INCOMPLETE_DATA;
  *count = u8at(block->data + 1);
  return LYNX_RET_SUCCESS;
}

int lynxDecodeFieldListSetDefinitionsDb(XnlLocalFieldListSetDb* db, const XnlBuffer* block) {
  if (block->length < 2) return LYNX_RET_INCOMPLETE_DATA;
  uint8_t count = u8at(block->data + 1);
  if (count == 0) return LYNX_RET_FIELD_SET_DEF_MISSING;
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
    auto* def = static_cast<XnlFieldSetDef*>(carve(db, sizeof(XnlFieldSetDef)));
    if (def == nullptr) return LYNX_RET_SET_DEF_DB_FULL;
    if (end - p < 3 * n) return LYNX_RET_INCOMPLETE_DATA;
    auto* entries = static_cast<XnlFieldSetDefEntry*>(carve(db, sizeof(XnlFieldSetDefEntry) * n));
    if (n && entries == nullptr) return LYNX_RET_SET_DEF_DB_FULL;
    def->setId = setId;
    def->count = n;
    def->entries = entries;
    def->wireEntries = XnlBuffer{3u * n, const_cast<char*>(p)};
    for (unsigned k = 0; k < n; ++k, p += 3) {
      entries[k].fieldId = static_cast<int16_t>(loadBe16(p));
      entries[k].dataType = u8at(p + 2);
    }
    // Filed only once whole, so a failure leaves no half-made definition.
    db->definitions[setId] = def;
    db->wireDefinitions[i] = XnlBuffer{static_cast<uint32_t>(p - start), const_cast<char*>(start)};
    ++db->definitionCount;
  }
  return LYNX_RET_SUCCESS;
}
