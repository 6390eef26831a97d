// The writer of one plain or PT1BE message into a transport buffer, shared by
// the request builders (PexSend.cpp) and the message writers (PexWriters.cpp).
//
// It writes through a bounded byte writer: a field that does not fit writes
// nothing and marks the message failed, and so does every field after it;
// the caller tests ok() once at the end.
#pragma once

#include <stdint.h>
#include <string.h>

#include "foundation/Plat/ByteCursor.h"
#include "ipc/wipc.h"
#include "pex/cpex/PexWire.h"

struct PexOut {
  qmx::support::ByteWriter w;
  int hdr = 0;

  PexOut(uint8_t* p, int cap) : w(p, cap > 0 ? static_cast<size_t>(cap) : 0) {}

  bool ok() const { return w.ok(); }
  int pos() const { return static_cast<int>(w.pos()); }

  void u8(int v) { w.put8(static_cast<uint8_t>(v)); }
  void u16(uint32_t v) { w.putBe16(static_cast<uint16_t>(v)); }
  void u32(uint32_t v) { w.putBe32(v); }
  void bytes(const void* b, int n) {
    if (n > 0) w.putBytes(b, static_cast<size_t>(n));
  }
  // Changes a byte already written (a header flag known late).
  void set(int at, int v) { w.patch8(static_cast<size_t>(at), static_cast<uint8_t>(v)); }

  // Starts the message again at the buffer's first byte; a failure stays.
  void restart() {
    bool failed = !w.ok();
    w.reset();
    if (failed) w.fail();
  }
  // The plain header: length (filled by finish), header length, fixed
  // length (filled by end_fixed), flags, protocol type and version, message
  // type and, with `user_id`, the user id.
  void plain(int pt, int pv, int code, bool user_id, uint32_t uid = 0) {
    restart();
    u16(0);
    u8(user_id ? PEX_PLAIN_HDR_USER : PEX_PLAIN_HDR);
    u8(0);
    u8(0);
    u8(pt);
    u8(pv);
    u8(code);
    if (user_id) u32(uid);
    hdr = pos();
  }
  // The PT1BE header: length (filled by finish), flags, message type and
  // header length.
  void pt1be(int code, int flags, int hdr_len) {
    restart();
    u16(0);
    u8(flags);
    u8(code);
    u8(hdr_len);
    hdr = hdr_len;
  }
  void fix1(int kind, int v) {
    u8(kind);
    u8(v);
  }
  void fix2(int kind, uint32_t v) {
    u8(kind);
    u16(v);
  }
  void fix4(int kind, uint32_t v) {
    u8(kind);
    u32(v);
  }
  // Records the length of the fixed elements in the plain header.
  void end_fixed() {
    if (ok()) set(3, pos() - hdr);
  }
  void var(int kind, const void* v, int n) {
    u8(kind);
    u16(static_cast<uint32_t>(n));
    bytes(v, n);
  }
  void var_text(int kind, const char* s) {
    var(kind, s, s != nullptr ? static_cast<int>(strlen(s)) : 0);
  }
  // A length byte and the text.
  void short_name(const char* s) {
    int n = s != nullptr ? static_cast<int>(strlen(s)) : 0;
    u8(n);
    bytes(s, n);
  }
  // Writes the message length into the header.
  void finish() {
    if (ok()) w.patchBe16(0, static_cast<uint16_t>(pos()));
  }
  // Finishes the message and gives the buffer its length: 0, or -1 (the
  // buffer's length untouched) when the message did not fit.
  int finish(wipcBuffer* b) {
    finish();
    if (!ok()) return -1;
    b->length = pos();
    return 0;
  }
};
