// Filter list encoder and decoder.
//
//   flags(1) format(1) [countHint(1)] count(1) items          countHint with 0x02
// Item: flags<<4|action(1) id(1) [format(1)] [permLen(u15) perm] [payloadLen(u16) payload]
// (own format with item flag 0x02; permission data with list flag 0x01 and
// item flag 0x01; no payload for a clear item or a format of 0).
#include "wire/Data/Impl/xnlContainerTools.h"
#include "wire/Data/xnlContainers.h"

using namespace xnl_impl;

namespace {

XnlFilterList* listOf(XnlEncIterator* it) { return static_cast<XnlFilterList*>(it->container); }

// Writer's rule: a payload unless the item is a clear or both formats are 0.
bool writesPayload(const XnlFilterList* l, const XnlFilterItem* i) {
  return (i->action & 0x0F) != LYNX_FILTER_A_CLEAR_ITEM &&
         (l->dataFormat != 0 || i->dataFormat != 0);
}

int itemHead(XnlEncIterator* it, const XnlFilterList* l, const XnlFilterItem* i) {
  if (room(it) < 3) return LYNX_RET_BUFFER_TOO_SMALL;
  *it->curPos++ = static_cast<char>((i->flags & 0x0F) << 4 | (i->action & 0x0F));
  *it->curPos++ = static_cast<char>(i->id);
  if (i->flags & LYNX_FTEF_HAS_CONTAINER_TYPE) *it->curPos++ = static_cast<char>(i->dataFormat);
  if ((l->flags & LYNX_FTF_HAS_PER_ENTRY_PERM_DATA) && (i->flags & LYNX_FTEF_HAS_PERM_DATA))
    return putPermission(it, &i->permissionData);
  return LYNX_RET_SUCCESS;
}

}  // namespace

int lynxEncodeFilterListInit(XnlBuffer* buffer, XnlFilterList* list, XnlEncIterator* it) {
  encSetup(it, buffer, LYNX_DF_FILTER_LIST - LYNX_DF_NO_DATA, list);
  if (room(it) < 4) return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
  *it->curPos++ = static_cast<char>(list->flags);
  *it->curPos++ = static_cast<char>(list->dataFormat);
  if (list->flags & LYNX_FTF_HAS_TOTAL_COUNT_HINT)
    *it->curPos++ = static_cast<char>(list->countHint);
  it->countPos = it->curPos++;
  it->state = LYNX_ES_ENTRIES;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeFilterItem(XnlEncIterator* it, const XnlFilterItem* item) {
  // The item count is one byte: a 256th item would wrap it.
  if (it->entryCount >= 0xFF) return LYNX_RET_TOO_MANY_ITEMS;
  const XnlFilterList* l = listOf(it);
  char* start = it->curPos;
  int r = itemHead(it, l, item);
  if (r == LYNX_RET_SUCCESS && writesPayload(l, item)) r = putPayload(it, &item->payload);
  if (r != LYNX_RET_SUCCESS) {
    it->curPos = start;
    return r;
  }
  ++it->entryCount;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeFilterItemInit(XnlEncIterator* it, const XnlFilterItem* item, uint16_t maxSize) {
  if (it->entryCount >= 0xFF) return LYNX_RET_TOO_MANY_ITEMS;
  const XnlFilterList* l = listOf(it);
  it->entryStart = it->curPos;
  int r = itemHead(it, l, item);
  if (r != LYNX_RET_SUCCESS) return headerFail(it, r);
  return openPayload(it, writesPayload(l, item), maxSize);
}

int lynxEncodeFilterItemComplete(XnlEncIterator* it, uint8_t success) {
  return entryComplete(it, success);
}

int lynxEncodeFilterListComplete(XnlEncIterator* it, uint8_t success) {
  if (success) {
    if (it->countPos != nullptr) *it->countPos = static_cast<char>(it->entryCount);
  } else {
    it->curPos = it->buffer->data;
  }
  it->state = LYNX_ES_COMPLETE;
  return LYNX_RET_SUCCESS;
}

int lynxDecodeFilterList(XnlFilterList* list, XnlDecIterator* it, const XnlBuffer* buffer) {
  if (buffer->length < 3) return LYNX_RET_INCOMPLETE_DATA;
  decSetup(it, buffer, list);
  const char* p = buffer->data;
  const char* end = it->endPos;
  list->flags = u8at(p++);
  list->dataFormat = u8at(p++);
  list->countHint = 0;
  if (list->flags & LYNX_FTF_HAS_TOTAL_COUNT_HINT) list->countHint = u8at(p++);
  if (end - p < 1) return LYNX_RET_INCOMPLETE_DATA;
  list->count = u8at(p++);
  list->entriesData = XnlBuffer{static_cast<uint32_t>(end - p), const_cast<char*>(p)};
  it->entryCount = list->count;
  it->curPos = const_cast<char*>(p);
  return LYNX_RET_SUCCESS;
}

int lynxDecodeFilterItem(XnlFilterItem* item, XnlDecIterator* it) {
  if (it->entriesDecoded >= it->entryCount) return LYNX_RET_END_OF_CONTAINER;
  if (left(it) < 2) return LYNX_RET_INCOMPLETE_DATA;
  const XnlFilterList* l = static_cast<const XnlFilterList*>(it->container);
  const char* p = it->curPos;
  const char* end = it->endPos;
  XnlFilterItem i{};
  uint8_t b = u8at(p++);
  i.action = b & 0x0F;
  i.flags = b >> 4;
  i.id = u8at(p++);
  i.dataFormat = l->dataFormat;
  if (i.flags & LYNX_FTEF_HAS_CONTAINER_TYPE) {
    if (end - p < 1) return LYNX_RET_INCOMPLETE_DATA;
    i.dataFormat = u8at(p++);
  }
  if ((l->flags & LYNX_FTF_HAS_PER_ENTRY_PERM_DATA) && (i.flags & LYNX_FTEF_HAS_PERM_DATA) &&
      !getSpan15(&p, end, &i.permissionData))
    return LYNX_RET_INCOMPLETE_DATA;
  if (i.dataFormat != 0 && i.action != LYNX_FILTER_A_CLEAR_ITEM &&
      !getSpan16(&p, end, &i.payload, true))
    return LYNX_RET_INCOMPLETE_DATA;
  *item = i;
  it->curPos = const_cast<char*>(p);
  ++it->entriesDecoded;
  return LYNX_RET_SUCCESS;
}
