// Helpers of the VEL consumer and provider tests: login attribute element
// lists built with the wire codec, login responses wrapped as item event
// messages, and the connection factory's stand-in wire adapter.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "connections/Connection.h"
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "connections/VEL/EventsAndMessages/VELReqMsg.h"
#include "support/StandInConnection.h"
#include "wire/Data/xnl.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace test {

// One element of a login attribute list: a UInt32 value, a string, or
// (type 0) an element with no data.
struct Elem {
  std::string name;
  uint8_t type;
  uint32_t number = 0;
  std::string text;
};

inline Elem u32(const std::string& name, uint32_t v) { return Elem{name, LYNX_DT_UINT32, v, ""}; }
inline Elem str(const std::string& name, const std::string& v) {
  return Elem{name, LYNX_DT_ASCII_STRING, 0, v};
}

inline std::vector<char> elementList(const std::vector<Elem>& elems) {
  std::vector<char> out(65536);
  XnlBuffer b{static_cast<uint32_t>(out.size()), out.data()};
  XnlEncIterator it{};
  it.majorVersion = 14;
  XnlElementList l{};
  l.flags = LYNX_ELF_HAS_STANDARD_DATA;
  int rc = lynxEncodeElementListInit(&b, &l, &it, 0);
  for (const Elem& e : elems) {
    XnlElementEntry en{};
    en.name = XnlBuffer{static_cast<uint32_t>(e.name.size()), const_cast<char*>(e.name.data())};
    en.dataType = e.type;
    if (e.type == LYNX_DT_UINT32) {
      rc = lynxEncodeElementListElement(&it, &en, &e.number);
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

// A source directory payload keyed by service name: one added entry per
// service whose filter list holds an info filter naming it (or `infoName`).
inline std::vector<char> namedDirectory(const std::vector<std::string>& services,
                                        const std::string& infoName = "") {
  std::vector<char> out(1 << 16);
  XnlBuffer b{static_cast<uint32_t>(out.size()), out.data()};
  XnlEncIterator it{};
  it.majorVersion = 14;
  XnlMap map{};
  map.keyDataType = LYNX_DT_ASCII_STRING;
  map.dataFormat = LYNX_DF_FMT_FILTER_LIST;
  EXPECT_EQ(lynxEncodeMapInit(&b, &map, &it, 0, 0), 0);
  for (const std::string& s : services) {
    XnlMapEntry e{};
    e.action = LYNX_MAP_A_ADD_ENTRY;
    XnlBuffer key{static_cast<uint32_t>(s.size()), const_cast<char*>(s.data())};
    EXPECT_EQ(lynxEncodeMapEntryInit(&it, &e, &key, 0), 0);
    XnlBuffer payload{static_cast<uint32_t>(it.endPos - it.curPos), it.curPos};
    XnlEncIterator fl{};
    fl.majorVersion = 14;
    XnlFilterList list{};
    list.dataFormat = LYNX_DF_FMT_ELEMENT_LIST;
    EXPECT_EQ(lynxEncodeFilterListInit(&payload, &list, &fl), 0);
    std::vector<char> elems = elementList({str("Name", infoName.empty() ? s : infoName)});
    XnlFilterItem f{};
    f.id = 1;
    f.action = LYNX_FILTER_A_SET_ITEM;
    f.dataFormat = LYNX_DF_FMT_ELEMENT_LIST;
    f.payload = XnlBuffer{static_cast<uint32_t>(elems.size()), elems.data()};
    EXPECT_EQ(lynxEncodeFilterItem(&fl, &f), 0);
    EXPECT_EQ(lynxEncodeFilterListComplete(&fl, 1), 0);
    it.curPos = fl.curPos;
    EXPECT_EQ(lynxEncodeMapEntryComplete(&it, 1), 0);
  }
  EXPECT_EQ(lynxEncodeMapComplete(&it, 1), 0);
  out.resize(static_cast<size_t>(it.curPos - out.data()));
  return out;
}

// Decodes a list back into name -> (type, value as text or number).
inline std::vector<Elem> decodeElements(const char* data, size_t length) {
  std::vector<Elem> out;
  XnlBuffer in{static_cast<uint32_t>(length), const_cast<char*>(data)};
  XnlElementList l{};
  XnlDecIterator it{};
  it.majorVersion = 14;
  if (lynxDecodeElementList(&l, &it, nullptr, nullptr, &in) < 0) return out;
  XnlElementEntry e{};
  while (lynxDecodeElement(&e, &it) == 0) {
    Elem x{std::string(e.name.data, e.name.length), e.dataType, 0, ""};
    if (e.dataType == LYNX_DT_UINT32) {
      lynxDecodeUInt32(&e.value, &x.number);
    } else if (e.value.length != 0) {
      x.text.assign(e.value.data, e.value.length);
    }
    out.push_back(x);
  }
  return out;
}

// A login key: user name, optional name type, attribute bytes.
struct LoginKey {
  std::string user;
  std::vector<char> attributes;
  bool withAttributes = true;
  int nameType = -1;  // -1: not carried
  XnlKey key() {
    XnlKey k{};
    k.flags = LYNX_KEY_HAS_NAME;
    k.name = XnlBuffer{static_cast<uint32_t>(user.size()), const_cast<char*>(user.data())};
    if (nameType >= 0) {
      k.flags |= LYNX_KEY_HAS_NAME_TYPE;
      k.nameType = static_cast<uint8_t>(nameType);
    }
    if (withAttributes) {
      k.flags |= LYNX_KEY_HAS_OPAQUE;
      k.opaqueDataFormat = LYNX_DF_FMT_ELEMENT_LIST;
      k.opaque = XnlBuffer{static_cast<uint32_t>(attributes.size()), attributes.data()};
    }
    return k;
  }
};

// A login refresh (class 2) or status (class 3) from `connection`, wrapped
// in a new item event message (deep copy).
inline support::SmartPtr<sessionLayer::VELItemEventImplMsg> loginResponse(
    const sessionLayer::Connection* connection, uint8_t mClass, uint8_t stream, uint8_t data,
    LoginKey& key, const std::string& text = "") {
  XnlMsg m{};
  m.msgBase.mClass = mClass;
  m.msgBase.mType = XNL_MT_LOGIN;
  m.msgBase.xnlMajorVer = 14;
  m.msgBase.streamId = 1;
  XnlState st{};
  st.streamState = stream;
  st.dataState = data;
  st.text = XnlBuffer{static_cast<uint32_t>(text.size()), const_cast<char*>(text.data())};
  if (mClass == LYNX_MC_REFRESH) {
    m.refreshMsg.refreshFlags = LYNX_REFRESH_HAS_KEY | LYNX_REFRESH_SOLICITED;
    m.refreshMsg.state = st;
    m.refreshMsg.refreshKey = key.key();
  } else {
    m.statusMsg.statusFlags = LYNX_STATUS_HAS_KEY | LYNX_STATUS_HAS_STATE;
    m.statusMsg.state = st;
    m.statusMsg.statusKey = key.key();
  }
  support::SmartPtr<sessionLayer::VELItemEventImplMsg> msg(
      sessionLayer::VELItemEventImplMsg::create());
  msg->setLynxMsg(&m, true);
  msg->setConnectionPtr(connection);
  return msg;
}

// The logger hands lines over on its own thread: waits for one that holds
// `needle`, up to ten seconds (a loaded machine may take its time).
template <typename World>
bool eventuallyLogged(World& world, const std::string& needle) {
  for (int i = 0; i < 1000; ++i) {
    if (world.logged(needle)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Registers itself for "LYNX" (and the provider types) while it lives.
class StandInAdapters {
 public:
  StandInAdapters() {
    current() = this;
    for (int i = 0; i < 3; ++i)
      saved_[i] = sessionLayer::Connection::setAcquireFunction(kTypes[i], &acquire);
  }
  ~StandInAdapters() {
    for (int i = 2; i >= 0; --i) sessionLayer::Connection::setAcquireFunction(kTypes[i], saved_[i]);
    for (auto& c : all_) delete c.second;
    current() = nullptr;
  }
  StandInConnection* find(const std::string& name) {
    auto it = all_.find(name);
    return it == all_.end() ? nullptr : it->second;
  }
  // Requests the connections were acquired with (login requests).
  std::vector<void*> contexts;
  std::vector<support::SmartPtr<common::Message>> kept;
  static StandInAdapters*& current() {
    static StandInAdapters* c = nullptr;
    return c;
  }

 private:
  static constexpr sessionLayer::Connection::ConnectionType kTypes[3] = {
      sessionLayer::Connection::LYNX, sessionLayer::Connection::LYNX_PROV,
      sessionLayer::Connection::LYNX_CPROV};
  static sessionLayer::Connection* acquire(const common::QMX_String& name,
                                           const common::PrincipalIdentity*, void* context,
                                           const common::EventSourceFactory*,
                                           sessionLayer::Connection::VELPerfOptimizationEnum) {
    StandInAdapters* self = current();
    StandInConnection*& c = self->all_[name.c_str()];
    if (c == nullptr) c = new StandInConnection(name.c_str(), sessionLayer::Connection::LYNX);
    ++c->refs;
    ++c->acquisitions;
    self->contexts.push_back(context);
    // The adapter keeps the request it sends the login from.
    if (context != nullptr) {
      self->kept.push_back(
          support::SmartPtr<common::Message>(static_cast<sessionLayer::VELReqMsg*>(context)));
    }
    return c;
  }
  std::map<std::string, StandInConnection*> all_;
  sessionLayer::Connection::AcquireFunction saved_[3];
};

}  // namespace test
}  // namespace qmx
