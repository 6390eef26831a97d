// Map encoder and decoder.
//
//   flags(1) keyType(1) format(1) [keyFieldId(2)]           0x10
//   [setDefsLen(u15) setDefs] [summaryLen(u15) summary]     0x01, 0x02
//   [countHint(1-4)] count(2) entries                       0x08
// Entry: flags<<4|action(1) [permLen(u15) perm] keyLen(u15) key [payloadLen(u16) payload]
// (permission data with map flag 0x04 and entry flag 0x01; no payload for a
// delete or a map of format 0).
#include "wire/Data/Impl/xnlContainerTools.h"
#include "wire/Data/xnlContainers.h"

using namespace xnl_impl;

namespace {

constexpr HeaderLayout kMapLayout{LYNX_MPF_HAS_SET_DEFS, LYNX_MPF_HAS_SUMMARY_DATA,
                                  LYNX_MPF_HAS_TOTAL_COUNT_HINT, false};

XnlMap* mapOf(XnlEncIterator* it) { return static_cast<XnlMap*>(it->container); }

bool hasPayload(const XnlMap* m, uint8_t action) {
  return (action & 0x0F) != LYNX_MAP_A_DELETE_ENTRY && m->dataFormat != 0;
}

// Flags and action, then permission data when the map and the entry say so.
int entryHead(XnlEncIterator* it, const XnlMap* m, const XnlMapEntry* e) {
  if (room(it) < 1) return LYNX_RET_BUFFER_TOO_SMALL;
  *it->curPos++ = static_cast<char>((e->flags & 0x0F) << 4 | (e->action & 0x0F));
  if ((m->flags & LYNX_MPF_HAS_PER_ENTRY_PERM_DATA) && (e->flags & LYNX_ENTRY_HAS_PERM_DATA))
    return putPermission(it, &e->permissionData);
  return LYNX_RET_SUCCESS;
}

int preEncodedKey(XnlEncIterator* it, const XnlMapEntry* e) {
  if (e->key.data == nullptr) return LYNX_RET_FAILURE;
  if (e->key.length > 0x7FFF) return LYNX_RET_ENCODING_UNAVAILABLE;
  if (room(it) < u15Size(e->key.length) + e->key.length) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos = wrBytes(it->curPos, &e->key, static_cast<uint16_t>(e->key.length), true);
  return LYNX_RET_SUCCESS;
}

}  // namespace

int lynxEncodeMapInit(XnlBuffer* buffer, XnlMap* map, XnlEncIterator* it, uint16_t summaryMaxSize,
                      uint16_t setDefsMaxSize) {
  encSetup(it, buffer, LYNX_DF_MAP - LYNX_DF_NO_DATA, map);
  if (room(it) < 5) return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
  *it->curPos++ = static_cast<char>(map->flags);
  *it->curPos++ = static_cast<char>(map->keyDataType);
  *it->curPos++ = static_cast<char>(map->dataFormat);
  if (map->flags & LYNX_MPF_HAS_KEY_FIELD_ID) {
    if (room(it) < 2) return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
    storeBe16(it->curPos, static_cast<uint16_t>(map->keyFieldId));
    it->curPos += 2;
  }
  return headerParts(it, map->flags, kMapLayout, &map->setDefinitions, &map->summaryData,
                     summaryMaxSize, setDefsMaxSize, map->countHint);
}

int lynxEncodeMapListSetComplete(XnlEncIterator* it, uint16_t summaryMaxSize, uint8_t success) {
  XnlMap* m = mapOf(it);
  return headerListSetComplete(it, m->flags, kMapLayout, &m->summaryData, summaryMaxSize,
                               m->countHint, success);
}

int lynxEncodeMapSummaryComplete(XnlEncIterator* it, uint8_t success) {
  XnlMap* m = mapOf(it);
  return headerSummaryComplete(it, m->flags, kMapLayout, m->countHint, success);
}

