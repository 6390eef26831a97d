// Walks of the XML trace: containers, values, keys and messages. Each walk
// decodes one container (header, then entry after entry), writes it through
// the writers and descends into nested containers; the depth is carried down
// so that crafted nesting fails the walk instead of exhausting the stack.
#include <cstring>

#include "wire/trace/xmlDump.h"

namespace {

using Dict = XnlDataDictionary;

int dataFormat(FILE* f, uint8_t format, const XnlBuffer* body, uint8_t major, uint8_t minor,
               const Dict* dict, const void* setDb, int depth);
int dataType(FILE* f, uint8_t type, const XnlBuffer* value, uint8_t major, uint8_t minor,
             const Dict* dict, const void* setDb, int depth);
int elementList(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor, const Dict* dict,
                const XnlLocalElementListSetDb* setDb, int depth);
int fieldList(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor, const Dict* dict,
              const XnlLocalFieldListSetDb* setDb, int depth);
int mapWalk(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor, const Dict* dict, int depth);
int vectorWalk(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor, const Dict* dict,
               int depth);
int seriesWalk(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor, const Dict* dict,
               int depth);
int filterListWalk(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor, const Dict* dict,
                   int depth);
int arrayWalk(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor, const Dict* dict,
              int depth);

XnlDecIterator decoder(uint8_t major, uint8_t minor) {
  XnlDecIterator it{};
  it.majorVersion = major;
  it.minorVersion = minor;
  return it;
}

// ANSI page, tickerline and noxMsg bodies: one element with the bytes in an
// attribute, its continuation lines one level deeper.
void rawElement(FILE* f, const char* tag, const XnlBuffer* b, bool asHex) {
  encodeindents(f);
  xmlDumpSetIndents(xmlDumpIndents() + 1);
  fprintf(f, "<%s data=\"", tag);
  if (asHex)
    xmlDumpHexBuffer(f, b);
  else
    xmlDumpBuffer(f, b);
  fputs("\"/>\n", f);
  xmlDumpSetIndents(xmlDumpIndents() - 1);
}

void noData(FILE* f) {
  encodeindents(f);
  fputs("No data\n", f);
}

void namedText(FILE* f, uint8_t format, const XnlBuffer* b) {
  fprintf(f, "%s\n", lynxDataFormatString(format));
  xmlDumpBuffer(f, b);
  fputs("\n", f);
}

int dataFormat(FILE* f, uint8_t format, const XnlBuffer* body, uint8_t major, uint8_t minor,
               const Dict* dict, const void* setDb, int depth) {
  if (body->length == 0 || !body->data) return 0;
  if (depth > LYNX_TRACE_MAX_DEPTH) return -1;
  switch (format) {
    case LYNX_DF_FMT_OPAQUE:
      return 0;
    case LYNX_DF_FMT_XML:
      namedText(f, format, body);
      return 0;
    case LYNX_DF_FMT_FIELD_LIST:
      return fieldList(f, body, major, minor, dict,
                       static_cast<const XnlLocalFieldListSetDb*>(setDb), depth + 1);
    case LYNX_DF_FMT_ELEMENT_LIST:
      return elementList(f, body, major, minor, dict,
                         static_cast<const XnlLocalElementListSetDb*>(setDb), depth + 1);
    case LYNX_DF_FMT_ANSI_PAGE:
      rawElement(f, "ansiPage", body, false);
      return 0;
    case LYNX_DF_FMT_FILTER_LIST:
      return filterListWalk(f, body, major, minor, dict, depth + 1);
    case LYNX_DF_FMT_VECTOR:
      return vectorWalk(f, body, major, minor, dict, depth + 1);
    case LYNX_DF_FMT_MAP:
      return mapWalk(f, body, major, minor, dict, depth + 1);
    case LYNX_DF_FMT_SERIES:
      return seriesWalk(f, body, major, minor, dict, depth + 1);
    case LYNX_DF_FMT_TICKERLINE:
      rawElement(f, "tickerline", body, false);
      return 0;
    case LYNX_DF_FMT_NOXMSG:
      rawElement(f, "noxMsg", body, true);
      return 0;
    default:
      noData(f);
      return 0;
  }
}

// A decoded primitive: " data=\"" and the text, or the blank form.
template <typename T, typename Write>
int primitive(FILE* f, const XnlBuffer* v, int (*decode)(const XnlBuffer*, T*), Write write) {
  T value{};
  int r = decode(v, &value);
  if (r == LYNX_RET_BLANK_DATA) {
    fputs(" data=\"\"", f);
    return r;
  }
  if (r != 0) return r;
  fputs(" data=\"", f);
  write(value);
  return r;
}

// Buffers and strings: their text form is the bytes and the NUL the text
// conversion counts, written escaped straight from the value.
void stringValue(FILE* f, const XnlBuffer* v) {
  fputs(" data=\"", f);
  if (v->length && v->data) {
    _xmlDumpEscaped(f, v->data, v->length);
    _xmlDumpEscaped(f, "", 1);
  }
  fputs("\"", f);
}

int dataType(FILE* f, uint8_t type, const XnlBuffer* v, uint8_t major, uint8_t minor,
             const Dict* dict, const void* setDb, int depth) {
  switch (type) {
    case LYNX_DT_INT32:
    case LYNX_DT_INT32_1:
    case LYNX_DT_INT32_2:
    case LYNX_DT_INT32_4:
      return primitive<int32_t>(f, v, lynxDecodeInt32, [&](int32_t x) { xmlDumpInt32(f, x); });
    case LYNX_DT_UINT32:
    case LYNX_DT_UINT32_1:
    case LYNX_DT_UINT32_2:
    case LYNX_DT_UINT32_4:
      // Written signed, as trace readers expect: 4294967295 is -1.
      return primitive<uint32_t>(f, v, lynxDecodeUInt32,
                                 [&](uint32_t x) { xmlDumpInt32(f, static_cast<int32_t>(x)); });
    case LYNX_DT_INT64:
    case LYNX_DT_INT64_8:
      return primitive<int64_t>(f, v, lynxDecodeInt64, [&](int64_t x) { xmlDumpInt64(f, x); });
    case LYNX_DT_UINT64:
    case LYNX_DT_UINT64_8:
      return primitive<uint64_t>(f, v, lynxDecodeUInt64,
                                 [&](uint64_t x) { xmlDumpInt64(f, static_cast<int64_t>(x)); });
    case LYNX_DT_FLOAT:
    case LYNX_DT_FLOAT_4:
      return primitive<float>(f, v, lynxDecodeFloat, [&](float x) { xmlDumpDouble(f, x); });
    case LYNX_DT_DOUBLE:
    case LYNX_DT_DOUBLE_8:
      return primitive<double>(f, v, lynxDecodeDouble, [&](double x) { xmlDumpDouble(f, x); });
    case LYNX_DT_REAL32:
    case LYNX_DT_REAL32_RB:
      return primitive<XnlReal32>(f, v, lynxDecodeReal32, [&](const XnlReal32& x) {
        xmlDumpReal32(f, &x);
        fputs("\"", f);
      });
    case LYNX_DT_REAL64:
    case LYNX_DT_REAL64_RB:
      return primitive<XnlReal>(f, v, lynxDecodeReal64, [&](const XnlReal& x) {
        xmlDumpReal64(f, &x);
        fputs("\"", f);
      });
    case LYNX_DT_DATE:
    case LYNX_DT_DATE_4:
      return primitive<XnlDate>(f, v, lynxDecodeDate, [&](const XnlDate& x) {
        xmlDumpDate(f, &x);
        fputs("\"", f);
      });
    case LYNX_DT_TIME:
    case LYNX_DT_TIME_3:
    case LYNX_DT_TIME_5:
      return primitive<XnlTime>(f, v, lynxDecodeTime, [&](const XnlTime& x) {
        xmlDumpTime(f, &x);
        fputs("\"", f);
      });
    case LYNX_DT_DATETIME:
    case LYNX_DT_DATETIME_7:
    case LYNX_DT_DATETIME_9:
      return primitive<XnlDateTime>(f, v, lynxDecodeDateTime, [&](const XnlDateTime& x) {
        xmlDumpDateTime(f, &x);
        fputs("\"", f);
      });
    case LYNX_DT_QOS: {
      XnlQos q{};
      int r = lynxDecodeQos(v, &q);
      if (r == 0) xmlDumpQos(f, &q);
      return r;
    }
    case LYNX_DT_STATE: {
      XnlState s{};
      int r = lynxDecodeState(v, &s);
      if (r == 0) xmlDumpState(f, &s);
      return r;
    }
    case LYNX_DT_ENUM:
      return primitive<uint16_t>(f, v, lynxDecodeEnum, [&](uint16_t x) { xmlDumpInt32(f, x); });
    case LYNX_DT_ARRAY:
      if (depth > LYNX_TRACE_MAX_DEPTH) return -1;
      return arrayWalk(f, v, major, minor, dict, depth + 1);
    case LYNX_DT_BUFFER:
    case LYNX_DT_ASCII_STRING:
    case LYNX_DT_UTF8_STRING:
    case LYNX_DT_NUVIS_STRING:
      stringValue(f, v);
      return static_cast<int>(v->length);
    case LYNX_DF_FIELD_LIST:
    case LYNX_DF_ELEMENT_LIST:
    case LYNX_DF_ANSI_PAGE:
    case LYNX_DF_FILTER_LIST:
    case LYNX_DF_VECTOR:
    case LYNX_DF_MAP:
    case LYNX_DF_SERIES:
    case LYNX_DF_TICKERLINE:
    case LYNX_DF_NOXMSG:
      return dataFormat(f, static_cast<uint8_t>(type - LYNX_DF_NO_DATA), v, major, minor, dict,
                        setDb, depth);
    default:
      return LYNX_RET_UNSUPPORTED_DATA_TYPE;
  }
}

bool openForm(uint8_t type) { return type >= LYNX_DF_NO_DATA || type == LYNX_DT_ARRAY; }

bool groupName(const XnlBuffer& n) {
  if (!n.data) return false;
  if (n.length == 5) return memcmp(n.data, "Group", 5) == 0 || memcmp(n.data, "group", 5) == 0;
  if (n.length == 13) return memcmp(n.data, "Merged", 6) == 0 || memcmp(n.data, "merged", 6) == 0;
  return false;
}

int elementList(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor, const Dict* dict,
                const XnlLocalElementListSetDb* setDb, int depth) {
  XnlDecIterator it = decoder(major, minor);
  XnlElementList l{};
  if (lynxDecodeElementList(&l, &it, nullptr, setDb, b) < 0) return -1;
  xmlDumpElementListBegin(f, &l);
  for (;;) {
    XnlElementEntry e{};
    int r = lynxDecodeElement(&e, &it);
    if (r == LYNX_RET_END_OF_CONTAINER) break;
    if (r < 0) return -1;
    xmlDumpElementBegin(f, &e);
    bool open = openForm(e.dataType);
    if (open) fputs(">\n", f);
    if (e.dataType == LYNX_DT_BUFFER && groupName(e.name)) {
      fputs(" data=\"", f);
      xmlDumpGroupId(f, &e.value);
      fputs("\"", f);
    } else if (dataType(f, e.dataType, &e.value, major, minor, dict, setDb, depth) < 0) {
      return -1;
    }
    if (open)
      xmlDumpElementEnd(f);
    else
      xmlDumpEndNoTag(f);
  }
  xmlDumpElementListEnd(f);
  return 0;
}

int fieldList(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor, const Dict* dict,
              const XnlLocalFieldListSetDb* setDb, int depth) {
  XnlDecIterator it = decoder(major, minor);
  XnlFieldList l{};
  if (lynxDecodeFieldList(&l, &it, nullptr, setDb, b) < 0) return -1;
  xmlDumpFieldListBegin(f, &l);
  for (;;) {
    XnlFieldEntry e{};
    int r = lynxDecodeField(&e, &it);
    if (r == LYNX_RET_END_OF_CONTAINER) break;
    if (r < 0) return -1;
    uint8_t type = dict && dict->fieldDataType ? dict->fieldDataType(dict->context, e.fieldId) : 0;
    xmlDumpFieldBegin(f, &e, type);
    bool container = type >= LYNX_DF_NO_DATA;
    if (container) fputs(">\n", f);
    int vr = 0;
    if (type != 0) {
      vr = dataType(f, type, &e.value, major, minor, dict, setDb, depth);
    } else {
      fputs(" data=\"", f);
      xmlDumpHexBuffer(f, &e.value);
      fputs("\"", f);
    }
    if (container)
      xmlDumpFieldEnd(f);
    else
      xmlDumpEndNoTag(f);
    if (vr < 0) return -1;
  }
  xmlDumpFieldListEnd(f);
  return 0;
}

// The local set-definition database of a map, vector or series, for the
// field or element lists at the top of its summary and entries.
struct SetDbs {
  XnlLocalFieldListSetDb field{};
  XnlLocalElementListSetDb element{};
  const void* decode(uint8_t flags, uint8_t format, const XnlBuffer& defs) {
    if (!(flags & 0x01)) return nullptr;
    if (format == LYNX_DF_FMT_FIELD_LIST) {
      lynxDecodeFieldListSetDefinitionsDb(&field, &defs);
      return &field;
    }
    lynxDecodeElementListSetDefinitionsDb(&element, &defs);
    return &element;
  }
};

void summary(FILE* f, uint8_t flags, uint8_t format, const XnlBuffer& s, uint8_t major,
             uint8_t minor, const Dict* dict, const void* setDb, int depth) {
  if (!(flags & 0x02)) return;
  xmlDumpSummaryDataBegin(f);
  dataFormat(f, format, &s, major, minor, dict, setDb, depth);
  xmlDumpSummaryDataEnd(f);
}

int mapWalk(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor, const Dict* dict,
            int depth) {
  XnlDecIterator it = decoder(major, minor);
  XnlMap m{};
  if (lynxDecodeMap(&m, &it, b) < 0) return -1;
  xmlDumpMapBegin(f, &m);
  SetDbs dbs;
  const void* setDb = dbs.decode(m.flags, m.dataFormat, m.setDefinitions);
  summary(f, m.flags, m.dataFormat, m.summaryData, major, minor, dict, setDb, depth);
  while (it.entriesDecoded < it.entryCount) {
    XnlMapEntry e{};
    if (lynxDecodeMapEntry(&e, &it) < 0) return -1;
    xmlDumpMapEntryBegin(f, m.keyDataType, &e);
    int r = dataFormat(f, m.dataFormat, &e.payload, major, minor, dict, setDb, depth);
    xmlDumpMapEntryEnd(f);
    if (r < 0) return -1;
  }
  xmlDumpMapEnd(f);
  return 0;
}

int vectorWalk(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor, const Dict* dict,
               int depth) {
  XnlDecIterator it = decoder(major, minor);
  XnlVector v{};
  if (lynxDecodeVector(&v, &it, b) < 0) return -1;
  xmlDumpVectorBegin(f, &v);
  SetDbs dbs;
  const void* setDb = dbs.decode(v.flags, v.dataFormat, v.setDefinitions);
  summary(f, v.flags, v.dataFormat, v.summaryData, major, minor, dict, setDb, depth);
  while (it.entriesDecoded < it.entryCount) {
    XnlVectorEntry e{};
    if (lynxDecodeVectorEntry(&e, &it) < 0) return -1;
    xmlDumpVectorEntryBegin(f, &e);
    int r = dataFormat(f, v.dataFormat, &e.payload, major, minor, dict, setDb, depth);
    xmlDumpVectorEntryEnd(f);
    if (r < 0) return -1;
  }
  xmlDumpVectorEnd(f);
  return 0;
}

int seriesWalk(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor, const Dict* dict,
               int depth) {
  XnlDecIterator it = decoder(major, minor);
  XnlSeries s{};
  if (lynxDecodeSeries(&s, &it, b) < 0) return -1;
  xmlDumpSeriesBegin(f, &s);
  SetDbs dbs;
  const void* setDb = dbs.decode(s.flags, s.dataFormat, s.setDefinitions);
  summary(f, s.flags, s.dataFormat, s.summaryData, major, minor, dict, setDb, depth);
  while (it.entriesDecoded < it.entryCount) {
    XnlSeriesEntry e{};
    if (lynxDecodeSeriesRow(&e, &it) < 0) return -1;
    xmlDumpSeriesRowBegin(f, &e);
    if (dataFormat(f, s.dataFormat, &e.payload, major, minor, dict, setDb, depth) < 0) return -1;
    xmlDumpSeriesRowEnd(f);
  }
  xmlDumpSeriesEnd(f);
  return 0;
}

int filterListWalk(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor, const Dict* dict,
                   int depth) {
  XnlDecIterator it = decoder(major, minor);
  XnlFilterList l{};
  if (lynxDecodeFilterList(&l, &it, b) < 0) return -1;
  xmlDumpFilterListBegin(f, &l);
  for (;;) {
    XnlFilterItem item{};
    int r = lynxDecodeFilterItem(&item, &it);
    if (r == LYNX_RET_END_OF_CONTAINER) break;
    if (r < 0) return -1;
    xmlDumpFilterItemBegin(f, &item);
    r = dataFormat(f, item.dataFormat, &item.payload, major, minor, dict, nullptr, depth);
    xmlDumpFilterItemEnd(f);
    if (r < 0) return -1;
  }
  xmlDumpFilterListEnd(f);
  return 0;
}

int arrayWalk(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor, const Dict* dict,
              int depth) {
  XnlDecIterator it = decoder(major, minor);
  XnlArray a{};
  int r = lynxDecodeArray(&a, &it, b);
  if (r < 0) return -1;
  xmlDumpArrayBegin(f, &a);
  if (r != LYNX_RET_BLANK_DATA) {
    for (;;) {
      XnlBuffer item{0, nullptr};
      r = lynxDecodeArrayItem(&item, &it);
      if (r == LYNX_RET_END_OF_CONTAINER) break;
      if (r < 0) return -1;
      xmlDumpArrayItemBegin(f);
      r = dataType(f, a.dataType, &item, major, minor, dict, nullptr, depth);
      xmlDumpArrayItemEnd(f);
      if (r < 0) return -1;
    }
  }
  xmlDumpArrayEnd(f);
  return 0;
}

// Key attributes: as a payload, except that XML, tickerline and noxMsg come
// out as named text, and failures stop only the attribute walk.
void keyAttributes(FILE* f, uint8_t format, const XnlBuffer* b, uint8_t major, uint8_t minor,
                   const Dict* dict) {
  switch (format) {
    case LYNX_DF_FMT_OPAQUE:
      return;
    case LYNX_DF_FMT_XML:
    case LYNX_DF_FMT_TICKERLINE:
    case LYNX_DF_FMT_NOXMSG:
      namedText(f, format, b);
      return;
    case LYNX_DF_FMT_FIELD_LIST:
    case LYNX_DF_FMT_ELEMENT_LIST:
    case LYNX_DF_FMT_FILTER_LIST:
    case LYNX_DF_FMT_VECTOR:
    case LYNX_DF_FMT_MAP:
    case LYNX_DF_FMT_SERIES:
      dataFormat(f, format, b, major, minor, dict, nullptr, 0);
      return;
    default:
      noData(f);
      return;
  }
}

void opaqueElement(FILE* f, uint8_t format, const XnlBuffer* b, uint8_t major, uint8_t minor,
                   const Dict* dict) {
  encodeindents(f);
  fputs("<opaque>\n", f);
  xmlDumpSetIndents(xmlDumpIndents() + 1);
  keyAttributes(f, format, b, major, minor, dict);
  xmlDumpSetIndents(xmlDumpIndents() - 1);
  encodeindents(f);
  fputs("</opaque>\n", f);
}

}  // namespace

