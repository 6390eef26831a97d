// Writers of the XML trace: values, attribute groups and container tags.
#include "wire/trace/xmlDump.h"

#include <sys/time.h>

#include <cstring>
#include <ctime>

namespace {

// Turns already decoded values, attribute groups and container tags into indented, XML-shaped text
// on the caller's stream. The writers share one piece of state, the nesting level in t_indents: a
// begin writer raises it and its matching end writer lowers it, so the two must be called in pairs
// and in nesting order. Some begin writers leave their start tag open so that a value or further
// attributes can follow on the same line, and the caller then has to close the tag. The integer,
// double and string writers add the closing quote themselves, so the opening quote must already be
// on the stream. Bytes from names, texts and keys pass through escape, and binary buffers are
// written as hex.
thread_local int t_indents = 0;

// The numeric value is the index into this table and the two below, so the order of the names
// matters. A name added at the end also needs the matching bound raised in the lookup functions
// that follow.
const char* const kStreamStates[] = {"LYNX_STREAM_UNSPECIFIED",   "LYNX_STREAM_OPEN",
                                     "LYNX_STREAM_NON_STREAMING", "LYNX_STREAM_CLOSED_RECOVER",
                                     "LYNX_STREAM_CLOSED",        "LYNX_STREAM_REDIRECTED"};
const char* const kDataStates[] = {"LYNX_DATA_UNSPECIFIED", "LYNX_DATA_OK", "LYNX_DATA_SUSPECT"};
const char* const kStateCodes[] = {"LYNX_SC_NONE",
                                   "LYNX_SC_NOT_FOUND",
                                   "LYNX_SC_TIMEOUT",
                                   "LYNX_SC_NOT_ENTITLED",
                                   "LYNX_SC_INVALID_ARGUMENT",
                                   "LYNX_SC_USAGE_ERROR",
                                   "LYNX_SC_PREEMPTED",
                                   "LYNX_SC_JIT_CONFLATION_STARTED",
                                   "LYNX_SC_REALTIME_RESUMED",
                                   "LYNX_SC_FAILOVER_STARTED",
                                   "LYNX_SC_FAILOVER_COMPLETED",
                                   "LYNX_SC_GAP_DETECTED",
                                   "LYNX_SC_NO_RESOURCES",
                                   "LYNX_SC_TOO_MANY_ITEMS",
                                   "LYNX_SC_ALREADY_OPEN",
                                   "LYNX_SC_SOURCE_UNKNOWN",
                                   "LYNX_SC_NOT_OPEN"};

const char* streamStateName(uint8_t v) { return v < 6 ? kStreamStates[v] : "Unknown Stream State"; }
const char* dataStateName(uint8_t v) { return v < 3 ? kDataStates[v] : "Unknown Data State"; }
// An unknown code gives an empty text, unlike the two lookups above, so a state with code 17 is
// traced as code="".
const char* stateCodeName(uint8_t v) { return v < 17 ? kStateCodes[v] : ""; }

// Actions count from 1 while the tables count from 0: map action 2 reads names[1],
// LYNX_MAP_A_ADD_ENTRY, and action 0 or 4 gives "Unknown". The count must equal the length of the
// table passed, as nothing else bounds the index.
const char* actionName(uint8_t action, const char* const* names, int count) {
  return action >= 1 && action <= count ? names[action - 1] : "Unknown";
}
const char* const kVectorActions[] = {
    "LYNX_VECTOR_A_UPDATE_POSITION", "LYNX_VECTOR_A_SET_POSITION", "LYNX_VECTOR_A_CLEAR_POSITION",
    "LYNX_VECTOR_A_INSERT_POSITION", "LYNX_VECTOR_A_DELETE_POSITION"};
const char* const kMapActions[] = {"LYNX_MAP_A_UPDATE_ENTRY", "LYNX_MAP_A_ADD_ENTRY",
                                   "LYNX_MAP_A_DELETE_ENTRY"};
const char* const kFilterActions[] = {"LYNX_FILTER_A_UPDATE_ITEM", "LYNX_FILTER_A_SET_ITEM",
                                      "LYNX_FILTER_A_CLEAR_ITEM"};

// Writes bytes by the escaping rule of xmlDumpString, without quotes.
void escape(FILE* f, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // The unsigned value keeps bytes of 0x80 and above from turning negative where char is signed;
    // they would then pass as below 0x20 and print with extra leading f digits.
    unsigned char c = static_cast<unsigned char>(p[i]);
    switch (c) {
      case '<':
        fputs("&lt;", f);
        break;
      case '>':
        fputs("&gt;", f);
        break;
      case '&':
        fputs("&amp;", f);
        break;
      case '"':
        fputs("&quot;", f);
        break;
      case '\'':
        fputs("&apos;", f);
        break;
      default:
        // A line feed comes out as the six characters (0x0a), so wire data cannot break the line
        // structure of the trace.
        if (c < 0x20 || c > 0x7E)
          fprintf(f, "(0x%02x)", c);
        else
          fputc(c, f);
    }
  }
}

