#include "front/KdbDelivery.h"

#include <cstdio>

#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace front {
namespace {

// A q call reports a failure with an error object; a null result or a
// successful append is not one.
bool isError(K x) { return x != nullptr && x->t == KQ_ERROR; }

const char* errorTextOf(K x) { return x->s != nullptr ? x->s : ""; }

// An append returns the (possibly moved) list, or an error object that is
// the caller's to release.
void reportAppend(K result, const char* what) {
  if (result == nullptr) {
    std::fprintf(stderr, "produce: error when adding a %s: %s\n", what, "no result");
  } else if (isError(result)) {
    std::fprintf(stderr, "produce: error when adding a %s: %s\n", what, errorTextOf(result));
    r0(result);
  }
}

}  // namespace

KdbDelivery::~KdbDelivery() {
  if (kbuf_ != nullptr) r0(kbuf_);
  if (kitem_ != nullptr) r0(kitem_);
}

bool KdbDelivery::isPackedBusMessage(const unsigned char* record, int32_t length, long dataFormat) {
  // Header: magic 0xCE13AA1F, version 1, body length (big-endian).
  constexpr int32_t kHeader = 9;
  if (dataFormat == 1 || record == nullptr || length < kHeader) return false;
  if (support::loadBe32(record) != 0xCE13AA1Fu || record[4] != 1) return false;
  return support::loadBe32(record + 5) == static_cast<uint32_t>(length - kHeader);
}

void KdbDelivery::gather(const unsigned char* record, int32_t length, const char* item,
                         bool whole) {
  if (record == nullptr || length < 0) length = 0;
  if (kbuf_ == nullptr) {
    kbuf_ = knk(0);
    pendingFieldMode_ = fieldMode_;
  }
  if (pendingFieldMode_ && kitem_ == nullptr) kitem_ = ktn(KQ_SYMBOLS, 0);
  if (kbuf_ == nullptr || (pendingFieldMode_ && kitem_ == nullptr)) {
    std::fprintf(stderr, "produce: error when adding a string: %s\n", "no list");
    return;
  }
  char* bytes = reinterpret_cast<char*>(const_cast<unsigned char*>(record));
  K text;
  if (whole) {
    text = kpn(bytes, length);
  } else if (pendingFieldMode_) {
    // Without its first and last byte; nothing is left of a shorter record.
    text = length >= 2 ? kpn(bytes + 1, length - 2) : kpn(bytes, 0);
  } else {
    text = kpn(bytes, length);
    if (text != nullptr && length > 0) {
      unsigned char* c = kqBytes(text);
      for (int32_t i = 0; i < length; ++i) {
        if (c[i] == 0x1E) c[i] = '\n';
      }
      c[length - 1] = '\n';
    }
  }
  if (text == nullptr) {
    std::fprintf(stderr, "produce: error when adding a string: %s\n", "no char vector");
    return;
  }
  // The item name goes in only with its record, so both lists keep one
  // entry per record.
  if (pendingFieldMode_) {
    reportAppend(js(&kitem_, ss(const_cast<char*>(item != nullptr ? item : ""))), "symbol");
  }
  reportAppend(jk(&kbuf_, text), "string");
  ++pending_;
}

void KdbDelivery::publish() {
  if (kbuf_ == nullptr) return;
  K buf = kbuf_;
  K items = kitem_;
  kbuf_ = nullptr;
  kitem_ = nullptr;
  pending_ = 0;
  // The lists go to q with the call: the host owns them from here on.
  if (pendingFieldMode_) {
    if (items == nullptr) items = ktn(KQ_SYMBOLS, 0);
    finishCall(k(0, "f", items, buf, static_cast<K>(nullptr)), "f[s;x]");
  } else {
    if (items != nullptr) r0(items);
    finishCall(k(0, "f", buf, static_cast<K>(nullptr)), "f[x]");
  }
}

void KdbDelivery::stt(const char* item, const char* text, int32_t state) {
  K a = ks(const_cast<char*>(item != nullptr ? item : ""));
  K b = ks(const_cast<char*>(text != nullptr ? text : ""));
  K c = ki(state);
  finishCall(k(0, "stt", a, b, c, static_cast<K>(nullptr)), "stt[x;y;z]");
}

void KdbDelivery::rec() { finishCall(k(0, "rec[]", static_cast<K>(nullptr)), "rec[]"); }

void KdbDelivery::dis() { finishCall(k(0, "dis[]", static_cast<K>(nullptr)), "dis[]"); }

void KdbDelivery::finishCall(K result, const char* what) {
  if (result == nullptr) return;
  if (isError(result)) std::fprintf(stderr, "signal from %s: '%s\n", what, errorTextOf(result));
  r0(result);
}

}  // namespace front
}  // namespace qmx
