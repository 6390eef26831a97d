// Walker of bus (Qz) messages held in a NoxMsg: the field reader and the
// first-field, next-field, decode and name-compare operations of the walker
// table for the plain bus message and its two carried forms.
#include <atomic>
#include <cstring>
#include <new>

#include "busbase/NoxBusFormat.h"
#include "busmsg/qz/NoxQzWalk.h"

namespace qmx {
namespace nox {

namespace noxraw {

bool readQzField(const unsigned char* pos, const unsigned char* end, QzField* out) {
  if (pos == nullptr || end == nullptr || pos >= end) return false;
  size_t left = static_cast<size_t>(end - pos);
  const uint32_t nameLength = pos[0];
  // Name length byte, the name, the bus type and the size mark.
  if (left < 3u + nameLength) return false;
  const unsigned char* p = pos + 1;
  if (nameLength > 0 && p[nameLength - 1] != 0) return false;
  out->name = nameLength > 0 ? p : nullptr;
  out->nameLength = nameLength;
  p += nameLength;
  const uint8_t busType = p[0];
  const uint8_t mark = p[1];
  p += 2;
  left = static_cast<size_t>(end - p);

  uint32_t size = mark;
  const unsigned char* data = p;
  if (mark == NOX_BUS_SIZE16 || mark == NOX_BUS_SIZE32) {
    const uint32_t lengthBytes = mark == NOX_BUS_SIZE16 ? 2 : 4;
    if (left < lengthBytes) return false;
    const uint32_t value = lengthBytes == 2 ? getBe16(p) : getBe32(p);
    if (noxBusLongSizeStartsData(busType, mark)) {
      size = value;  // the data starts at the length bytes
    } else {
      if (value < lengthBytes) return false;
      size = value - lengthBytes;
      data = p + lengthBytes;
    }
  }
  if (size > static_cast<size_t>(end - data)) return false;
  out->busType = busType;
  out->data = data;
  out->size = size;
  out->next = data + size;
  return true;
}

}  // namespace noxraw

// ---- walker operations ----------------------------------------------------------

namespace {

const unsigned char* u(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

bool readField(NoxMsg* msg, const char* pos, noxraw::QzField* f) {
  return msg != nullptr && noxraw::readQzField(u(pos), u(msg->end), f);
}

bool isOpaque(uint8_t busType) {
  return busType == NOX_BUS_OPAQUE2 || busType == NOX_BUS_OPAQUE3 || busType == NOX_BUS_OPAQUE7 ||
         busType == NOX_BUS_OPAQUE32;
}

NoxMsg_type typeOf(uint8_t busType) {
  switch (busType) {
    case NOX_BUS_MESSAGE:
      return NOXMSG_MESSAGE;
    case NOX_BUS_OPAQUE2:
    case NOX_BUS_OPAQUE3:
    case NOX_BUS_OPAQUE7:
    case NOX_BUS_OPAQUE32:
      return NOXMSG_OPAQUE;
    case NOX_BUS_STRING:
      return NOXMSG_STRING;
    case NOX_BUS_BOOLEAN:
      return NOXMSG_BOOLEAN;
    case NOX_BUS_IPDATA:
      return NOXMSG_IPDATA;
    case NOX_BUS_INT:
      return NOXMSG_INT;
    case NOX_BUS_UINT:
      return NOXMSG_UINT;
    case NOX_BUS_REAL:
      return NOXMSG_REAL;
    default:
      return NOXMSG_NODATA;
  }
}

// Stores the low `size` bytes of `v` as a host-order number of that size.
void storeNumber(NoxMsg_val& val, uint64_t v, uint32_t size) {
  val.u64 = 0;
  switch (size) {
    case 1:
      val.u8 = static_cast<uint8_t>(v);
      break;
    case 2:
      val.u16 = static_cast<uint16_t>(v);
      break;
    case 4:
      val.u32 = static_cast<uint32_t>(v);
      break;
    default:
      val.u64 = v;
      break;
  }
}

// The value of a decoded field; false for a size its type does not allow or
// a nested message that cannot be had.
bool decodeValue(NoxMsg* msg, NoxField* field, const noxraw::QzField& f) {
  NoxMsg_oneval& val = field->value;
  const char* data = reinterpret_cast<const char*>(f.data);
  switch (val.type) {
    case NOXMSG_MESSAGE: {
      NoxMsg* nested = new (std::nothrow) NoxMsg(nullptr, 0, NOXMSG_DYNAMIC);
      if (nested == nullptr) return false;
      nested->UnPack(field, &val, const_cast<char*>(data), NOXMSG_TYPE_RECOGNISE);
      val.val.msg = nested;
      if (field->link_nested) {
        // The nested object joins the activation chain below the message.
        if (msg->inner) NoxMsgP::DeleteSubmsgs(msg);
        nested->outer = msg;
        msg->inner = nested;
      } else {
        val.owned = 1;
      }
      return true;
    }
    case NOXMSG_BOOLEAN:
    case NOXMSG_UINT: {
      uint64_t v;
      if (!noxraw::readBeUnsigned(f.data, f.size, &v)) return false;
      storeNumber(val.val, v, f.size);
      return true;
    }
    case NOXMSG_INT: {
      int64_t v;
      if (!noxraw::readBeSigned(f.data, f.size, &v)) return false;
      storeNumber(val.val, static_cast<uint64_t>(v), f.size);
      return true;
    }
    case NOXMSG_REAL: {
      uint64_t v;
      if ((f.size != 4 && f.size != 8) || !noxraw::readBeUnsigned(f.data, f.size, &v)) return false;
      storeNumber(val.val, v, f.size);  // the IEEE bits of a float or a double
      return true;
    }
    case NOXMSG_IPDATA:
      if (f.size != 2 && f.size != 4) return false;
      val.val.u64 = 0;
      std::memcpy(val.val.bytes, data, f.size);  // network order, unchanged
      return true;
    default:  // STRING, OPAQUE and NODATA point at the data
      val.val.ptr = data;
      return true;
  }
}

}  // namespace

char* NoxMsgP::FirstQzField(NoxMsg* msg, char* buffer) {
  if (msg == nullptr || buffer == nullptr) return nullptr;
  char* first = buffer + NOX_BUS_HEADER_SIZE;
  if (msg->format == NOXMSG_FMT_QZ) return first;
  if (msg->format != NOXMSG_FMT_VODAD_BUS && msg->format != NOXMSG_FMT_NATIVE_BUS) return nullptr;
  // The carried form is the data of the first field, which must be opaque.
  noxraw::QzField f;
  if (first >= msg->end || !readField(msg, first, &f) || !isOpaque(f.busType)) return nullptr;
  char* data = reinterpret_cast<char*>(const_cast<unsigned char*>(f.data));
  if (msg->format == NOXMSG_FMT_VODAD_BUS) return data;
  if (f.size < NOXMSG_HEADER_SIZE) return nullptr;  // no room for the native header
  return data + NOXMSG_HEADER_SIZE;
}

char* NoxMsgP::NextQzField(NoxMsg* msg, char* pos) {
  noxraw::QzField f;
  if (!readField(msg, pos, &f)) return nullptr;
  return reinterpret_cast<char*>(const_cast<unsigned char*>(f.next));
}

int NoxMsgP::QzFieldDecode(NoxMsg* msg, NoxField* field, char* pos, char*& next) {
  noxraw::QzField f;
  if (!readField(msg, pos, &f)) {
    next = nullptr;
    return NoxMsg_BadArgument;
  }
  if (field != nullptr) {
    field->name = reinterpret_cast<const char*>(f.name);
    field->name_length = f.nameLength;
    field->value.type = typeOf(f.busType);
    field->value.size = f.size;
    field->value.data = reinterpret_cast<const char*>(f.data);
    field->hint = NoxMsg_oneval();
    if (!decodeValue(msg, field, f)) {
      next = nullptr;
      return NoxMsg_BadArgument;
    }
  }
  next = reinterpret_cast<char*>(const_cast<unsigned char*>(f.next));
  return NoxMsg_OK;
}

int NoxMsgP::QzNameCmp(NoxMsg* msg, char* pos, const char* name, uint32_t nameLength) {
  noxraw::QzField f;
  if (name == nullptr || !readField(msg, pos, &f) || f.nameLength != nameLength) return -1;
  if (f.name == nullptr) return -1;
  return std::strcmp(reinterpret_cast<const char*>(f.name), name);
}

namespace {
std::atomic<NoxChannels*> subscribeChannel{nullptr};
std::atomic<NoxChannels*> publishChannel{nullptr};
}  // namespace

void LUME_SetDefaultChannel(NoxChannels* channel) {
  subscribeChannel.store(channel);
  publishChannel.store(channel);
}

NoxChannels* LUME_GetSubscribeChannel() { return subscribeChannel.load(); }
NoxChannels* LUME_GetPublishChannel() { return publishChannel.load(); }

}  // namespace nox
}  // namespace qmx
