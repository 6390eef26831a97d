#include "support/peers/WireSink.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

#include "wire/Data/xnl.h"
#include "wire/trace/xmlDump.h"

namespace qmx {
namespace test {

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

XnlBuffer text(const char* s) {
  return XnlBuffer{static_cast<uint32_t>(strlen(s)), const_cast<char*>(s)};
}

bool sameName(const XnlBuffer& b, const char* name) {
  return b.length == strlen(name) && memcmp(b.data, name, b.length) == 0;
}

std::string quoted(const XnlBuffer& b) {
  std::string out = "\"";
  for (uint32_t i = 0; i < b.length; ++i) {
    const unsigned char c = static_cast<unsigned char>(b.data[i]);
    out += c >= 0x20 && c < 0x7f && c != '"' ? static_cast<char>(c) : '?';
  }
  return out + "\"";
}

// The info filter's element list: the service's name and the item domains
// it serves (market price, by order, by price, maker).
std::vector<char> infoList(const std::string& name) {
  std::vector<char> caps(64);
  XnlBuffer cb{static_cast<uint32_t>(caps.size()), caps.data()};
  XnlEncIterator ci{};
  ci.majorVersion = 14;
  XnlArray a{};
  a.dataType = LYNX_DT_UINT32;
  a.itemLength = 1;
  lynxEncodeArrayInit(&cb, &a, &ci);
  for (uint32_t domain : {6u, 7u, 8u, 9u}) lynxEncodeArrayItem(&ci, &domain);
  lynxEncodeArrayComplete(&ci, 1);

  std::vector<char> out(1024);
  XnlBuffer b{static_cast<uint32_t>(out.size()), out.data()};
  XnlEncIterator it{};
  it.majorVersion = 14;
  XnlElementList l{};
  l.flags = LYNX_ELF_HAS_STANDARD_DATA;
  lynxEncodeElementListInit(&b, &l, &it, 0);
  XnlElementEntry en{};
  en.name = text("Name");
  en.dataType = LYNX_DT_ASCII_STRING;
  XnlBuffer v{static_cast<uint32_t>(name.size()), const_cast<char*>(name.data())};
  lynxEncodeElementListElement(&it, &en, &v);
  XnlElementEntry ce{};
  ce.name = text("Capabilities");
  ce.dataType = LYNX_DT_ARRAY;
  ce.value = XnlBuffer{static_cast<uint32_t>(ci.curPos - caps.data()), caps.data()};
  lynxEncodeElementListElementPreEncoded(&it, &ce);
  lynxEncodeElementListComplete(&it, 1);
  out.resize(static_cast<size_t>(it.curPos - out.data()));
  return out;
}

// The value of element `name` in an element list, as text; empty when the
// list does not decode or has no such element.
std::string element(const XnlBuffer& list, uint8_t major, uint8_t minor, const char* name) {
  XnlElementList l{};
  XnlDecIterator dec{};
  dec.majorVersion = major;
  dec.minorVersion = minor;
  if (lynxDecodeElementList(&l, &dec, nullptr, nullptr, &list) < 0) return "";
  for (;;) {
    XnlElementEntry e{};
    const int r = lynxDecodeElement(&e, &dec);
    if (r < 0 || r == LYNX_RET_END_OF_CONTAINER) return "";
    if (!sameName(e.name, name)) continue;
    if (e.dataType == LYNX_DT_ASCII_STRING) return std::string(e.value.data, e.value.length);
    uint32_t v = 0;
    XnlBuffer value = e.value;
    return lynxDecodeUInt32(&value, &v) >= 0 ? std::to_string(v) : "";
  }
}

// " service <key> "<name>"" for each entry of a directory map.
std::string services(const XnlMsg& m) {
  std::string out;
  XnlMap map{};
  XnlDecIterator dec{};
  dec.majorVersion = m.msgBase.xnlMajorVer;
  dec.minorVersion = m.msgBase.xnlMinorVer;
  XnlBuffer body = m.msgBase.dataBody;
  if (lynxDecodeMap(&map, &dec, &body) < 0) return " (directory does not decode)";
  for (;;) {
    XnlMapEntry e{};
    const int r = lynxDecodeMapEntry(&e, &dec);
    if (r == LYNX_RET_END_OF_CONTAINER) break;
    if (r < 0) return out + " (directory entry does not decode)";
    std::string key;
    if (map.keyDataType == LYNX_DT_ASCII_STRING) {
      key = quoted(e.key);
    } else {
      uint32_t id = 0;
      XnlBuffer k = e.key;
      key = lynxDecodeUInt32(&k, &id) >= 0 ? std::to_string(id) : "?";
    }
    out += " service " + key;
    if (map.dataFormat != LYNX_DF_FMT_FILTER_LIST || e.payload.length == 0) continue;
    XnlFilterList fl{};
    XnlDecIterator fdec{};
    fdec.majorVersion = dec.majorVersion;
    fdec.minorVersion = dec.minorVersion;
    XnlBuffer payload = e.payload;
    if (lynxDecodeFilterList(&fl, &fdec, &payload) < 0) continue;
    for (;;) {
      XnlFilterItem f{};
      const int fr = lynxDecodeFilterItem(&f, &fdec);
      if (fr < 0 || fr == LYNX_RET_END_OF_CONTAINER) break;
      if (f.id != 1 || f.payload.length == 0) continue;
      const std::string name = element(f.payload, dec.majorVersion, dec.minorVersion, "Name");
      if (!name.empty()) out += " \"" + name + "\"";
    }
  }
  return out;
}

std::string keyText(const XnlKey& k) {
  std::string out;
  if (k.flags & LYNX_KEY_HAS_SERVICE_ID) out += " service " + std::to_string(k.serviceId);
  if (k.flags & LYNX_KEY_HAS_NAME) out += " name " + quoted(k.name);
  return out;
}

std::string stateText(const XnlState& s) {
  std::string out = " state " + std::to_string(s.streamState) + "/" + std::to_string(s.dataState) +
                    " code " + std::to_string(s.code);
  if (s.text.length != 0) out += " text " + quoted(s.text);
  return out;
}

}  // namespace

WireSink::WireSink(const WireSinkOptions& options, std::function<void(const std::string&)> print)
    : o_(options),
      print_(std::move(print)),
      peer_(WireChannelPeer::serverOn(options.port, options.bind, options.pingSec)) {}

void WireSink::say(const std::string& line) {
  if (print_) print_(line);
}

bool WireSink::step() {
  if (!peer_.listening()) return false;
  peer_.step();
  if (peer_.active() != wasActive_) {
    wasActive_ = peer_.active();
    say(wasActive_ ? "lynxsink: channel up" : "lynxsink: channel down");
    lastPingMs_ = nowMs();
  }
  // What arrived is answered and described, then forgotten.
  for (const WireChannelPeer::Received& r : peer_.takeReceived()) handle(r.msg);
  if (peer_.active()) {
    // Pings at a third of the negotiated time-out keep the channel alive.
    const int32_t timeout = peer_.channel()->pingTimeout > 0 ? peer_.channel()->pingTimeout : 60;
    if (nowMs() - lastPingMs_ >= int64_t(timeout) * 1000 / 3) {
      peer_.ping();
      lastPingMs_ = nowMs();
    }
  }
  return true;
}

bool WireSink::stepUntil(const std::function<bool()>& pred, int ms) {
  const int64_t end = nowMs() + ms;
  while (nowMs() < end) {
    step();
    if (pred()) return true;
    usleep(500);
  }
  return pred();
}

void WireSink::handle(const XnlMsg& m) {
  ++messages_;
  if (print_) say("lynxsink: " + describe(m));
  if (print_ && o_.xml) {
    char* text = nullptr;
    size_t size = 0;
    if (FILE* f = open_memstream(&text, &size)) {
      decodeMsgToXML(f, &m, nullptr);
      fclose(f);
      if (size != 0 && text[size - 1] == '\n') text[size - 1] = '\0';
      say(text);
    }
    free(text);
  }
  if (m.msgBase.mClass != LYNX_MC_REQUEST) {
    // A publisher's directory names the services its items are stamped with.
    if (firstService_ == 0 && m.msgBase.mType == XNL_MT_SOURCE &&
        m.msgBase.mClass == LYNX_MC_REFRESH && m.msgBase.dataFormat == LYNX_DF_FMT_MAP) {
      XnlMap map{};
      XnlDecIterator dec{};
      dec.majorVersion = m.msgBase.xnlMajorVer;
      dec.minorVersion = m.msgBase.xnlMinorVer;
      XnlBuffer body = m.msgBase.dataBody;
      XnlMapEntry e{};
      uint32_t id = 0;
      if (lynxDecodeMap(&map, &dec, &body) >= 0 && map.keyDataType != LYNX_DT_ASCII_STRING &&
          lynxDecodeMapEntry(&e, &dec) == 0 && lynxDecodeUInt32(&e.key, &id) >= 0 && id < 65536)
        firstService_ = static_cast<uint16_t>(id);
    }
    return;
  }
  switch (m.msgBase.mType) {
    case XNL_MT_LOGIN:
      answerLogin(m);
      break;
    case XNL_MT_SOURCE:
      answerDirectory(m);
      break;
    default:
      answerItem(m);
      break;
  }
}

void WireSink::answerLogin(const XnlMsg& m) {
  ++logins_;
  const uint32_t r = role(m);
  if (r == 1) ++publisherLogins_;
  std::vector<char> attrs =
      loginAttributes(o_.supportPauseResume, o_.singleOpen, o_.allowSuspectData);
  XnlMsg a{};
  a.msgBase.mClass = LYNX_MC_REFRESH;
  a.msgBase.mType = XNL_MT_LOGIN;
  a.msgBase.streamId = m.msgBase.streamId;
  a.refreshMsg.refreshFlags = LYNX_REFRESH_COMPLETE | LYNX_REFRESH_SOLICITED | LYNX_REFRESH_HAS_KEY;
  a.refreshMsg.state.streamState = LYNX_STREAM_OPEN;
  a.refreshMsg.state.dataState = LYNX_DATA_OK;
  a.refreshMsg.state.text = text("Login accepted by lynxsink");
  a.refreshMsg.refreshKey = m.requestMsg.requestKey;
  a.refreshMsg.refreshKey.flags |= LYNX_KEY_HAS_OPAQUE;
  a.refreshMsg.refreshKey.opaqueDataFormat = LYNX_DF_FMT_ELEMENT_LIST;
  a.refreshMsg.refreshKey.opaque = XnlBuffer{static_cast<uint32_t>(attrs.size()), attrs.data()};
  peer_.send(a);
  say(std::string("lynxsink: login ") + quoted(m.requestMsg.requestKey.name) + " role " +
      std::to_string(r) + (r == 1 ? " (publisher)" : "") + " granted");
}

void WireSink::answerDirectory(const XnlMsg& m) {
  std::vector<char> body = directory(o_.services, false);
  XnlMsg a{};
  a.msgBase.mClass = LYNX_MC_REFRESH;
  a.msgBase.mType = XNL_MT_SOURCE;
  a.msgBase.streamId = m.msgBase.streamId;
  a.msgBase.dataFormat = LYNX_DF_FMT_MAP;
  a.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(body.size()), body.data()};
  a.refreshMsg.refreshFlags = LYNX_REFRESH_COMPLETE | LYNX_REFRESH_SOLICITED | LYNX_REFRESH_HAS_KEY;
  a.refreshMsg.state.streamState = LYNX_STREAM_OPEN;
  a.refreshMsg.state.dataState = LYNX_DATA_OK;
  a.refreshMsg.refreshKey.flags = LYNX_KEY_HAS_FILTER;
  a.refreshMsg.refreshKey.filter = m.requestMsg.requestKey.filter;
  peer_.send(a);
}