// Indents at the current level first and raises it after, so the tag stands at its parent's depth
// and its content one deeper. At level 2 the tag gets 8 spaces and the level becomes 3.
void begin(FILE* f) {
  encodeindents(f);
  ++t_indents;
}
// The level must drop before the indentation is written, otherwise the end tag would line up with
// the content instead of with its start tag.
void end(FILE* f) {
  --t_indents;
  encodeindents(f);
}

// The set definitions of a vector, map or series, on a line of their own.
void setDefinitions(FILE* f, uint8_t flags, const XnlBuffer& defs) {
  // The callers have already run begin and write the closing ">" afterwards, so this adds one more
  // attribute inside a start tag that is still open, indented one level deeper than the tag
  // itself.
  if (!(flags & 0x01)) return;
  fputs("\n", f);
  encodeindents(f);
  fputs("setDefinition=\"", f);
  xmlDumpHexBuffer(f, &defs);
  fputs("\"", f);
}

}  // namespace

void _xmlDumpEscaped(FILE* f, const char* bytes, size_t length) { escape(f, bytes, length); }

int xmlDumpIndents() { return t_indents; }
void xmlDumpSetIndents(int level) { t_indents = level; }

void encodeindents(FILE* f) {
  // Padding an empty string to width 4 yields four spaces. A level of zero or below writes
  // nothing.
  for (int i = 0; i < t_indents; ++i) fprintf(f, "%4s", "");
}

void xmlDumpBuffer(FILE* f, const XnlBuffer* b) {
  if (!b->data || b->length == 0) return;
  // The search is bounded by the length, so the data needs no terminator. With length 5 and the
  // bytes A B NUL C D, only AB is written.
  const void* nul = memchr(b->data, 0, b->length);
  size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - b->data) : b->length;
  escape(f, b->data, n);
}

void xmlDumpHexBuffer(FILE* f, const XnlBuffer* b) {
  if (!b->data) return;
  for (uint32_t i = 0; i < b->length; ++i) {
    // The line break is tested before the pair space because 32 is also even; it replaces the
    // space there, and a continuation line is indented at the current level. Five bytes 01 to 05
    // give "0102 0304 05".
    if (i % 32 == 0 && i != 0) {
      fputs("\n", f);
      encodeindents(f);
    } else if (i % 2 == 0 && i != 0) {
      fputs(" ", f);
    }
    fprintf(f, "%2.2X", static_cast<unsigned char>(b->data[i]));
  }
}

void xmlDumpGroupId(FILE* f, const XnlBuffer* b) {
  if (!b->data) return;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b->data);
  for (uint32_t i = 0; i < b->length; i += 2) {
    if (i) fputs(".", f);
    // The bytes 01 02 03 give "258.3": 1 * 256 + 2, then the last byte alone.
    if (i + 1 < b->length)
      fprintf(f, "%d", p[i] * 256 + p[i + 1]);
    else
      fprintf(f, "%d", p[i]);  // an odd last byte, read no further
  }
}

void xmlDumpString(FILE* f, int32_t length, const char* text) {
  // A single NUL byte counts as blank and writes only the quote. Longer texts are written to their
  // full length, so unlike in xmlDumpBuffer a NUL inside them appears as (0x00) and does not end
  // the text.
  if (text && length > 0 && (text[0] != '\0' || length > 1))
    escape(f, text, static_cast<size_t>(length));
  fputs("\"", f);
}

