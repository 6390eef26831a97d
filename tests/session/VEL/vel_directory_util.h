// Source directory fixtures for the VEL consumer tests, built with the real
// wire codec: element lists with any value the directory uses, filter
// lists, directory maps keyed by service id, and directory messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wire/Data/xnl.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace test {
namespace dir {

using Bytes = std::vector<char>;

// One element: u32, text (ascii), buffer, state, or an array of u32 items
// (one byte each), texts or QoS.
struct E {
  std::string name;
  uint8_t type = 0;
  uint32_t number = 0;
  std::string text;
  XnlState state{};
  std::vector<uint32_t> numbers;
  std::vector<std::string> texts;
  std::vector<XnlQos> qos;
  uint8_t arrayType = 0;
};

inline E u32(const std::string& n, uint32_t v) {
  E e;
  e.name = n;
  e.type = LYNX_DT_UINT32;
  e.number = v;
  return e;
}
inline E ascii(const std::string& n, const std::string& v) {
  E e;
  e.name = n;
  e.type = LYNX_DT_ASCII_STRING;
  e.text = v;
  return e;
}
inline E buffer(const std::string& n, const std::string& v) {
  E e;
  e.name = n;
  e.type = LYNX_DT_BUFFER;
  e.text = v;
  return e;
}
inline E state(const std::string& n, uint8_t stream, uint8_t data, uint8_t code,
               const std::string& text) {
  E e;
  e.name = n;
  e.type = LYNX_DT_STATE;
  e.state.streamState = stream;
  e.state.dataState = data;
  e.state.code = code;
  e.text = text;
  return e;
}
inline E caps(const std::vector<uint32_t>& v) {
  E e;
  e.name = "Capabilities";
  e.type = LYNX_DT_ARRAY;
  e.arrayType = LYNX_DT_UINT32;
  e.numbers = v;
  return e;
}
inline E texts(const std::string& n, const std::vector<std::string>& v) {
  E e;
  e.name = n;
  e.type = LYNX_DT_ARRAY;
  e.arrayType = LYNX_DT_ASCII_STRING;
  e.texts = v;
  return e;
}
inline E qosList(const std::vector<XnlQos>& v) {
  E e;
  e.name = "QoS";
  e.type = LYNX_DT_ARRAY;
  e.arrayType = LYNX_DT_QOS;
  e.qos = v;
  return e;
}
inline XnlQos qos(uint8_t timeliness, uint8_t rate, bool dynamic = false) {
  XnlQos q{};
  q.timeliness = timeliness;
  q.rate = rate;
  q.dynamic = dynamic ? 1 : 0;
  return q;
}

inline Bytes elements(const std::vector<E>& elems) {
  Bytes out(1 << 16);
  XnlBuffer b{static_cast<uint32_t>(out.size()), out.data()};
  XnlEncIterator it{};
  it.majorVersion = 14;
  XnlElementList l{};
  l.flags = LYNX_ELF_HAS_STANDARD_DATA;
  EXPECT_EQ(lynxEncodeElementListInit(&b, &l, &it, 0), 0);
  for (const E& e : elems) {
    XnlElementEntry en{};
    en.name = XnlBuffer{static_cast<uint32_t>(e.name.size()), const_cast<char*>(e.name.data())};
    en.dataType = e.type;
    int rc = 0;
    if (e.type == LYNX_DT_UINT32) {
      rc = lynxEncodeElementListElement(&it, &en, &e.number);
    } else if (e.type == LYNX_DT_STATE) {
      XnlState st = e.state;
      st.text = XnlBuffer{static_cast<uint32_t>(e.text.size()), const_cast<char*>(e.text.data())};
      rc = lynxEncodeElementListElement(&it, &en, &st);
    } else if (e.type == LYNX_DT_ARRAY) {
      Bytes arr(1 << 16);
      XnlBuffer ab{static_cast<uint32_t>(arr.size()), arr.data()};
      XnlEncIterator ai{};
      ai.majorVersion = 14;
      XnlArray a{};
      a.dataType = e.arrayType;
      a.itemLength = e.arrayType == LYNX_DT_UINT32 ? 1 : 0;
      EXPECT_EQ(lynxEncodeArrayInit(&ab, &a, &ai), 0);
      for (uint32_t n : e.numbers) EXPECT_EQ(lynxEncodeArrayItem(&ai, &n), 0);
      for (const std::string& t : e.texts) {
        XnlBuffer v{static_cast<uint32_t>(t.size()), const_cast<char*>(t.data())};
        EXPECT_EQ(lynxEncodeArrayItem(&ai, &v), 0);
      }
      for (const XnlQos& q : e.qos) EXPECT_EQ(lynxEncodeArrayItem(&ai, &q), 0);
      EXPECT_EQ(lynxEncodeArrayComplete(&ai, 1), 0);
      en.value = XnlBuffer{static_cast<uint32_t>(ai.curPos - arr.data()), arr.data()};
      rc = lynxEncodeElementListElementPreEncoded(&it, &en);
    } else {
      XnlBuffer v{static_cast<uint32_t>(e.text.size()), const_cast<char*>(e.text.data())};
      rc = lynxEncodeElementListElement(&it, &en, &v);
    }
    EXPECT_EQ(rc, 0) << e.name;
  }
  EXPECT_EQ(lynxEncodeElementListComplete(&it, 1), 0);
  out.resize(static_cast<size_t>(it.curPos - out.data()));
  return out;
}

struct F {
  uint8_t id;
  uint8_t action;
  Bytes payload;
  uint8_t format = 0;  // own container type; 0: the list's (element list)
};

inline Bytes filterList(const std::vector<F>& items) {
  Bytes out(1 << 16);
  XnlBuffer b{static_cast<uint32_t>(out.size()), out.data()};
  XnlEncIterator it{};
  it.majorVersion = 14;
  XnlFilterList l{};
  l.dataFormat = LYNX_DF_FMT_ELEMENT_LIST;
  EXPECT_EQ(lynxEncodeFilterListInit(&b, &l, &it), 0);
  for (const F& f : items) {
    XnlFilterItem fi{};
    fi.id = f.id;
    fi.action = f.action;
    if (f.format != 0) {
      fi.flags = LYNX_FTEF_HAS_CONTAINER_TYPE;
      fi.dataFormat = f.format;
    }
    fi.payload = XnlBuffer{static_cast<uint32_t>(f.payload.size()),
                           f.payload.empty() ? nullptr : const_cast<char*>(f.payload.data())};
    EXPECT_EQ(lynxEncodeFilterItem(&it, &fi), 0);
  }
  EXPECT_EQ(lynxEncodeFilterListComplete(&it, 1), 0);
  out.resize(static_cast<size_t>(it.curPos - out.data()));
  return out;
}

struct Entry {
  uint32_t key;
  uint8_t action;
  Bytes filters;
};

inline Bytes directory(const std::vector<Entry>& entries) {
  Bytes out(1 << 18);
  XnlBuffer b{static_cast<uint32_t>(out.size()), out.data()};
  XnlEncIterator it{};
  it.majorVersion = 14;
  XnlMap m{};
  m.keyDataType = LYNX_DT_UINT32;
  m.dataFormat = LYNX_DF_FMT_FILTER_LIST;
  EXPECT_EQ(lynxEncodeMapInit(&b, &m, &it, 0, 0), 0);
  for (const Entry& e : entries) {
    XnlMapEntry me{};
    me.action = e.action;
    char kb[8];
    XnlBuffer key{sizeof kb, kb};
    EXPECT_EQ(lynxEncodeItem(&key, LYNX_DT_UINT32, &e.key), 0);
    me.key = key;
    if (e.action != LYNX_MAP_A_DELETE_ENTRY) {
      me.payload = XnlBuffer{static_cast<uint32_t>(e.filters.size()),
                             e.filters.empty() ? nullptr : const_cast<char*>(e.filters.data())};
    }
    EXPECT_EQ(lynxEncodeMapEntry(&it, &me), 0) << e.key;
  }
  EXPECT_EQ(lynxEncodeMapComplete(&it, 1), 0);
  out.resize(static_cast<size_t>(it.curPos - out.data()));
  return out;
}

// A directory refresh (class 2) or update (class 4) whose payload is `map`
// (which must outlive the message).
inline XnlMsg directoryMsg(uint8_t mClass, const Bytes& map, uint8_t format = LYNX_DF_FMT_MAP) {
  XnlMsg m{};
  m.msgBase.mClass = mClass;
  m.msgBase.mType = XNL_MT_SOURCE;
  m.msgBase.xnlMajorVer = 14;
  m.msgBase.dataFormat = format;
  m.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(map.size()), const_cast<char*>(map.data())};
  if (mClass == LYNX_MC_REFRESH) m.refreshMsg.refreshFlags = LYNX_REFRESH_COMPLETE;
  return m;
}

// The usual service: name, vendor, state up and accepting, capabilities.
inline Bytes service(const std::string& name, uint32_t up = 1, uint32_t accepting = 1,
                     const std::string& vendor = "V", std::vector<uint32_t> capabilities = {6}) {
  return filterList({F{1, LYNX_FILTER_A_SET_ITEM,
                       elements({ascii("Name", name), ascii("Vendor", vendor), caps(capabilities),
                                 qosList({qos(1, 1)})})},
                     F{2, LYNX_FILTER_A_SET_ITEM,
                       elements({u32("ServiceState", up), u32("AcceptingRequests", accepting)})}});
}

}  // namespace dir
}  // namespace test
}  // namespace qmx