void WireSink::answerItem(const XnlMsg& m) {
  ++itemRequests_;
  XnlMsg a{};
  a.msgBase.mType = m.msgBase.mType;
  a.msgBase.streamId = m.msgBase.streamId;
  std::vector<char> fields(64);
  if (o_.answerItems) {
    // A refresh with one field (22, a price in hundredths).
    XnlBuffer b{static_cast<uint32_t>(fields.size()), fields.data()};
    XnlEncIterator it{};
    it.majorVersion = 14;
    XnlFieldList l{};
    l.flags = LYNX_FLF_HAS_STANDARD_DATA;
    lynxEncodeFieldListInit(&b, &l, &it, 0);
    XnlFieldEntry e{};
    e.fieldId = 22;
    const uint32_t price = 10000;
    lynxEncodeFieldListField(&it, &e, LYNX_DT_UINT32, &price);
    lynxEncodeFieldListComplete(&it, 1);
    fields.resize(static_cast<size_t>(it.curPos - fields.data()));
    a.msgBase.mClass = LYNX_MC_REFRESH;
    a.msgBase.dataFormat = LYNX_DF_FMT_FIELD_LIST;
    a.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(fields.size()), fields.data()};
    a.refreshMsg.refreshFlags =
        LYNX_REFRESH_COMPLETE | LYNX_REFRESH_SOLICITED | LYNX_REFRESH_HAS_KEY;
    a.refreshMsg.state.streamState = (m.requestMsg.requestFlags & LYNX_REQUEST_STREAMING)
                                         ? LYNX_STREAM_OPEN
                                         : LYNX_STREAM_NON_STREAMING;
    a.refreshMsg.state.dataState = LYNX_DATA_OK;
    a.refreshMsg.refreshKey = m.requestMsg.requestKey;
    a.refreshMsg.refreshKey.flags &= ~LYNX_KEY_HAS_OPAQUE;
  } else {
    a.msgBase.mClass = LYNX_MC_STATUS;
    a.statusMsg.statusFlags = LYNX_STATUS_HAS_STATE | LYNX_STATUS_HAS_KEY;
    a.statusMsg.state.streamState = LYNX_STREAM_CLOSED;
    a.statusMsg.state.dataState = LYNX_DATA_SUSPECT;
    a.statusMsg.state.code = LYNX_SC_NOT_FOUND;
    a.statusMsg.state.text = text("lynxsink publishes no items");
    a.statusMsg.statusKey = m.requestMsg.requestKey;
    a.statusMsg.statusKey.flags &= ~LYNX_KEY_HAS_OPAQUE;
  }
  peer_.send(a);
}