// ---------------------------------------------------------------------------

int decodeDataTypeToXML(FILE* f, uint8_t type, const XnlBuffer* value, uint8_t major, uint8_t minor,
                        const XnlDataDictionary* dict, const void* setDb) {
  return dataType(f, type, value, major, minor, dict, setDb, 0);
}

int decodeDataStringToXML(FILE* f, uint8_t type, const XnlBuffer* value) {
  if (type >= LYNX_DT_BUFFER && type <= LYNX_DT_NUVIS_STRING) {
    stringValue(f, value);
    return 0;
  }
  // Every other text form fits 266 characters.
  char text[267];
  XnlBuffer t{sizeof text, text};
  int r = lynxDataToString(&t, type, value);
  if (r < 0) return -1;
  fputs(" data=\"", f);
  xmlDumpString(f, static_cast<int32_t>(strnlen(text, sizeof text)), text);
  return r;
}

int decodeElementListToXML(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor,
                           const XnlDataDictionary* dict, const XnlLocalElementListSetDb* setDb) {
  return elementList(f, b, major, minor, dict, setDb, 0);
}

int decodeFieldListToXML(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor,
                         const XnlDataDictionary* dict, const XnlLocalFieldListSetDb* setDb) {
  return fieldList(f, b, major, minor, dict, setDb, 0);
}

