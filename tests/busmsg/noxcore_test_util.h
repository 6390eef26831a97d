// Helpers for the message container tests: wire bytes built by hand and a
// switch that makes the container's allocations fail.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "busmsg/msg/NoxMsg.h"

using namespace qmx::nox;

namespace noxcore_test {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 24));
  b.push_back(static_cast<uint8_t>(v >> 16));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Native message bytes: header (version `ver`) then `body`.
inline Bytes nativeMessage(const Bytes& body, uint8_t ver = 1) {
  Bytes b;
  put32(b, NOXMSG_MAGIC);
  b.push_back(ver);
  put32(b, static_cast<uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Body bytes of `fields`, packed one after another as fields of a message.
inline Bytes packBody(std::vector<NoxField*> fields) {
  NoxMsg owner;
  Bytes out;
  for (NoxField* f : fields) {
    std::vector<char> tmp(size_t{f->value.size} + f->hint.size + 600);
    if (!f->Pack(&owner, tmp.data()).ok()) return {};
    out.insert(out.end(), tmp.data(), f->next);
  }
  return out;
}

inline std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
inline std::string hex(const char* from, const char* to) {
  return hex(reinterpret_cast<const uint8_t*>(from), static_cast<size_t>(to - from));
}

// While alive, the container's allocations fail.
class FailAllocations {
 public:
  FailAllocations() : m_(NoxMsgP::Malloc), r_(NoxMsgP::Realloc) {
    NoxMsgP::Malloc = [](size_t) -> void* { return nullptr; };
    NoxMsgP::Realloc = [](void*, size_t) -> void* { return nullptr; };
  }
  ~FailAllocations() {
    NoxMsgP::Malloc = m_;
    NoxMsgP::Realloc = r_;
  }
  FailAllocations(const FailAllocations&) = delete;
  FailAllocations& operator=(const FailAllocations&) = delete;

 private:
  void* (*m_)(size_t);
  void* (*r_)(void*, size_t);
};

}  // namespace noxcore_test
