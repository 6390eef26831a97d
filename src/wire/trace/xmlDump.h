// XML trace of wire messages: decoded messages, keys, containers and values
// written as indented, XML-shaped text on a caller's stdio stream.
//
// Three layers: the writers (one tag, attribute group or value each), the
// container walks (decode one container and write it, descending into nested
// ones) and the message walk (decodeMsgToXML). The trace never opens, flushes
// or closes the stream and keeps no per-stream state.
//
// Indentation: four spaces per level. A "begin" writer writes the indentation
// of the current level, raises the level and writes its start tag; an "end"
// writer lowers the level and writes the indentation and its end tag. The
// level is kept per thread, so threads tracing at once do not disturb each
// other. A walk that fails leaves the level raised by the elements it left
// open; xmlDumpSetIndents puts it back.
//
// Text from the wire (names, state and ack texts, map keys, string values,
// raw payload text) goes through the writer's escaping, so no byte can end an
// attribute or start a line of its own: bytes outside 0x20-0x7E are written as
// "(0xNN)" and < > & " ' as entities.
#pragma once

#include <cstdint>
#include <cstdio>

#include "wire/messages/xnlMsg.h"

// The field-id to wire-data-type lookup of a field dictionary: the field's
// data type, or 0 when the dictionary has no entry for it.
struct XnlDataDictionary {
  const void* context;
  uint8_t (*fieldDataType)(const void* context, int16_t fieldId);
};

// Deepest container nesting the walks follow; deeper data fails the walk (-1).
#define LYNX_TRACE_MAX_DEPTH 32

// Indentation level of the calling thread.
int xmlDumpIndents();
void xmlDumpSetIndents(int level);

// ---------------------------------------------------------------------------
// Value writers.
void encodeindents(FILE* file);
// Bytes up to the length or the first NUL, escaped; no quotes.
void xmlDumpBuffer(FILE* file, const XnlBuffer* buffer);
// Pairs of upper-case hex digits, a space every two bytes, 32 bytes a line.
void xmlDumpHexBuffer(FILE* file, const XnlBuffer* buffer);
// Big-endian 16-bit numbers joined by "."; an odd last byte as its own number.
void xmlDumpGroupId(FILE* file, const XnlBuffer* buffer);
// Escaped text, then the closing quote (nothing but the quote when empty).
void xmlDumpString(FILE* file, int32_t length, const char* text);
void xmlDumpUInt32(FILE* file, uint32_t value);
void xmlDumpUInt64(FILE* file, uint64_t value);
void xmlDumpInt32(FILE* file, int32_t value);
void xmlDumpInt64(FILE* file, int64_t value);
void xmlDumpDouble(FILE* file, double value);
void xmlDumpDate(FILE* file, const XnlDate* date);
void xmlDumpTime(FILE* file, const XnlTime* time);
void xmlDumpDateTime(FILE* file, const XnlDateTime* dateTime);
void xmlDumpReal32(FILE* file, const XnlReal32* real);
void xmlDumpReal64(FILE* file, const XnlReal* real);
void xmlDumpQos(FILE* file, const XnlQos* qos);
void xmlDumpWorstQos(FILE* file, const XnlQos* qos);
void xmlDumpState(FILE* file, const XnlState* state);
void xmlDumpStreamState(FILE* file, uint8_t streamState);
void xmlDumpDataState(FILE* file, uint8_t dataState);
void xmlDumpStateCode(FILE* file, uint8_t code);
void xmlDumpDataFormat(FILE* file, uint8_t format);
void xmlDumpDataType(FILE* file, uint8_t type);
void xmlDumpComment(FILE* file, const char* text);
void xmlDumpTimestamp(FILE* file);

// Internal: bytes by the escaping rule of xmlDumpString, without quotes.
void _xmlDumpEscaped(FILE* file, const char* bytes, size_t length);

// ---------------------------------------------------------------------------
// Container tag writers.
void xmlDumpElementListBegin(FILE* file, const XnlElementList* list);
void xmlDumpElementBegin(FILE* file, const XnlElementEntry* entry);
void xmlDumpElementEnd(FILE* file);
void xmlDumpElementListEnd(FILE* file);
void xmlDumpFieldListBegin(FILE* file, const XnlFieldList* list);
void xmlDumpFieldBegin(FILE* file, const XnlFieldEntry* entry, uint8_t dataType);
void xmlDumpFieldEnd(FILE* file);
void xmlDumpFieldListEnd(FILE* file);
void xmlDumpSummaryDataBegin(FILE* file);
void xmlDumpSummaryDataEnd(FILE* file);
void xmlDumpVectorBegin(FILE* file, const XnlVector* vector);
void xmlDumpVectorEntryBegin(FILE* file, const XnlVectorEntry* entry);
void xmlDumpVectorEntryEnd(FILE* file);
void xmlDumpVectorEnd(FILE* file);
void xmlDumpMapBegin(FILE* file, const XnlMap* map);
void xmlDumpMapEntryBegin(FILE* file, uint8_t keyType, const XnlMapEntry* entry);
void xmlDumpMapEntryEnd(FILE* file);
void xmlDumpMapEnd(FILE* file);
void xmlDumpArrayBegin(FILE* file, const XnlArray* array);
void xmlDumpArrayItemBegin(FILE* file);
void xmlDumpArrayItemEnd(FILE* file);
void xmlDumpArrayEnd(FILE* file);
void xmlDumpFilterListBegin(FILE* file, const XnlFilterList* list);
void xmlDumpFilterItemBegin(FILE* file, const XnlFilterItem* item);
void xmlDumpFilterItemEnd(FILE* file);
void xmlDumpFilterListEnd(FILE* file);
void xmlDumpSeriesBegin(FILE* file, const XnlSeries* series);
void xmlDumpSeriesRowBegin(FILE* file, const XnlSeriesEntry* row);
void xmlDumpSeriesRowEnd(FILE* file);
void xmlDumpSeriesEnd(FILE* file);
void xmlDumpEndNoTag(FILE* file);