// The casts here and below make each argument match its format specifier, whatever type the
// platform uses for the fixed-width integers.
void xmlDumpUInt32(FILE* f, uint32_t v) { fprintf(f, "%lu\"", static_cast<unsigned long>(v)); }
void xmlDumpUInt64(FILE* f, uint64_t v) {
  fprintf(f, "%llu\"", static_cast<unsigned long long>(v));
}
void xmlDumpInt32(FILE* f, int32_t v) { fprintf(f, "%ld\"", static_cast<long>(v)); }
void xmlDumpInt64(FILE* f, int64_t v) { fprintf(f, "%lld\"", static_cast<long long>(v)); }
// Writes six decimals, so 1.5 becomes 1.500000 and smaller fractions are rounded away.
void xmlDumpDouble(FILE* f, double v) { fprintf(f, "%f\"", v); }

void xmlDumpDate(FILE* f, const XnlDate* d) {
  // Month 0 marks a blank date, which writes nothing.
  if (d->month != 0) fprintf(f, "%d/%d/%d", d->month, d->day, d->year);
}

void xmlDumpTime(FILE* f, const XnlTime* t) {
  // A time is blank only when hour and millisecond both hold their largest value; the minute and
  // second are not looked at.
  if (t->hour == 255 && t->millisecond == 65535) return;
  fprintf(f, " %d:%02d:%02d:%03d", t->hour, t->minute, t->second, t->millisecond);
}

void xmlDumpDateTime(FILE* f, const XnlDateTime* dt) {
  xmlDumpDate(f, &dt->date);
  xmlDumpTime(f, &dt->time);
}

void xmlDumpReal32(FILE* f, const XnlReal32* r) {
  char text[20];
  XnlBuffer b{sizeof text, text};
  // The text is used only when the conversion returns 0, so after a failure the uninitialised
  // array is never read and the value stays empty.
  if (lynxReal32ToString(&b, r) == 0) fputs(text, f);
}

void xmlDumpReal64(FILE* f, const XnlReal* r) {
  char text[35];
  XnlBuffer b{sizeof text, text};
  if (lynxReal64ToString(&b, r) == 0) fputs(text, f);
}

// Each attribute starts with a space, so the group can directly follow a tag name or another
// attribute. The info values are added only for timeliness or rate above 2: with timeliness 3,
// rate 1 and timeInfo 500, qosTimeInfo="500" appears and qosRateInfo does not.
static void qosAttributes(FILE* f, const XnlQos* q, const char* prefix) {
  fprintf(f, " %sDynamic=\"%d\" %sRate=\"%d\" %sTimeliness=\"%d\"", prefix, q->dynamic, prefix,
          q->rate, prefix, q->timeliness);
  if (q->timeliness > 2) fprintf(f, " %sTimeInfo=\"%d\"", prefix, q->timeInfo);
  if (q->rate > 2) fprintf(f, " %sRateInfo=\"%d\"", prefix, q->rateInfo);
}

void xmlDumpQos(FILE* f, const XnlQos* q) { qosAttributes(f, q, "qos"); }
void xmlDumpWorstQos(FILE* f, const XnlQos* q) { qosAttributes(f, q, "worstQos"); }

void xmlDumpState(FILE* f, const XnlState* s) {
  fprintf(f, " dataState=\"%s\" streamState=\"%s\" code=\"%s\" text=\"",
          dataStateName(s->dataState), streamStateName(s->streamState), stateCodeName(s->code));
  // The state text goes through the escaping writer, so a quote inside it cannot end the attribute
  // opened above.
  xmlDumpBuffer(f, &s->text);
  fputs("\" ", f);
}

void xmlDumpStreamState(FILE* f, uint8_t v) { fputs(streamStateName(v), f); }
void xmlDumpDataState(FILE* f, uint8_t v) { fputs(dataStateName(v), f); }
void xmlDumpStateCode(FILE* f, uint8_t v) { fputs(stateCodeName(v), f); }

void xmlDumpDataFormat(FILE* f, uint8_t format) {
  const char* name = lynxDataFormatString(format);
  if (name)
    fputs(name, f);
  else
    fprintf(f, "Unknown: %d", format);
}

void xmlDumpDataType(FILE* f, uint8_t type) {
  const char* name = lynxDataTypeString(type);
  if (name)
    fputs(name, f);
  else
    fprintf(f, "Unknown: %d", type);
}

