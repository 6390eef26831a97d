// Bounded reading and writing of peer bytes.
//
// A `ByteReader` walks a span of received bytes and a `ByteWriter` fills a
// span of buffer, both big-endian (ByteOrder.h). Each checks the room left
// before every read or write: a read or write that does not fit moves
// nothing, touches no byte outside the span, yields zero (or a null pointer)
// and marks the cursor failed. The failure is sticky, so a decoder may run a
// whole record of reads and test `ok()` once at the end; a count or length
// taken from the bytes can never lead a read past the end.
//
// Both are small values meant to live on the stack; every call is inline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace support {

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const void* data, size_t size)
      : p_(data != nullptr ? static_cast<const uint8_t*>(data) : &kEmpty),
        n_(data != nullptr ? size : 0) {}

  // Bytes of the span, the position reached and what remains after it (0
  // once the reader has failed).
  size_t size() const { return n_; }
  size_t pos() const { return at_; }
  size_t left() const { return ok_ ? n_ - at_ : 0; }
  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  // The byte at the position (valid while has(1)).
  const uint8_t* here() const { return p_ + at_; }

  // Whether n more bytes remain; has() changes nothing, need() fails the
  // reader when they do not.
  bool has(size_t n) const { return ok_ && n_ - at_ >= n; }
  bool need(size_t n) {
    if (!has(n)) ok_ = false;
    return ok_;
  }

  bool read8(uint8_t* v) {
    if (!need(1)) return false;
    *v = p_[at_++];
    return true;
  }
  bool readBe16(uint16_t* v) {
    if (!need(2)) return false;
    *v = loadBe16(p_ + at_);
    at_ += 2;
    return true;
  }
  bool readBe32(uint32_t* v) {
    if (!need(4)) return false;
    *v = loadBe32(p_ + at_);
    at_ += 4;
    return true;
  }
  bool readBe64(uint64_t* v) {
    if (!need(8)) return false;
    *v = loadBe64(p_ + at_);
    at_ += 8;
    return true;
  }

  // The same reads as values: 0 on a short span.
  uint8_t u8() {
    uint8_t v = 0;
    read8(&v);
    return v;
  }
  uint16_t be16() {
    uint16_t v = 0;
    readBe16(&v);
    return v;
  }
  uint32_t be32() {
    uint32_t v = 0;
    readBe32(&v);
    return v;
  }
  uint64_t be64() {
    uint64_t v = 0;
    readBe64(&v);
    return v;
  }

  // The next n bytes, passed over: null on a short span (never for 0 bytes
  // of a reader that has not failed).
  const uint8_t* bytes(size_t n) {
    if (!need(n)) return nullptr;
    const uint8_t* b = p_ + at_;
    at_ += n;
    return b;
  }
  bool skip(size_t n) {
    if (!need(n)) return false;
    at_ += n;
    return true;
  }
  // Copies n bytes out.
  bool copy(void* out, size_t n) {
    const uint8_t* b = bytes(n);
    if (b == nullptr) return false;
    if (n > 0) memcpy(out, b, n);
    return true;
  }
  // Moves to an offset from the start of the span (at most its size).
  bool seek(size_t at) {
    if (!ok_ || at > n_) return ok_ = false;
    at_ = at;
    return true;
  }

 private:
  // What an empty span points at, so that a read of 0 bytes is never null.
  static constexpr uint8_t kEmpty = 0;
  const uint8_t* p_ = &kEmpty;
  size_t n_ = 0;
  size_t at_ = 0;
  bool ok_ = true;
};

class ByteWriter {
 public:
  ByteWriter() = default;
  ByteWriter(void* data, size_t capacity)
      : p_(static_cast<uint8_t*>(data)), n_(data != nullptr ? capacity : 0) {}

  // Capacity, bytes written so far and the room after them (0 once the
  // writer has failed).
  size_t capacity() const { return n_; }
  size_t pos() const { return at_; }
  size_t left() const { return ok_ ? n_ - at_ : 0; }
  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  // The bytes written so far.
  uint8_t* data() const { return p_; }

  // Whether n more bytes fit; room() fails the writer when they do not.
  bool fits(size_t n) const { return ok_ && n_ - at_ >= n; }
  bool room(size_t n) {
    if (!fits(n)) ok_ = false;
    return ok_;
  }

  bool put8(uint8_t v) {
    if (!room(1)) return false;
    p_[at_++] = v;
    return true;
  }
  bool putBe16(uint16_t v) {
    if (!room(2)) return false;
    storeBe16(p_ + at_, v);
    at_ += 2;
    return true;
  }
  bool putBe32(uint32_t v) {
    if (!room(4)) return false;
    storeBe32(p_ + at_, v);
    at_ += 4;
    return true;
  }
  bool putBe64(uint64_t v) {
    if (!room(8)) return false;
    storeBe64(p_ + at_, v);
    at_ += 8;
    return true;
  }
  bool putBytes(const void* b, size_t n) {
    if (!room(n)) return false;
    if (n > 0) memcpy(p_ + at_, b, n);
    at_ += n;
    return true;
  }
  // Reserves n bytes to be filled by the caller: null when they do not fit.
  uint8_t* take(size_t n) {
    if (!room(n)) return nullptr;
    uint8_t* b = p_ + at_;
    at_ += n;
    return b;
  }

  // Changes bytes already written (a length or count known only at the end).
  bool patch8(size_t at, uint8_t v) {
    if (!ok_ || at >= at_) return ok_ = false;
    p_[at] = v;
    return true;
  }
  bool patchBe16(size_t at, uint16_t v) {
    if (!ok_ || at > at_ || at_ - at < 2) return ok_ = false;
    storeBe16(p_ + at, v);
    return true;
  }
  bool patchBe32(size_t at, uint32_t v) {
    if (!ok_ || at > at_ || at_ - at < 4) return ok_ = false;
    storeBe32(p_ + at, v);
    return true;
  }

  // Starts again at the beginning of the span, failure cleared.
  void reset() {
    at_ = 0;
    ok_ = true;
  }

 private:
  uint8_t* p_ = nullptr;
  size_t n_ = 0;
  size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace support
}  // namespace qmx
