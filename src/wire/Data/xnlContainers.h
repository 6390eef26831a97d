// Containers of the XNL wire codec: field lists, element lists, maps, filter
// lists, series, vectors and arrays, and the field and element list set
// definitions.
//
// Encoding: Init writes the header and reserves the entry count; entries are
// written whole (from values or pre-encoded bytes) or opened with an entry Init,
// their payload encoded in place with an inner iterator over the outer one's
// free room, and closed with the entry Complete; Complete back-patches the
// count. An entry Complete with failure drops just that entry; a container
// Complete with failure sets curPos back to the buffer's start. A header part
// that fails leaves state 14, after which only Complete may follow.
//
// A container refuses a 65536th standard entry (a filter list a 256th item)
// with -19 before writing anything, since its count field cannot hold it.
//
// Decoding: one header call per container, then one entry call per entry until
// it returns 4. Entries come back as spans into the input. Every length and
// count is checked against the bytes that remain (-18).
#pragma once

#include "wire/Data/xnlTypes.h"

// ---------------------------------------------------------------------------
// Field lists.

enum {
  LYNX_FLF_HAS_FIELD_LIST_INFO = 0x01,
  LYNX_FLF_HAS_SET_DATA = 0x02,
  LYNX_FLF_HAS_SET_ID = 0x04,
  LYNX_FLF_HAS_STANDARD_DATA = 0x08,
};

struct XnlFieldSetDefEntry {
  int16_t fieldId;
  uint8_t dataType;  // 64-80, or a type with an entry decoder (1-19, 130-140)
};

struct XnlFieldSetDef {
  uint16_t setId;
  uint8_t count;
  XnlFieldSetDefEntry* entries;
  XnlBuffer wireEntries;  // entries as decoded (3 bytes each); empty when built by hand
};

#define LYNX_LOCAL_SET_DEFS 16
#define LYNX_SET_DEF_POOL 1024

// Set definitions 0-15 decoded from a block; owns nothing outside itself. The
// wire spans point into the decoded block, which must outlive the database.
struct XnlLocalFieldListSetDb {
  XnlFieldSetDef* definitions[LYNX_LOCAL_SET_DEFS];
  uint8_t definitionCount;
  XnlBuffer wireDefinitions[LYNX_LOCAL_SET_DEFS];
  alignas(8) char pool[LYNX_SET_DEF_POOL];
  char* poolNext;
};

// Set ids 16 and up; owned by the caller.
struct XnlGlobalFieldListSetDb {
  int32_t maxSetId;
  XnlFieldSetDef** definitions;  // maxSetId + 1 entries
};

struct XnlFieldList {
  uint8_t flags;
  int16_t dictionaryId;  // -16384 to 16383
  int16_t fieldListNumber;
  uint16_t setId;     // 0 to 32767
  XnlBuffer setData;  // encoding: bytes to copy, data null for in place
  const XnlFieldSetDef* setDef;
  uint16_t count;
  XnlBuffer entriesData;
};

struct XnlFieldEntry {
  int16_t fieldId;
  XnlBuffer value;
};

int lynxDecodeFieldList(XnlFieldList* list, XnlDecIterator* iter,
                        const XnlGlobalFieldListSetDb* globalDb,
                        const XnlLocalFieldListSetDb* localDb, const XnlBuffer* buffer);
int lynxDecodeField(XnlFieldEntry* entry, XnlDecIterator* iter);
int lynxDecodeFieldListSetDefinitionCount(const XnlBuffer* block, uint8_t* count);
int lynxDecodeFieldListSetDefinitionsDb(XnlLocalFieldListSetDb* db, const XnlBuffer* block);

int lynxEncodeFieldListInit(XnlBuffer* buffer, XnlFieldList* list, XnlEncIterator* iter,
                            uint16_t setDataMaxSize);
int lynxEncodeFieldListSetDataComplete(XnlEncIterator* iter, uint8_t success);
int lynxEncodeFieldListSetFieldInit(XnlEncIterator* iter, uint16_t maxSize);
int lynxEncodeFieldListSetFieldComplete(XnlEncIterator* iter, uint8_t success);
int lynxEncodeFieldListField(XnlEncIterator* iter, const XnlFieldEntry* entry, uint8_t dataType,
                             const void* value);
