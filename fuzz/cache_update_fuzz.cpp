// Feeds arbitrary bytes to the bus cache as updates of stored items, so that
// the Tline parser and both appliers (string form with record and per-item
// templates, binary form), the VOdad and KForm updates, the self-describing
// and ANSI page updates and the first-image builders run on real images; every
// form is then extracted, whole and as deltas, into a fixed and a growable
// buffer. The subject text also goes through ConvertSymbol, and the bytes
// through the Tline Base64 decoder and encoder.
//
// Input byte 0: bits 0-2 the kind of update, bit 3 delta processing, bit 4
// cuts the record's closing separator; the rest is the update's bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cache_fuzz_env.h"
#include "foundation/Plat/ByteOrder.h"

using namespace cache_fuzz;

namespace {

std::string tline(int type, int flist, const std::string& fields) {
  std::string s = "\x1c" + std::to_string(type) + "\x1fXX\x1dSYM";
  s += type == 340 ? "\x1f" + std::to_string(flist) + "\x1f" + "0" : std::string("\x1f") + "0";
  return s + fields + "\x1c";
}

const std::string kFirstFields =
    "\x1e"
    "3\x1fIBM\x1e"
    "6\x1f"
    "12.5\x1e"
    "7\x1f"
    "12\x1e"
    "22\x1f"
    "1.5\x1e"
    "1\x1f"
    "7\x1e"
    "40\x1f"
    "ab";

void extractAll(NoxCacheMsg& item, NoxCache* c) {
  std::vector<char> buf(16000);
  NoxMsg m;
  NoxCacheView delta;
  delta.deltas = 1;
  NoxCacheView fields;
  const int16_t ids[] = {6, 22, -2};
  fields.FromTline(c, ids, 3);
  for (NoxCacheView* v : {static_cast<NoxCacheView*>(nullptr), &delta, &fields}) {
    for (long selector : {-1L, 1L}) {
      char* out = buf.data();
      item.MsgData(out, &m, v, selector);
    }
    unsigned long size = 16000;
    char* grow = static_cast<char*>(malloc(size));
    char* out = grow;
    item.MsgData(out, &m, grow, size, v, -1);
    free(grow);
  }
  c->AllowKFormExtraction(1);
  char* out = buf.data();
  item.MsgData(out, &m, nullptr, -1);
  c->AllowKFormExtraction(0);
  c->AllowIFormExtraction(1);
  out = buf.data();
  item.MsgData(out, &m, nullptr, -1);
  c->AllowIFormExtraction(0);
  NoxMsg native;
  item.MsgDataNoxMsg(&native, nullptr);
}

// A message over `bytes` as received; with `cut`, its end is moved back one
// byte so that the last value has no separator.
bool receive(NoxMsg& m, std::string& bytes, bool cut, uint32_t format) {
  m.AttachDataDictionary(&env().lume);
  m.AttachTlineDictionary(&env().tline);
  m.given_length = static_cast<uint32_t>(bytes.size());
  NoxErr r = format == NOXMSG_TYPE_ANSI ? m.UnPack(nullptr, nullptr, &bytes[0], NOXMSG_TYPE_ANSI)
                                        : m.UnPack(nullptr, nullptr, &bytes[0]);
  if (!r.ok()) return false;
  if (cut && m.end > m.start) m.end -= 1;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  const int kind = mode & 7;
  const bool delta = (mode & 8) != 0;
  const bool cut = (mode & 16) != 0;

  char symbol[256];
  NoxCache::ConvertSymbol(body.c_str(), symbol, sizeof symbol);
  std::vector<unsigned char> decoded(body.size() + 1);
  NoxCacheMsg::TlineBase64Decode(decoded.data(), static_cast<uint32_t>(decoded.size()), body.data(),
                                 static_cast<uint32_t>(body.size()));
  std::vector<char> encoded(body.size() * 2 + 2);
  NoxCacheMsg::TlineBase64Encode(encoded.data(), static_cast<uint32_t>(encoded.size()),
                                 reinterpret_cast<const unsigned char*>(body.data()),
                                 static_cast<uint32_t>(body.size()));

  NoxCache* c = nullptr;
  NoxCacheMsg item;
  std::string firstBytes, upBytes;
  NoxMsg first, up;
  switch (kind) {
    case 0:    // string form, per-item template
    case 1:    // string form, record template
    case 2: {  // binary form
      c = env().make(kind != 2, delta);
      firstBytes = kind == 1 ? tline(340, 9, kFirstFields) : tline(316, 0, kFirstFields);
      if (receive(first, firstBytes, false, 0)) c->Insert("A.B.SYM", &first, &item);
      upBytes = tline(kind == 1 ? 340 : 316, 9, body);
      if (item.Bound() && receive(up, upBytes, cut, 0)) item.Update(&up, nullptr);
      // The same bytes as a first image of another item.
      NoxCacheMsg other;
      if (receive(up, upBytes, cut, 0)) c->Insert("A.B.NEW", &up, &other);
      if (other.Bound()) extractAll(other, c);
      break;
    }
    case 3:    // VOdad update of a LUME record
    case 4: {  // KForm update of a LUME record
      c = env().make(1, delta);
      firstBytes = std::string(
          "\x11\x11\x11\x12\0\0\0\x0e\x0f\xa1\0\x01\x0f\xa2\0\x01\x0f\xa3\0\0\0\x05\0\0", 24);
      if (receive(first, firstBytes, false, 0)) c->Insert("L.Q.X", &first, &item);
      if (kind == 3) {
        upBytes = std::string("\x11\x11\x11\x12", 4);
        const uint32_t n = static_cast<uint32_t>(body.size());
        char length[4];
        qmx::support::storeBe32(length, n);
        upBytes.append(length, 4);
        upBytes += body;
      } else {
        upBytes = "\x7e\x7e" + body;
      }
      if (item.Bound() && receive(up, upBytes, false, 0)) item.Update(&up, nullptr);
      break;
    }
    case 5: {  // self-describing update of a native image
      c = env().make(1, delta);
      first.Append("NAME", "ACME");
      first.Append("VOL", int32_t{7});
      NoxMsg sub;
      sub.Append("CCY", "EUR");
      first.Append("EXTRA", &sub);
      first.Append("PIECE", "0123456789", 10, 0);
      c->Insert("N.M.X", &first, &item);
      upBytes = body;
      if (item.Bound() && receive(up, upBytes, false, 0)) item.Update(&up, nullptr);
      NoxMsg named;  // the same bytes as named fields of a LUME record
      if (receive(named, upBytes, false, 0)) {
        NoxCacheMsg lumeItem;
        std::string quote("\x11\x11\x11\x12\0\0\0\x0a\x0f\xa1\0\x01\x0f\xa2\0\x01\0\0", 18);
        NoxMsg q;
        if (receive(q, quote, false, 0) && c->Insert("L.Q.Y", &q, &lumeItem).ok())
          lumeItem.Update(&named, nullptr);
      }
      break;
    }
    case 6: {  // ANSI page update
      c = env().make(1, delta);
      firstBytes = "\x1b[1;1HHELLO";
      if (receive(first, firstBytes, false, NOXMSG_TYPE_ANSI)) c->Insert("P.G.X", &first, &item);
      upBytes = body;
      if (item.Bound() && !upBytes.empty() && receive(up, upBytes, false, NOXMSG_TYPE_ANSI))
        item.Update(&up, nullptr);
      break;
    }
    default: {  // first images of arbitrary messages
      c = env().make(delta, 0, delta);
      upBytes = body;
      if (!upBytes.empty() && receive(up, upBytes, cut, 0)) c->Insert("X.Y.Z", &up, &item);
      break;
    }
  }
  if (item.Bound()) extractAll(item, c);
  delete c;
  return 0;
}
