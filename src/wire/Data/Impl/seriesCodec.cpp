// Series encoder and decoder.
//
//   flags(1) format(1) [setDefsLen(u15) setDefs] [summaryLen(u15) summary]
//   [countHint(1-4)] count(2) { len(u16) row }...
// (0x01 set definitions, 0x02 summary, 0x04 count hint; rows of a format-0
// series take no bytes.)
#include "wire/Data/Impl/xnlContainerTools.h"
#include "wire/Data/xnlContainers.h"

using namespace xnl_impl;

namespace {

constexpr HeaderLayout kSeriesLayout{LYNX_SRF_HAS_SET_DEFS, LYNX_SRF_HAS_SUMMARY_DATA,
                                     LYNX_SRF_HAS_TOTAL_COUNT_HINT, true};

XnlSeries* seriesOf(XnlEncIterator* it) { return static_cast<XnlSeries*>(it->container); }

}  // namespace

int lynxEncodeSeriesInit(XnlBuffer* buffer, XnlSeries* s, XnlEncIterator* it,
                         uint16_t summaryMaxSize, uint16_t setDefsMaxSize) {
  encSetup(it, buffer, LYNX_DF_SERIES - LYNX_DF_NO_DATA, s);
  if (room(it) < 4) return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
  *it->curPos++ = static_cast<char>(s->flags);
  *it->curPos++ = static_cast<char>(s->dataFormat);
  return headerParts(it, s->flags, kSeriesLayout, &s->setDefinitions, &s->summaryData,
                     summaryMaxSize, setDefsMaxSize, s->countHint);
}

int lynxEncodeSeriesListSetComplete(XnlEncIterator* it, uint16_t summaryMaxSize, uint8_t success) {
  XnlSeries* s = seriesOf(it);
  return headerListSetComplete(it, s->flags, kSeriesLayout, &s->summaryData, summaryMaxSize,
                               s->countHint, success);
}

int lynxEncodeSeriesSummaryComplete(XnlEncIterator* it, uint8_t success) {
  XnlSeries* s = seriesOf(it);
  return headerSummaryComplete(it, s->flags, kSeriesLayout, s->countHint, success);
}

int lynxEncodeSeriesItem(XnlEncIterator* it, const XnlSeriesEntry* e) {
  if (countFull(it)) return LYNX_RET_TOO_MANY_ITEMS;
  if (e->payload.length > 0xFFFF) return LYNX_RET_ENCODING_UNAVAILABLE;
  if (room(it) < e->payload.length + 3) return LYNX_RET_BUFFER_TOO_SMALL;
  if (seriesOf(it)->dataFormat != 0)
    it->curPos = wrBytes(it->curPos, &e->payload, static_cast<uint16_t>(e->payload.length), false);
  ++it->entryCount;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeSeriesItemInit(XnlEncIterator* it, const XnlSeriesEntry*, uint16_t maxSize) {
  if (countFull(it)) return LYNX_RET_TOO_MANY_ITEMS;
  it->entryStart = it->curPos;
  return openPayload(it, seriesOf(it)->dataFormat != 0, maxSize);
}

int lynxEncodeSeriesItemComplete(XnlEncIterator* it, uint8_t success) {
  return entryComplete(it, success);
}

int lynxEncodeSeriesComplete(XnlEncIterator* it, uint8_t success) {
  return containerComplete(it, success);
}

int lynxDecodeSeries(XnlSeries* s, XnlDecIterator* it, const XnlBuffer* buffer) {
  if (buffer->length < 4) return LYNX_RET_INCOMPLETE_DATA;
  decSetup(it, buffer, s);
  const char* p = buffer->data;
  const char* end = it->endPos;
  s->flags = u8at(p++);
  s->dataFormat = u8at(p++);
  if (!getHeaderBlock(&p, end, s->flags & LYNX_SRF_HAS_SET_DEFS, &s->setDefinitions) ||
      !getHeaderBlock(&p, end, s->flags & LYNX_SRF_HAS_SUMMARY_DATA, &s->summaryData))
    return LYNX_RET_INCOMPLETE_DATA;
  s->countHint = 0;
  if ((s->flags & LYNX_SRF_HAS_TOTAL_COUNT_HINT) && !getCountHint(&p, end, &s->countHint))
    return LYNX_RET_INCOMPLETE_DATA;
  if (end - p < 2) return LYNX_RET_INCOMPLETE_DATA;
  s->count = loadBe16(p);
  p += 2;
  s->entriesData = XnlBuffer{static_cast<uint32_t>(end - p), const_cast<char*>(p)};
  it->entryCount = s->count;
  it->curPos = const_cast<char*>(p);
  return LYNX_RET_SUCCESS;
}

int lynxDecodeSeriesRow(XnlSeriesEntry* e, XnlDecIterator* it) {
  if (it->entriesDecoded >= it->entryCount) return LYNX_RET_END_OF_CONTAINER;
  const XnlSeries* s = static_cast<const XnlSeries*>(it->container);
  if (s->dataFormat == 0) {
    e->payload = XnlBuffer{0, nullptr};
  } else {
    const char* p = it->curPos;
    XnlBuffer payload;
    if (!getSpan16(&p, it->endPos, &payload, true)) return LYNX_RET_INCOMPLETE_DATA;
    e->payload = payload;
    it->curPos = const_cast<char*>(p);
  }
  ++it->entriesDecoded;
  return LYNX_RET_SUCCESS;
}
