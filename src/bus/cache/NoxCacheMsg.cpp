// The item handle: binding, walking, deleting and moving items, change marks,
// the field cursor, the deferred unlink notice and the Tline Base64 form.
#include <cstdlib>
#include <cstring>

#include "bus/cache/CacheInternal.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/tline/TlineDict.h"

namespace qmx {
namespace nox {

using namespace cachep;

// --- deferred unlink notice ---

CacheUnlinkCaller::~CacheUnlinkCaller() {
  if (armed && callback != nullptr) callback(subject, old_user, new_user, item, closure);
}

void CacheUnlinkCaller::SetCallbackParam(NoxCacheUnlinkCb5 cb, const char* s, void* oldUser,
                                         void* newUser, void* cl, NoxCacheMsg* it) {
  callback = cb;
  subject = s;
  old_user = oldUser;
  new_user = newUser;
  closure = cl;
  item = it;
  armed = 1;
}

NoxErr IntNoxCacheMsg::setCacheMsg(NoxCacheMsg* item) {
  if (item == nullptr || cache == nullptr || entry == nullptr) {
    if (item != nullptr) return item->SetResult(NoxCache_BadArgument);
    return NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_BadArgument);
  }
  item->ReUse(1);
  item->bucket = bucket;
  item->subject = subject;
  return item->CacheCopy(cache, entry, subject);
}

// --- handle lifecycle ---

NoxCacheMsg::NoxCacheMsg() { ReUse(1); }

NoxCacheMsg::NoxCacheMsg(NoxCacheMsg* p, NoxCacheFid* field, char* value) {
  ReUse(1);
  parent = p;
  cache = p->cache;
  entry = p->entry;
  bucket = p->bucket;
  subject_length = p->subject_length;
  subject = p->subject;
  data_start = value;
  data_size = field->size >= 4 ? field->size - 4 : 0;
  data_end = data_start + data_size;
}

NoxCacheMsg::~NoxCacheMsg() = default;

void NoxCacheMsg::ReUse(unsigned long all) {
  error = NoxErr(NOX_ERR_CLASS_CACHE, 0);
  cache = nullptr;
  parent = nullptr;
  entry = nullptr;
  touched = nullptr;
  record = nullptr;
  expand = expand_tail = nullptr;
  template_list = nullptr;
  record_number = 0;
  bucket = 0;
  subject_length = 0;
  subject = nullptr;
  data_start = data_end = nullptr;
  data_size = 0;
  result_format = 0;
  flist_first = flist_end = nullptr;
  data_type = NOXCACHE_DT_NONE;
  record_changed = 0;
  item_template = nullptr;
  grow_buffer = nullptr;
  grow_size = 0;
  if (all) {
    cur_bucket = end_bucket = 0;
    next_entry = nullptr;
  }
}

NoxErr NoxCacheMsg::Copy(const NoxCacheMsg* o) {
  if (o == nullptr) return SetResult(NoxCache_BadArgument);
  cache = o->cache;
  entry = o->entry;
  record = o->record;
  record_number = o->record_number;
  bucket = o->bucket;
  subject_length = o->subject_length;
  subject = o->subject;
  data_start = o->data_start;
  data_end = o->data_end;
  data_size = o->data_size;
  result_format = o->result_format;
  flist_first = o->flist_first;
  flist_end = o->flist_end;
  next_entry = o->next_entry;
  data_type = o->data_type;
  item_template = o->item_template;
  parent = nullptr;
  touched = expand = expand_tail = template_list = nullptr;
  cur_bucket = end_bucket = 0;
  record_changed = 0;
  return SetResult(NoxCache_OK);
}

char* NoxCacheMsg::DataStart(char* s, uint32_t subjectLength, uint32_t kind) {
  uint32_t off = subjectLength;
  if (kind == NOXCACHE_KIND_ANSI) off = (off + 3u) & ~3u;
  return s + off;
}

void NoxCacheMsg::SetCacheDataType() {
  if (entry == nullptr) return;
  switch (entry->record & 3u) {
    case NOXCACHE_KIND_FIELDS:
      data_type = record != nullptr ? NOXCACHE_DT_LUME : NOXCACHE_DT_SELFDESC;
      break;
    case NOXCACHE_KIND_TLINE:
      data_type = record == nullptr     ? NOXCACHE_DT_TLINE
                  : (record->flags & 1) ? NOXCACHE_DT_TLINE_SHARED
                                        : NOXCACHE_DT_TLINE_OWN;
      break;
    case NOXCACHE_KIND_ANSI:
      data_type = NOXCACHE_DT_ANSI;
      break;
    default:
      data_type = NOXCACHE_DT_NONE;
      break;
  }
}

NoxErr NoxCacheMsg::CacheCopy(NoxCache* c, NoxCacheData* e, char* s) {
  cache = c;
  entry = e;
  parent = nullptr;
  if (s == nullptr) {
    subject = reinterpret_cast<char*>(e) + NOXCACHE_DATA_HEADER + c->user_data_size;
    bucket = c->Bucket(subject);
  }
  subject_length = static_cast<uint32_t>(std::strlen(subject)) + 1;
  data_start = DataStart(subject, subject_length, e->record & 3u);
  data_end = reinterpret_cast<char*>(e) + e->used;
  if (data_end < data_start) data_end = data_start;
  data_size = static_cast<uint32_t>(data_end - data_start);
  next_entry = e->next;
  if (e->record < 4) {
    record = nullptr;
    record_number = 0;
    flist_first = flist_end = nullptr;
  } else {
    record = c->Rid(e->record >> 2);
    if (data_size < record->size) {
      NoxErr r = ReconstructCacheMsg(record, record->size - data_size);
      if (!r.ok()) return r;
    }
    record_number = record->id;
    flist_first = c->flist_array + record->first;
    flist_end = flist_first + record->num_fields;
  }
  SetCacheDataType();
  item_template = entry->item_template;
  return SetResult(data_size == 0 ? NoxCache_NoData : NoxCache_OK);
}

uint32_t NoxCache::Bucket(const char* s) const {
  return msg_hash_size ? modBy(subjectHash(s), msg_hash_size, msg_hash_factor) : 0;
}

uint32_t NoxCache::Bucket(const char* s, uint16_t& tag) const {
  const uint32_t h = subjectHashTag(s, tag);
  return msg_hash_size ? modBy(h, msg_hash_size, msg_hash_factor) : 0;
}

NoxErr NoxCacheMsg::First(NoxCache* c) {
  if (c == nullptr || !c->Active()) return SetResult(NoxCache_BadArgument);
  return First(c, 0, c->msg_hash_size);
}

NoxErr NoxCacheMsg::First(NoxCache* c, unsigned long from, unsigned long to) {
  if (c == nullptr || !c->Active() || from > c->msg_hash_size)
    return SetResult(NoxCache_BadArgument);
  if (to > c->msg_hash_size) to = c->msg_hash_size;
  ReUse(1);
  cache = c;
  cur_bucket = static_cast<uint32_t>(from);
  end_bucket = static_cast<uint32_t>(to);
  for (; cur_bucket < end_bucket; ++cur_bucket) {
    NoxCacheData* e = c->msg_hash[cur_bucket].head;
    if (e != nullptr) return CacheCopy(c, e, nullptr);
  }
  cache = nullptr;
  return SetResult(cur_bucket < c->msg_hash_size ? NoxCache_NotFound : NoxCache_EndOfIteration);
}

NoxErr NoxCacheMsg::Next() {
  NoxCache* c = cache;
  if (c == nullptr || (entry == nullptr && next_entry == nullptr && cur_bucket >= end_bucket))
    return SetResult(NoxCache_BadArgument);
  if (next_entry != nullptr) {
    NoxCacheData* e = next_entry;
    const uint32_t keepCur = cur_bucket, keepEnd = end_bucket;
    ReUse(1);
    cur_bucket = keepCur;
    end_bucket = keepEnd;
    return CacheCopy(c, e, nullptr);
  }
  const uint32_t from = cur_bucket + 1, to = end_bucket;
  if (from >= c->msg_hash_size) {
    ReUse(1);
    return SetResult(NoxCache_EndOfIteration);
  }
  return First(c, from, to);
}

static void unlinkFromChain(NoxCache* c, uint32_t bucket, uintptr_t target,
                            NoxCacheData* replacement) {
  NoxCacheBucket& b = c->msg_hash[bucket];
  NoxCacheData** link = &b.head;
  while (*link != nullptr) {
    if (reinterpret_cast<uintptr_t>(*link) == target) {
      *link = replacement != nullptr ? replacement : (*link)->next;
      break;
    }
    link = &(*link)->next;
  }
  // The first entries of the chain, or the tag of one of them, may have
  // changed.
  NoxCacheData* e = b.head;
  b.tag[0] = e != nullptr ? static_cast<uint16_t>(e->tag) : 0;
  for (uint32_t i = 0; i < NOXCACHE_BUCKET_AHEAD; ++i) {
    b.ahead[i] = e = e != nullptr ? e->next : nullptr;
    b.tag[i + 1] = e != nullptr ? static_cast<uint16_t>(e->tag) : 0;
  }
  b.more = e != nullptr && e->next != nullptr;
}

void NoxCache::LinkFirst(uint32_t bucket, NoxCacheData* e, uint16_t tag) {
  e->tag = tag;
  NoxCacheBucket& b = msg_hash[bucket];
  e->next = b.head;
  if (b.ahead[NOXCACHE_BUCKET_AHEAD - 1] != nullptr) b.more = 1;
  for (uint32_t i = NOXCACHE_BUCKET_AHEAD - 1; i > 0; --i) b.ahead[i] = b.ahead[i - 1];
  for (uint32_t i = NOXCACHE_BUCKET_AHEAD; i > 0; --i) b.tag[i] = b.tag[i - 1];
  b.ahead[0] = b.head;
  b.head = e;
  b.tag[0] = static_cast<uint16_t>(e->tag);
}

NoxErr NoxCacheMsg::Unlink() {
  if (!Bound()) return SetResult(NoxCache_BadArgument);
  if (cache->unlink_cb != nullptr)
    cache->unlink_cb(subject, UserData(), nullptr, cache->unlink_closure);
  else if (cache->unlink_cb5 != nullptr)
    cache->unlink_cb5(subject, UserData(), nullptr, this, cache->unlink_closure);
  unlinkFromChain(cache, bucket, reinterpret_cast<uintptr_t>(entry), nullptr);
  return SetResult(NoxCache_OK);
}

NoxErr NoxCacheMsg::Delete() {
  if (!Bound() || parent != nullptr) return SetResult(NoxCache_BadArgument);
  NoxCache* c = cache;
  if (c->num_items > 0) --c->num_items;
  Unlink();
  c->cache_size -= entry->allocated;
  if (entry->item_template != nullptr) {
    const uint32_t size = entry->item_template[0];
    c->cache_size -= size;
    c->template_bytes -= size;
    std::free(entry->item_template);
    entry->item_template = nullptr;
  }
  std::free(entry);
  // The walk state survives so that Next goes on with the following item.
  ReUse(0);
  cache = c;
  return SetResult(NoxCache_OK);
}

NoxErr NoxCacheMsg::Relink(NoxCacheData* moved) {
  // `entry` still holds the old address; it is compared, never read.
  const uintptr_t old = reinterpret_cast<uintptr_t>(entry);
  char* newUser = reinterpret_cast<char*>(moved) + NOXCACHE_DATA_HEADER;
  char* newSubject = newUser + cache->user_data_size;
  if (cache->unlink_cb != nullptr)
    cache->unlink_cb(newSubject, reinterpret_cast<void*>(old + NOXCACHE_DATA_HEADER), newUser,
                     cache->unlink_closure);
  unlinkFromChain(cache, bucket, old, moved);
  entry = moved;
  return SetResult(NoxCache_OK);
}

// Rebinds the handle's pointers after its entry moved from `old` and arms
// the deferred five-argument notice.
static void afterMove(NoxCacheMsg* item, uintptr_t old, NoxCacheData* moved) {
  NoxCache* c = item->cache;
  const uint32_t dataOffset =
      static_cast<uint32_t>(item->data_start - reinterpret_cast<char*>(old));
  const uint32_t endOffset = static_cast<uint32_t>(item->data_end - reinterpret_cast<char*>(old));
  item->Relink(moved);
  item->subject = reinterpret_cast<char*>(moved) + NOXCACHE_DATA_HEADER + c->user_data_size;
  item->data_start = reinterpret_cast<char*>(moved) + dataOffset;
  item->data_end = reinterpret_cast<char*>(moved) + endOffset;
  if (item->record != nullptr && item->record->num_fields != 0) {
    item->flist_first = c->flist_array + item->record->first;
    item->flist_end = item->flist_first + item->record->num_fields;
  }
  if (c->unlink_cb5 != nullptr && item->unlink_caller != nullptr)
    item->unlink_caller->SetCallbackParam(c->unlink_cb5, item->subject,
                                          reinterpret_cast<void*>(old + NOXCACHE_DATA_HEADER),
                                          item->UserData(), c->unlink_closure, item);
}

namespace cachep {
// Grows the item's block to `allocated` bytes, following a move. False when
// memory runs out (the block is unchanged).
bool growEntry(NoxCacheMsg* item, uint32_t allocated) {
  NoxCacheData* old = item->entry;
  const uintptr_t oldAddress = reinterpret_cast<uintptr_t>(old);
  const uint32_t oldAllocated = old->allocated;
  auto* moved = static_cast<NoxCacheData*>(std::realloc(old, allocated));
  if (moved == nullptr) return false;
  std::memset(reinterpret_cast<char*>(moved) + oldAllocated, 0, allocated - oldAllocated);
  moved->allocated = allocated;
  if (reinterpret_cast<uintptr_t>(moved) != oldAddress) afterMove(item, oldAddress, moved);
  return true;
}
}  // namespace cachep

NoxErr NoxCacheMsg::ReconstructCacheMsg(NoxCacheRid* r, uint32_t extra) {
  NoxCache* c = cache;
  if (c->CheckCacheSize(extra, "reconstruct cache message", subject) != 0) {
    c->bad_data = 1;
    return SetResult(NoxCache_Limit);
  }
  ++c->extend_count;
  c->extend_bytes += extra;
  const uint32_t oldSize = data_size;
  const uint64_t allocated = uint64_t{entry->allocated} + extra;
  if (allocated > UINT32_MAX || !growEntry(this, static_cast<uint32_t>(allocated))) {
    NOXCACHE_ERR(c, "\nUnable to reallocate %u bytes to cache message.\nSubject=%s\n",
                 static_cast<unsigned>(allocated), subject);
    c->bad_data = 1;
    return SetResult(NoxCache_NoMemory);
  }
  c->cache_size += extra;
  entry->used += extra;
  data_end = data_start + oldSize;
  std::memset(data_end, 0, reinterpret_cast<char*>(entry) + entry->allocated - data_end);
  data_end += extra;
  data_size = r->size;
  entry->record = (c->RidIndex(r) << 2) | NOXCACHE_KIND_TLINE;
  record = r;
  record_number = r->id;
  flist_first = c->flist_array + r->first;
  flist_end = flist_first + r->num_fields;
  return SetResult(NoxCache_OK);
}

int NoxCache::CheckCacheSize(uint64_t add, const char* what, const char* subject) {
  const uint64_t total = cache_size + add;
  if (total < cache_size) {
    NOXCACHE_ERR(this,
                 "\nUnable to %s since new cache\nsize %llu+%u would exceed maximum size "
                 "%llu.\nSubject=%s\n",
                 what, static_cast<unsigned long long>(cache_size), static_cast<unsigned>(add),
                 static_cast<unsigned long long>(max_cache_size), orNull(subject, "<null>"));
    return NoxCache_Limit;
  }
  if (total > max_cache_size) {
    NOXCACHE_ERR(
        this,
        "\nUnable to %s since new cache\nsize %llu would exceed maximum size %llu.\nSubject=%s\n",
        what, static_cast<unsigned long long>(total),
        static_cast<unsigned long long>(max_cache_size), orNull(subject, "<null>"));
    return NoxCache_Limit;
  }
  return 0;
}

NoxErr NoxCacheMsg::SetIntNoxCacheMsg(IntNoxCacheMsg* out) {
  if (out != nullptr) {
    out->bucket = bucket;
    out->subject = subject;
    out->entry = entry;
    out->cache = cache;
  }
  return error;
}

static NoxErr markAll(NoxCacheMsg* item, NoxCacheView* view, bool on) {
  if (view == nullptr) return item->SetResult(NoxCache_BadArgument);
  if (!item->Bound()) return item->SetResult(NoxCache_BadArgument);
  if (!item->cache->keep_delta_fids) return item->SetResult(NoxCache_OK);
  // A deltas view would consume the marks it walks; mark through a copy that
  // only selects.
  NoxCacheView selector = *view;
  selector.deltas = 0;
  NoxCacheField f(item);
  for (int r = f.First(); r == 0; r = f.Next())
    if (!f.SkipField(&selector) && f.value != nullptr) f.SetMark(on);
  return item->SetResult(NoxCache_OK);
}

NoxErr NoxCacheMsg::SetDeltas(NoxCacheView* view) { return markAll(this, view, true); }
NoxErr NoxCacheMsg::ClearDeltas(NoxCacheView* view) { return markAll(this, view, false); }

int NoxCacheMsg::DeltaProcessing(char* stored, const void* value, uint32_t length, uint32_t slot) {
  const bool delta = cache != nullptr && cache->delta_processing;
  if (length >= slot) {
    if (delta && std::memcmp(stored, value, slot) == 0) return 0;
    std::memcpy(stored, value, slot);
    return 1;
  }
  if (delta && std::memcmp(stored, value, length) == 0) {
    bool zero = true;
    for (uint32_t at = length; at < slot && zero;) {
      const uint32_t chunk = slot - at > 2000 ? 2000 : slot - at;
      static const char zeros[2000] = {0};
      zero = std::memcmp(stored + at, zeros, chunk) == 0;
      at += chunk;
    }
    if (zero) return 0;
  }
  std::memcpy(stored, value, length);
  std::memset(stored + length, 0, slot - length);
  return 1;
}

int NoxCacheMsg::FastDeltaProcessing(char* stored, const void* value, uint32_t length,
                                     uint32_t slot) {
  const bool delta = cache != nullptr && cache->delta_processing;
  if (length >= slot) {
    if (delta && std::memcmp(stored, value, slot) == 0) return 0;
    std::memcpy(stored, value, slot);
    return 1;
  }
  if (delta && std::memcmp(stored, value, length) == 0 && stored[length] == 0) return 0;
  std::memcpy(stored, value, length);
  stored[length] = 0;
  if (length != slot - 1) stored[slot - 1] = 0;
  return 1;
}

void NoxCacheMsg::MarkChanged(char* value, bool withRecord) {
  if (!cache->keep_delta_fids || !cache->set_delta_fids) return;
  if (withRecord) {
    value[-1] = static_cast<char>(0x80);
  } else {
    storeWord(value - 4, loadWord(value - 4) | NOXCACHE_DELTA_MARK);
  }
}

void NoxCacheMsg::ReportChange(NoxMsg* changes, const char* name, uint8_t changed) {
  if (changes == nullptr) return;
  if (!changes->Append(name, changed).ok())
    NOXCACHE_TRACE(cache, "NOXMSG_APPEND",
                   "\nCan't append to changed fields\nchange ignored.\nField Name=%s\n",
                   orNull(name, "NULL_STRING"));
}

void NoxCacheMsg::Touch(NoxCacheFid* f, char* pos) {
  f->value_pos = pos;
  if (!f->on_touched) {
    f->on_touched = 1;
    f->touched_next = touched;
    touched = f;
  }
}

void NoxCacheMsg::ClearLists() {
  for (NoxCacheFid* f = touched; f != nullptr;) {
    NoxCacheFid* n = f->touched_next;
    f->value_pos = nullptr;
    f->touched_next = nullptr;
    f->on_touched = 0;
    f = n;
  }
  touched = nullptr;
  for (NoxCacheFid* f = expand; f != nullptr;) {
    NoxCacheFid* n = f->expand_next;
    f->value_pos = nullptr;
    f->expand_next = nullptr;
    f->on_expand = 0;
    f = n;
  }
  expand = expand_tail = nullptr;
  for (NoxCacheFid* f = template_list; f != nullptr;) {
    NoxCacheFid* n = f->template_next;
    f->template_next = nullptr;
    f->out_place = nullptr;
    f->rippling = 0;
    f = n;
  }
  template_list = nullptr;
}

NoxErr NoxCacheMsg::Print(FILE* out, uint32_t onePerLine, const char* nameFormat,
                          uint32_t showOpaque, const char* typeFormat, const char* hintFormat) {
  if (!Bound() || out == nullptr) return SetResult(NoxCache_BadArgument);
  std::fprintf(out, "Subject: %s (size=%d, hash=%d)\n", subject, static_cast<int>(subject_length),
               static_cast<int>(bucket));
  if (data_size == 0) return SetResult(NoxCache_OK);
  char* buf = static_cast<char*>(std::malloc(16000));
  if (buf == nullptr) return SetResult(NoxCache_NoMemory);
  NoxMsg m;
  char* pos = buf;
  NoxErr r = MsgData(pos, &m, nullptr, -1);
  if (r.ok() && pos > buf) {
    NoxMsg raw;
    if (Kind() == NOXCACHE_KIND_FIELDS && cache->own_data_dict)
      raw.AttachDataDictionary(cache->data_dict);
    if (Kind() == NOXCACHE_KIND_TLINE && cache->own_tline_dict)
      raw.AttachTlineDictionary(cache->tl_dict);
    raw.given_length = static_cast<uint32_t>(pos - buf);
    if (raw.UnPack(nullptr, nullptr, buf).ok())
      raw.Print(out, onePerLine, nameFormat, showOpaque, typeFormat, hintFormat);
  } else if (r.ok()) {
    m.Print(out, onePerLine, nameFormat, showOpaque, typeFormat, hintFormat);
  }
  std::free(buf);
  return SetResult(NoxCache_OK);
}

// --- Tline Base64 ---

void NoxCacheMsg::TlineBase64Encode(char* out, uint32_t outSize, const unsigned char* in,
                                    uint32_t length) {
  const uint64_t encoded = (uint64_t{length} * 4 + 2) / 3;
  if (out == nullptr || outSize == 0) return;
  if (outSize < encoded) {
    out[0] = 0;
    return;
  }
  uint32_t w = 0;
  uint32_t remaining = length;
  while (remaining > 0) {
    const uint32_t k = remaining < 3 ? remaining : 3;
    const unsigned char b1 = in[remaining - 1];
    const unsigned char b2 = k >= 2 ? in[remaining - 2] : 0;
    const unsigned char b3 = k >= 3 ? in[remaining - 3] : 0;
    out[w++] = static_cast<char>((b1 & 0x3f) | 0x40);
    if (k == 1) {
      out[w++] = static_cast<char>((b1 >> 6) | 0x40);
    } else {
      out[w++] = static_cast<char>((((b2 & 0x0f) << 2) | (b1 >> 6)) | 0x40);
      if (k == 2) {
        out[w++] = static_cast<char>((b2 >> 4) | 0x40);
      } else {
        out[w++] = static_cast<char>((((b3 & 0x03) << 4) | (b2 >> 4)) | 0x40);
        out[w++] = static_cast<char>((b3 >> 2) | 0x40);
      }
    }
    remaining -= k;
  }
  if (outSize > encoded) out[w] = 0;
}

void NoxCacheMsg::TlineBase64Decode(unsigned char* out, uint32_t outSize, const char* in,
                                    uint32_t length) {
  const uint64_t decoded = uint64_t{length} * 3 / 4;
  if (out == nullptr || outSize == 0) return;
  if (outSize < decoded) {
    out[0] = 0;
    return;
  }
  uint64_t w = decoded;  // written backwards from the end
  for (uint32_t i = 0; i < length; i += 4) {
    const uint32_t g = length - i < 4 ? length - i : 4;
    const unsigned char c0 = static_cast<unsigned char>(in[i]);
    const unsigned char c1 = g > 1 ? static_cast<unsigned char>(in[i + 1]) : 0;
    const unsigned char c2 = g > 2 ? static_cast<unsigned char>(in[i + 2]) : 0;
    const unsigned char c3 = g > 3 ? static_cast<unsigned char>(in[i + 3]) : 0;
    if (g >= 2 && w > 0) out[--w] = static_cast<unsigned char>((c0 & 0x3f) | ((c1 & 3) << 6));
    if (g >= 3 && w > 0)
      out[--w] = static_cast<unsigned char>(((c1 >> 2) & 0x0f) | ((c2 & 0x0f) << 4));
    if (g >= 4 && w > 0)
      out[--w] = static_cast<unsigned char>(((c2 >> 4) & 3) | ((c3 & 0x3f) << 2));
  }
  if (outSize > decoded) out[decoded] = 0;
}

// --- field cursor ---

NoxCacheField::NoxCacheField(NoxCacheMsg* it)
    : item(it), cache(it != nullptr ? it->cache : nullptr) {}

const char* NoxCacheField::Decode(char* position) {
  changed = 0;
  entry = nullptr;
  name = nullptr;
  value = value_end = word = nullptr;
  corrupt = 0;
  const bool keep = cache->keep_delta_fids != 0;
  if (flist != nullptr) {
    fid = flist->fid;
    if (fid == 0 || fid >= cache->fid_count) {
      corrupt = 1;
      return nullptr;
    }
    entry = &cache->fid_array[fid];
    value = item->data_start + flist->offset;
    if (keep) {
      word = value;
      changed = (static_cast<unsigned char>(*value) & 0x80) ? 1 : 0;
      ++value;
    }
  } else {
    if (position == nullptr || position >= item->data_end) return nullptr;
    if (item->data_end - position < 4) {
      corrupt = 1;
      return nullptr;
    }
    uint32_t w = loadWord(position);
    if (keep) {
      changed = (w & NOXCACHE_DELTA_MARK) ? 1 : 0;
      w &= NOXCACHE_FIELD_INDEX;
    }
    if (w == 0 || w >= cache->fid_count) {
      corrupt = 1;
      return nullptr;
    }
    fid = w;
    entry = &cache->fid_array[w];
    word = position;
    value = position + 4;
  }
  value_end = value + slotBytes(entry);
  if (value_end > item->data_end) {
    corrupt = 1;
    entry = nullptr;
    value = value_end = word = nullptr;
    return nullptr;
  }
  next_pos = value_end;
  name = cache->Name(entry->name);
  return name;
}

static int endOrCorrupt(NoxCacheField* f) {
  if (f->corrupt) {
    NOXCACHE_TRACE(
        f->cache, "BAD_RECORD",
        "\nDecoding cache data fail\nbecause of the corrupt data in the cache\nSubject=%s\n",
        orNull(f->item->subject, "<null>"));
    f->cache->bad_data = 1;
  }
  return 1;
}

int NoxCacheField::First() {
  if (item == nullptr || cache == nullptr || item->data_size == 0) return 1;
  if (item->record != nullptr && item->parent == nullptr) {
    flist = item->flist_first;
    if (flist == nullptr || flist >= item->flist_end) return 1;
    return Decode(nullptr) != nullptr ? 0 : endOrCorrupt(this);
  }
  flist = nullptr;
  return Decode(item->data_start) != nullptr ? 0 : endOrCorrupt(this);
}

int NoxCacheField::Next() {
  if (flist != nullptr) {
    if (++flist >= item->flist_end) return 1;
    return Decode(nullptr) != nullptr ? 0 : endOrCorrupt(this);
  }
  if (next_pos == nullptr || next_pos >= item->data_end) return 1;
  return Decode(next_pos) != nullptr ? 0 : endOrCorrupt(this);
}

void NoxCacheField::SetMark(bool on) {
  if (!cache->keep_delta_fids || word == nullptr) return;
  if (flist != nullptr) {
    *word = static_cast<char>(on ? (static_cast<unsigned char>(*word) | 0x80)
                                 : (static_cast<unsigned char>(*word) & 0x7F));
  } else {
    const uint32_t w = loadWord(word);
    storeWord(word, on ? (w | NOXCACHE_DELTA_MARK) : (w & NOXCACHE_FIELD_INDEX));
  }
}

int NoxCacheField::SkipField(NoxCacheView* view) {
  if (view == nullptr) return 0;
  if (view->deltas) {
    if (cache->keep_delta_fids && value != nullptr) SetMark(false);
    return changed ? 0 : 1;
  }
  if (view->count == 0) return 0;
  if (!view->HoldsName(entry->name)) return 1;
  if (cache->delta_processing && !view->image && !changed) return 1;
  return 0;
}

}  // namespace nox
}  // namespace qmx
