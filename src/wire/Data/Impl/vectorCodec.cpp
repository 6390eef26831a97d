// Vector encoder and decoder.
//
//   flags(1) format(1) [setDefsLen(u15) setDefs] [summaryLen(u15) summary]
//   [countHint(1-4)] count(2) entries
// Entry: flags<<4|action(1) index(count hint form) [permLen(u15) perm]
//        [payloadLen(u16) payload]  (none for clear, delete or format 0)
#include "wire/Data/Impl/xnlContainerTools.h"
#include "wire/Data/xnlContainers.h"

using namespace xnl_impl;

namespace {

constexpr HeaderLayout kVectorLayout{LYNX_VTF_HAS_SET_DEFS, LYNX_VTF_HAS_SUMMARY_DATA,
                                     LYNX_VTF_HAS_TOTAL_COUNT_HINT, true};

XnlVector* vectorOf(XnlEncIterator* it) { return static_cast<XnlVector*>(it->container); }

bool hasPayload(const XnlVector* v, uint8_t action) {
  action &= 0x0F;
  return action != LYNX_VECTOR_A_CLEAR_POSITION && action != LYNX_VECTOR_A_DELETE_POSITION &&
         v->dataFormat != 0;
}

int entryHead(XnlEncIterator* it, const XnlVector* v, const XnlVectorEntry* e) {
  if (room(it) < 5) return LYNX_RET_BUFFER_TOO_SMALL;
  if (e->index >= (1u << 30)) return LYNX_RET_ENCODING_UNAVAILABLE;
  *it->curPos++ = static_cast<char>((e->flags & 0x0F) << 4 | (e->action & 0x0F));
  it->curPos = putCountHint(it->curPos, e->index);
  if ((v->flags & LYNX_VTF_HAS_PER_ENTRY_PERM_DATA) && (e->flags & LYNX_ENTRY_HAS_PERM_DATA))
    return putPermission(it, &e->permissionData);
  return LYNX_RET_SUCCESS;
}

}  // namespace

int lynxEncodeVectorInit(XnlBuffer* buffer, XnlVector* v, XnlEncIterator* it,
                         uint16_t summaryMaxSize, uint16_t setDefsMaxSize) {
  encSetup(it, buffer, LYNX_DF_VECTOR - LYNX_DF_NO_DATA, v);
  if (room(it) < 5) return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
  *it->curPos++ = static_cast<char>(v->flags);
  *it->curPos++ = static_cast<char>(v->dataFormat);
  return headerParts(it, v->flags, kVectorLayout, &v->setDefinitions, &v->summaryData,
                     summaryMaxSize, setDefsMaxSize, v->countHint);
}

int lynxEncodeVectorListSetComplete(XnlEncIterator* it, uint16_t summaryMaxSize, uint8_t success) {
  XnlVector* v = vectorOf(it);
  return headerListSetComplete(it, v->flags, kVectorLayout, &v->summaryData, summaryMaxSize,
                               v->countHint, success);
}

int lynxEncodeVectorSummaryComplete(XnlEncIterator* it, uint8_t success) {
  XnlVector* v = vectorOf(it);
  return headerSummaryComplete(it, v->flags, kVectorLayout, v->countHint, success);
}

int lynxEncodeVectorEntry(XnlEncIterator* it, const XnlVectorEntry* e) {
  if (countFull(it)) return LYNX_RET_TOO_MANY_ITEMS;
  const XnlVector* v = vectorOf(it);
  char* start = it->curPos;
  int r = entryHead(it, v, e);
  if (r == LYNX_RET_SUCCESS && hasPayload(v, e->action)) r = putPayload(it, &e->payload);
  if (r != LYNX_RET_SUCCESS) {
    it->curPos = start;
    return r;
  }
  ++it->entryCount;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeVectorEntryInit(XnlEncIterator* it, const XnlVectorEntry* e, uint16_t maxSize) {
  if (countFull(it)) return LYNX_RET_TOO_MANY_ITEMS;
  const XnlVector* v = vectorOf(it);
  it->entryStart = it->curPos;
  int r = entryHead(it, v, e);
  if (r != LYNX_RET_SUCCESS) return headerFail(it, r);
  return openPayload(it, hasPayload(v, e->action), maxSize);
}

int lynxEncodeVectorEntryComplete(XnlEncIterator* it, uint8_t success) {
  return entryComplete(it, success);
}

int lynxEncodeVectorComplete(XnlEncIterator* it, uint8_t success) {
  return containerComplete(it, success);
}

void lynxVectorChangeDataFormat(XnlEncIterator* it, uint8_t dataFormat) {
  if (it->curPos - it->buffer->data >= 2) it->buffer->data[1] = static_cast<char>(dataFormat);
  vectorOf(it)->dataFormat = dataFormat;
}

int lynxDecodeVector(XnlVector* v, XnlDecIterator* it, const XnlBuffer* buffer) {
  if (buffer->length < 4) return LYNX_RET_INCOMPLETE_DATA;
  decSetup(it, buffer, v);
  const char* p = buffer->data;
  const char* end = it->endPos;
  v->flags = u8at(p++);
  v->dataFormat = u8at(p++);
  if (!getHeaderBlock(&p, end, v->flags & LYNX_VTF_HAS_SET_DEFS, &v->setDefinitions) ||
      !getHeaderBlock(&p, end, v->flags & LYNX_VTF_HAS_SUMMARY_DATA, &v->summaryData))
    return LYNX_RET_INCOMPLETE_DATA;
  if ((v->flags & LYNX_VTF_HAS_TOTAL_COUNT_HINT) && !getCountHint(&p, end, &v->countHint))
    return LYNX_RET_INCOMPLETE_DATA;
  if (end - p < 2) return LYNX_RET_INCOMPLETE_DATA;
  v->count = loadBe16(p);
  p += 2;
  v->entriesData = XnlBuffer{static_cast<uint32_t>(end - p), const_cast<char*>(p)};
  it->entryCount = v->count;
  it->curPos = const_cast<char*>(p);
  return LYNX_RET_SUCCESS;
}

int lynxDecodeVectorEntry(XnlVectorEntry* entry, XnlDecIterator* it) {
  if (it->entriesDecoded >= it->entryCount) return LYNX_RET_END_OF_CONTAINER;
  if (left(it) < 2) return LYNX_RET_INCOMPLETE_DATA;
  const XnlVector* v = static_cast<const XnlVector*>(it->container);
  const char* p = it->curPos;
  const char* end = it->endPos;
  XnlVectorEntry e{};
  uint8_t b = u8at(p++);
  e.action = b & 0x0F;
  e.flags = b >> 4;
  if (!getCountHint(&p, end, &e.index)) return LYNX_RET_INCOMPLETE_DATA;
  if ((v->flags & LYNX_VTF_HAS_PER_ENTRY_PERM_DATA) && (e.flags & LYNX_ENTRY_HAS_PERM_DATA) &&
      !getSpan15(&p, end, &e.permissionData))
    return LYNX_RET_INCOMPLETE_DATA;
  if (hasPayload(v, e.action) && !getSpan16(&p, end, &e.payload, true))
    return LYNX_RET_INCOMPLETE_DATA;
  *entry = e;
  it->curPos = const_cast<char*>(p);
  ++it->entriesDecoded;
  return LYNX_RET_SUCCESS;
}