bool WireSink::request(const std::string& item, uint8_t domain) {
  XnlMsg m{};
  m.msgBase.mClass = LYNX_MC_REQUEST;
  m.msgBase.mType = domain;
  m.msgBase.streamId = nextStream_;
  m.requestMsg.requestFlags = LYNX_REQUEST_STREAMING;
  m.requestMsg.requestKey.flags = LYNX_KEY_HAS_NAME | LYNX_KEY_HAS_SERVICE_ID;
  m.requestMsg.requestKey.serviceId = firstService_ != 0 ? firstService_ : 1;
  m.requestMsg.requestKey.name =
      XnlBuffer{static_cast<uint32_t>(item.size()), const_cast<char*>(item.data())};
  if (!peer_.send(m)) return false;
  say("lynxsink: request " + item + " on stream " + std::to_string(nextStream_));
  ++nextStream_;
  return true;
}

std::string WireSink::describe(const XnlMsg& m) {
  const char* name = lynxMsgClassString(m.msgBase.mClass);
  std::string out = name != nullptr ? name : "class " + std::to_string(m.msgBase.mClass);
  out += " domain " + std::to_string(m.msgBase.mType) + " stream " +
         std::to_string(m.msgBase.streamId);
  switch (m.msgBase.mClass) {
    case LYNX_MC_REQUEST:
      out += keyText(m.requestMsg.requestKey);
      break;
    case LYNX_MC_REFRESH:
      if (m.refreshMsg.refreshFlags & LYNX_REFRESH_HAS_KEY) out += keyText(m.refreshMsg.refreshKey);
      out += stateText(m.refreshMsg.state);
      break;
    case LYNX_MC_STATUS:
      if (m.statusMsg.statusFlags & LYNX_STATUS_HAS_KEY) out += keyText(m.statusMsg.statusKey);
      if (m.statusMsg.statusFlags & LYNX_STATUS_HAS_STATE) out += stateText(m.statusMsg.state);
      break;
    case LYNX_MC_UPDATE:
      if (m.updateMsg.updateFlags & LYNX_UPDATE_HAS_KEY) out += keyText(m.updateMsg.updateKey);
      break;
    default:
      break;
  }
  if (m.msgBase.dataBody.length != 0)
    out += " payload " + std::to_string(m.msgBase.dataBody.length) + " bytes";
  if (m.msgBase.mType == XNL_MT_SOURCE && m.msgBase.dataFormat == LYNX_DF_FMT_MAP &&
      (m.msgBase.mClass == LYNX_MC_REFRESH || m.msgBase.mClass == LYNX_MC_UPDATE))
    out += services(m);
  return out;
}