int lynxEncodeFieldListFieldPreEncoded(XnlEncIterator* iter, const XnlFieldEntry* entry);
int lynxEncodeFieldListFieldAsBlank(XnlEncIterator* iter, const XnlFieldEntry* entry);
int lynxEncodeFieldListFieldInit(XnlEncIterator* iter, const XnlFieldEntry* entry,
                                 uint16_t maxSize);
int lynxEncodeFieldListFieldComplete(XnlEncIterator* iter, uint8_t success);
int lynxEncodeFieldListComplete(XnlEncIterator* iter, uint8_t success);

int lynxEncodeFieldListSetDefinitionsDb(XnlBuffer* buffer, const XnlLocalFieldListSetDb* db,
                                        XnlEncIterator* iter);
int lynxEncodeFieldListSetDefInit(XnlBuffer* buffer, XnlEncIterator* iter);
int lynxEncodeFieldListSetDef(const XnlFieldSetDef* def, XnlEncIterator* iter);
int lynxEncodeFieldListSetDefComplete(XnlEncIterator* iter, uint8_t success);

// Field id and value with no room, state or value test: the caller guarantees
// 2 + the type's size bytes (more for buffers) and fewer than 65535 entries.
void lynxEncodeFieldListAsBlank_nc(XnlEncIterator* iter, int16_t fieldId);
void lynxEncodeFieldListInt32_nc(XnlEncIterator* iter, int16_t fieldId, int32_t value);
void lynxEncodeFieldListUInt32_nc(XnlEncIterator* iter, int16_t fieldId, uint32_t value);
void lynxEncodeFieldListInt64_nc(XnlEncIterator* iter, int16_t fieldId, int64_t value);
void lynxEncodeFieldListUInt64_nc(XnlEncIterator* iter, int16_t fieldId, uint64_t value);
void lynxEncodeFieldListFloat_nc(XnlEncIterator* iter, int16_t fieldId, float value);
void lynxEncodeFieldListDouble_nc(XnlEncIterator* iter, int16_t fieldId, double value);
void lynxEncodeFieldListReal32_nc(XnlEncIterator* iter, int16_t fieldId, const XnlReal32* value);
void lynxEncodeFieldListReal64_nc(XnlEncIterator* iter, int16_t fieldId, const XnlReal* value);
void lynxEncodeFieldListDate_nc(XnlEncIterator* iter, int16_t fieldId, const XnlDate* value);
void lynxEncodeFieldListTime_nc(XnlEncIterator* iter, int16_t fieldId, const XnlTime* value);
void lynxEncodeFieldListDateTime_nc(XnlEncIterator* iter, int16_t fieldId,
                                    const XnlDateTime* value);
void lynxEncodeFieldListQos_nc(XnlEncIterator* iter, int16_t fieldId, const XnlQos* value);
void lynxEncodeFieldListState_nc(XnlEncIterator* iter, int16_t fieldId, const XnlState* value);
void lynxEncodeFieldListEnum_nc(XnlEncIterator* iter, int16_t fieldId, uint16_t value);
void lynxEncodeFieldListBuffer_nc(XnlEncIterator* iter, int16_t fieldId, const XnlBuffer* value);
void lynxEncodeFieldListChar_nc(XnlEncIterator* iter, int16_t fieldId, char value);

// ---------------------------------------------------------------------------
// Element lists.

enum {
  LYNX_ELF_HAS_ELEMENT_LIST_INFO = 0x01,
  LYNX_ELF_HAS_SET_DATA = 0x02,
  LYNX_ELF_HAS_SET_ID = 0x04,
  LYNX_ELF_HAS_STANDARD_DATA = 0x08,
};

struct XnlElementSetDefEntry {
  XnlBuffer name;
  uint8_t dataType;
};

struct XnlElementSetDef {
  uint16_t setId;
  uint8_t count;
  XnlElementSetDefEntry* entries;
  XnlBuffer wireEntries;
};

