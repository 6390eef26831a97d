// Finding items by subject, the stored size of each form, and inserting or
// overwriting an item from a message within the cache's limits.
#include <cstdlib>
#include <cstring>

#include "bus/cache/CacheInternal.h"
#include "bus/cache/NoxNCG.h"
#include "bus/cache/NoxOCG.h"
#include "busmsg/ansi/AnsiPage.h"
#include "busmsg/ansi/NoxPageMsg.h"
#include "busmsg/runtime/NoxLog.h"
#include "busmsg/tline/TlineDict.h"

namespace qmx {
namespace nox {

using namespace cachep;

namespace {
// The entry of `subject` (whose tag is `tag`) in its bucket, or null. Of the
// first entries, which the bucket knows with their tags, only those whose tag
// matches are read; past them the chain is followed link by link, and a
// subject is compared only where the entry's tag matches.
inline NoxCacheData* findInBucket(const NoxCacheBucket& b, const char* subject, uint16_t tag,
                                  uint32_t subjectOffset, char*& found) {
  // Different subjects can share a tag, so the full string compare decides. `found` is set only on
  // a match, so on a miss the caller's pointer stays as it was.
  auto matches = [&](NoxCacheData* e) {
    char* s = reinterpret_cast<char*>(e) + subjectOffset;
    // The subject may start near the end of a cache line: ask for the line
    // after it as well.
    __builtin_prefetch(s + 16);
    if (std::strcmp(s, subject) != 0) return false;
    found = s;
    return true;
  };
  // Tag 0 belongs to the head and tag i + 1 to `ahead[i]`, so the two arrays must stay in step
  // with the chain.
  if (b.tag[0] == tag && matches(b.head)) return b.head;
  for (uint32_t i = 0; i < NOXCACHE_BUCKET_AHEAD; ++i)
    if (b.tag[i + 1] == tag && matches(b.ahead[i])) return b.ahead[i];
  if (!b.more) return nullptr;
  // The head and the ahead entries have been ruled out by now, so the walk starts at the link
  // after the last of them.
  for (NoxCacheData* e = b.ahead[NOXCACHE_BUCKET_AHEAD - 1]->next; e != nullptr; e = e->next)
    if (e->tag == tag && matches(e)) return e;
  return nullptr;
}
}  // namespace

// For callers that have no use for the tag; Insert calls the other overload because it needs the
// tag to link a new entry.
NoxErr NoxCache::Find(const char* subject, NoxCacheMsg* item) {
  uint16_t tag;
  return Find(subject, item, tag);
}

// Looks the subject up and fills the caller's handle. The outcome goes into the cache's own error
// as well as the return value, and `tag` is set once the argument checks have passed, even on a
// miss.
NoxErr NoxCache::Find(const char* subject, NoxCacheMsg* item, uint16_t& tag) {
  if (!active) return SetResult(NoxCache_NotActive);
  if (subject == nullptr || item == nullptr) return SetResult(NoxCache_BadArgument);
  const uint32_t bucket = Bucket(subject, tag);
  // The bucket is seldom in cache: ask for it before resetting the handle.
  __builtin_prefetch(&msg_hash[bucket]);
  item->ReUse(1);
  // Stored after ReUse and before the search, so that a miss still leaves the bucket in the
  // handle. Insert links its new entry by this value.
  item->bucket = bucket;
  char* s = nullptr;
  NoxCacheData* e =
      findInBucket(msg_hash[bucket], subject, tag, NOXCACHE_DATA_HEADER + user_data_size, s);
  if (e != nullptr) {
    item->subject = s;
    error = item->CacheCopy(this, e, s);
    return error;
  }
  item->SetResult(NoxCache_NotFound);
  return SetResult(NoxCache_NotFound);
}

// The bare lookup: it returns 1 or 0, sets no error, and checks neither `active` nor a null
// subject, so the caller must have done so. On a miss only `bucket` has been written.
int NoxCache::Find(const char* subject, IntNoxCacheMsg& located) {
  uint16_t tag;
  located.bucket = Bucket(subject, tag);
  char* s = nullptr;
  NoxCacheData* e = findInBucket(msg_hash[located.bucket], subject, tag,
                                 NOXCACHE_DATA_HEADER + user_data_size, s);
  if (e == nullptr) return 0;
  located.subject = s;
  located.entry = e;
  located.cache = this;
  return 1;
}

// Adds up the packed size of a message by walking its fields and calling itself for nested
// messages. The walk ends at the first result that is not ok, so the size covers the fields read
// up to there.
uint32_t NoxCache::PackSizeNoxMsg(NoxMsg* msg) {
  // Nested messages deeper than this are refused (as too large) rather than
  // followed down the stack.
  static constexpr uint32_t kMaxDepth = 32;
  // `nest_depth` is a member shared by all levels of the recursion. The destructor takes the level
  // back on every return, including the early one for too much depth, so the count is balanced for
  // the next call.
  struct Depth {
    explicit Depth(uint32_t& d) : depth(++d) {}
    ~Depth() { --depth; }
    uint32_t& depth;
  } level(nest_depth);
  if (nest_depth > kMaxDepth) return UINT32_MAX;
  uint64_t size = 0;
  NoxField f;
  for (NoxErr e = f.First(msg); e.ok(); e = f.Next()) {
    if (f.value.type == NOXMSG_MESSAGE) {
      // A nested message costs 8 bytes plus its hint plus its own packed size. The sum is 64 bits
      // wide, so a nested UINT32_MAX does not wrap but carries through to the clamp at the end.
      size += 8 + uint64_t{f.hint.size} +
              (f.value.val.msg != nullptr ? PackSizeNoxMsg(f.value.val.msg) : 0);
    } else if (f.value.type == NOXMSG_ARRAY || f.value.type == NOXMSG_PARTIAL) {
      // Arrays and partials count no hint: a 10-byte array takes 4 + 10 = 14 bytes.
      size += 4 + uint64_t{f.value.size};
    } else {
      // Other fields count value and hint: a 4-byte value with a 2-byte hint takes 4 + 4 + 2 = 10
      // bytes.
      size += 4 + uint64_t{f.value.size} + f.hint.size;
    }
  }
  return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

uint32_t NoxCache::PackSizeTlineStr(NoxMsg* msg) {
  uint64_t size = 0;
  NoxTlineParser p;
  // With no capacity the parser starts at the end, so nothing is parsed and the size is 0.
  p.pos = msg->capacity ? msg->start : msg->end;
  p.end = msg->end;
  int32_t fid;
  const char *v, *ve;
  while (p.parseNextField(fid, v, ve) && fid != 0) {
    NoxCacheFid* f = TlineFid(fid);
    // Counts the field's size from the cache's dictionary, not the length of the value in the
    // message. Ids the dictionary does not know add nothing.
    if (f != nullptr) size += 4 + uint64_t{f->size};
    p.pos = ve;
  }
  return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

// As PackSizeTlineStr, but each known field also reserves its hint bytes: size 8 with hint size 2
// counts 4 + 8 + 2 = 14.
uint32_t NoxCache::PackSizeTlineBin(NoxMsg* msg) {
  uint64_t size = 0;
  NoxTlineParser p;
  p.pos = msg->capacity ? msg->start : msg->end;
  p.end = msg->end;
  int32_t fid;
  const char *v, *ve;
  while (p.parseNextField(fid, v, ve) && fid != 0) {
    NoxCacheFid* f = TlineFid(fid);
    if (f != nullptr) size += 4 + uint64_t{f->size} + f->hint_size;
    p.pos = ve;
  }
  return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

namespace cachep {
// Bytes of the stored ANSI page record (the page codec's record, kept whole
// and 8-aligned so the cells that follow it are too).
uint32_t pageRecordSize() { return static_cast<uint32_t>((sizeof(page_type) + 7u) & ~size_t{7}); }
}  // namespace cachep

// Gives the bytes the message's image needs and, through `rec`, the record it matches. A size of 0
// can be valid, as for a null message, so failure must be read from the cache's `error`, which is
// cleared first.
uint32_t NoxCache::PackSize(const char* subject, NoxMsg* msg, NoxCacheRid*& rec) {
  SetResult(NoxCache_OK);
  rec = nullptr;
  if (msg == nullptr) return 0;
  rec = GetRid(subject, msg, nullptr);
  // A matching record has a fixed size, so the fields of the message need not be measured.
  if (rec != nullptr) return rec->size;
  if (!error.ok()) return 0;
  if (msg->format == NOXMSG_FMT_TLINE)
    return tline_as_string ? PackSizeTlineStr(msg) : PackSizeTlineBin(msg);
  if (msg->format == NOXMSG_FMT_ANSI_PAGE) {
    const uint32_t len = subject != nullptr ? static_cast<uint32_t>(std::strlen(subject)) + 1 : 1;
    // Gives 1 to 4 bytes, never 0: a length of 3 gives 1, and a length of 4 gives 4.
    const uint32_t pad = 4 - (len % 4);
    return getCharTypSize() + pageRecordSize() + pad;
  }
  if (ocg != nullptr && ocg->convert && ocg->self_desc) {
    const uint32_t size = ocg->PackSizeSelfDescTL(msg);
    // A nonzero size is accepted even when the converter's last result is not ok; only a zero size
    // together with an error refuses the message.
    if (ocg->last.ok() || size != 0) return size;
    if (ocg->trace_bad_publish)
      NOXCACHE_TRACE(this, "REPORT_BAD_PUBLISH_DATA",
                     "\nBad NoxMsg, failed to convert to TickerLine\nSubject=%s\n",
                     orNull(subject, "<null>"));
    SetResult(NoxCache_BadArgument);
    return 0;
  }
  return PackSizeNoxMsg(msg);
}

// Works out the size first, then finds or allocates the entry, then builds the image in it. A new
// entry is linked and counted only after its image is built, so a failure before that can simply
// free it.
NoxErr NoxCache::Insert(const char* subject, NoxMsg* msg, NoxCacheMsg* item) {
  if (!active) return SetResult(NoxCache_NotActive);
  if (subject == nullptr || item == nullptr) return SetResult(NoxCache_BadArgument);
  UnlinkScope scope(item);
  // Cleared before the record lookup, so that the value read at the Update call further down
  // belongs to this insert.
  flist_overflow = 0;
  NoxCacheRid* rec = nullptr;
  // The record lookup reads fields of the message, which leaves its own
  // result behind; the message's error is the one it came with.
  const NoxErr msgError = msg != nullptr ? msg->error : NoxErr();
  uint32_t size = PackSize(subject, msg, rec);
  if (msg != nullptr) msg->error = msgError;
  const bool isTline = msg != nullptr && msg->format == NOXMSG_FMT_TLINE;
  const bool isPage = msg != nullptr && msg->format == NOXMSG_FMT_ANSI_PAGE;
  // A message that arrived with an error is still taken if it is Tline or if a record was found
  // for it.
  if (msg != nullptr && !msgError.ok() && !isTline && rec == nullptr)
    return SetResult(NoxCache_BadArgument);
  if (!error.ok()) return error;
  // A LUME record stored as Tline through the converter, with the Tline
  // template of its field list when there is one.
  const bool conversion = rec != nullptr && rec->Kind() == 0 && ocg != nullptr && ocg->convert;
  NoxCacheRid* tlineRid = nullptr;
  if (conversion) {
    if (!ocg->AllowToConvert(subject, rec)) {
      NOXCACHE_ERR(this,
                   "\nUnable to insert new message since\nLUME record %s is not allowed.\n"
                   "Subject=%s\n",
                   Name(rec->NameOffset()), subject);
      return SetResult(NoxCache_BadArgument);
    }
    // The size PackSize gave is that of the LUME record. The stored image will be Tline, so its
    // size replaces the first one before the limit is checked.
    size = static_cast<uint32_t>(ocg->GetTLPackSize(subject, rec, &tlineRid));
  }
  if (size > max_message_size) {
    NOXCACHE_ERR(this,
                 "\nUnable to insert message since size (%d)\nexceeds configured maximum of %d "
                 "bytes.\nSubject=%s\n",
                 static_cast<int>(size), static_cast<int>(max_message_size), subject);
    return SetResult(NoxCache_Limit);
  }
  const uint64_t subjectLength = std::strlen(subject) + 1;
  // Summed in 64 bits, so a size near UINT32_MAX cannot wrap to a small allocation.
  const uint64_t needed = uint64_t{NOXCACHE_DATA_HEADER} + user_data_size + subjectLength + size;
  const bool asVOdad = isTline && ncg != nullptr && ncg->enabled;
  // Must agree with the choice PackSize makes for self-describing Tline; otherwise the space
  // reserved and the image built would be of different forms.
  const bool selfDescTline = msg != nullptr && !isTline && !isPage && rec == nullptr &&
                             ocg != nullptr && ocg->convert && ocg->self_desc;
  // The kind takes the low two bits of `record`, with the record index above it: index 5 is stored
  // as 20 plus the kind, and index 0 stands for no record.
  const uint32_t newKind = conversion || selfDescTline || (isTline && !asVOdad)
                               ? NOXCACHE_KIND_TLINE
                           : isPage ? NOXCACHE_KIND_ANSI
                                    : NOXCACHE_KIND_FIELDS;
  uint16_t tag = 0;
  NoxErr found = Find(subject, item, tag);
  bool fresh = false;
  NoxErr overwrite = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_OK);
  // Only NotFound leads to a new entry. Any other result goes to the overwrite branch, which needs
  // an entry in the handle and otherwise returns the error.
  if (found.errCode == NoxCache_NotFound) {
    if (num_items >= max_subject_count) {
      NOXCACHE_ERR(this,
                   "\nUnable to insert new message since cache is\nat configured maximum count of "
                   "%d messages.\nSubject=%s\n",
                   static_cast<int>(max_subject_count), subject);
      return SetResult(NoxCache_Limit);
    }
    // The padding lets a later overwrite grow in place. With 200 bytes needed and 50 of padding,
    // 250 are allocated; a later need of 240 fits, while 260 makes the entry grow to 310.
    const uint64_t allocated = needed + msg_padding;
    if (allocated > UINT32_MAX) {
      NOXCACHE_ERR(this, "\nUnable to allocate %d bytes to cache message.\nSubject=%s\n", -1,
                   subject);
      return SetResult(NoxCache_NoMemory);
    }
    if (CheckCacheSize(allocated, "insert new message", subject) != 0)
      return SetResult(NoxCache_Limit);
    auto* e = static_cast<NoxCacheData*>(std::calloc(1, static_cast<size_t>(allocated)));
    if (e == nullptr) {
      NOXCACHE_ERR(this, "\nUnable to allocate %d bytes to cache message.\nSubject=%s\n",
                   static_cast<int>(allocated), subject);
      return SetResult(NoxCache_NoMemory);
    }
    e->allocated = static_cast<uint32_t>(allocated);
    e->used = static_cast<uint32_t>(needed);
    e->record = newKind;
    // `cache_size` counts allocated bytes, not used ones, so whatever frees or grows an entry must
    // adjust it by the allocated size.
    cache_size += allocated;
    char* s = reinterpret_cast<char*>(e) + NOXCACHE_DATA_HEADER + user_data_size;
    std::memcpy(s, subject, static_cast<size_t>(subjectLength));
    // Find filled in only the bucket, so the handle is pointed at the new entry by hand.
    item->cache = this;
    item->entry = e;
    item->subject = s;
    item->subject_length = static_cast<uint32_t>(subjectLength);
    fresh = true;
  } else {
    NoxCacheData* e = item->entry;
    if (e == nullptr) return SetResult(found.errCode ? found.errCode : NoxCache_BadArgument);
    overwrite = NoxErr(NOX_ERR_CLASS_CACHE,
                       found.errCode == NoxCache_NoData ? NoxCache_NoData : NoxCache_Overwritten);
    if (e->allocated < needed) {
      const uint64_t allocated = needed + msg_padding;
      // Cannot go below zero, because this branch runs only when `needed` exceeds what is
      // allocated. Only the added bytes are checked against the cache limit and counted.
      const uint64_t growth = allocated - e->allocated;
      if (allocated > UINT32_MAX || CheckCacheSize(growth, "overwrite message", subject) != 0)
        return SetResult(NoxCache_Limit);
      if (!growEntry(item, static_cast<uint32_t>(allocated))) {
        NOXCACHE_ERR(this, "\nUnable to reallocate %d bytes to cache message.\nSubject=%s\n",
                     static_cast<int>(allocated), subject);
        return SetResult(NoxCache_NoMemory);
      }
      cache_size += growth;
    }
    // Read again from the handle, since growing the entry may have moved it.
    e = item->entry;
    e->used = static_cast<uint32_t>(needed);
    // The template belongs to the old image. Its first element holds its size in bytes, which was
    // counted in both totals, so both are reduced before it is freed.
    if (e->item_template != nullptr) {
      cache_size -= e->item_template[0];
      template_bytes -= e->item_template[0];
      std::free(e->item_template);
      e->item_template = nullptr;
    }
    item->item_template = nullptr;
    const uint32_t oldRid = e->record >> 2;
    // Compares the record that the entry will really carry: after a conversion that is the Tline
    // template, not the LUME record.
    const NoxCacheRid* kept = conversion ? tlineRid : rec;
    const uint32_t newRid = kept != nullptr ? RidIndex(kept) : 0;
    if (oldRid != newRid) item->record_changed = 1;
    e->record = newKind;
  }
  NoxCacheData* e = item->entry;
  // Where the data starts depends on the kind, so this is worked out again even when the entry is
  // reused.
  item->data_start = NoxCacheMsg::DataStart(item->subject, item->subject_length, newKind);
  // Every image is built on a zeroed area.
  std::memset(item->data_start, 0, reinterpret_cast<char*>(e) + e->allocated - item->data_start);
  item->data_end = item->data_start;
  item->data_size = static_cast<uint32_t>(reinterpret_cast<char*>(e) + e->used - item->data_start);
  e->source_rid = 0;
  e->flist_no = isTline ? msg->tline_list_no : 0;
  item->record = nullptr;
  item->record_number = 0;
  item->flist_first = item->flist_end = nullptr;

  if (conversion) {
    e->source_rid = RidIndex(rec);
    FieldListEntry* fe =
        flist != nullptr ? flist->EntryOfRecType(static_cast<uint32_t>(rec->id)) : nullptr;
    e->flist_no = tlineRid != nullptr ? tlineRid->id : fe != nullptr ? fe->flist : 0;
    // Delta processing is off while a first image is built, so that every field is written without
    // being compared. With `set_delta_fids` at 0 the fields are not marked as changed either. Both
    // are restored after the build.
    const uint8_t savedDelta = delta_processing;
    delta_processing = 0;
    if (savedDelta || kform_extraction) set_delta_fids = 0;
    if (tlineRid != nullptr) {
      e->record = (RidIndex(tlineRid) << 2) | NOXCACHE_KIND_TLINE;
      item->record = tlineRid;
      item->record_number = tlineRid->id;
      item->flist_first = flist_array + tlineRid->first;
      item->flist_end = item->flist_first + tlineRid->num_fields;
      item->data_end = item->data_start + tlineRid->size;
      // A binary image starts with every field blank.
      if (!tline_as_string) ocg->ResetCacheMsg(item, tlineRid);
      item->Update(msg, rec, 1, nullptr);
    } else {
      // With no Tline template the converter must lay out the image before Update can fill it. If
      // that fails, its code goes into the handle, where the shared error path below finds it.
      const NoxErr built = ocg->BuildCacheMsg(item, rec);
      if (built.ok())
        item->Update(msg, rec, 1, nullptr);
      else
        item->SetResult(built.errCode);
    }
    delta_processing = savedDelta;
    set_delta_fids = keep_delta_fids;
  } else if (rec != nullptr) {
    e->record = (RidIndex(rec) << 2) | newKind;
    item->record = rec;
    item->record_number = rec->id;
    item->flist_first = flist_array + rec->first;
    item->flist_end = item->flist_first + rec->num_fields;
    item->data_end = item->data_start + rec->size;
    const uint8_t savedDelta = delta_processing;
    delta_processing = 0;
    if (savedDelta || kform_extraction) set_delta_fids = 0;
    item->Update(msg, rec, flist_overflow ? 0 : 1, nullptr);
    flist_overflow = 0;
    delta_processing = savedDelta;
    set_delta_fids = keep_delta_fids;
  } else if (newKind == NOXCACHE_KIND_TLINE) {
    const uint8_t savedDelta = delta_processing;
    delta_processing = 0;
    if (savedDelta) set_delta_fids = 0;
    if (selfDescTline)
      item->SetResult(ocg->AppendTlineWithSelfDesc(item, msg).errCode);
    else if (tline_as_string)
      item->AppendTlineStr(msg);
    else
      item->AppendTlineBin(msg);
    if (item->error.ok() && tline_as_string && per_item_templates && item->data_size > 0)
      item->BuildTemplateFromCache();
    delta_processing = savedDelta;
    set_delta_fids = keep_delta_fids;
  } else if (newKind == NOXCACHE_KIND_ANSI) {
    item->InsertANSIPage(msg);
  } else {
    // A null message is stored as an item with no data, and that counts as success.
    item->SetResult(NoxCache_OK);
    if (msg != nullptr) item->AppendNoxMsg(msg, 0);
    e = item->entry;
    if (item->error.ok()) {
      // Trims `used` to what was really written. `allocated` stays as it was, so `cache_size`
      // remains right.
      e->used = static_cast<uint32_t>(item->data_end - reinterpret_cast<char*>(e));
      item->data_size = static_cast<uint32_t>(item->data_end - item->data_start);
    }
  }
  e = item->entry;
  // The flag is cleared as it is read, so one bad message is dumped once.
  if (bad_data) {
    bad_data = 0;
    if (msg != nullptr && log->TraceIsEnabled("DUMP_HEX")) {
      char* packed = msg->Packed();
      if (packed != nullptr)
        log->PrintBuffer(reinterpret_cast<unsigned char*>(packed),
                         static_cast<int>(msg->PackSize(nullptr)));
    }
  }
  if (!item->error.ok()) {
    // Copied first, because ReUse resets the handle that holds it.
    NoxErr failed = item->error;
    // Only a new entry is undone here. It was never linked or counted in `num_items`, so giving
    // back its bytes is enough; an overwritten entry stays in its bucket.
    if (fresh) {
      cache_size -= e->allocated;
      if (e->item_template != nullptr) {
        cache_size -= e->item_template[0];
        template_bytes -= e->item_template[0];
        std::free(e->item_template);
      }
      std::free(e);
    }
    item->ReUse(1);
    error = failed;
    return error;
  }
  item->SetCacheDataType();
  if (fresh) {
    // Uses the bucket and tag of the Find above, so the subject is not hashed again.
    LinkFirst(item->bucket, e, tag);
    ++num_items;
    if (num_items > max_items) max_items = num_items;
  }
  item->next_entry = e->next;
  item->item_template = e->item_template;
  item->SetResult(NoxCache_OK);
  // A successful overwrite does not return OK but Overwritten, or NoData if the entry held no data
  // before. Callers must not take these codes for failures.
  error = overwrite;
  return error;
}

}  // namespace nox
}  // namespace qmx