std::vector<char> WireSink::numbers(const std::vector<std::pair<const char*, long>>& values) {
  std::vector<char> out(1024);
  XnlBuffer b{static_cast<uint32_t>(out.size()), out.data()};
  XnlEncIterator it{};
  it.majorVersion = 14;
  XnlElementList l{};
  l.flags = LYNX_ELF_HAS_STANDARD_DATA;
  lynxEncodeElementListInit(&b, &l, &it, 0);
  for (const auto& v : values) {
    if (v.second < 0) continue;
    XnlElementEntry en{};
    en.name = text(v.first);
    en.dataType = LYNX_DT_UINT32;
    const uint32_t value = static_cast<uint32_t>(v.second);
    lynxEncodeElementListElement(&it, &en, &value);
  }
  lynxEncodeElementListComplete(&it, 1);
  out.resize(static_cast<size_t>(it.curPos - out.data()));
  return out;
}

std::vector<char> WireSink::loginAttributes(long supportPauseResume, long singleOpen,
                                            long allowSuspectData) {
  return numbers({{"SupportPauseResume", supportPauseResume},
                  {"SingleOpen", singleOpen},
                  {"AllowSuspectData", allowSuspectData}});
}

std::vector<char> WireSink::directory(const std::vector<std::string>& services, bool byName) {
  const std::vector<char> state = numbers({{"ServiceState", 1}, {"AcceptingRequests", 1}});
  size_t room = 256;
  for (const std::string& s : services) room += 256 + s.size();
  std::vector<char> out(room);
  XnlBuffer b{static_cast<uint32_t>(out.size()), out.data()};
  XnlEncIterator it{};
  it.majorVersion = 14;
  XnlMap map{};
  map.keyDataType = byName ? LYNX_DT_ASCII_STRING : LYNX_DT_UINT32;
  map.dataFormat = LYNX_DF_FMT_FILTER_LIST;
  lynxEncodeMapInit(&b, &map, &it, 0, 0);
  uint32_t id = 0;
  for (const std::string& s : services) {
    ++id;
    XnlMapEntry e{};
    e.action = LYNX_MAP_A_ADD_ENTRY;
    XnlBuffer name{static_cast<uint32_t>(s.size()), const_cast<char*>(s.data())};
    const void* key = byName ? static_cast<const void*>(&name) : static_cast<const void*>(&id);
    lynxEncodeMapEntryInit(&it, &e, key, 0);
    XnlBuffer payload{static_cast<uint32_t>(it.endPos - it.curPos), it.curPos};
    XnlEncIterator fl{};
    fl.majorVersion = 14;
    XnlFilterList list{};
    list.dataFormat = LYNX_DF_FMT_ELEMENT_LIST;
    lynxEncodeFilterListInit(&payload, &list, &fl);
    const std::vector<char> info = infoList(s);
    XnlFilterItem f{};
    f.id = 1;
    f.action = LYNX_FILTER_A_SET_ITEM;
    f.dataFormat = LYNX_DF_FMT_ELEMENT_LIST;
    f.payload = XnlBuffer{static_cast<uint32_t>(info.size()), const_cast<char*>(info.data())};
    lynxEncodeFilterItem(&fl, &f);
    XnlFilterItem st{};
    st.id = 2;
    st.action = LYNX_FILTER_A_SET_ITEM;
    st.dataFormat = LYNX_DF_FMT_ELEMENT_LIST;
    st.payload = XnlBuffer{static_cast<uint32_t>(state.size()), const_cast<char*>(state.data())};
    lynxEncodeFilterItem(&fl, &st);
    lynxEncodeFilterListComplete(&fl, 1);
    it.curPos = fl.curPos;
    lynxEncodeMapEntryComplete(&it, 1);
  }
  lynxEncodeMapComplete(&it, 1);
  out.resize(static_cast<size_t>(it.curPos - out.data()));
  return out;
}

