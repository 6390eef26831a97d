// Re-encoding of container payloads and whole messages for a channel of
// another wire version. Container headers and entry framing are written again
// by the data codec's encoders at the target version (the encode iterator's);
// primitive values, field entries, set data and definitions, map keys and
// permission data are copied byte for byte; nested containers are walked.
//
// Every level keeps its iterators, decoded header and set-definition database
// on its own frame and writes straight into the caller's buffer; the nesting
// is bounded by LYNX_REENCODE_MAX_DEPTH so that crafted data cannot exhaust
// the stack.
#include "wire/messages/Impl/msgBytes.h"

using namespace xnlmsg_impl;

namespace {

// A non-null address for spans of length 0: the data codec reads a null span
// as "to be written in place".
char kEmpty[1];
void nonNull(XnlBuffer* b) {
  if (!b->data) *b = XnlBuffer{0, kEmpty};
}

uint16_t hint(uint32_t length) { return static_cast<uint16_t>(length + 20); }

int reEncode(XnlEncIterator* outer, const XnlBuffer* src, uint8_t format, uint8_t major,
             uint8_t minor, const XnlBuffer* setDefs, int depth);

// One level: a buffer of its own from the outer position to the outer end,
// an encode iterator at the target version and a decode iterator at the
// source version.
struct Level {
  XnlEncIterator* outer;
  XnlBuffer out;
  XnlEncIterator enc{};
  XnlDecIterator dec{};

