// User profiles as the daemon sends them in a login answer, their variables,
// and the run-length coded permission bitmap.
//
// Profile record:
//   kind u8 | 3 bytes | record length u32 (header included)
//   | name (padded text) | entry count u16
//   | entries: vendor (padded text), code count u16, codes u16...
//   | [variables: count u16, pairs of padded texts]
#include <ctype.h>
#include <string.h>

#include <new>

#include "entitlement/lib/voskInternal.h"

namespace vosk {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = char(tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads `n` hexadecimal digits; -1 when one is not a digit.
long hexValue(const std::string& s, size_t at, size_t n) {
  long v = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = hexDigit(s[at + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

const ProfileEntry* Profile::findVendor(const std::string& vendor) const {
  for (const ProfileEntry& e : entries)
    if (e.vendor == vendor) return &e;
  return nullptr;
}

bool decodeProfile(const uint8_t* p, size_t n, Profile* out) {
  if (n < 8) return false;
  uint32_t recLen = be32(p + 4);
  if (recLen < 8 || recLen > n) return false;
  Reader r(p, recLen);
  out->kind = r.u8();
  r.skip(7);
  out->name = r.padded();
  uint16_t count = r.be16();
  for (uint16_t i = 0; i < count && r.ok(); ++i) {
    ProfileEntry e;
    e.vendor = r.padded();
    uint16_t codes = r.be16();
    if (!r.ok() || r.left() / 2 < codes) {
      r.fail();
      break;
    }
    e.codes.reserve(codes);
    for (uint16_t k = 0; k < codes; ++k) e.codes.push_back(r.be16());
    out->entries.push_back(std::move(e));
  }
  // Variables follow the entries when at least three bytes remain and their
  // count is not 0; a cut entry list leaves none.
  if (r.ok() && r.left() >= 3) {
    uint16_t vars = r.be16();
    if (vars != 0) {
      out->hasVariables = true;
      for (uint16_t i = 0; i < vars && r.ok(); ++i) {
        std::string name = r.padded();
        std::string value = r.padded();
        if (!r.ok()) break;
        out->variables.emplace_back(std::move(name), std::move(value));
      }
    }
  }
  return true;
}

bool FindSpVariable(const Profile* profile, const char* name, std::string* value) {
  if (!profile || !profile->hasVariables || !name) return false;
  for (const auto& v : profile->variables) {
    if (v.first == name) {
      if (value) *value = v.second;
      return true;
    }
  }
  return false;
}

size_t RLE_Uncompress(const uint8_t* src, uint8_t* dst, size_t n, size_t dstSize) {
  if (!src || n == 0) return 0;
  const uint8_t marker = src[0];
  size_t in = 1, out = 0;
  auto put = [&](uint8_t v, size_t times) {
    for (size_t k = 0; k < times && out < dstSize; ++k) dst[out++] = v;
  };
  while (in < n) {
    uint8_t b = src[in++];
    if (b != marker) {
      put(b, 1);
      continue;
    }
    if (in >= n) break;
    size_t count = src[in++];
    if (count <= 2) {
      put(marker, count + 1);
      continue;
    }
    if (count & 0x80) {
      if (in >= n) break;
      count = ((count & 0x7F) << 8) + src[in++];
    }
    if (in >= n) break;
    put(src[in++], count + 1);
  }
  return out;
}

int installProfiles(VoskUserInfo* u, const uint8_t* block, size_t n) {
  Reader r(block, n);
  uint16_t count = r.be16();
  size_t at = 2;
  for (uint16_t i = 0; i < count && n - at >= 8; ++i) {
    uint32_t recLen = be32(block + at + 4);
    if (recLen < 8 || recLen > n - at) break;
    uint8_t kind = block[at];
    if (kind >= 1 && kind <= 3) {
      std::unique_ptr<Profile>& slot = kind == 1   ? u->userProfile
                                       : kind == 2 ? u->positionProfile
                                                   : u->applicationProfile;
      slot.reset();
      try {
        std::unique_ptr<Profile> pr(new Profile);
        decodeProfile(block + at, recLen, pr.get());
        slot = std::move(pr);
      } catch (const std::bad_alloc&) {
        return 36 + kind;
      }
    }
    at += recLen;
  }
  std::string v;
  u->checkPermissions =
      FindSpVariable(u->userProfile.get(), "PERM_STATE", &v) && v == "OFF" ? 0 : 1;
  u->amFlag = FindSpVariable(u->userProfile.get(), "AM", &v) && v == "T" ? 1 : 0;
  u->permissionBitmap.clear();
  u->permissionBitmap.shrink_to_fit();
  u->permissionBitmapBase = 0;
  u->jnvpexServices[0] = '\0';
  if (!FindSpVariable(u->userProfile.get(), "JNVPEX", &v)) return 0;
  snprintf(u->jnvpexServices, sizeof u->jnvpexServices, "%s", v.c_str());
  std::string hex;
  long size = 0, base = 0;
  for (int i = 0; i < 16; ++i) {
    char name[8];
    snprintf(name, sizeof name, "JNV%02d", i);
    if (!FindSpVariable(u->userProfile.get(), name, &v)) break;
    if (i == 0) {
      if (v.size() < 8) break;
      size = hexValue(v, 0, 4);
      if (size <= 0) break;
      base = hexValue(v, 4, 4);
      if (base < 0) {
        size = 0;
        break;
      }
      hex = v.substr(8);
    } else {
      hex += v;
    }
  }
  if (hex.empty() || hex.size() % 2 != 0 || size <= 0) return 0;
  try {
    std::vector<uint8_t> bytes(hex.size() / 2);
    for (size_t k = 0; k < bytes.size(); ++k) {
      long b = hexValue(hex, 2 * k, 2);
      if (b < 0) return 0;  // not a bitmap: the user gets none
      bytes[k] = uint8_t(b);
    }
    u->permissionBitmap.assign(size_t(size), 0);
    RLE_Uncompress(bytes.data(), u->permissionBitmap.data(), bytes.size(), size_t(size));
    u->permissionBitmapBase = uint32_t(base);
  } catch (const std::bad_alloc&) {
    u->permissionBitmap.clear();
    u->permissionBitmapBase = 0;
    u->jnvpexServices[0] = '\0';
  }
  return 0;
}

}  // namespace vosk