struct XnlLocalElementListSetDb {
  XnlElementSetDef* definitions[LYNX_LOCAL_SET_DEFS];
  uint8_t definitionCount;
  XnlBuffer wireDefinitions[LYNX_LOCAL_SET_DEFS];
  alignas(8) char pool[LYNX_SET_DEF_POOL];
  char* poolNext;
};

struct XnlGlobalElementListSetDb {
  int32_t maxSetId;
  XnlElementSetDef** definitions;
};

struct XnlElementList {
  uint8_t flags;
  int16_t elementListNumber;
  uint16_t setId;
  XnlBuffer setData;
  const XnlElementSetDef* setDef;
  uint16_t count;
  XnlBuffer entriesData;
};

struct XnlElementEntry {
  XnlBuffer name;    // below 32768 bytes
  uint8_t dataType;  // 1-19, or 128-140 (128: no value at all)
  XnlBuffer value;
};

int lynxDecodeElementList(XnlElementList* list, XnlDecIterator* iter,
                          const XnlGlobalElementListSetDb* globalDb,
                          const XnlLocalElementListSetDb* localDb, const XnlBuffer* buffer);
int lynxDecodeElement(XnlElementEntry* entry, XnlDecIterator* iter);
int lynxDecodeElementListSetDefinitionCount(const XnlBuffer* block, uint8_t* count);
int lynxDecodeElementListSetDefinitionsDb(XnlLocalElementListSetDb* db, const XnlBuffer* block);

int lynxEncodeElementListInit(XnlBuffer* buffer, XnlElementList* list, XnlEncIterator* iter,
                              uint16_t setDataMaxSize);
int lynxEncodeElementListSetDataComplete(XnlEncIterator* iter, uint8_t success);
int lynxEncodeElementListSetElementInit(XnlEncIterator* iter, uint16_t maxSize);
int lynxEncodeElementListSetElementComplete(XnlEncIterator* iter, uint8_t success);
int lynxEncodeElementListElement(XnlEncIterator* iter, const XnlElementEntry* entry,
                                 const void* value);
int lynxEncodeElementListElementPreEncoded(XnlEncIterator* iter, const XnlElementEntry* entry);
int lynxEncodeElementListElementAsBlank(XnlEncIterator* iter, const XnlElementEntry* entry);
int lynxEncodeElementListElementInit(XnlEncIterator* iter, const XnlElementEntry* entry,
                                     uint16_t maxSize);
int lynxEncodeElementListElementComplete(XnlEncIterator* iter, uint8_t success);
int lynxEncodeElementListComplete(XnlEncIterator* iter, uint8_t success);

int lynxEncodeElementListSetDefinitionsDb(XnlBuffer* buffer, const XnlLocalElementListSetDb* db,
                                          XnlEncIterator* iter);
int lynxEncodeElementListSetDefInit(XnlBuffer* buffer, XnlEncIterator* iter);
int lynxEncodeElementListSetDef(const XnlElementSetDef* def, XnlEncIterator* iter);
int lynxEncodeElementListSetDefComplete(XnlEncIterator* iter, uint8_t success);

// ---------------------------------------------------------------------------
// Maps.

enum {
  LYNX_MPF_HAS_SET_DEFS = 0x01,
  LYNX_MPF_HAS_SUMMARY_DATA = 0x02,
  LYNX_MPF_HAS_PER_ENTRY_PERM_DATA = 0x04,
  LYNX_MPF_HAS_TOTAL_COUNT_HINT = 0x08,
  LYNX_MPF_HAS_KEY_FIELD_ID = 0x10,
};
enum {
  LYNX_MAP_A_UPDATE_ENTRY = 1,
  LYNX_MAP_A_ADD_ENTRY = 2,
  LYNX_MAP_A_DELETE_ENTRY = 3,
};
enum { LYNX_ENTRY_HAS_PERM_DATA = 0x01 };

struct XnlMap {
  uint8_t flags;
  uint8_t keyDataType;  // primitive type of the keys (below 64)
  int16_t keyFieldId;
  uint8_t dataFormat;  // 0-12
  XnlBuffer setDefinitions;
  XnlBuffer summaryData;
  uint32_t countHint;  // below 2^30
  uint16_t count;
  XnlBuffer entriesData;
};