void xmlDumpComment(FILE* f, const char* text) { fprintf(f, "<!-- %s -->\n", text); }

void xmlDumpTimestamp(FILE* f) {
  time_t now = time(nullptr);
  struct tm local;
  // Fills a struct on this thread's stack, where localtime would use storage shared by all
  // threads.
  localtime_r(&now, &local);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  fprintf(f, "<!-- Time: %d:%02d:%02d:%04d -->\n", local.tm_hour, local.tm_min, local.tm_sec,
          static_cast<int>(tv.tv_usec / 1000));
}

// ---------------------------------------------------------------------------
// Container tags.

void xmlDumpElementListBegin(FILE* f, const XnlElementList* l) {
  begin(f);
  fprintf(f, "<elementList flags=\"%d\"", l->flags);
  if (l->flags & LYNX_ELF_HAS_ELEMENT_LIST_INFO)
    fprintf(f, " elementListNumber=\"%d\"", l->elementListNumber);
  // The set id is written only when the list also carries set data; the id flag alone is not
  // enough.
  if ((l->flags & LYNX_ELF_HAS_SET_DATA) && (l->flags & LYNX_ELF_HAS_SET_ID))
    fprintf(f, " setId=\"%d\"", l->setId);
  fputs(">\n", f);
}

// Leaves the start tag open after the dataType attribute. What follows must supply the ">", or
// xmlDumpEndNoTag must finish the element in place of xmlDumpElementEnd.
void xmlDumpElementBegin(FILE* f, const XnlElementEntry* e) {
  begin(f);
  fputs("<element name=\"", f);
  xmlDumpBuffer(f, &e->name);
  fputs("\" dataType=\"", f);
  xmlDumpDataType(f, e->dataType);
  fputs("\"", f);
}

void xmlDumpElementEnd(FILE* f) {
  end(f);
  fputs("</element>\n", f);
}

void xmlDumpElementListEnd(FILE* f) {
  end(f);
  fputs("</elementList>\n", f);
}

void xmlDumpFieldListBegin(FILE* f, const XnlFieldList* l) {
  begin(f);
  fprintf(f, "<fieldList flags=\"%d\"", l->flags);
  if (l->flags & LYNX_FLF_HAS_FIELD_LIST_INFO)
    fprintf(f, " fieldListNumber=\"%d\" dictionaryId=\"%d\"", l->fieldListNumber, l->dictionaryId);
  if ((l->flags & LYNX_FLF_HAS_SET_DATA) && (l->flags & LYNX_FLF_HAS_SET_ID))
    fprintf(f, " setId=\"%d\"", l->setId);
  fputs(">\n", f);
}

void xmlDumpFieldBegin(FILE* f, const XnlFieldEntry* e, uint8_t dataType) {
  begin(f);
  fprintf(f, "<fieldListField fieldId=\"%d", e->fieldId);
  // Type 0 stands for an unknown type and drops the attribute. The quote closing fieldId is
  // written either by the dataType text or, without it, by the final fputs, so both paths end with
  // balanced quotes and an open start tag.
  if (dataType != 0) {
    fputs("\" dataType=\"", f);
    xmlDumpDataType(f, dataType);
  }
  fputs("\"", f);
}

void xmlDumpFieldEnd(FILE* f) {
  end(f);
  fputs("</fieldListField>\n", f);
}

void xmlDumpFieldListEnd(FILE* f) {
  end(f);
  fputs("</fieldList>\n", f);
}

void xmlDumpSummaryDataBegin(FILE* f) {
  begin(f);
  fputs("<summaryData>\n", f);
}

void xmlDumpSummaryDataEnd(FILE* f) {
  end(f);
  fputs("</summaryData>\n", f);
}

void xmlDumpVectorBegin(FILE* f, const XnlVector* v) {
  begin(f);
  fprintf(f, "<vector flags=\"%d\" countHint=\"%d\" dataFormat=\"", v->flags,
          static_cast<int>(v->countHint));
  xmlDumpDataFormat(f, v->dataFormat);
  fputs("\" ", f);
  setDefinitions(f, v->flags, v->setDefinitions);
  fputs(">\n", f);
}

