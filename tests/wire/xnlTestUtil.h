// Shared helpers of the wire codec tests: byte vectors, output buffers with a
// canary behind their room, exact-size input copies (so that ASan sees any read
// past the end), and a value holder for every primitive type.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "wire/Data/xnl.h"

namespace xnltest {

using Bytes = std::vector<uint8_t>;

inline std::string hex(const void* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02X", static_cast<const uint8_t*>(p)[i]);
    if (i) s += ' ';
    s += b;
  }
  return s;
}
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }
inline Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }

constexpr uint8_t kCanary = 0xA5;
constexpr size_t kCanaryBytes = 16;

// `room` bytes of output followed by a canary, all pre-filled with the canary
// byte so that untouched bytes can be told apart.
struct Out {
  std::vector<char> mem;
  XnlBuffer buf;
  explicit Out(size_t room) : mem(room + kCanaryBytes, static_cast<char>(kCanary)) {
    buf = XnlBuffer{static_cast<uint32_t>(room), mem.data()};
  }
  bool untouched() const {
    for (char c : mem)
      if (static_cast<uint8_t>(c) != kCanary) return false;
    return true;
  }
  bool canaryIntact() const {
    for (size_t i = mem.size() - kCanaryBytes; i < mem.size(); ++i)
      if (static_cast<uint8_t>(mem[i]) != kCanary) return false;
    return true;
  }
  Bytes upTo(const char* end) const { return Bytes(mem.data(), mem.data() + (end - mem.data())); }
  Bytes first(size_t n) const { return Bytes(mem.data(), mem.data() + n); }
};

// An encode iterator writing into `buf` as a container Init would set it up.
inline XnlEncIterator iterOn(XnlBuffer* buf, uint8_t state = LYNX_ES_ENTRIES) {
  XnlEncIterator it{};
  it.buffer = buf;
  it.curPos = buf->data;
  it.endPos = buf->data + buf->length;
  it.state = state;
  return it;
}

// An exact-size heap copy of some bytes.
struct Exact {
  std::unique_ptr<char[]> mem;
  XnlBuffer buf;
  explicit Exact(const Bytes& b) : Exact(b.data(), b.size()) {}
  Exact(const void* p, size_t n) : mem(new char[n == 0 ? 1 : n]) {
    if (n) memcpy(mem.get(), p, n);
    // A zero-length input points at a one-byte allocation it must not read.
    buf = XnlBuffer{static_cast<uint32_t>(n), mem.get()};
  }
};

inline Bytes spanBytes(const XnlBuffer& b) {
  if (b.length == 0) return Bytes();
  return Bytes(b.data, b.data + b.length);
}

// Any primitive value, addressed by type number (set-defined types use their
// base type's value structure).
struct Value {
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  float f = 0;
  double d = 0;
  XnlReal32 r32{};
  XnlReal r64{};
  XnlDate date{};
  XnlTime time{};
  XnlDateTime dt{};
  XnlQos qos{};
  XnlState state{};
  uint16_t e = 0;
  XnlBuffer buf{0, nullptr};
  Bytes storage;  // bytes of buf and state.text

  Value() = default;
  Value(const Value& o) { *this = o; }
  Value& operator=(const Value& o) {
    if (this == &o) return *this;
    i32 = o.i32, u32 = o.u32, i64 = o.i64, u64 = o.u64, f = o.f, d = o.d;
    r32 = o.r32, r64 = o.r64, date = o.date, time = o.time, dt = o.dt, qos = o.qos;
    state = o.state, e = o.e, buf = o.buf, storage = o.storage;
    // Spans into the other value's storage point into ours.
    const char* theirs = reinterpret_cast<const char*>(o.storage.data());
    char* ours = reinterpret_cast<char*>(storage.data());
    if (!o.storage.empty() && buf.data == theirs) buf.data = ours;
    if (!o.storage.empty() && state.text.data == theirs) state.text.data = ours;
    return *this;
  }

