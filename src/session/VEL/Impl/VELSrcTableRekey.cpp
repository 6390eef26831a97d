// Directory messages re-keyed between service ids and service names: the
// id-keyed directory a connection sends, rekeyed by name for applications,
// and an application's name-keyed "ConsumerStatus" split into one id-keyed
// message per service. Both read peer or application bytes: every decode
// is checked and a failure leaves the message as it was.
#include <cstring>
#include <string>

#include "session/VEL/Impl/VELSrcTable.h"

namespace qmx {
namespace sessionLayer {

bool VELSrcTable::rekeyDirectoryByServiceName(const XnlMsg& wire, const Connection* connection,
                                              std::vector<char>& scratch, XnlMsg& out) const {
  if (wire.msgBase.dataFormat == LYNX_DF_FMT_NO_DATA) return false;
  if (wire.msgBase.dataFormat != LYNX_DF_FMT_MAP) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "VELSrcDirectoryMsgHandler::convertServiceDirectoryMapKeyFromSrcIdToServiceName: "
                  "received service directory in unsupported data format: %d\n",
                  wire.msgBase.dataFormat);
    log(2, text);
    return false;
  }
  XnlDecIterator dit{};
  dit.majorVersion = wire.msgBase.xnlMajorVer;
  dit.minorVersion = wire.msgBase.xnlMinorVer;
  XnlMap in{};
  if (lynxDecodeMap(&in, &dit, &wire.msgBase.dataBody) != 0) return false;
  // Room for the header, the payload and every name: names are longer than
  // the one to five bytes of an id key.
  size_t room =
      static_cast<size_t>(lynxSizeOfMsg(&wire, LYNX_COPY_ALL)) + wire.msgBase.dataBody.length + 64;
  for (const VELSrcInfo* s : _srcInfoList) {
    if (!s->_isAGroup && s->_srcConnectionPtr == connection)
      room += s->_mappedServiceName.size() + 3;
  }
  if (scratch.size() < room) scratch.resize(room);
  XnlBuffer buffer{static_cast<uint32_t>(scratch.size()), scratch.data()};
  XnlMsg header = wire;
  header.msgBase.dataBody = XnlBuffer{};
  XnlEncIterator mit{};
  mit.majorVersion = wire.msgBase.xnlMajorVer;
  mit.minorVersion = wire.msgBase.xnlMinorVer;
  int rc = lynxEncodeMsgInit(&buffer, &mit, &header, 0);
  if (rc < 0 || mit.state != LYNX_MSG_ES_HEADER_DONE) {
    lynxEncodeMsgComplete(&mit, 0);
    log(2,
        "VELSrcDirectoryMsgHandler::convertServiceDirectoryMapKeyFromSrcIdToServiceName: "
        "message header not encoded");
    return false;
  }
  XnlBuffer mapRoom{static_cast<uint32_t>(mit.endPos - mit.curPos), mit.curPos};
  XnlEncIterator map{};
  map.majorVersion = mit.majorVersion;
  map.minorVersion = mit.minorVersion;
  XnlMap outMap{};
  outMap.keyDataType = LYNX_DT_ASCII_STRING;
  outMap.dataFormat = LYNX_DF_FMT_FILTER_LIST;
  rc = lynxEncodeMapInit(&mapRoom, &outMap, &map, 0, 0);
  XnlMapEntry e{};
  int drc = 0;
  while (rc == 0 && (drc = lynxDecodeMapEntry(&e, &dit)) == 0) {
    uint32_t key = 0;
    if (lynxDecodeUInt32(&e.key, &key) < 0) continue;
    const VELSrcInfo* src = getSrcInfo(static_cast<uint16_t>(key & 0xFFFF), connection);
    // The cache has just taken this message: an id without a source of this
    // connection cannot be named and is left out.
    if (src == nullptr) continue;
    std::string name = src->_srcInfoStruct.infoName;
    if (connection != nullptr) {
      if (const VELSrcInfo* named = getSourceInfoByConnAndServiceName(connection, name))
        name = named->_mappedServiceName;
    }
    XnlMapEntry ne = e;
    ne.key = XnlBuffer{static_cast<uint32_t>(name.size()), name.empty() ? nullptr : &name[0]};
    rc = lynxEncodeMapEntry(&map, &ne);
  }
  if (rc == 0 && drc < 0) rc = drc;
  if (rc == 0) rc = lynxEncodeMapComplete(&map, 1);
  if (rc == 0 && map.curPos <= mit.endPos) mit.curPos = map.curPos;
  if (rc == 0) rc = lynxEncodeMsgComplete(&mit, 1);
  if (rc != 0) {
    lynxEncodeMsgComplete(&mit, 0);
    log(2, std::string(
               "VELSrcDirectoryMsgHandler::convertServiceDirectoryMapKeyFromSrcIdToServiceName: "
               "directory not rekeyed: ") +
               lynxDataRetCodeString(rc));
    return false;
  }
  XnlBuffer encoded{static_cast<uint32_t>(mit.curPos - scratch.data()), scratch.data()};
  XnlMsg rekeyed{};
  if (lynxDecodeMsg(&rekeyed, &encoded) < 0) return false;
  rekeyed.msgBase.xnlMajorVer = wire.msgBase.xnlMajorVer;
  rekeyed.msgBase.xnlMinorVer = wire.msgBase.xnlMinorVer;
  out = rekeyed;
  return true;
}

