// Hand-built source/sink messages for the library's tests.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "foundation/Plat/ByteOrder.h"
#include "pex/PexChannel.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexWire.h"

namespace pextest {

// Appends big-endian fields and elements.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u8(int v) {
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Bytes& u16(int v) {
    uint8_t be[2];
    qmx::support::storeBe16(be, static_cast<uint16_t>(v));
    b.insert(b.end(), be, be + 2);
    return *this;
  }
  Bytes& u32(uint32_t v) {
    uint8_t be[4];
    qmx::support::storeBe32(be, v);
    b.insert(b.end(), be, be + 4);
    return *this;
  }
  Bytes& str(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& fix1(int kind, int v) { return u8(kind).u8(v); }
  Bytes& fix2(int kind, int v) { return u8(kind).u16(v); }
  Bytes& fix4(int kind, uint32_t v) { return u8(kind).u32(v); }
  Bytes& var(int kind, const std::string& v) {
    return u8(kind).u16(static_cast<int>(v.size())).str(v);
  }
  Bytes& varBytes(int kind, const std::vector<uint8_t>& v) {
    u8(kind).u16(static_cast<int>(v.size()));
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  int size() const { return static_cast<int>(b.size()); }
};

// A plain message: header (12 bytes with a zero user id) around the fixed
// and variable element bytes.
inline std::vector<uint8_t> plain(int pt, int pv, int code, const Bytes& fixed, const Bytes& vars,
                                  int flags = 0) {
  Bytes m;
  int len = 12 + fixed.size() + vars.size();
  m.u16(len).u8(12).u8(fixed.size()).u8(flags).u8(pt).u8(pv).u8(code).u32(0);
  m.b.insert(m.b.end(), fixed.b.begin(), fixed.b.end());
  m.b.insert(m.b.end(), vars.b.begin(), vars.b.end());
  return m.b;
}

// A plain message with the short header (no user id) around the fixed and
// variable element bytes.
inline std::vector<uint8_t> plainNoUserId(int pt, int pv, int code, const Bytes& fixed,
                                          const Bytes& vars, int flags = 0) {
  Bytes m;
  int len = 8 + fixed.size() + vars.size();
  m.u16(len).u8(8).u8(fixed.size()).u8(flags).u8(pt).u8(pv).u8(code);
  m.b.insert(m.b.end(), fixed.b.begin(), fixed.b.end());
  m.b.insert(m.b.end(), vars.b.begin(), vars.b.end());
  return m.b;
}

// A PT1BE message with an optional message-flags byte.
inline std::vector<uint8_t> pt1be(int code, const Bytes& body, int hflags = 0, int mflags = -1) {
  Bytes m;
  int hdr = mflags >= 0 ? 6 : 5;
  if (mflags >= 0) hflags |= PEX_PT1BE_MSG_FLAGS;
  m.u16(hdr + body.size()).u8(hflags).u8(code).u8(hdr);
  if (mflags >= 0) m.u8(mflags);
  m.b.insert(m.b.end(), body.b.begin(), body.b.end());
  return m.b;
}

// A BE update: header with a one-byte bitmap, then the body bytes.
inline std::vector<uint8_t> be(int code, int bitmap, const Bytes& body) {
  Bytes m;
  m.u16(5 + body.size()).u8(5).u8(code).u8(bitmap);
  m.b.insert(m.b.end(), body.b.begin(), body.b.end());
  return m.b;
}

// The internal error index the last recorded error came from, or -1.
inline int lastErrorIndex() {
  std::string t = T2_pex_appl.error_text;
  for (int i = CPEX_ERR_ROWS - 1; i > 0; --i) {
    std::string row = std::string(T2_err_map[i].text) + "\n";
    if (t.size() >= row.size() && t.compare(t.size() - row.size(), row.size(), row) == 0) return i;
  }
  return -1;
}

}  // namespace pextest