struct XnlMapEntry {
  uint8_t flags;   // low 4 bits travel
  uint8_t action;  // low 4 bits travel
  XnlBuffer permissionData;
  XnlBuffer key;  // encoded key content; data null to encode from a value
  XnlBuffer payload;
};

int lynxDecodeMap(XnlMap* map, XnlDecIterator* iter, const XnlBuffer* buffer);
int lynxDecodeMapEntry(XnlMapEntry* entry, XnlDecIterator* iter);
int lynxEncodeMapInit(XnlBuffer* buffer, XnlMap* map, XnlEncIterator* iter, uint16_t summaryMaxSize,
                      uint16_t setDefsMaxSize);
int lynxEncodeMapListSetComplete(XnlEncIterator* iter, uint16_t summaryMaxSize, uint8_t success);
int lynxEncodeMapSummaryComplete(XnlEncIterator* iter, uint8_t success);
int lynxEncodeMapEntry(XnlEncIterator* iter, const XnlMapEntry* entry);
int lynxEncodeMapEntryInit(XnlEncIterator* iter, const XnlMapEntry* entry, const void* keyValue,
                           uint16_t maxSize);
int lynxEncodeMapEntryComplete(XnlEncIterator* iter, uint8_t success);
int lynxEncodeMapComplete(XnlEncIterator* iter, uint8_t success);
void lynxMapChangeDataFormat(XnlEncIterator* iter, uint8_t dataFormat);

// ---------------------------------------------------------------------------
// Filter lists.

enum {
  LYNX_FTF_HAS_PER_ENTRY_PERM_DATA = 0x01,
  LYNX_FTF_HAS_TOTAL_COUNT_HINT = 0x02,
};
enum { LYNX_FTEF_HAS_PERM_DATA = 0x01, LYNX_FTEF_HAS_CONTAINER_TYPE = 0x02 };
enum {
  LYNX_FILTER_A_UPDATE_ITEM = 1,
  LYNX_FILTER_A_SET_ITEM = 2,
  LYNX_FILTER_A_CLEAR_ITEM = 3,
};

struct XnlFilterList {
  uint8_t flags;
  uint8_t dataFormat;
  uint8_t countHint;
  uint8_t count;
  XnlBuffer entriesData;
};

struct XnlFilterItem {
  uint8_t flags;
  uint8_t action;
  uint8_t id;
  uint8_t dataFormat;
  XnlBuffer permissionData;
  XnlBuffer payload;
};

int lynxDecodeFilterList(XnlFilterList* list, XnlDecIterator* iter, const XnlBuffer* buffer);
int lynxDecodeFilterItem(XnlFilterItem* item, XnlDecIterator* iter);
int lynxEncodeFilterListInit(XnlBuffer* buffer, XnlFilterList* list, XnlEncIterator* iter);
int lynxEncodeFilterItem(XnlEncIterator* iter, const XnlFilterItem* item);
int lynxEncodeFilterItemInit(XnlEncIterator* iter, const XnlFilterItem* item, uint16_t maxSize);
int lynxEncodeFilterItemComplete(XnlEncIterator* iter, uint8_t success);
int lynxEncodeFilterListComplete(XnlEncIterator* iter, uint8_t success);

// ---------------------------------------------------------------------------
// Series.

enum {
  LYNX_SRF_HAS_SET_DEFS = 0x01,
  LYNX_SRF_HAS_SUMMARY_DATA = 0x02,
  LYNX_SRF_HAS_TOTAL_COUNT_HINT = 0x04,
};

struct XnlSeries {
  uint8_t flags;
  uint8_t dataFormat;
  XnlBuffer setDefinitions;
  XnlBuffer summaryData;
  uint32_t countHint;
  uint16_t count;
  XnlBuffer entriesData;
};

struct XnlSeriesEntry {
  XnlBuffer payload;
};

int lynxDecodeSeries(XnlSeries* series, XnlDecIterator* iter, const XnlBuffer* buffer);
int lynxDecodeSeriesRow(XnlSeriesEntry* entry, XnlDecIterator* iter);
int lynxEncodeSeriesInit(XnlBuffer* buffer, XnlSeries* series, XnlEncIterator* iter,
                         uint16_t summaryMaxSize, uint16_t setDefsMaxSize);
