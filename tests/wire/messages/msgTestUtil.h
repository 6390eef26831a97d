// Shared fixtures of the wire message tests: the golden messages (a record and
// the bytes written by hand from the wire layout), a field-by-field record
// comparison and small span helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wire/messages/xnlMsg.h"
#include "xnlTestUtil.h"

namespace msgtest {

using xnltest::Bytes;
using xnltest::cat;
using xnltest::hex;

inline XnlBuffer buf(const char* s) {
  return XnlBuffer{static_cast<uint32_t>(strlen(s)), const_cast<char*>(s)};
}
inline XnlBuffer bufn(const char* s, uint32_t n) { return XnlBuffer{n, const_cast<char*>(s)}; }
inline XnlBuffer none() { return XnlBuffer{0, nullptr}; }
inline Bytes span(const XnlBuffer& b) { return xnltest::spanBytes(b); }
inline XnlBuffer over(Bytes& b) {
  return XnlBuffer{static_cast<uint32_t>(b.size()), reinterpret_cast<char*>(b.data())};
}

inline XnlMsg base(uint8_t cls, uint8_t type, int32_t stream, uint8_t format = 0) {
  XnlMsg m;
  memset(&m, 0, sizeof m);
  m.msgBase.mClass = cls;
  m.msgBase.mType = type;
  m.msgBase.streamId = stream;
  m.msgBase.dataFormat = format;
  m.msgBase.xnlMajorVer = 14;
  return m;
}

// A field list of one field (id 22, two bytes 12 34).
inline const char* kFieldList = "\x08\x00\x01\x00\x16\x02\x12\x34";
constexpr uint32_t kFieldListLen = 8;

struct Golden {
  int line;
  const char* what;
  XnlMsg msg;
  Bytes wire;
};

// One row per class with every optional field, the two layout examples, and
// a close with an extended header. Bytes written from the layout tables.
inline std::vector<Golden> goldenMessages() {
  std::vector<Golden> g;
  {
    // Close for stream 5, domain type 6, nothing else.
    XnlMsg m = base(LYNX_MC_CLOSE, 6, 5);
    g.push_back({__LINE__, "close example", m, {0x00, 0x08, 0x05, 0x06, 0, 0, 0, 5, 0x00, 0x00}});
  }
  {
    // Request, streaming with priority 1/1, key service 10 and name abc.
    XnlMsg m = base(LYNX_MC_REQUEST, 6, 1);
    m.requestMsg.requestFlags = LYNX_REQUEST_STREAMING | LYNX_REQUEST_HAS_PRIORITY;
    m.requestMsg.priorityClass = 1;
    m.requestMsg.priorityCount = 1;
    m.requestMsg.requestKey.flags = LYNX_KEY_HAS_SERVICE_ID | LYNX_KEY_HAS_NAME;
    m.requestMsg.requestKey.serviceId = 10;
    m.requestMsg.requestKey.name = buf("abc");
    g.push_back({__LINE__, "request example", m, {0x00, 0x12, 0x01, 0x06, 0,    0,    0,
                                                  1,    0x06, 0x00, 0x01, 0x01, 0x80, 0x06,
                                                  0x03, 0x0A, 0x03, 0x61, 0x62, 0x63}});
  }
  {
    XnlMsg m = base(LYNX_MC_REQUEST, 6, 7, LYNX_DF_FMT_FIELD_LIST);
    XnlRequestMsg& q = m.requestMsg;
    q.requestFlags = LYNX_REQUEST_HAS_EXTENDED_HEADER | LYNX_REQUEST_HAS_PRIORITY |
                     LYNX_REQUEST_STREAMING | LYNX_REQUEST_HAS_QOS | LYNX_REQUEST_HAS_WORST_QOS;
    q.priorityClass = 3;
    q.priorityCount = 300;
    q.qos.timeliness = 1;
    q.qos.rate = 1;
    q.worstQos.timeliness = 3;
    q.worstQos.rate = 3;
    q.worstQos.dynamic = 1;
    q.worstQos.timeInfo = 500;
    q.worstQos.rateInfo = 1000;
    XnlKey& k = q.requestKey;
    k.flags = 0x3F;
    k.serviceId = 300;
    k.name = buf("IBM");
    k.nameType = 1;
    k.filter = 3;
    k.identifier = -2;
    k.opaqueDataFormat = LYNX_DF_FMT_ELEMENT_LIST;
    k.opaque = bufn("\x08\x00\x00", 3);
    q.extendedHeader = bufn("\xAB\xCD", 2);
    m.msgBase.dataBody = bufn(kFieldList, kFieldListLen);
    Bytes wire = cat({{0x00, 0x2E, 0x01, 0x06, 0, 0, 0, 7},
                      {0x80, 0xC7, 0x04},                    // flags (two bytes), format
                      {0x03, 0xFE, 0x01, 0x2C},              // priority 3, count 300 escaped
                      {0x22},                                // qos 1/1
                      {0x67, 0x01, 0xF4, 0x03, 0xE8},        // worst qos 3/3 dynamic + infos
                      {0x80, 0x16, 0x3F, 0xFE, 0x01, 0x2C},  // key length, flags, service 300
                      {0x03, 'I', 'B', 'M', 0x01},           // name, name type
                      {0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFE},  // filter, identifier
                      {0x05, 0x03, 0x08, 0x00, 0x00},        // attributes
                      {0x02, 0xAB, 0xCD},                    // extended header
                      {0x08, 0x00, 0x01, 0x00, 0x16, 0x02, 0x12, 0x34}});
    g.push_back({__LINE__, "request, every field", m, wire});
  }
  {
    XnlMsg m = base(LYNX_MC_REFRESH, 6, 9, LYNX_DF_FMT_OPAQUE);
    XnlRefreshMsg& f = m.refreshMsg;
    f.refreshFlags = 0xFF;
    f.sequenceNo = 0x01020304;
    f.state.streamState = LYNX_STREAM_OPEN;
    f.state.dataState = LYNX_DATA_OK;
    f.state.text = buf("ok");
    f.groupId = bufn("\x00\x01", 2);
    f.permExp = bufn("\x01\x02\x03", 3);
    f.qos.timeliness = 1;
    f.qos.rate = 1;
    f.refreshKey.flags = LYNX_KEY_HAS_SERVICE_ID | LYNX_KEY_HAS_NAME;
    f.refreshKey.serviceId = 10;
    f.refreshKey.name = buf("abc");
    f.extendedHeader = bufn("\xEE", 1);
    m.msgBase.dataBody = buf("hi");
    Bytes wire = cat({{0x00, 0x24, 0x02, 0x06, 0, 0, 0, 9, 0x80, 0xFF, 0x02},
                      {0x01, 0x02, 0x03, 0x04},      // sequence
                      {0x09, 0x00, 0x02, 'o', 'k'},  // state open/ok, text
                      {0x02, 0x00, 0x01},            // group id
                      {0x03, 0x01, 0x02, 0x03},      // permission data
                      {0x22},                        // qos
                      {0x80, 0x06, 0x03, 0x0A, 0x03, 'a', 'b', 'c'},
                      {0x01, 0xEE},
                      {'h', 'i'}});
    g.push_back({__LINE__, "refresh, every field", m, wire});
  }
  {
    XnlMsg m = base(LYNX_MC_STATUS, 6, 3);
    XnlStatusMsg& s = m.statusMsg;
    s.statusFlags = 0x3F;
    s.state.streamState = LYNX_STREAM_CLOSED;
    s.state.dataState = LYNX_DATA_SUSPECT;
    s.state.code = LYNX_SC_NOT_FOUND;
    s.groupId = bufn("\x00\x05", 2);
    s.permExp = bufn("\xAA", 1);
    s.statusKey.flags = LYNX_KEY_HAS_IDENTIFIER;
    s.statusKey.identifier = 7;
    s.extendedHeader = bufn("\x01\x02", 2);
    Bytes wire = cat({{0x00, 0x1A, 0x03, 0x06, 0, 0, 0, 3, 0x3F, 0x00},
                      {0x22, 0x01, 0x00},  // closed/suspect, not found, no text
                      {0x02, 0x00, 0x05},
                      {0x01, 0xAA},
                      {0x80, 0x05, 0x10, 0, 0, 0, 7},
                      {0x02, 0x01, 0x02}});
    g.push_back({__LINE__, "status, every field", m, wire});
  }
  {
    XnlMsg m = base(LYNX_MC_UPDATE, 6, 10, LYNX_DF_FMT_FIELD_LIST);
    XnlUpdateMsg& u = m.updateMsg;
    u.updateFlags = 0x3F;
    u.updateType = 5;
    u.sequenceNo = 0x100;
    u.conflationCount = 200;
    u.conflationTime = 1000;
    u.permExp = bufn("\xBB\xCC", 2);
    u.updateKey.flags = LYNX_KEY_HAS_FILTER;
    u.updateKey.filter = 5;
    u.extendedHeader = bufn("\x7F", 1);
    m.msgBase.dataBody = bufn(kFieldList, kFieldListLen);
    Bytes wire = cat({{0x00, 0x1D, 0x04, 0x06, 0, 0, 0, 10, 0x3F, 0x04},
                      {0x05, 0x00, 0x00, 0x01, 0x00},  // update type, sequence
                      {0x80, 0xC8, 0x03, 0xE8},        // conflation 200 (two-byte u15), 1000
                      {0x02, 0xBB, 0xCC},
                      {0x80, 0x05, 0x08, 0, 0, 0, 5},
                      {0x01, 0x7F},
                      {0x08, 0x00, 0x01, 0x00, 0x16, 0x02, 0x12, 0x34}});
    g.push_back({__LINE__, "update, every field", m, wire});
  }
  {
    XnlMsg m = base(LYNX_MC_CLOSE, 6, 1);
    m.closeMsg.closeFlags = LYNX_CLOSE_HAS_EXTENDED_HEADER;
    m.closeMsg.extendedHeader = bufn("\xAB\xCD", 2);
    g.push_back({__LINE__,
                 "close, extended header",
                 m,
                 {0x00, 0x0B, 0x05, 0x06, 0, 0, 0, 1, 0x01, 0x00, 0x02, 0xAB, 0xCD}});
  }
  {
    XnlMsg m = base(LYNX_MC_ACK, 6, 11);
    XnlAckMsg& a = m.ackMsg;
    a.ackFlags = LYNX_ACK_HAS_EXTENDED_HEADER | LYNX_ACK_HAS_NAK;
    a.ackId = 0xDEADBEEF;
    a.nakCode = 2;
    a.text = buf("bad");
    a.extendedHeader = bufn("\x55", 1);
    g.push_back({__LINE__, "ack, every field", m,
                 cat({{0x00, 0x13, 0x06, 0x06, 0, 0, 0, 11, 0x03, 0x00},
                      {0xDE, 0xAD, 0xBE, 0xEF, 0x02, 0x03, 'b', 'a', 'd'},
                      {0x01, 0x55}})});
  }
  {
    XnlMsg m = base(LYNX_MC_GENERIC, 0x80, 12);  // an unnamed domain type is carried
    XnlGenericMsg& x = m.genericMsg;
    x.genericFlags = 0x2F;
    x.sequenceNo = 1;
    x.secondarySequenceNo = 2;
    x.permExp = bufn("\x09", 1);
    x.genericKey.flags = LYNX_KEY_HAS_NAME;
    x.genericKey.name = buf("x");
    x.extendedHeader = bufn("\x66", 1);
    g.push_back({__LINE__, "generic, every field", m,
                 cat({{0x00, 0x19, 0x07, 0x80, 0, 0, 0, 12, 0x2F, 0x00},
                      {0, 0, 0, 1, 0, 0, 0, 2},
                      {0x01, 0x09},
                      {0x80, 0x03, 0x02, 0x01, 'x'},
                      {0x01, 0x66}})});
  }
  return g;
}

// Compares the fields the flags make present, buffers by their bytes.
inline void expectSameKey(const XnlKey& want, const XnlKey& got) {
  EXPECT_EQ(want.flags, got.flags);
  if (want.flags & LYNX_KEY_HAS_SERVICE_ID) {
    EXPECT_EQ(want.serviceId, got.serviceId);
  }
  if (want.flags & LYNX_KEY_HAS_NAME) {
    EXPECT_EQ(span(want.name), span(got.name));
  }
  if ((want.flags & LYNX_KEY_HAS_NAME_TYPE) && (want.flags & LYNX_KEY_HAS_NAME)) {
    EXPECT_EQ(want.nameType, got.nameType);
  }
  if (want.flags & LYNX_KEY_HAS_FILTER) {
    EXPECT_EQ(want.filter, got.filter);
  }
  if (want.flags & LYNX_KEY_HAS_IDENTIFIER) {
    EXPECT_EQ(want.identifier, got.identifier);
  }
  if (want.flags & LYNX_KEY_HAS_OPAQUE) {
    EXPECT_EQ(want.opaqueDataFormat, got.opaqueDataFormat);
    EXPECT_EQ(span(want.opaque), span(got.opaque));
  }
}

inline void expectSameQos(const XnlQos& a, const XnlQos& b) {
  EXPECT_EQ(a.timeliness, b.timeliness);
  EXPECT_EQ(a.rate, b.rate);
  EXPECT_EQ(a.dynamic, b.dynamic);
  if (a.timeliness > 2) {
    EXPECT_EQ(a.timeInfo, b.timeInfo);
  }
  if (a.rate > 2) {
    EXPECT_EQ(a.rateInfo, b.rateInfo);
  }
}

inline void expectSameState(const XnlState& a, const XnlState& b) {
  EXPECT_EQ(a.streamState, b.streamState);
  EXPECT_EQ(a.dataState, b.dataState);
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(span(a.text), span(b.text));
}

inline void expectSameMsg(const XnlMsg& w, const XnlMsg& g) {
  ASSERT_EQ(w.msgBase.mClass, g.msgBase.mClass);
  EXPECT_EQ(w.msgBase.mType, g.msgBase.mType);
  EXPECT_EQ(w.msgBase.streamId, g.msgBase.streamId);
  EXPECT_EQ(w.msgBase.dataFormat, g.msgBase.dataFormat);
  EXPECT_EQ(span(w.msgBase.dataBody), span(g.msgBase.dataBody));
  switch (w.msgBase.mClass) {
    case LYNX_MC_REQUEST: {
      const XnlRequestMsg &a = w.requestMsg, &b = g.requestMsg;
      EXPECT_EQ(a.requestFlags, b.requestFlags);
      if (a.requestFlags & LYNX_REQUEST_HAS_PRIORITY) {
        EXPECT_EQ(a.priorityClass, b.priorityClass);
        EXPECT_EQ(a.priorityCount, b.priorityCount);
      }
      if (a.requestFlags & LYNX_REQUEST_HAS_QOS) expectSameQos(a.qos, b.qos);
      if (a.requestFlags & LYNX_REQUEST_HAS_WORST_QOS) expectSameQos(a.worstQos, b.worstQos);
      expectSameKey(a.requestKey, b.requestKey);
      if (a.requestFlags & 1) {
        EXPECT_EQ(span(a.extendedHeader), span(b.extendedHeader));
      }
      break;
    }
    case LYNX_MC_REFRESH: {
      const XnlRefreshMsg &a = w.refreshMsg, &b = g.refreshMsg;
      EXPECT_EQ(a.refreshFlags, b.refreshFlags);
      if (a.refreshFlags & LYNX_REFRESH_HAS_SEQUENCE_NO) {
        EXPECT_EQ(a.sequenceNo, b.sequenceNo);
      }
      expectSameState(a.state, b.state);
      EXPECT_EQ(span(a.groupId), span(b.groupId));
      if (a.refreshFlags & LYNX_REFRESH_HAS_PERM_EXP) {
        EXPECT_EQ(span(a.permExp), span(b.permExp));
      }
      if (a.refreshFlags & LYNX_REFRESH_HAS_QOS) expectSameQos(a.qos, b.qos);
      if (a.refreshFlags & LYNX_REFRESH_HAS_KEY) expectSameKey(a.refreshKey, b.refreshKey);
      if (a.refreshFlags & 1) {
        EXPECT_EQ(span(a.extendedHeader), span(b.extendedHeader));
      }
      break;
    }
    case LYNX_MC_STATUS: {
      const XnlStatusMsg &a = w.statusMsg, &b = g.statusMsg;
      EXPECT_EQ(a.statusFlags, b.statusFlags);
      if (a.statusFlags & LYNX_STATUS_HAS_STATE) expectSameState(a.state, b.state);
      if (a.statusFlags & LYNX_STATUS_HAS_GROUP_ID) {
        EXPECT_EQ(span(a.groupId), span(b.groupId));
      }
      if (a.statusFlags & LYNX_STATUS_HAS_PERM_EXP) {
        EXPECT_EQ(span(a.permExp), span(b.permExp));
      }
      if (a.statusFlags & LYNX_STATUS_HAS_KEY) expectSameKey(a.statusKey, b.statusKey);
      if (a.statusFlags & 1) {
        EXPECT_EQ(span(a.extendedHeader), span(b.extendedHeader));
      }
      break;
    }
    case LYNX_MC_UPDATE: {
      const XnlUpdateMsg &a = w.updateMsg, &b = g.updateMsg;
      EXPECT_EQ(a.updateFlags, b.updateFlags);
      EXPECT_EQ(a.updateType, b.updateType);
      if (a.updateFlags & LYNX_UPDATE_HAS_SEQUENCE_NO) {
        EXPECT_EQ(a.sequenceNo, b.sequenceNo);
      }
      if (a.updateFlags & LYNX_UPDATE_HAS_CONFLATION) {
        EXPECT_EQ(a.conflationCount, b.conflationCount);
        EXPECT_EQ(a.conflationTime, b.conflationTime);
      }
      if (a.updateFlags & LYNX_UPDATE_HAS_PERM_EXP) {
        EXPECT_EQ(span(a.permExp), span(b.permExp));
      }
      if (a.updateFlags & LYNX_UPDATE_HAS_KEY) expectSameKey(a.updateKey, b.updateKey);
      if (a.updateFlags & 1) {
        EXPECT_EQ(span(a.extendedHeader), span(b.extendedHeader));
      }
      break;
    }
    case LYNX_MC_CLOSE:
      EXPECT_EQ(w.closeMsg.closeFlags, g.closeMsg.closeFlags);
      if (w.closeMsg.closeFlags & 1) {
        EXPECT_EQ(span(w.closeMsg.extendedHeader), span(g.closeMsg.extendedHeader));
      }
      break;
    case LYNX_MC_ACK: {
      const XnlAckMsg &a = w.ackMsg, &b = g.ackMsg;
      EXPECT_EQ(a.ackFlags, b.ackFlags);
      EXPECT_EQ(a.ackId, b.ackId);
      if (a.ackFlags & LYNX_ACK_HAS_NAK) {
        EXPECT_EQ(a.nakCode, b.nakCode);
        EXPECT_EQ(span(a.text), span(b.text));
      }
      if (a.ackFlags & 1) {
        EXPECT_EQ(span(a.extendedHeader), span(b.extendedHeader));
      }
      break;
    }
    case LYNX_MC_GENERIC: {
      const XnlGenericMsg &a = w.genericMsg, &b = g.genericMsg;
      EXPECT_EQ(a.genericFlags, b.genericFlags);
      if (a.genericFlags & LYNX_GENERIC_HAS_SEQUENCE_NO) {
        EXPECT_EQ(a.sequenceNo, b.sequenceNo);
      }
      if (a.genericFlags & LYNX_GENERIC_HAS_SECONDARY_SEQUENCE_NO) {
        EXPECT_EQ(a.secondarySequenceNo, b.secondarySequenceNo);
      }
      if (a.genericFlags & LYNX_GENERIC_HAS_PERM_EXP) {
        EXPECT_EQ(span(a.permExp), span(b.permExp));
      }
      if (a.genericFlags & LYNX_GENERIC_HAS_KEY) expectSameKey(a.genericKey, b.genericKey);
      if (a.genericFlags & 1) {
        EXPECT_EQ(span(a.extendedHeader), span(b.extendedHeader));
      }
      break;
    }
  }
}

// Encodes `m` whole into a fresh buffer; the bytes, or empty with *rc set.
inline Bytes encode(const XnlMsg& m, int* rc = nullptr, size_t room = 4096) {
  xnltest::Out out(room);
  XnlEncIterator it{};
  int r = lynxEncodeMsg(&out.buf, &it, &m);
  if (rc) *rc = r;
  if (r != 0) return Bytes();
  return out.upTo(it.curPos);
}

}  // namespace msgtest