  Level(XnlEncIterator* o, uint8_t major, uint8_t minor) : outer(o) {
    out = XnlBuffer{static_cast<uint32_t>(o->endPos - o->curPos), o->curPos};
    enc.majorVersion = o->majorVersion;
    enc.minorVersion = o->minorVersion;
    dec.majorVersion = major;
    dec.minorVersion = minor;
  }
  int done() {
    outer->curPos += enc.curPos - out.data;
    return LYNX_RET_SUCCESS;
  }
};

bool present(const XnlBuffer& b) { return b.data && b.length; }

int fieldList(XnlEncIterator* outer, const XnlBuffer* src, uint8_t major, uint8_t minor,
              const XnlBuffer* setDefs) {
  Level lv(outer, major, minor);
  XnlLocalFieldListSetDb db;
  XnlLocalFieldListSetDb* local = nullptr;
  int r;
  if (setDefs && setDefs->length) {
    r = lynxDecodeFieldListSetDefinitionsDb(&db, setDefs);
    if (r < 0) return r;
    local = &db;
  }
  XnlFieldList in{};
  if ((r = lynxDecodeFieldList(&in, &lv.dec, nullptr, local, src)) < 0) return r;
  XnlFieldList nl{};
  nl.flags = in.flags;
  nl.dictionaryId = in.dictionaryId;
  nl.fieldListNumber = in.fieldListNumber;
  nl.setId = in.setId;
  nl.setData = in.setData;
  nl.setDef = in.setDef;
  if (nl.flags & LYNX_FLF_HAS_SET_DATA) nonNull(&nl.setData);
  if ((r = lynxEncodeFieldListInit(&lv.out, &nl, &lv.enc, hint(in.entriesData.length))) < 0)
    return r;
  // Only the standard fields: set-defined ones travel inside the set data.
  lv.dec.entriesDecoded = lv.dec.setEntriesDecoded = lv.dec.setEntryCount;
  lv.dec.curPos = in.entriesData.data;
  while (lv.dec.entriesDecoded < lv.dec.entryCount) {
    XnlFieldEntry e{};
    if ((r = lynxDecodeField(&e, &lv.dec)) < 0) return r;
    nonNull(&e.value);
    if ((r = lynxEncodeFieldListFieldPreEncoded(&lv.enc, &e)) < 0) return r;
  }
  if ((r = lynxEncodeFieldListComplete(&lv.enc, 1)) < 0) return r;
  return lv.done();
}

bool isContainerType(uint8_t type) {
  switch (type) {
    case LYNX_DF_FIELD_LIST:
    case LYNX_DF_ELEMENT_LIST:
    case LYNX_DF_FILTER_LIST:
    case LYNX_DF_VECTOR:
    case LYNX_DF_MAP:
    case LYNX_DF_SERIES:
      return true;
    default:
      return false;
  }
}

int elementList(XnlEncIterator* outer, const XnlBuffer* src, uint8_t major, uint8_t minor,
                const XnlBuffer* setDefs, int depth) {
  Level lv(outer, major, minor);
  XnlLocalElementListSetDb db;
  XnlLocalElementListSetDb* local = nullptr;
  int r;
  if (setDefs && setDefs->length) {
    r = lynxDecodeElementListSetDefinitionsDb(&db, setDefs);
    if (r < 0) return r;
    local = &db;
  }
  XnlElementList in{};
  if ((r = lynxDecodeElementList(&in, &lv.dec, nullptr, local, src)) < 0) return r;
  XnlElementList nl{};
  nl.flags = in.flags;
  nl.elementListNumber = in.elementListNumber;
  nl.setId = in.setId;
  nl.setData = in.setData;
  nl.setDef = in.setDef;
  if (nl.flags & LYNX_ELF_HAS_SET_DATA) nonNull(&nl.setData);
  if ((r = lynxEncodeElementListInit(&lv.out, &nl, &lv.enc, hint(in.entriesData.length))) < 0)
    return r;
  lv.dec.entriesDecoded = lv.dec.setEntriesDecoded = lv.dec.setEntryCount;
  lv.dec.curPos = in.entriesData.data;
  while (lv.dec.entriesDecoded < lv.dec.entryCount) {
    XnlElementEntry e{};
    if ((r = lynxDecodeElement(&e, &lv.dec)) < 0) return r;
    if (!isContainerType(e.dataType)) {
      nonNull(&e.value);
      if ((r = lynxEncodeElementListElementPreEncoded(&lv.enc, &e)) < 0) return r;
      continue;
    }
    XnlElementEntry ne{};
    ne.name = e.name;
    ne.dataType = e.dataType;
    if ((r = lynxEncodeElementListElementInit(&lv.enc, &ne, hint(e.value.length))) < 0) return r;
    if (present(e.value)) {
      r = reEncode(&lv.enc, &e.value, static_cast<uint8_t>(e.dataType - LYNX_DF_NO_DATA), major,
                   minor, nullptr, depth + 1);
      if (r < 0) return r;
    }
    if ((r = lynxEncodeElementListElementComplete(&lv.enc, 1)) < 0) return r;
  }
  if ((r = lynxEncodeElementListComplete(&lv.enc, 1)) < 0) return r;
  return lv.done();
}

int filterList(XnlEncIterator* outer, const XnlBuffer* src, uint8_t major, uint8_t minor,
               int depth) {
  Level lv(outer, major, minor);
  XnlFilterList in{};
  int r;
  if ((r = lynxDecodeFilterList(&in, &lv.dec, src)) < 0) return r;
  XnlFilterList nl{};
  nl.flags = in.flags;
  nl.dataFormat = in.dataFormat;
  nl.countHint = in.countHint;
  if ((r = lynxEncodeFilterListInit(&lv.out, &nl, &lv.enc)) < 0) return r;
  while (lv.dec.entriesDecoded < lv.dec.entryCount) {
    XnlFilterItem item{};
    if ((r = lynxDecodeFilterItem(&item, &lv.dec)) < 0) return r;
    XnlFilterItem ni{};
    ni.flags = item.flags;
    ni.action = item.action;
    ni.id = item.id;
    ni.dataFormat = item.dataFormat;
    ni.permissionData = item.permissionData;
    nonNull(&ni.permissionData);
    if ((r = lynxEncodeFilterItemInit(&lv.enc, &ni, hint(item.payload.length))) < 0) return r;
    if (present(item.payload)) {
      r = reEncode(&lv.enc, &item.payload, item.dataFormat, major, minor, nullptr, depth + 1);
      if (r < 0) return r;
    }
    if ((r = lynxEncodeFilterItemComplete(&lv.enc, 1)) < 0) return r;
  }
  if ((r = lynxEncodeFilterListComplete(&lv.enc, 1)) < 0) return r;
  return lv.done();
}

// Summary data of a map, vector or series opened in place by its Init.
template <typename SummaryComplete>
int summary(Level* lv, uint8_t flags, uint8_t summaryFlag, const XnlBuffer& src, uint8_t format,
            uint8_t major, uint8_t minor, const XnlBuffer* setDefs, int depth,
            SummaryComplete complete) {
  if (!(flags & summaryFlag)) return LYNX_RET_SUCCESS;
  if (present(src)) {
    int r = reEncode(&lv->enc, &src, format, major, minor, setDefs, depth + 1);
    if (r < 0) return r;
  }
  return complete(&lv->enc, 1);
}

int map(XnlEncIterator* outer, const XnlBuffer* src, uint8_t major, uint8_t minor, int depth) {
  Level lv(outer, major, minor);
  XnlMap in{};
  int r;
  if ((r = lynxDecodeMap(&in, &lv.dec, src)) < 0) return r;
  XnlMap nm{};
  nm.flags = in.flags;
  nm.keyDataType = in.keyDataType;
  nm.keyFieldId = in.keyFieldId;
  nm.dataFormat = in.dataFormat;
  nm.setDefinitions = in.setDefinitions;
  if (nm.flags & LYNX_MPF_HAS_SET_DEFS) nonNull(&nm.setDefinitions);
  nm.countHint = in.countHint;
  if ((r = lynxEncodeMapInit(&lv.out, &nm, &lv.enc, hint(in.summaryData.length),
                             hint(in.entriesData.length))) < 0)
    return r;
  const XnlBuffer* defs = (in.flags & LYNX_MPF_HAS_SET_DEFS) ? &in.setDefinitions : nullptr;
  r = summary(&lv, in.flags, LYNX_MPF_HAS_SUMMARY_DATA, in.summaryData, in.dataFormat, major, minor,
              defs, depth, lynxEncodeMapSummaryComplete);
  if (r < 0) return r;
  while (lv.dec.entriesDecoded < lv.dec.entryCount) {
    XnlMapEntry e{};
    if ((r = lynxDecodeMapEntry(&e, &lv.dec)) < 0) return r;
    XnlMapEntry ne{};
    ne.flags = e.flags;
    ne.action = e.action;
    ne.permissionData = e.permissionData;
    nonNull(&ne.permissionData);
    ne.key = e.key;
    nonNull(&ne.key);
    if ((r = lynxEncodeMapEntryInit(&lv.enc, &ne, nullptr, hint(e.payload.length))) < 0) return r;
    if (present(e.payload)) {
      r = reEncode(&lv.enc, &e.payload, in.dataFormat, major, minor, defs, depth + 1);
      if (r < 0) return r;
    }
    if ((r = lynxEncodeMapEntryComplete(&lv.enc, 1)) < 0) return r;
  }
  if ((r = lynxEncodeMapComplete(&lv.enc, 1)) < 0) return r;
  return lv.done();
}

int vector(XnlEncIterator* outer, const XnlBuffer* src, uint8_t major, uint8_t minor, int depth) {
  Level lv(outer, major, minor);
  XnlVector in{};
  int r;
  if ((r = lynxDecodeVector(&in, &lv.dec, src)) < 0) return r;
  XnlVector nv{};
  nv.flags = in.flags;
  nv.dataFormat = in.dataFormat;
  nv.setDefinitions = in.setDefinitions;
  if (nv.flags & LYNX_VTF_HAS_SET_DEFS) nonNull(&nv.setDefinitions);
  nv.countHint = in.countHint;
  if ((r = lynxEncodeVectorInit(&lv.out, &nv, &lv.enc, hint(in.summaryData.length),
                                hint(in.entriesData.length))) < 0)
    return r;
  const XnlBuffer* defs = (in.flags & LYNX_VTF_HAS_SET_DEFS) ? &in.setDefinitions : nullptr;
  r = summary(&lv, in.flags, LYNX_VTF_HAS_SUMMARY_DATA, in.summaryData, in.dataFormat, major, minor,
              defs, depth, lynxEncodeVectorSummaryComplete);
  if (r < 0) return r;
  while (lv.dec.entriesDecoded < lv.dec.entryCount) {
    XnlVectorEntry e{};
    if ((r = lynxDecodeVectorEntry(&e, &lv.dec)) < 0) return r;
    XnlVectorEntry ne{};
    ne.flags = e.flags;
    ne.action = e.action;
    ne.index = e.index;
    ne.permissionData = e.permissionData;
    nonNull(&ne.permissionData);
    if ((r = lynxEncodeVectorEntryInit(&lv.enc, &ne, hint(e.payload.length))) < 0) return r;
    if (present(e.payload) && in.dataFormat != LYNX_DF_FMT_NO_DATA) {
      r = reEncode(&lv.enc, &e.payload, in.dataFormat, major, minor, defs, depth + 1);
      if (r < 0) return r;
    }
    if ((r = lynxEncodeVectorEntryComplete(&lv.enc, 1)) < 0) return r;
  }
  if ((r = lynxEncodeVectorComplete(&lv.enc, 1)) < 0) return r;
  return lv.done();
}

int series(XnlEncIterator* outer, const XnlBuffer* src, uint8_t major, uint8_t minor, int depth) {
  Level lv(outer, major, minor);
  XnlSeries in{};
  int r;
  if ((r = lynxDecodeSeries(&in, &lv.dec, src)) < 0) return r;
  XnlSeries ns{};
  ns.flags = in.flags;
  ns.dataFormat = in.dataFormat;
  ns.setDefinitions = in.setDefinitions;
  if (ns.flags & LYNX_SRF_HAS_SET_DEFS) nonNull(&ns.setDefinitions);
  ns.countHint = in.countHint;
  if ((r = lynxEncodeSeriesInit(&lv.out, &ns, &lv.enc, hint(in.summaryData.length),
                                hint(in.entriesData.length))) < 0)
    return r;
  const XnlBuffer* defs = (in.flags & LYNX_SRF_HAS_SET_DEFS) ? &in.setDefinitions : nullptr;
  r = summary(&lv, in.flags, LYNX_SRF_HAS_SUMMARY_DATA, in.summaryData, in.dataFormat, major, minor,
              defs, depth, lynxEncodeSeriesSummaryComplete);
  if (r < 0) return r;
  while (lv.dec.entriesDecoded < lv.dec.entryCount) {
    XnlSeriesEntry e{};
    if ((r = lynxDecodeSeriesRow(&e, &lv.dec)) < 0) return r;
    XnlSeriesEntry ne{};
    if ((r = lynxEncodeSeriesItemInit(&lv.enc, &ne, hint(e.payload.length))) < 0) return r;
    if (present(e.payload) && in.dataFormat != LYNX_DF_FMT_NO_DATA) {
      r = reEncode(&lv.enc, &e.payload, in.dataFormat, major, minor, defs, depth + 1);
      if (r < 0) return r;
    }
    if ((r = lynxEncodeSeriesItemComplete(&lv.enc, 1)) < 0) return r;
  }
  if ((r = lynxEncodeSeriesComplete(&lv.enc, 1)) < 0) return r;
  return lv.done();
}

int reEncode(XnlEncIterator* outer, const XnlBuffer* src, uint8_t format, uint8_t major,
             uint8_t minor, const XnlBuffer* setDefs, int depth) {
  if (depth > LYNX_REENCODE_MAX_DEPTH) return LYNX_RET_INVALID_ARGUMENT;
  switch (format) {
    case LYNX_DF_FMT_NO_DATA:
      return LYNX_RET_SUCCESS;
    case LYNX_DF_FMT_FIELD_LIST:
      return fieldList(outer, src, major, minor, setDefs);
    case LYNX_DF_FMT_ELEMENT_LIST:
      return elementList(outer, src, major, minor, setDefs, depth);
    case LYNX_DF_FMT_FILTER_LIST:
      return filterList(outer, src, major, minor, depth);
    case LYNX_DF_FMT_VECTOR:
      return vector(outer, src, major, minor, depth);
    case LYNX_DF_FMT_MAP:
      return map(outer, src, major, minor, depth);
    case LYNX_DF_FMT_SERIES:
      return series(outer, src, major, minor, depth);
    default:
      return LYNX_RET_INVALID_ARGUMENT;
  }
}

}  // namespace