int decodeMapToXML(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor,
                   const XnlDataDictionary* dict) {
  return mapWalk(f, b, major, minor, dict, 0);
}

int decodeVectorToXML(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor,
                      const XnlDataDictionary* dict) {
  return vectorWalk(f, b, major, minor, dict, 0);
}

int decodeSeriesToXML(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor,
                      const XnlDataDictionary* dict) {
  return seriesWalk(f, b, major, minor, dict, 0);
}

int decodeFilterListToXML(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor,
                          const XnlDataDictionary* dict) {
  return filterListWalk(f, b, major, minor, dict, 0);
}

int decodeArrayToXML(FILE* f, const XnlBuffer* b, uint8_t major, uint8_t minor,
                     const XnlDataDictionary* dict) {
  return arrayWalk(f, b, major, minor, dict, 0);
}

int decodeDataFormatToXML(FILE* f, uint8_t format, const XnlBuffer* body, uint8_t major,
                          uint8_t minor, const XnlDataDictionary* dict, const void* setDb) {
  return dataFormat(f, format, body, major, minor, dict, setDb, 0);
}

int decodeSummaryData(FILE* f, uint8_t format, const XnlBuffer* s, uint8_t major, uint8_t minor,
                      const XnlDataDictionary* dict, const void* setDb) {
  xmlDumpSummaryDataBegin(f);
  int r = dataFormat(f, format, s, major, minor, dict, setDb, 0);
  xmlDumpSummaryDataEnd(f);
  return r;
}

