// Helpers for the message editing, access and capture tests: a readable dump
// of a message's fields and a check that its packed image is consistent.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "busmsg/msg/NoxMsg.h"

using namespace qmx::nox;

namespace noxaccess_test {

inline std::string hex(const char* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += d[(static_cast<unsigned char>(p[i]) >> 4) & 15];
    s += d[static_cast<unsigned char>(p[i]) & 15];
  }
  return s;
}

// "name:value;" for every field, nested messages in braces. Numbers in
// decimal, texts without their NUL, other types as "<type/size>".
inline std::string dump(NoxMsg* m) {
  std::string out;
  NoxField f;
  for (NoxErr r = f.First(m); r.ok(); r = f.Next()) {
    out += f.name ? f.name : "-";
    out += ':';
    switch (f.value.type) {
      case NOXMSG_MESSAGE:
        out += '{' + dump(f.value.val.msg) + '}';
        break;
      case NOXMSG_STRING: {
        std::string t(f.value.val.ptr, f.value.size);
        if (!t.empty() && t.back() == '\0') t.pop_back();
        out += '"' + t + '"';
        break;
      }
      case NOXMSG_INT: {
        int64_t v = 0;
        f.Convert(v);
        out += std::to_string(v);
        break;
      }
      case NOXMSG_UINT: {
        uint64_t v = 0;
        f.Convert(v);
        out += std::to_string(v) + 'u';
        break;
      }
      default:
        out += '<' + std::to_string(f.value.type) + '/' + std::to_string(f.value.size) + '>';
        break;
    }
    out += ';';
  }
  return out;
}

// The complete wire image of the message (header first).
inline std::vector<char> image(NoxMsg& m) {
  char* p = m.Packed();
  if (!p) return {};
  const uint32_t body = NoxMsg::GetU32(p + 5);
  return std::vector<char>(p, p + NOXMSG_HEADER_SIZE + body);
}

// Steps over every native field of the byte range [p, end) and into nested
// messages; true when the fields fill the range exactly.
inline bool fillsExactly(const char* p, const char* end) {
  NoxMsg holder;
  // The holder only borrows the range; it must not release it.
  struct Forget {
    NoxMsg& m;
    ~Forget() { m.start = m.end = nullptr; }
  } forget{holder};
  while (p < end) {
    holder.start = const_cast<char*>(p);
    holder.end = const_cast<char*>(end);
    const unsigned char nl = static_cast<unsigned char>(*p);
    const char* tb = p + 1 + nl;
    if (tb >= end) return false;
    char* next = NoxMsgP::NextNoxField(&holder, const_cast<char*>(p));
    if (!next || next <= p || next > end) return false;
    if ((*tb & NOXMSG_TYPE_MASK) == NOXMSG_MESSAGE) {
      const uint32_t size = NoxMsg::GetU32(tb + 1);
      if (!fillsExactly(tb + 5, tb + 5 + size)) return false;
    }
    p = next;
  }
  return p == end;
}

// The image re-read from a copy of its bytes, dumped. Fails the test when the
// header's length or a nested size does not match the fields.
inline std::string reread(NoxMsg& m) {
  std::vector<char> img = image(m);
  EXPECT_GE(img.size(), NOXMSG_HEADER_SIZE);
  if (img.size() < NOXMSG_HEADER_SIZE) return "<no image>";
  EXPECT_TRUE(fillsExactly(img.data() + NOXMSG_HEADER_SIZE, img.data() + img.size()))
      << hex(img.data(), img.size());
  NoxMsg r;
  r.given_length = static_cast<uint32_t>(img.size());
  NoxErr e = r.UnPack(nullptr, nullptr, img.data());
  EXPECT_TRUE(e.ok()) << e.errCode;
  return dump(&r);
}

}  // namespace noxaccess_test