int lynxEncodeSeriesListSetComplete(XnlEncIterator* iter, uint16_t summaryMaxSize, uint8_t success);
int lynxEncodeSeriesSummaryComplete(XnlEncIterator* iter, uint8_t success);
int lynxEncodeSeriesItem(XnlEncIterator* iter, const XnlSeriesEntry* entry);
int lynxEncodeSeriesItemInit(XnlEncIterator* iter, const XnlSeriesEntry* entry, uint16_t maxSize);
int lynxEncodeSeriesItemComplete(XnlEncIterator* iter, uint8_t success);
int lynxEncodeSeriesComplete(XnlEncIterator* iter, uint8_t success);

// ---------------------------------------------------------------------------
// Vectors.

enum {
  LYNX_VTF_HAS_SET_DEFS = 0x01,
  LYNX_VTF_HAS_SUMMARY_DATA = 0x02,
  LYNX_VTF_HAS_PER_ENTRY_PERM_DATA = 0x04,
  LYNX_VTF_HAS_TOTAL_COUNT_HINT = 0x08,
};
enum {
  LYNX_VECTOR_A_UPDATE_POSITION = 1,
  LYNX_VECTOR_A_SET_POSITION = 2,
  LYNX_VECTOR_A_CLEAR_POSITION = 3,
  LYNX_VECTOR_A_INSERT_POSITION = 4,
  LYNX_VECTOR_A_DELETE_POSITION = 5,
};

struct XnlVector {
  uint8_t flags;
  uint8_t dataFormat;
  XnlBuffer setDefinitions;
  XnlBuffer summaryData;
  uint32_t countHint;
  uint16_t count;
  XnlBuffer entriesData;
};

struct XnlVectorEntry {
  uint8_t flags;
  uint8_t action;
  uint32_t index;  // below 2^30
  XnlBuffer permissionData;
  XnlBuffer payload;
};

int lynxDecodeVector(XnlVector* vector, XnlDecIterator* iter, const XnlBuffer* buffer);
int lynxDecodeVectorEntry(XnlVectorEntry* entry, XnlDecIterator* iter);
int lynxEncodeVectorInit(XnlBuffer* buffer, XnlVector* vector, XnlEncIterator* iter,
                         uint16_t summaryMaxSize, uint16_t setDefsMaxSize);
int lynxEncodeVectorListSetComplete(XnlEncIterator* iter, uint16_t summaryMaxSize, uint8_t success);
int lynxEncodeVectorSummaryComplete(XnlEncIterator* iter, uint8_t success);
int lynxEncodeVectorEntry(XnlEncIterator* iter, const XnlVectorEntry* entry);
int lynxEncodeVectorEntryInit(XnlEncIterator* iter, const XnlVectorEntry* entry, uint16_t maxSize);
int lynxEncodeVectorEntryComplete(XnlEncIterator* iter, uint8_t success);
int lynxEncodeVectorComplete(XnlEncIterator* iter, uint8_t success);
void lynxVectorChangeDataFormat(XnlEncIterator* iter, uint8_t dataFormat);

// ---------------------------------------------------------------------------
// Arrays (carried as the primitive LYNX_DT_ARRAY).

struct XnlArray {
  uint8_t dataType;     // primitive type of the items, 1-19
  uint16_t itemLength;  // fixed item length, or 0 for items in entry form
  uint16_t count;
  XnlBuffer entriesData;
};

// 5 (blank) for an empty buffer.
int lynxDecodeArray(XnlArray* array, XnlDecIterator* iter, const XnlBuffer* buffer);
int lynxDecodeArrayItem(XnlBuffer* item, XnlDecIterator* iter);
int lynxEncodeArrayInit(XnlBuffer* buffer, XnlArray* array, XnlEncIterator* iter);
int lynxEncodeArrayItem(XnlEncIterator* iter, const void* value);
int lynxEncodeArrayItemPreEncoded(XnlEncIterator* iter, const XnlBuffer* item);
int lynxEncodeArrayComplete(XnlEncIterator* iter, uint8_t success);