int decodeAnsiPageToXML(FILE* f, const XnlBuffer* b) {
  rawElement(f, "ansiPage", b, false);
  return 0;
}

int decodeNoxMsgToXML(FILE* f, const XnlBuffer* b) {
  rawElement(f, "noxMsg", b, true);
  return 0;
}

int decodeTickerlineToXML(FILE* f, const XnlBuffer* b) {
  rawElement(f, "tickerline", b, false);
  return 0;
}

// ---------------------------------------------------------------------------
// Messages and keys.

const char* getMsgName(const XnlMsg* m) {
  static const char* const kNames[] = {"",          "requestMsg", "refreshMsg", "statusMsg",
                                       "updateMsg", "closeMsg",   "ackMsg",     "genericMsg"};
  return m->msgBase.mClass < 8 ? kNames[m->msgBase.mClass] : "";
}

static void permExp(FILE* f, const XnlBuffer& p) {
  fputs(" permExp=\"", f);
  xmlDumpHexBuffer(f, &p);
  fputs("\"", f);
}

void xmlDumpMsgBegin(FILE* f, const XnlMsg* m, const char* name) {
  encodeindents(f);
  xmlDumpSetIndents(xmlDumpIndents() + 1);
  fprintf(f, "<%s", name);
  fprintf(f, " xnlMajorVer=\"%d\" xnlMinorVer=\"%d\"", m->msgBase.xnlMajorVer,
          m->msgBase.xnlMinorVer);
  fputs(" mType=\"", f);
  xmlDumpMessageType(f, m->msgBase.mType);
  fprintf(f, "\" streamId=\"%d\" dataFormat=\"", static_cast<int>(m->msgBase.streamId));
  xmlDumpDataFormat(f, m->msgBase.dataFormat);
  switch (m->msgBase.mClass) {
    case LYNX_MC_REQUEST: {
      const XnlRequestMsg& q = m->requestMsg;
      fprintf(f, "\" requestFlags=\"0x%X\"", q.requestFlags);
      if (q.requestFlags & LYNX_REQUEST_HAS_QOS) xmlDumpQos(f, &q.qos);
      if (q.requestFlags & LYNX_REQUEST_HAS_WORST_QOS) xmlDumpWorstQos(f, &q.worstQos);
      if (q.requestFlags & LYNX_REQUEST_HAS_PRIORITY)
        fprintf(f, " priorityClass=\"%d\" priorityCount=\"%d\"", q.priorityClass, q.priorityCount);
      break;
    }
    case LYNX_MC_REFRESH: {
      const XnlRefreshMsg& r = m->refreshMsg;
      fprintf(f, "\" refreshFlags=\"0x%X\" groupId =\"", r.refreshFlags);
      xmlDumpGroupId(f, &r.groupId);
      fputs("\"", f);
      if (r.refreshFlags & LYNX_REFRESH_HAS_SEQUENCE_NO)
        fprintf(f, " sequenceNo=\"%d\"", static_cast<int32_t>(r.sequenceNo));
      if (r.refreshFlags & LYNX_REFRESH_HAS_PERM_EXP) permExp(f, r.permExp);
      if (r.refreshFlags & LYNX_REFRESH_HAS_QOS) xmlDumpQos(f, &r.qos);
      xmlDumpState(f, &r.state);
      break;
    }
    case LYNX_MC_STATUS: {
      const XnlStatusMsg& s = m->statusMsg;
      fprintf(f, "\" statusFlags=\"0x%X\"", s.statusFlags);
      if (s.statusFlags & LYNX_STATUS_HAS_GROUP_ID) {
        fputs(" groupId=\"", f);
        xmlDumpGroupId(f, &s.groupId);
        fputs("\"", f);
      }
      if (s.statusFlags & LYNX_STATUS_HAS_PERM_EXP) permExp(f, s.permExp);
      if (s.statusFlags & LYNX_STATUS_HAS_STATE) xmlDumpState(f, &s.state);
      break;
    }
    case LYNX_MC_UPDATE: {
      const XnlUpdateMsg& u = m->updateMsg;
      fprintf(f, "\" updateFlags=\"0x%X\" updateType=\"%d\"", u.updateFlags, u.updateType);
      if (u.updateFlags & LYNX_UPDATE_HAS_SEQUENCE_NO)
        fprintf(f, " sequenceNo=\"%d\"", static_cast<int32_t>(u.sequenceNo));
      if (u.updateFlags & LYNX_UPDATE_HAS_PERM_EXP) permExp(f, u.permExp);
      if (u.updateFlags & LYNX_UPDATE_HAS_CONFLATION)
        fprintf(f, " conflationCount=\"%d\" conflationTime=\"%d\"", u.conflationCount,
                u.conflationTime);
      break;
    }
    case LYNX_MC_CLOSE:
      fprintf(f, "\" closeFlags=\"0x%X\"", m->closeMsg.closeFlags);
      break;
    case LYNX_MC_ACK: {
      const XnlAckMsg& a = m->ackMsg;
      fprintf(f, "\" ackFlags=\"0x%X\" ackId=\"%d\"", a.ackFlags, static_cast<int32_t>(a.ackId));
      if (a.ackFlags & LYNX_ACK_HAS_NAK) {
        fprintf(f, " nakCode=\"%d\" text=\"", a.nakCode);
        xmlDumpBuffer(f, &a.text);
        fputs("\"", f);
      }
      break;
    }
    case LYNX_MC_GENERIC: {
      const XnlGenericMsg& g = m->genericMsg;
      fprintf(f, "\" genericFlags=\"0x%X\"", g.genericFlags);
      if (g.genericFlags & LYNX_GENERIC_HAS_SEQUENCE_NO)
        fprintf(f, " sequenceNo=\"%d\"", static_cast<int32_t>(g.sequenceNo));
      if (g.genericFlags & LYNX_GENERIC_HAS_SECONDARY_SEQUENCE_NO)
        fprintf(f, " secondarySequenceNo=\"%d\"", static_cast<int32_t>(g.secondarySequenceNo));
      if (g.genericFlags & LYNX_GENERIC_HAS_PERM_EXP) permExp(f, g.permExp);
      break;
    }
    default:
      fputs("\"", f);
      break;
  }
  fprintf(f, " dataSize=\"%d\">\n", static_cast<int>(m->msgBase.dataBody.length));
}

