// Byte fixtures of the concentrator's wire, written by hand from the layouts
// instead of by the message library, so a fault made alike in our writer and
// our reader still shows.
//
// A packed message: magic CE 13 AA 1F, the format byte 1, the body length
// (4 bytes, big-endian), then the fields. A field: the name's length with its
// NUL (one byte), the name and NUL, the type byte (0x40: a hint follows,
// 0x80: a 4-byte size), the size (1 or 4 bytes, big-endian), the value, and
// for a hint its type byte, size byte and bytes. Strings carry their NUL;
// numbers are big-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace dovtest {

using Bytes = std::vector<unsigned char>;

inline void be32(Bytes& b, uint32_t v) {
  b.resize(b.size() + 4);
  qmx::support::storeBe32(b.data() + b.size() - 4, v);
}

// The fields of one message body.
class Fields {
 public:
  Fields& raw(const std::string& name, uint8_t type, const Bytes& value,
              const Bytes* hint = nullptr, uint8_t hintType = 0) {
    b_.push_back(static_cast<unsigned char>(name.size() + 1));
    b_.insert(b_.end(), name.begin(), name.end());
    b_.push_back(0);
    bool longSize = value.size() >= 256 || type == 1;
    b_.push_back(static_cast<unsigned char>(type | (hint ? 0x40 : 0) | (longSize ? 0x80 : 0)));
    if (longSize)
      be32(b_, static_cast<uint32_t>(value.size()));
    else
      b_.push_back(static_cast<unsigned char>(value.size()));
    b_.insert(b_.end(), value.begin(), value.end());
    if (hint) {
      b_.push_back(hintType);
      b_.push_back(static_cast<unsigned char>(hint->size()));
      b_.insert(b_.end(), hint->begin(), hint->end());
    }
    return *this;
  }
  Fields& str(const std::string& name, const std::string& v) {
    Bytes value(v.begin(), v.end());
    value.push_back(0);
    return raw(name, 2, value);
  }
  Fields& u32(const std::string& name, uint32_t v) {
    Bytes value;
    be32(value, v);
    return raw(name, 6, value);
  }
  Fields& u16(const std::string& name, uint16_t v) {
    Bytes value(2);
    qmx::support::storeBe16(value.data(), v);
    return raw(name, 6, value);
  }
  Fields& boolean(const std::string& name, bool v) { return raw(name, 4, Bytes{static_cast<unsigned char>(v ? 1 : 0)}); }
  Fields& msg(const std::string& name, const Fields& nested) { return raw(name, 1, nested.b_); }
  // An opaque value with a 4-byte opaque hint (a concentrator entry's tag).
  Fields& opaqueTagged(const std::string& name, const Bytes& value, const Bytes& tag) {
    return raw(name, 3, value, &tag, 3);
  }
  Fields& u32Tagged(const std::string& name, uint32_t v, const Bytes& tag) {
    Bytes value;
    be32(value, v);
    return raw(name, 6, value, &tag, 3);
  }
  const Bytes& body() const { return b_; }

 private:
  Bytes b_;
};

// A whole packed message.
inline Bytes packed(const Fields& f) {
  Bytes b = {0xCE, 0x13, 0xAA, 0x1F, 0x01};
  be32(b, static_cast<uint32_t>(f.body().size()));
  b.insert(b.end(), f.body().begin(), f.body().end());
  return b;
}

// A frame: the 4-byte big-endian payload length, the type byte, the payload.
inline Bytes frame(const Bytes& payload, uint8_t type = 1) {
  Bytes b;
  be32(b, static_cast<uint32_t>(payload.size()));
  b.push_back(type);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

}  // namespace dovtest
}  // namespace qmx