int lynxReEncodeDataFormat(XnlEncIterator* iter, const XnlBuffer* encData, uint8_t dataFormat,
                           uint8_t majorVersion, uint8_t minorVersion, const XnlBuffer* setDefs) {
  return reEncode(iter, encData, dataFormat, majorVersion, minorVersion, setDefs, 0);
}

int lynxReEncodeMsg(XnlBuffer* buffer, XnlEncIterator* it, const XnlMsg* msg) {
  it->buffer = buffer;
  it->curPos = buffer->data;
  it->endPos = buffer->data ? buffer->data + buffer->length : buffer->data;
  it->countPos = buffer->data;
  it->entryStart = buffer->data;
  it->entryCount = 0;
  it->state = LYNX_MSG_ES_SET_UP;
  it->containerType = msg->msgBase.dataFormat;
  it->containerMark = XnlLengthMark{};
  it->entryMark = XnlLengthMark{};
  it->container = nullptr;

  int r = LYNX_RET_BUFFER_TOO_SMALL;
  if (it->endPos - it->curPos >= 2) {
    it->curPos += 2;
    uint16_t keyLeft;
    uint8_t extLeft;
    r = encodeHeader(it, msg, &keyLeft, &extLeft, true);
    if (r >= 0 && (keyLeft || extLeft)) r = LYNX_RET_INCOMPLETE_DATA;
  }
  if (r >= 0) {
    size_t headerLen = static_cast<size_t>(it->curPos - it->countPos - 2);
    if (headerLen > 0xFFFF)
      r = LYNX_RET_TOO_MUCH_DATA;
    else
      storeBe16(it->countPos, static_cast<uint16_t>(headerLen));
  }
  const XnlBuffer& body = msg->msgBase.dataBody;
  if (r >= 0 && msg->msgBase.dataFormat != LYNX_DF_FMT_NO_DATA) {
    if (body.length == 0)
      r = LYNX_RET_UNEXPECTED_ENCODER_CALL;
    else if (body.data)
      r = lynxReEncodeDataFormat(it, &body, msg->msgBase.dataFormat, msg->msgBase.xnlMajorVer,
                                 msg->msgBase.xnlMinorVer, nullptr);
  }
  if (r < 0) {
    it->curPos = buffer->data;
    it->state = LYNX_MSG_ES_SET_UP;
    return r;
  }
  it->state = LYNX_MSG_ES_COMPLETE;
  buffer->length = static_cast<uint32_t>(it->curPos - buffer->data);
  return LYNX_RET_SUCCESS;
}
