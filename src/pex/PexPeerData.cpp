#include "pex/PexPeerData.h"

#include <stdlib.h>
#include <string.h>

#include "foundation/Plat/ByteCursor.h"

using qmx::support::ByteReader;

static int data__len(const PEXMsg* m) { return m->data_len > 0 ? m->data_len : 0; }

bool pex_parse_acs(const PEXMsg* m, PEX_AC_ENTRY** out_acs, uint32_t** out_values, int* out_count) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(m->data);
  int len = data__len(m);
  int64_t count = m->number_of_items;
  *out_acs = nullptr;
  *out_values = nullptr;
  *out_count = 0;
  if (count <= 0) return true;
  // Every entry takes at least four bytes.
  if (p == nullptr || count > len / 4) return false;
  // First the whole list is checked: a terminated service name, the
  // operator, a 2-byte value count and the values.
  int total_values = 0;
  ByteReader check(p, static_cast<size_t>(len));
  for (int i = 0; i < count; ++i) {
    const void* z = memchr(check.here(), 0, check.left());
    if (z == nullptr) return false;
    check.skip(static_cast<size_t>(static_cast<const uint8_t*>(z) - check.here()) + 1);
    uint8_t op = 0;
    uint16_t vc = 0;
    if (!check.read8(&op) || !check.readBe16(&vc) || !check.skip(4 * size_t{vc})) return false;
    total_values += vc;
  }
  auto* acs = static_cast<PEX_AC_ENTRY*>(calloc(count, sizeof(PEX_AC_ENTRY)));
  auto* values =
      static_cast<uint32_t*>(calloc(total_values > 0 ? total_values : 1, sizeof(uint32_t)));
  if (acs == nullptr || values == nullptr) {
    free(acs);
    free(values);
    return false;
  }
  ByteReader r(p, static_cast<size_t>(len));
  int vi = 0;
  for (int i = 0; i < count; ++i) {
    acs[i].Service = reinterpret_cast<const char*>(r.here());
    r.skip(strlen(acs[i].Service) + 1);
    acs[i].Operator = static_cast<char>(r.u8());
    acs[i].ValueCount = r.be16();
    acs[i].Values = values + vi;
    for (int k = 0; k < acs[i].ValueCount; ++k) values[vi++] = r.be32();
  }
  *out_acs = acs;
  *out_values = values;
  *out_count = static_cast<int>(count);
  return true;
}

bool pex_parse_criteria_items(const PEXMsg* m, const char*** out, char** store, int* count) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(m->data);
  int len = data__len(m);
  int64_t n = m->number_of_items;
  *out = nullptr;
  *store = nullptr;
  *count = 0;
  if (n <= 0) return true;
  if (p == nullptr || n > len) return false;
  auto** items = static_cast<const char**>(calloc(n, sizeof(char*)));
  char* s = static_cast<char*>(malloc(len + n + 1));
  if (items == nullptr || s == nullptr) {
    free(items);
    free(s);
    return false;
  }
  // Each item: a length byte and the name.
  ByteReader r(p, static_cast<size_t>(len));
  int sp = 0;
  for (int i = 0; i < n; ++i) {
    uint8_t l = 0;
    const uint8_t* name = nullptr;
    if (!r.read8(&l) || (name = r.bytes(l)) == nullptr) {
      free(items);
      free(s);
      return false;
    }
    memcpy(s + sp, name, l);
    s[sp + l] = '\0';
    items[i] = s + sp;
    sp += l + 1;
  }
  *out = items;
  *store = s;
  *count = static_cast<int>(n);
  return true;
}

int pex_parse_criteria_info(const PEXMsg* m, PEX_CRITERIA_INFO_BLOCK** out_blocks, char** out_texts,
                            int* out_count) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(m->data);
  int len = data__len(m);
  int64_t count = m->number_of_items;
  *out_blocks = nullptr;
  *out_texts = nullptr;
  *out_count = 0;
  // The count travels on as a 16-bit value; every block takes 8 bytes.
  if (count < 0 || count > 0x7FFF || (count > 0 && (p == nullptr || count > len / 8))) return -1;
  auto* blocks = static_cast<PEX_CRITERIA_INFO_BLOCK*>(
      calloc(count > 0 ? count : 1, sizeof(PEX_CRITERIA_INFO_BLOCK)));
  char* texts = static_cast<char*>(malloc(len + count + 1));
  if (blocks == nullptr || texts == nullptr) {
    free(blocks);
    free(texts);
    return -3;
  }
  // Each block: a 2-byte length of what follows it (at least 6), a 2-byte
  // code, a 4-byte value and the text.
  ByteReader r(p, static_cast<size_t>(len));
  int tpos = 0;
  for (int i = 0; i < count; ++i) {
    uint16_t l = r.has(8) ? r.be16() : 0;
    if (l < 6 || !r.has(l)) {
      free(blocks);
      free(texts);
      return -1;
    }
    blocks[i].Code = static_cast<int16_t>(r.be16());
    blocks[i].Value = static_cast<int32_t>(r.be32());
    if (l > 6) {
      memcpy(texts + tpos, r.bytes(l - 6u), l - 6u);
      texts[tpos + l - 6] = '\0';
      blocks[i].Text = texts + tpos;
      tpos += l - 6 + 1;
    }
  }
  *out_blocks = blocks;
  *out_texts = texts;
  *out_count = static_cast<int>(count);
  return 0;
}

int pex_walk_source_table(const uint8_t* p, int len,
                          bool (*entry)(void*, const char*, uint8_t, uint8_t), void* closure) {
  if (p == nullptr || len < 1) return 0;
  // A count byte, then per source a length byte, the name, the format and
  // the status. A name too long ends the walk with an error; a source cut
  // short ends it with its number.
  ByteReader r(p, static_cast<size_t>(len));
  int count = r.u8();
  for (int i = 0; i < count; ++i) {
    if (r.has(1) && *r.here() > PEX_SERVICE_NAME_MAX) return PEX_TABLE_NAME_TOO_LONG;
    uint8_t n = 0;
    const uint8_t* text = nullptr;
    if (!r.read8(&n) || (text = r.bytes(n)) == nullptr || !r.has(2)) return i + 1;
    char name[PEX_SERVICE_NAME_MAX + 1];
    memcpy(name, text, n);
    name[n] = '\0';
    uint8_t format = r.u8(), status = r.u8();
    if (!entry(closure, name, format, status)) return 0;
  }
  return 0;
}