void xmlDumpMsgEnd(FILE* f, const char* name) {
  xmlDumpSetIndents(xmlDumpIndents() - 1);
  encodeindents(f);
  fprintf(f, "</%s>\n\n", name);
}

void xmlDumpKeyBegin(FILE* f, const XnlKey* k) {
  encodeindents(f);
  bool attribs = k->flags & LYNX_KEY_HAS_OPAQUE;
  if (attribs) {
    fputs("<key>\n ", f);
    encodeindents(f);
  } else {
    fputs("<key ", f);
  }
  fprintf(f, " flags=\"0x%X\"", k->flags);
  if (k->flags & LYNX_KEY_HAS_SERVICE_ID) fprintf(f, " serviceId=\"%d\"", k->serviceId);
  if (k->flags & LYNX_KEY_HAS_NAME) {
    fputs(" name=\"", f);
    xmlDumpBuffer(f, &k->name);
    fputs("\"", f);
  }
  if (k->flags & LYNX_KEY_HAS_NAME_TYPE) fprintf(f, " nameType=\"%d\"", k->nameType);
  if (k->flags & LYNX_KEY_HAS_FILTER) fprintf(f, " filter=\"%d\"", static_cast<int32_t>(k->filter));
  if (k->flags & LYNX_KEY_HAS_IDENTIFIER) fprintf(f, " identifier=\"%d\"", k->identifier);
  if (attribs) {
    fputs(" opaqueDataFormat=\"", f);
    xmlDumpDataFormat(f, k->opaqueDataFormat);
    fputs("\"\n", f);
    xmlDumpSetIndents(xmlDumpIndents() + 1);
  } else {
    fputs("/>\n", f);
  }
}

