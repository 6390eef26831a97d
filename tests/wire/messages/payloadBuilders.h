// Payload builders of the wire message and trace tests: field lists, element
// lists, maps, filter lists, vectors and series made with the data codec's
// encoders, and a nest of them all.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "msgTestUtil.h"

namespace msgtest {

using Build = std::function<int(XnlBuffer*, XnlEncIterator*)>;

inline Bytes build(const Build& f, size_t room = 8192) {
  std::vector<char> mem(room);
  XnlBuffer b{static_cast<uint32_t>(mem.size()), mem.data()};
  XnlEncIterator it{};
  it.majorVersion = 14;
  EXPECT_EQ(0, f(&b, &it));
  return Bytes(mem.data(), it.curPos);
}

inline XnlBuffer view(const Bytes& b) {
  return XnlBuffer{static_cast<uint32_t>(b.size()),
                   const_cast<char*>(reinterpret_cast<const char*>(b.data()))};
}

// A field list of standard fields (id, value bytes), with optional set data.
inline Bytes fieldList(std::vector<std::pair<int16_t, Bytes>> fields,
                       const Bytes* setData = nullptr) {
  return build([&](XnlBuffer* b, XnlEncIterator* it) {
    XnlFieldList fl{};
    fl.flags = LYNX_FLF_HAS_STANDARD_DATA | LYNX_FLF_HAS_FIELD_LIST_INFO;
    fl.dictionaryId = 1;
    fl.fieldListNumber = 7;
    if (setData) {
      fl.flags |= LYNX_FLF_HAS_SET_DATA;
      fl.setData = view(*setData);
    }
    int r = lynxEncodeFieldListInit(b, &fl, it, 0);
    for (auto& f : fields) {
      XnlFieldEntry e{f.first, view(f.second)};
      if (r == 0) r = lynxEncodeFieldListFieldPreEncoded(it, &e);
    }
    return r ? r : lynxEncodeFieldListComplete(it, 1);
  });
}

struct Element {
  const char* name;
  uint8_t type;
  Bytes value;
};

inline Bytes elementList(const std::vector<Element>& elements, size_t room = 8192) {
  return build(
      [&](XnlBuffer* b, XnlEncIterator* it) {
        XnlElementList el{};
        el.flags = LYNX_ELF_HAS_STANDARD_DATA;
        int r = lynxEncodeElementListInit(b, &el, it, 0);
        for (const Element& e : elements) {
          XnlElementEntry entry{buf(e.name), e.type, view(e.value)};
          if (r == 0) r = lynxEncodeElementListElementPreEncoded(it, &entry);
        }
        return r ? r : lynxEncodeElementListComplete(it, 1);
      },
      room);
}

// Set definitions block: set 0 holds field 10 as a one-byte integer.
inline const Bytes kSetDefs = {0x00, 0x01, 0x00, 0x01, 0x00, 0x0A, LYNX_DT_INT32_1};
inline const Bytes kSetData = {0x07};

// A map of field lists keyed by buffers, with set definitions and summary.
inline Bytes mapOfFieldLists() {
  Bytes summary = fieldList({{1, {0x11}}});
  Bytes entry1 = fieldList({{22, {0x12, 0x34}}}, &kSetData);
  Bytes entry2 = fieldList({{25, {0x56}}, {30, {}}}, &kSetData);
  return build([&](XnlBuffer* b, XnlEncIterator* it) {
    XnlMap m{};
    m.flags = LYNX_MPF_HAS_SET_DEFS | LYNX_MPF_HAS_SUMMARY_DATA | LYNX_MPF_HAS_TOTAL_COUNT_HINT |
              LYNX_MPF_HAS_PER_ENTRY_PERM_DATA;
    m.keyDataType = LYNX_DT_BUFFER;
    m.dataFormat = LYNX_DF_FMT_FIELD_LIST;
    m.setDefinitions = view(kSetDefs);
    m.summaryData = view(summary);
    m.countHint = 3;
    int r = lynxEncodeMapInit(b, &m, it, 0, 0);
    XnlMapEntry a{LYNX_ENTRY_HAS_PERM_DATA, LYNX_MAP_A_ADD_ENTRY, buf("pp"), buf("AB"),
                  view(entry1)};
    XnlMapEntry u{0, LYNX_MAP_A_UPDATE_ENTRY, none(), buf("CD"), view(entry2)};
    XnlMapEntry d{0, LYNX_MAP_A_DELETE_ENTRY, none(), buf("EF"), none()};
    for (XnlMapEntry* e : {&a, &u, &d})
      if (r == 0) r = lynxEncodeMapEntry(it, e);
    return r ? r : lynxEncodeMapComplete(it, 1);
  });
}

inline Bytes filterList() {
  Bytes fl = fieldList({{5, {0x01}}});
  Bytes el = elementList({{"n", LYNX_DT_INT32, {0x2A}}});
  return build([&](XnlBuffer* b, XnlEncIterator* it) {
    XnlFilterList l{};
    l.dataFormat = LYNX_DF_FMT_FIELD_LIST;
    int r = lynxEncodeFilterListInit(b, &l, it);
    // The first item takes the list's container type, the second has its own.
    XnlFilterItem i1{0, LYNX_FILTER_A_SET_ITEM, 1, LYNX_DF_FMT_FIELD_LIST, none(), view(fl)};
    XnlFilterItem i2{LYNX_FTEF_HAS_CONTAINER_TYPE,
                     LYNX_FILTER_A_UPDATE_ITEM,
                     2,
                     LYNX_DF_FMT_ELEMENT_LIST,
                     none(),
                     view(el)};
    XnlFilterItem i3{0, LYNX_FILTER_A_CLEAR_ITEM, 3, LYNX_DF_FMT_FIELD_LIST, none(), none()};
    for (XnlFilterItem* i : {&i1, &i2, &i3})
      if (r == 0) r = lynxEncodeFilterItem(it, i);
    return r ? r : lynxEncodeFilterListComplete(it, 1);
  });
}

inline Bytes vectorOfFieldLists() {
  Bytes e1 = fieldList({{22, {0x01, 0x02}}}, &kSetData);
  return build([&](XnlBuffer* b, XnlEncIterator* it) {
    XnlVector v{};
    v.flags = LYNX_VTF_HAS_SET_DEFS;
    v.dataFormat = LYNX_DF_FMT_FIELD_LIST;
    v.setDefinitions = view(kSetDefs);
    int r = lynxEncodeVectorInit(b, &v, it, 0, 0);
    XnlVectorEntry a{0, LYNX_VECTOR_A_SET_POSITION, 3, none(), view(e1)};
    XnlVectorEntry d{0, LYNX_VECTOR_A_DELETE_POSITION, 4, none(), none()};
    for (XnlVectorEntry* e : {&a, &d})
      if (r == 0) r = lynxEncodeVectorEntry(it, e);
    return r ? r : lynxEncodeVectorComplete(it, 1);
  });
}

inline Bytes seriesOfElementLists() {
  Bytes row = elementList({{"a", LYNX_DT_ASCII_STRING, {'x', 'y'}}});
  Bytes summary = elementList({{"s", LYNX_DT_UINT32, {0x01}}});
  return build([&](XnlBuffer* b, XnlEncIterator* it) {
    XnlSeries s{};
    s.flags = LYNX_SRF_HAS_SUMMARY_DATA;
    s.dataFormat = LYNX_DF_FMT_ELEMENT_LIST;
    s.summaryData = view(summary);
    int r = lynxEncodeSeriesInit(b, &s, it, 0, 0);
    XnlSeriesEntry e{view(row)};
    for (int i = 0; i < 2; ++i)
      if (r == 0) r = lynxEncodeSeriesItem(it, &e);
    return r ? r : lynxEncodeSeriesComplete(it, 1);
  });
}

// Element list -> map -> field lists with set definitions, beside a filter
// list, a vector, a series, a primitive and an ANSI page copied as they are.
inline Bytes nested() {
  return elementList({{"num", LYNX_DT_INT32, {0x05}},
                      {"map", LYNX_DF_MAP, mapOfFieldLists()},
                      {"filters", LYNX_DF_FILTER_LIST, filterList()},
                      {"vector", LYNX_DF_VECTOR, vectorOfFieldLists()},
                      {"series", LYNX_DF_SERIES, seriesOfElementLists()},
                      {"empty", LYNX_DF_ELEMENT_LIST, {}},
                      {"page", LYNX_DF_ANSI_PAGE, {'x', 'y', 'z'}}});
}

}  // namespace msgtest
