#include "pex/PexPeerData.h"

#include <stdlib.h>
#include <string.h>

static int data__len(const PEXMsg* m) { return m->data_len > 0 ? m->data_len : 0; }

bool pex_parse_acs(const PEXMsg* m, PEX_AC_ENTRY** out_acs, uint32_t** out_values,
                   int* out_count) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(m->data);
  int len = data__len(m);
  int64_t count = m->number_of_items;
  *out_acs = nullptr;
  *out_values = nullptr;
  *out_count = 0;
  if (count <= 0) return true;
  // Every entry takes at least four bytes.
  if (p == nullptr || count > len / 4) return false;
  int pos = 0, total_values = 0;
  for (int i = 0; i < count; ++i) {
    const void* z = memchr(p + pos, 0, len - pos);
    if (z == nullptr) return false;
    pos = static_cast<int>(static_cast<const uint8_t*>(z) - p) + 1;
    if (pos + 3 > len) return false;
    int vc = pex_get16(p + pos + 1);
    pos += 3;
    if (vc > (len - pos) / 4) return false;
    pos += 4 * vc;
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
  pos = 0;
  int vi = 0;
  for (int i = 0; i < count; ++i) {
    acs[i].Service = reinterpret_cast<const char*>(p + pos);
    pos += static_cast<int>(strlen(acs[i].Service)) + 1;
    acs[i].Operator = static_cast<char>(p[pos]);
    acs[i].ValueCount = pex_get16(p + pos + 1);
    pos += 3;
    acs[i].Values = values + vi;
    for (int k = 0; k < acs[i].ValueCount; ++k, pos += 4) values[vi++] = pex_get32(p + pos);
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
  int pos = 0, sp = 0;
  for (int i = 0; i < n; ++i) {
    if (pos >= len || pos + 1 + p[pos] > len) {
      free(items);
      free(s);
      return false;
    }
    int l = p[pos];
    memcpy(s + sp, p + pos + 1, l);
    s[sp + l] = '\0';
    items[i] = s + sp;
    sp += l + 1;
    pos += 1 + l;
  }
  *out = items;
  *store = s;
  *count = static_cast<int>(n);
  return true;
}

int pex_parse_criteria_info(const PEXMsg* m, PEX_CRITERIA_INFO_BLOCK** out_blocks,
                            char** out_texts, int* out_count) {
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
  int pos = 0, tpos = 0;
  for (int i = 0; i < count; ++i) {
    int l = pos + 8 <= len ? pex_get16(p + pos) : -1;
    if (l < 6 || pos + 2 + l > len) {
      free(blocks);
      free(texts);
      return -1;
    }
    blocks[i].Code = static_cast<int16_t>(pex_get16(p + pos + 2));
    blocks[i].Value = static_cast<int32_t>(pex_get32(p + pos + 4));
    if (l > 6) {
      memcpy(texts + tpos, p + pos + 8, l - 6);
      texts[tpos + l - 6] = '\0';
      blocks[i].Text = texts + tpos;
      tpos += l - 6 + 1;
    }
    pos += 2 + l;
  }
  *out_blocks = blocks;
  *out_texts = texts;
  *out_count = static_cast<int>(count);
  return 0;
}

int pex_walk_source_table(const uint8_t* p, int len,
                          bool (*entry)(void*, const char*, uint8_t, uint8_t), void* closure) {
  if (p == nullptr || len < 1) return 0;
  int count = p[0], pos = 1;
  for (int i = 0; i < count; ++i) {
    int n = pos < len ? p[pos] : 0;
    if (pos < len && n > PEX_SERVICE_NAME_MAX) return PEX_TABLE_NAME_TOO_LONG;
    if (pos >= len || pos + 1 + n + 2 > len) return i + 1;
    char name[PEX_SERVICE_NAME_MAX + 1];
    memcpy(name, p + pos + 1, n);
    name[n] = '\0';
    uint8_t format = p[pos + 1 + n], status = p[pos + 2 + n];
    pos += 3 + n;
    if (!entry(closure, name, format, status)) return 0;
  }
  return 0;
}