void xmlDumpKeyEnd(FILE* f) {
  xmlDumpSetIndents(xmlDumpIndents() - 1);
  encodeindents(f);
  fputs("</key>\n", f);
}

int decodeKeysToXML(FILE* f, const XnlKey* k, uint8_t major, uint8_t minor,
                    const XnlDataDictionary* dict) {
  xmlDumpKeyBegin(f, k);
  if (k->flags & LYNX_KEY_HAS_OPAQUE) {
    opaqueElement(f, k->opaqueDataFormat, &k->opaque, major, minor, dict);
    xmlDumpKeyEnd(f);
  }
  return 0;
}

int decodeKeyOpaque(FILE* f, uint8_t format, const XnlBuffer* opaque, uint8_t major, uint8_t minor,
                    const XnlDataDictionary* dict) {
  opaqueElement(f, format, opaque, major, minor, dict);
  return 0;
}

int decodeMsgClassToXML(FILE* f, const XnlMsg* m, uint8_t major, uint8_t minor,
                        const XnlDataDictionary* dict) {
  const XnlKey* key = nullptr;
  const XnlBuffer* ext = nullptr;
  uint16_t flags = 0;
  switch (m->msgBase.mClass) {
    case LYNX_MC_REQUEST:
      key = &m->requestMsg.requestKey;
      flags = m->requestMsg.requestFlags;
      ext = &m->requestMsg.extendedHeader;
      break;
    case LYNX_MC_REFRESH:
      flags = m->refreshMsg.refreshFlags;
      if (flags & LYNX_REFRESH_HAS_KEY) key = &m->refreshMsg.refreshKey;
      ext = &m->refreshMsg.extendedHeader;
      break;
    case LYNX_MC_STATUS:
      flags = m->statusMsg.statusFlags;
      if (flags & LYNX_STATUS_HAS_KEY) key = &m->statusMsg.statusKey;
      ext = &m->statusMsg.extendedHeader;
      break;
    case LYNX_MC_UPDATE:
      flags = m->updateMsg.updateFlags;
      if (flags & LYNX_UPDATE_HAS_KEY) key = &m->updateMsg.updateKey;
      ext = &m->updateMsg.extendedHeader;
      break;
    case LYNX_MC_GENERIC:
      flags = m->genericMsg.genericFlags;
      if (flags & LYNX_GENERIC_HAS_KEY) key = &m->genericMsg.genericKey;
      ext = &m->genericMsg.extendedHeader;
      break;
    case LYNX_MC_CLOSE:
      flags = m->closeMsg.closeFlags;
      ext = &m->closeMsg.extendedHeader;
      break;
    case LYNX_MC_ACK:
      flags = m->ackMsg.ackFlags;
      ext = &m->ackMsg.extendedHeader;
      break;
    default:
      return 0;
  }
  if (key) decodeKeysToXML(f, key, major, minor, dict);
  if (ext && (flags & 0x01)) {
    xmlDumpHeaderBegin(f, "extendedHeader");
    xmlDumpHexBuffer(f, ext);
    xmlDumpHeaderEnd(f, "extendedHeader");
  }
  return 0;
}

int decodeMsgToXML(FILE* f, const XnlMsg* m, const XnlDataDictionary* dict) {
  const char* name = getMsgName(m);
  uint8_t major = m->msgBase.xnlMajorVer, minor = m->msgBase.xnlMinorVer;
  xmlDumpMsgBegin(f, m, name);
  decodeMsgClassToXML(f, m, major, minor, dict);
  xmlDumpDataBodyBegin(f);
  int r = 0;
  if (m->msgBase.dataBody.length != 0) {
    r = dataFormat(f, m->msgBase.dataFormat, &m->msgBase.dataBody, major, minor, dict, nullptr, 0);
    if (r < 0) return -1;
  }
  xmlDumpDataBodyEnd(f);
  xmlDumpMsgEnd(f, name);
  return r;
}