// ---------------------------------------------------------------------------
// Container walks. Results: 0 written in full, -1 a decoder failed (the walk
// stops; the elements it opened stay open). `setDb` is the local set
// definition database of the enclosing map, vector or series: an
// XnlLocalFieldListSetDb for field lists, an XnlLocalElementListSetDb for
// element lists, or null. `dictionary` may be null.
int decodeDataTypeToXML(FILE* file, uint8_t dataType, const XnlBuffer* value, uint8_t major,
                        uint8_t minor, const XnlDataDictionary* dictionary, const void* setDb);
int decodeDataStringToXML(FILE* file, uint8_t dataType, const XnlBuffer* value);
int decodeElementListToXML(FILE* file, const XnlBuffer* list, uint8_t major, uint8_t minor,
                           const XnlDataDictionary* dictionary,
                           const XnlLocalElementListSetDb* setDb);
int decodeFieldListToXML(FILE* file, const XnlBuffer* list, uint8_t major, uint8_t minor,
                         const XnlDataDictionary* dictionary, const XnlLocalFieldListSetDb* setDb);
int decodeMapToXML(FILE* file, const XnlBuffer* map, uint8_t major, uint8_t minor,
                   const XnlDataDictionary* dictionary);
int decodeVectorToXML(FILE* file, const XnlBuffer* vector, uint8_t major, uint8_t minor,
                      const XnlDataDictionary* dictionary);
int decodeSeriesToXML(FILE* file, const XnlBuffer* series, uint8_t major, uint8_t minor,
                      const XnlDataDictionary* dictionary);
int decodeFilterListToXML(FILE* file, const XnlBuffer* list, uint8_t major, uint8_t minor,
                          const XnlDataDictionary* dictionary);
int decodeArrayToXML(FILE* file, const XnlBuffer* array, uint8_t major, uint8_t minor,
                     const XnlDataDictionary* dictionary);
int decodeDataFormatToXML(FILE* file, uint8_t dataFormat, const XnlBuffer* payload, uint8_t major,
                          uint8_t minor, const XnlDataDictionary* dictionary, const void* setDb);
int decodeSummaryData(FILE* file, uint8_t dataFormat, const XnlBuffer* summary, uint8_t major,
                      uint8_t minor, const XnlDataDictionary* dictionary, const void* setDb);
int decodeAnsiPageToXML(FILE* file, const XnlBuffer* page);
int decodeNoxMsgToXML(FILE* file, const XnlBuffer* msg);
int decodeTickerlineToXML(FILE* file, const XnlBuffer* data);

// ---------------------------------------------------------------------------
// Messages and keys.

// The whole message element. -1 when the payload walk failed (the dataBody
// and message elements then stay open), else 0 or the payload's result.
int decodeMsgToXML(FILE* file, const XnlMsg* msg, const XnlDataDictionary* dictionary);
int decodeMsgClassToXML(FILE* file, const XnlMsg* msg, uint8_t major, uint8_t minor,
                        const XnlDataDictionary* dictionary);
int decodeKeysToXML(FILE* file, const XnlKey* key, uint8_t major, uint8_t minor,
                    const XnlDataDictionary* dictionary);
int decodeKeyOpaque(FILE* file, uint8_t dataFormat, const XnlBuffer* opaque, uint8_t major,
                    uint8_t minor, const XnlDataDictionary* dictionary);
void xmlDumpMsgBegin(FILE* file, const XnlMsg* msg, const char* name);
void xmlDumpMsgEnd(FILE* file, const char* name);
void xmlDumpKeyBegin(FILE* file, const XnlKey* key);
void xmlDumpKeyEnd(FILE* file);
void xmlDumpHeaderBegin(FILE* file, const char* tag);
void xmlDumpHeaderEnd(FILE* file, const char* tag);
void xmlDumpDataBodyBegin(FILE* file);
void xmlDumpDataBodyEnd(FILE* file);
void xmlDumpExtendedHeader(FILE* file, const XnlBuffer* header);
void xmlDumpMessageClass(FILE* file, uint8_t msgClass);
void xmlDumpMessageType(FILE* file, uint8_t msgType);

// Names of the trace's enumerations; constant texts, empty when unknown.
const char* getMsgName(const XnlMsg* msg);
const char* getStreamStateAsString(uint8_t streamState);
const char* getDataStateAsString(uint8_t dataState);
const char* getStateCodeAsString(uint8_t code);
const char* getUserIdTypeAsString(int32_t type);
const char* getInstrumentSymbolTypeAsString(int32_t type);