  // The value structure a type reads: the table's base type, except that the
  // unsigned set forms read the unsigned structures.
  static uint8_t base(uint8_t type) {
    switch (type) {
      case LYNX_DT_UINT32_1:
      case LYNX_DT_UINT32_2:
      case LYNX_DT_UINT32_4:
        return LYNX_DT_UINT32;
      case LYNX_DT_UINT64_8:
        return LYNX_DT_UINT64;
      default:
        break;
    }
    if (type >= LYNX_DT_INT32_1 && type <= LYNX_DT_DATETIME_9)
      return _lynxDataTypeInfo[type].baseType;
    return type;
  }
  void* ptr(uint8_t type) {
    switch (base(type)) {
      case LYNX_DT_INT32:
        return &i32;
      case LYNX_DT_UINT32:
        return &u32;
      case LYNX_DT_INT64:
        return &i64;
      case LYNX_DT_UINT64:
        return &u64;
      case LYNX_DT_FLOAT:
        return &f;
      case LYNX_DT_DOUBLE:
        return &d;
      case LYNX_DT_REAL32:
        return &r32;
      case LYNX_DT_REAL64:
        return &r64;
      case LYNX_DT_DATE:
        return &date;
      case LYNX_DT_TIME:
        return &time;
      case LYNX_DT_DATETIME:
        return &dt;
      case LYNX_DT_QOS:
        return &qos;
      case LYNX_DT_STATE:
        return &state;
      case LYNX_DT_ENUM:
        return &e;
      default:
        return &buf;
    }
  }
};

inline Value I32(int32_t v) {
  Value x;
  x.i32 = v;
  return x;
}
inline Value U32(uint32_t v) {
  Value x;
  x.u32 = v;
  return x;
}
inline Value I64(int64_t v) {
  Value x;
  x.i64 = v;
  return x;
}
inline Value U64(uint64_t v) {
  Value x;
  x.u64 = v;
  return x;
}
inline Value F(float v) {
  Value x;
  x.f = v;
  return x;
}
inline Value D(double v) {
  Value x;
  x.d = v;
  return x;
}
inline Value R32(int32_t m, uint8_t hint, uint8_t blank = 0) {
  Value x;
  x.r32 = XnlReal32{blank, hint, m};
  return x;
}
inline Value R64(int64_t m, uint8_t hint, uint8_t blank = 0) {
  Value x;
  x.r64 = XnlReal{blank, hint, m};
  return x;
}
inline Value Dt(uint8_t day, uint8_t month, uint16_t year) {
  Value x;
  x.date = XnlDate{day, month, year};
  return x;
}
inline Value Tm(uint8_t h, uint8_t m, uint8_t s, uint16_t ms) {
  Value x;
  x.time = XnlTime{h, m, s, ms};
  return x;
}
inline Value DtTm(uint8_t day, uint8_t month, uint16_t year, uint8_t h, uint8_t m, uint8_t s,
                  uint16_t ms) {
  Value x;
  x.dt = XnlDateTime{XnlDate{day, month, year}, XnlTime{h, m, s, ms}};
  return x;
}
inline Value Q(uint8_t t, uint8_t r, uint8_t dyn, uint16_t ti, uint16_t ri) {
  Value x;
  x.qos.timeliness = t;
  x.qos.rate = r;
  x.qos.dynamic = dyn;
  x.qos.timeInfo = ti;
  x.qos.rateInfo = ri;
  return x;
}
inline Value St(uint8_t stream, uint8_t data, uint8_t code, Bytes txt) {
  Value x;
  x.storage = std::move(txt);
  x.state.streamState = stream;
  x.state.dataState = data;
  x.state.code = code;
  x.state.text = XnlBuffer{static_cast<uint32_t>(x.storage.size()),
                           x.storage.empty() ? nullptr : reinterpret_cast<char*>(x.storage.data())};
  return x;
}
inline Value E(uint16_t v) {
  Value x;
  x.e = v;
  return x;
}
inline Value Buf(Bytes b) {
  Value x;
  x.storage = std::move(b);
  x.buf =
      XnlBuffer{static_cast<uint32_t>(x.storage.size()), reinterpret_cast<char*>(x.storage.data())};
  return x;
}

}  // namespace xnltest