VELSrcTable::ConsumerStatusResult VELSrcTable::splitConsumerStatus(
    const XnlMsg& wire, std::vector<char>& scratch,
    const std::function<bool(const VELSrcInfo&, const XnlMsg&)>& send, int* value) const {
  static const char* kPrefix =
      "VELSrcDirectoryMsgHandler::processGenericRequest received ConsumerStatus Generic Message ";
  char text[400];
  if (wire.msgBase.dataFormat != LYNX_DF_FMT_MAP) {
    std::snprintf(text, sizeof text,
                  "%son service directory stream in unsupported data format: %d\n", kPrefix,
                  wire.msgBase.dataFormat);
    log(2, text);
    if (value != nullptr) *value = wire.msgBase.dataFormat;
    return CS_NOT_A_MAP;
  }
  XnlDecIterator dit{};
  dit.majorVersion = wire.msgBase.xnlMajorVer;
  dit.minorVersion = wire.msgBase.xnlMinorVer;
  XnlMap in{};
  if (lynxDecodeMap(&in, &dit, &wire.msgBase.dataBody) != 0) {
    std::snprintf(text, sizeof text,
                  "%son service directory stream in unsupported data format: %d\n", kPrefix,
                  wire.msgBase.dataFormat);
    log(2, text);
    if (value != nullptr) *value = wire.msgBase.dataFormat;
    return CS_NOT_A_MAP;
  }
  if (in.keyDataType != LYNX_DT_ASCII_STRING) {
    std::snprintf(text, sizeof text,
                  "%son service directory stream with invalid map key datatype: %d\n", kPrefix,
                  in.keyDataType);
    log(2, text);
    if (value != nullptr) *value = in.keyDataType;
    return CS_BAD_KEY_TYPE;
  }
  bool noneAccepted = true;
  XnlMapEntry e{};
  int rc;
  while ((rc = lynxDecodeMapEntry(&e, &dit)) == 0) {
    if (e.key.length == 0 || e.key.data == nullptr) {
      log(2, std::string(kPrefix) + "with empty serviceName in the map entry key\n");
      continue;
    }
    const std::string name(e.key.data, e.key.length);
    const VELSrcInfo* src = getSourceInfoByServiceName(name);
    if (src == nullptr) src = getSrcInfoByServiceAliasName(name.c_str());
    if (src == nullptr) {
      log(2, std::string(kPrefix) + "with map entry key of Unkown serviceName: " + name + "\n");
      continue;
    }
    if (src->_srcInfoStruct.infoAcceptingConsumerStatus == 0 || src->_srcConnectionPtr == nullptr) {
      log(2, std::string(kPrefix) + "with map entry key of serviceName: " + name +
                 " does not Accept CosumerStatus\n");
      continue;
    }
    // One entry, keyed by the service's id as a four-byte number.
    const size_t room = 6144 + static_cast<size_t>(e.payload.length) + e.permissionData.length;
    if (scratch.size() < room) scratch.resize(room);
    XnlBuffer out{static_cast<uint32_t>(scratch.size()), scratch.data()};
    XnlEncIterator mit{};
    mit.majorVersion = wire.msgBase.xnlMajorVer;
    mit.minorVersion = wire.msgBase.xnlMinorVer;
    XnlMap one{};
    one.keyDataType = LYNX_DT_UINT32;
    one.dataFormat = in.dataFormat;
    char keyBytes[4];
    XnlBuffer keyBuf{sizeof keyBytes, keyBytes};
    lynxEncodeUInt32_4(&keyBuf, src->_serviceId);
    XnlMapEntry ne = e;
    ne.key = keyBuf;
    int erc = lynxEncodeMapInit(&out, &one, &mit, 0, 0);
    if (erc == 0) erc = lynxEncodeMapEntry(&mit, &ne);
    if (erc == 0) erc = lynxEncodeMapComplete(&mit, 1);
    if (erc != 0) {
      lynxEncodeMapComplete(&mit, 0);
      log(2, "VELSrcDirectoryMsgHandler::processGenericRequest: ConsumerStatus entry of " + name +
                 " not encoded: " + lynxDataRetCodeString(erc));
      continue;
    }
    XnlMsg part = wire;
    part.msgBase.dataBody =
        XnlBuffer{static_cast<uint32_t>(mit.curPos - scratch.data()), scratch.data()};
    if (send(*src, part)) noneAccepted = false;
  }
  if (rc < 0) {
    log(2, std::string(kPrefix) + "whose map does not decode; the rest of it is dropped");
  }
  if (!noneAccepted) return CS_FORWARDED;
  log(2, std::string(kPrefix) +
             "on service directory stream -None of the services in the message are accepting "
             "CosumerStatus:");
  return CS_NONE_ACCEPTED;
}

}  // namespace sessionLayer
}  // namespace qmx