std::vector<char> WireSink::syntheticFields(uint32_t sequence) {
  std::vector<char> out(256);
  XnlBuffer b{static_cast<uint32_t>(out.size()), out.data()};
  XnlEncIterator it{};
  it.majorVersion = 14;
  XnlFieldList l{};
  l.flags = LYNX_FLF_HAS_STANDARD_DATA;
  lynxEncodeFieldListInit(&b, &l, &it, 0);
  const uint32_t values[][2] = {
      {22, 10000 + sequence % 100}, {25, 10005 + sequence % 100}, {3, sequence}};
  for (const auto& v : values) {
    XnlFieldEntry e{};
    e.fieldId = static_cast<int16_t>(v[0]);
    lynxEncodeFieldListField(&it, &e, LYNX_DT_UINT32, &v[1]);
  }
  lynxEncodeFieldListComplete(&it, 1);
  out.resize(static_cast<size_t>(it.curPos - out.data()));
  return out;
}

uint32_t WireSink::role(const XnlMsg& request) {
  const XnlKey& k = request.requestMsg.requestKey;
  if (!(k.flags & LYNX_KEY_HAS_OPAQUE) || k.opaque.length == 0) return 0;
  const std::string v =
      element(k.opaque, request.msgBase.xnlMajorVer, request.msgBase.xnlMinorVer, "Role");
  return v.empty() ? 0 : static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 10));
}

}  // namespace test
}  // namespace qmx