void xmlDumpVectorEntryBegin(FILE* f, const XnlVectorEntry* e) {
  begin(f);
  fprintf(f, "<vectorEntry index=\"%d\" action=\"%s\" flags=\"%d\" ", static_cast<int>(e->index),
          actionName(e->action, kVectorActions, 5), e->flags);
  if (e->flags & LYNX_ENTRY_HAS_PERM_DATA) {
    fputs("permExp=\"", f);
    xmlDumpHexBuffer(f, &e->permissionData);
    fputs("\">\n", f);
  } else {
    fputs(">\n", f);
  }
}

void xmlDumpVectorEntryEnd(FILE* f) {
  end(f);
  fputs("</vectorEntry>\n", f);
}

void xmlDumpVectorEnd(FILE* f) {
  end(f);
  fputs("</vector>\n", f);
}

void xmlDumpMapBegin(FILE* f, const XnlMap* m) {
  begin(f);
  fprintf(f, "<map flags=\"%d\" countHint=\"%d\" keyDataType=\"", m->flags,
          static_cast<int>(m->countHint));
  xmlDumpDataType(f, m->keyDataType);
  fputs("\" dataFormat=\"", f);
  xmlDumpDataFormat(f, m->dataFormat);
  fputs("\" ", f);
  if (m->flags & LYNX_MPF_HAS_KEY_FIELD_ID) fprintf(f, "keyFieldId=\"%d\" ", m->keyFieldId);
  setDefinitions(f, m->flags, m->setDefinitions);
  fputs(">\n", f);
}

void xmlDumpMapEntryBegin(FILE* f, uint8_t keyType, const XnlMapEntry* e) {
  begin(f);
  fprintf(f, "<mapEntry flags=\"%d\" action=\"%s\" key=\"", e->flags,
          actionName(e->action, kMapActions, 3));
  // Keys without a text form (or whose text would not fit) write nothing.
  char text[1024];
  XnlBuffer t{sizeof text, text};
  // Key types of 64 and above never reach the converter and take the failure path, which leaves
  // key="". The strnlen bound keeps the read inside the array even if no terminator was written.
  int r = keyType < 64 ? lynxDataToString(&t, keyType, &e->key) : -1;
  if (r >= 0) escape(f, text, strnlen(text, sizeof text));
  fputs("\" ", f);
  if (e->flags & LYNX_ENTRY_HAS_PERM_DATA) {
    fputs("permExp=\"", f);
    xmlDumpHexBuffer(f, &e->permissionData);
    fputs("\">\n", f);
  } else {
    fputs(">\n", f);
  }
}

void xmlDumpMapEntryEnd(FILE* f) {
  end(f);
  fputs("</mapEntry>\n", f);
}

void xmlDumpMapEnd(FILE* f) {
  end(f);
  fputs("</map>\n", f);
}

void xmlDumpArrayBegin(FILE* f, const XnlArray* a) {
  begin(f);
  fprintf(f, "<array itemLength=\"%d\" dataType=\"", a->itemLength);
  xmlDumpDataType(f, a->dataType);
  fputs("\">\n", f);
}

// An item stays on one line and holds no nested tags, so it indents without raising the level, and
// xmlDumpArrayItemEnd does not lower it. Pairing it with xmlDumpEndNoTag instead would leave the
// level one too low.
void xmlDumpArrayItemBegin(FILE* f) {
  encodeindents(f);
  fputs("<arrayItem", f);
}

void xmlDumpArrayItemEnd(FILE* f) { fputs("/>\n", f); }

void xmlDumpArrayEnd(FILE* f) {
  end(f);
  fputs("</array>\n", f);
}

void xmlDumpFilterListBegin(FILE* f, const XnlFilterList* l) {
  begin(f);
  fputs("<filterList dataFormat=\"", f);
  xmlDumpDataFormat(f, l->dataFormat);
  fprintf(f, "\" countHint=\"%d\" flags=\"%d\">\n", l->countHint, l->flags);
}

void xmlDumpFilterItemBegin(FILE* f, const XnlFilterItem* i) {
  begin(f);
  fprintf(f, "<filterItem id=\"%d\" action=\"%s\" flags=\"%d\" dataFormat=\"", i->id,
          actionName(i->action, kFilterActions, 3), i->flags);
  xmlDumpDataFormat(f, i->dataFormat);
  // The dataFormat value is still without its closing quote here, so both branches begin by
  // writing it.
  if (i->flags & LYNX_FTEF_HAS_PERM_DATA) {
    fputs("\" permExp=\"", f);
    xmlDumpHexBuffer(f, &i->permissionData);
    fputs("\">\n", f);
  } else {
    fputs("\">\n", f);
  }
}