int lynxEncodeMapEntry(XnlEncIterator* it, const XnlMapEntry* e) {
  if (countFull(it)) return LYNX_RET_TOO_MANY_ITEMS;
  const XnlMap* m = mapOf(it);
  char* start = it->curPos;
  int r = entryHead(it, m, e);
  if (r == LYNX_RET_SUCCESS) r = preEncodedKey(it, e);
  if (r == LYNX_RET_SUCCESS && hasPayload(m, e->action)) r = putPayload(it, &e->payload);
  if (r != LYNX_RET_SUCCESS) {
    it->curPos = start;
    return r;
  }
  ++it->entryCount;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeMapEntryInit(XnlEncIterator* it, const XnlMapEntry* e, const void* keyValue,
                           uint16_t maxSize) {
  if (countFull(it)) return LYNX_RET_TOO_MANY_ITEMS;
  const XnlMap* m = mapOf(it);
  it->entryStart = it->curPos;
  int r = entryHead(it, m, e);
  if (r == LYNX_RET_SUCCESS) {
    if (e->key.data != nullptr) {
      r = preEncodedKey(it, e);
    } else if (keyValue == nullptr) {
      r = LYNX_RET_FAILURE;
    } else {
      XnlEntryEncoder enc = m->keyDataType < LYNX_DT_INT32_1
                                ? _lynxDataTypeInfo[m->keyDataType].entryEncoder
                                : nullptr;
      if (enc == nullptr) {
        r = LYNX_RET_UNSUPPORTED_DATA_TYPE;
      } else {
        uint8_t previous = it->state;
        it->state = LYNX_ES_MAP_KEY;
        r = enc(it, keyValue);
        it->state = previous;
      }
    }
  }
  if (r != LYNX_RET_SUCCESS) return headerFail(it, r);
  return openPayload(it, hasPayload(m, e->action), maxSize);
}

int lynxEncodeMapEntryComplete(XnlEncIterator* it, uint8_t success) {
  return entryComplete(it, success);
}

int lynxEncodeMapComplete(XnlEncIterator* it, uint8_t success) {
  return containerComplete(it, success);
}

void lynxMapChangeDataFormat(XnlEncIterator* it, uint8_t dataFormat) {
  if (it->curPos - it->buffer->data >= 3) it->buffer->data[2] = static_cast<char>(dataFormat);
  mapOf(it)->dataFormat = dataFormat;
}

// ---------------------------------------------------------------------------

int lynxDecodeMap(XnlMap* map, XnlDecIterator* it, const XnlBuffer* buffer) {
  if (buffer->length < 5) return LYNX_RET_INCOMPLETE_DATA;
  decSetup(it, buffer, map);
  const char* p = buffer->data;
  const char* end = it->endPos;
  map->flags = u8at(p);
  map->keyDataType = u8at(p + 1);
  map->dataFormat = u8at(p + 2);
  p += 3;
  if (map->flags & LYNX_MPF_HAS_KEY_FIELD_ID) {
    if (end - p < 2) return LYNX_RET_INCOMPLETE_DATA;
    map->keyFieldId = static_cast<int16_t>(loadBe16(p));
    p += 2;
  }
  if (!getHeaderBlock(&p, end, map->flags & LYNX_MPF_HAS_SET_DEFS, &map->setDefinitions) ||
      !getHeaderBlock(&p, end, map->flags & LYNX_MPF_HAS_SUMMARY_DATA, &map->summaryData))
    return LYNX_RET_INCOMPLETE_DATA;
  if ((map->flags & LYNX_MPF_HAS_TOTAL_COUNT_HINT) && !getCountHint(&p, end, &map->countHint))
    return LYNX_RET_INCOMPLETE_DATA;
  if (end - p < 2) return LYNX_RET_INCOMPLETE_DATA;
  map->count = loadBe16(p);
  p += 2;
  map->entriesData = XnlBuffer{static_cast<uint32_t>(end - p), const_cast<char*>(p)};
  it->entryCount = map->count;
  it->curPos = const_cast<char*>(p);
  return LYNX_RET_SUCCESS;
}

int lynxDecodeMapEntry(XnlMapEntry* entry, XnlDecIterator* it) {
  if (it->entriesDecoded >= it->entryCount) return LYNX_RET_END_OF_CONTAINER;
  if (left(it) < 3) return LYNX_RET_INCOMPLETE_DATA;
  const XnlMap* m = static_cast<const XnlMap*>(it->container);
  const char* p = it->curPos;
  const char* end = it->endPos;
  uint8_t b = u8at(p++);
  XnlMapEntry e{};
  e.action = b & 0x0F;
  e.flags = b >> 4;
  if ((m->flags & LYNX_MPF_HAS_PER_ENTRY_PERM_DATA) && (e.flags & LYNX_ENTRY_HAS_PERM_DATA) &&
      !getSpan15(&p, end, &e.permissionData))
    return LYNX_RET_INCOMPLETE_DATA;
  if (!getSpan15(&p, end, &e.key)) return LYNX_RET_INCOMPLETE_DATA;
  if (hasPayload(m, e.action) && !getSpan16(&p, end, &e.payload, true))
    return LYNX_RET_INCOMPLETE_DATA;
  *entry = e;
  it->curPos = const_cast<char*>(p);
  ++it->entriesDecoded;
  return LYNX_RET_SUCCESS;
}