void xmlDumpFilterItemEnd(FILE* f) {
  end(f);
  fputs("</filterItem>\n", f);
}

void xmlDumpFilterListEnd(FILE* f) {
  end(f);
  fputs("</filterList>\n", f);
}

void xmlDumpSeriesBegin(FILE* f, const XnlSeries* s) {
  begin(f);
  fprintf(f, "<series  flags=\"%d\" countHint=\"%d\" dataFormat=\"", s->flags,
          static_cast<int>(s->countHint));
  xmlDumpDataFormat(f, s->dataFormat);
  fputs("\" ", f);
  setDefinitions(f, s->flags, s->setDefinitions);
  fputs(">\n", f);
}

void xmlDumpSeriesRowBegin(FILE* f, const XnlSeriesEntry*) {
  begin(f);
  fputs("<seriesRow>\n", f);
}

void xmlDumpSeriesRowEnd(FILE* f) {
  end(f);
  fputs("</seriesRow>\n", f);
}

void xmlDumpSeriesEnd(FILE* f) {
  end(f);
  fputs("</series>\n", f);
}

// Ends an element whose start tag is still open, such as one from xmlDumpElementBegin or
// xmlDumpFieldBegin. It undoes the raise made by begin but writes no indentation, since the "/>"
// continues the current line.
void xmlDumpEndNoTag(FILE* f) {
  --t_indents;
  fputs("/>\n", f);
}

// ---------------------------------------------------------------------------
// Message tags.

void xmlDumpHeaderBegin(FILE* f, const char* tag) {
  begin(f);
  fprintf(f, "<%s>\n", tag);
}

void xmlDumpHeaderEnd(FILE* f, const char* tag) {
  end(f);
  fprintf(f, "</%s>", tag);
  fputs("\n", f);
}

void xmlDumpDataBodyBegin(FILE* f) {
  begin(f);
  fputs("<dataBody>\n", f);
}

void xmlDumpDataBodyEnd(FILE* f) {
  end(f);
  fputs("</dataBody>\n", f);
}

void xmlDumpExtendedHeader(FILE* f, const XnlBuffer* header) {
  encodeindents(f);
  fputs("<extendedHeader>\n", f);
  ++t_indents;
  encodeindents(f);
  xmlDumpHexBuffer(f, header);
  --t_indents;
  encodeindents(f);
  fputs("</extendedHeader>\n", f);
}

// A class without a name is written as the bare number, without the "Unknown: " prefix that
// xmlDumpMessageType uses.
void xmlDumpMessageClass(FILE* f, uint8_t cls) {
  const char* name = lynxMsgClassString(cls);
  if (name)
    fputs(name, f);
  else
    fprintf(f, "%d", cls);
}

void xmlDumpMessageType(FILE* f, uint8_t type) {
  const char* name = xnlMsgTypeString(type);
  if (name)
    fputs(name, f);
  else
    fprintf(f, "Unknown: %d", type);
}

// Shares the table with streamStateName but has its own fallback text, which differs in letter
// case from the one written into traces.
const char* getStreamStateAsString(uint8_t v) {
  return v < 6 ? kStreamStates[v] : "Unknown stream state";
}
const char* getDataStateAsString(uint8_t v) { return dataStateName(v); }
const char* getStateCodeAsString(uint8_t v) { return stateCodeName(v); }

// User id types start at 1, so 0 falls to the empty text, whereas in the symbol types below 0 is a
// named value.
const char* getUserIdTypeAsString(int32_t type) {
  switch (type) {
    case 1:
      return "XNL_USER_NAME";
    case 2:
      return "XNL_USER_EMAIL_ADDRESS";
    case 3:
      return "XNL_USER_TOKEN";
    default:
      return "";
  }
}

const char* getInstrumentSymbolTypeAsString(int32_t type) {
  switch (type) {
    case 0:
      return "XNL_INSTRUMENT_UNSPECIFIED";
    case 1:
      return "XNL_INSTRUMENT_TQS";
    default:
      return "";
  }
}
