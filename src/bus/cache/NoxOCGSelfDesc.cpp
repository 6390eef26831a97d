// The converter to Tline records: messages without a LUME record, each
// field going to the Tline field of its name. The cached item then holds
// its fields one after the other (4-byte word with the field index and the
// change mark, the value, a hint byte for INT and REAL fields).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus/cache/CacheInternal.h"
#include "bus/cache/NoxOCG.h"
#include "busmsg/runtime/NoxLog.h"
#include "busmsg/tline/TlineDict.h"
#include "busmsg/tline/TlinePrice.h"
#include "busmsg/tline/TlineRecord.h"

namespace qmx {
namespace nox {

using namespace cachep;

namespace {

enum Mode : uint8_t { kInsert, kUpdate, kConvert };
const char* const kModeWord[3] = {"insert", "update", "convert"};
// Nested messages deeper than this are not followed.
constexpr uint32_t kMaxDepth = 32;

// The first cache field of this name that has a Tline field id.
NoxCacheFid* tlineTarget(NoxCache* c, const char* name) {
  if (name == nullptr) return nullptr;
  for (NoxCacheFid* f = c->GetFidByName(0, name, nullptr); f != nullptr;
       f = c->GetFidByName(0, name, f))
    if (f->tline_fid != 0 && f->parent == 0) return f;
  return nullptr;
}

}  // namespace

uint32_t NoxOCG::PackSizeSelfDescTL(NoxMsg* msg, uint32_t depth) {
  if (depth == 0) SetResult(NoxCache_OK);
  if (msg == nullptr || depth > kMaxDepth) return 0;
  uint64_t size = 0;
  NoxField f;
  for (NoxErr e = f.First(msg); e.ok(); e = f.Next()) {
    if (f.value.type == NOXMSG_MESSAGE) {
      size += PackSizeSelfDescTL(f.value.val.msg, depth + 1);
      continue;
    }
    NoxCacheFid* t = tlineTarget(cache, f.name);
    if (t == nullptr) {
      SetResult(NoxCache_BadArgument);
      continue;
    }
    size += 4 + uint64_t{slotBytes(t)};
  }
  return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

void NoxOCG::UpdateOneSelfDesc(const char* subject, NoxCacheMsg* item, NoxField& field,
                               NoxCacheFid* target, NoxMsg* changed, int& recordCode, uint8_t mode,
                               uint8_t update, uint8_t convertOnly) {
  NoxCache* c = cache;
  const char* subj = orNull(subject, "<null>");
  if (field.value.type == NOXMSG_MESSAGE || target == nullptr || target->tline_fid == 0) return;
  NoxMsg_tline* td = c->TlineEntry(target->tline_fid);
  if (td == nullptr) return;
  if (convertOnly) item = nullptr;
  NoxCacheFid*& list = item != nullptr ? item->template_list : written;
  const NoxMsg_type ftype = field.value.type;
  const bool sliced = ftype == NOXMSG_PARTIAL || ftype == NOXMSG_ARRAY;
  const uint32_t offset = sliced ? field.Offset() : 0;
  const uint32_t tsize = target->size;
  char* vp = item != nullptr ? target->value_pos : nullptr;
  const int16_t tid = target->tline_fid;
  bool converted = true, isChanged = convertOnly != 0;
  int code = recordCode;
  char num[NOX_TLINE_PRICE_TEXT_MAX];

  // The old value moves to the ripple field before the new one is stored.
  if (selfdesc_ripple && !convertOnly && update && td->ripple != 0 &&
      c->TlineEntry(td->ripple) != nullptr && vp != nullptr) {
    NoxCacheFid* rt = c->TlineFid(td->ripple);
    if (rt != nullptr && rt->value_pos != nullptr && rt != target) {
      const uint32_t n = tsize < rt->size ? tsize : rt->size;
      std::memmove(rt->value_pos, vp, n);
      if (rt->size > n) std::memset(rt->value_pos + n, 0, rt->size - n);
      if ((rt->type == NOXMSG_INT || rt->type == NOXMSG_REAL) && rt->hint_size > 0)
        rt->value_pos[rt->size] =
            (target->type == NOXMSG_INT || target->type == NOXMSG_REAL) ? vp[tsize] : 0;
    }
  }

  auto putEntry = [&](const char* value, uint32_t length) {
    if (code > 0 && !appendEntry(tid, value, length, subject, "", target, list, true, 0)) code = -1;
  };
  if (target->type == NOXMSG_INT) {
    const uint32_t n = tsize == 8 ? 8 : 4;
    int64_t v = 0;
    uint8_t hint = 0;
    if (!field.Convert(NOXMSG_INT, n, &v).ok()) {
      converted = false;
    } else {
      if (n == 4) v = static_cast<int32_t>(v);
      if (field.hint.type != NOXMSG_NODATA) field.HintConvert(NOXMSG_UINT, 1, &hint);
      if (vp != nullptr) {
        char bytes[9];
        if (n == 8)
          NoxMsg::SetI64(bytes, v);
        else
          NoxMsg::SetI32(bytes, static_cast<int32_t>(v));
        bytes[n] = static_cast<char>(hint);
        isChanged = !(c->delta_processing && std::memcmp(vp, bytes, n + 1) == 0);
        if (isChanged) std::memcpy(vp, bytes, n + 1);
      }
      if (hint == 127)
        std::strcpy(num, "+0");
      else
        std::snprintf(num, sizeof num, "%lld", static_cast<long long>(v));
      putEntry(num, static_cast<uint32_t>(std::strlen(num)));
    }
  } else if (target->type == NOXMSG_REAL) {
    double v = 0;
    uint8_t hint = 0;
    if (!field.Convert(NOXMSG_REAL, 8, &v).ok()) {
      converted = false;
    } else {
      if (field.hint.type != NOXMSG_NODATA) field.HintConvert(NOXMSG_UINT, 1, &hint);
      if (vp != nullptr) {
        char bytes[9];
        NoxMsg::SetF64(bytes, v);
        bytes[8] = static_cast<char>(hint);
        isChanged = !(c->delta_processing && std::memcmp(vp, bytes, 9) == 0);
        if (isChanged) std::memcpy(vp, bytes, 9);
      }
      NoxMsg::FormatTlinePrice(v, hint, reinterpret_cast<unsigned char*>(num));
      putEntry(num, static_cast<uint32_t>(std::strlen(num)));
    }
  } else if (target->type == NOXMSG_STRING || target->type == NOXMSG_OPAQUE) {
    const char* text = nullptr;
    uint32_t length = 0;
    char converted_text[NOXCACHE_WORK_SIZE];
    if (ftype == NOXMSG_STRING) {
      text = field.value.val.ptr != nullptr ? field.value.val.ptr : "";
      length = static_cast<uint32_t>(strnlen(text, field.value.size));
    } else if (ftype == NOXMSG_OPAQUE || ftype == NOXMSG_PARTIAL) {
      text = field.value.val.ptr != nullptr ? field.value.val.ptr : "";
      length = field.value.size;
      if (ftype == NOXMSG_PARTIAL && offset >= tsize) converted = false;
    } else {
      int32_t room = NoxMsg::StrBytes(ftype, field.value.size);
      if (room < static_cast<int32_t>(tsize) + 1) room = static_cast<int32_t>(tsize) + 1;
      if (room > static_cast<int32_t>(NOXCACHE_WORK_SIZE)) room = NOXCACHE_WORK_SIZE;
      std::memset(converted_text, 0, static_cast<size_t>(room));
      if (!field
               .Convert(static_cast<NoxMsg_type>(target->type), static_cast<uint32_t>(room) - 1,
                        converted_text)
               .ok()) {
        converted = false;
      } else {
        text = converted_text;
        length = static_cast<uint32_t>(strnlen(converted_text, static_cast<size_t>(room) - 1));
        if (length == 0) converted = false;
      }
    }
    char encodedLocal[1024];
    char* encoded = nullptr;
    if (converted && base64 && td->type == NOXMSG_OPAQUE) {
      if (ftype == NOXMSG_PARTIAL) {
        converted = false;
      } else {
        const uint32_t need = static_cast<uint32_t>((uint64_t{length} * 4 + 2) / 3);
        if (need > tsize) {
          if (trace_tl_error)
            c->log->Trace("REPORT_TL_ERROR",
                          "\nSkipping update Base64 encoded field since\nthe field size (%d) is "
                          "less than the encoded size (%d).\nSubject=%s, field=%s\n",
                          static_cast<int>(tsize), static_cast<int>(need), subj,
                          c->Name(target->name));
          converted = false;
        } else {
          encoded = need + 1 <= sizeof encodedLocal ? encodedLocal
                                                    : static_cast<char*>(std::malloc(need + 1));
          if (encoded == nullptr) {
            c->error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_NoMemory);
            c->bad_data = 1;
            return;
          }
          NoxCacheMsg::TlineBase64Encode(encoded, need + 1,
                                         reinterpret_cast<const unsigned char*>(text), length);
          text = encoded;
          length = need;
        }
      }
    }
    if (converted) {
      if (length + offset > tsize) {
        if (trace_tl_error)
          c->log->Trace("REPORT_TL_ERROR",
                        "\nTrim down %s %s since\nlength(%d) > size(%d).\nSubject=%s\n",
                        target->type == NOXMSG_OPAQUE ? "opaque" : "string",
                        orNull(field.name, "<null name>"), static_cast<int>(length + offset),
                        static_cast<int>(tsize), subj);
        length = tsize - offset;
      }
      if (vp != nullptr) {
        const uint32_t room = ftype == NOXMSG_PARTIAL ? length : tsize - offset;
        if (target->type == NOXMSG_STRING)
          isChanged = item->FastDeltaProcessing(vp + offset, text, length, room) != 0;
        else
          isChanged = item->DeltaProcessing(vp + offset, text, length, room) != 0;
      }
      if (code > 0) {
        const bool whole =
            (ftype == NOXMSG_PARTIAL && (code == NOXOCG_VERIFY || code == NOXOCG_IMAGE)) ||
            ((full_row_update || full_row_flag) && !convertOnly);
        if (whole && target->out_place != nullptr) {
          const int64_t room = out_cursor - (target->out_place + offset);
          if (room > 0)
            std::memcpy(target->out_place + offset, text, length < room ? length : room);
        } else if (whole && vp != nullptr) {
          putEntry(vp, target->type == NOXMSG_STRING ? static_cast<uint32_t>(strnlen(vp, tsize))
                                                     : tsize);
        } else if (ftype == NOXMSG_PARTIAL) {
          char esc[32];
          const int n = std::snprintf(esc, sizeof esc, "%c[%u`", TLINE_ESC, offset);
          std::string piece(esc, static_cast<size_t>(n));
          piece.append(text, length);
          putEntry(piece.data(), static_cast<uint32_t>(piece.size()));
        } else {
          putEntry(text, length);
        }
      }
    }
    if (encoded != nullptr && encoded != encodedLocal) std::free(encoded);
  } else {
    converted = false;
  }

  if (converted && isChanged && !convertOnly && vp != nullptr && c->keep_delta_fids &&
      c->set_delta_fids)
    storeWord(vp - 4, loadWord(vp - 4) | NOXCACHE_DELTA_MARK);
  if (!converted) {
    c->bad_data = 1;
    isChanged = true;  // reported as changed, as a field that could not be compared
    if (trace_tl_error) {
      if (ftype == NOXMSG_PARTIAL)
        c->log->Trace("REPORT_TL_ERROR",
                      "\nSkipping %s %s (%s/%d+%d) to (%s/%d)\nsince the conversion is not "
                      "supported or bad.\nSubject=%s\n",
                      kModeWord[mode], orNull(field.name, "<null name>"), "PARTIAL",
                      static_cast<int>(offset), static_cast<int>(field.value.size),
                      NoxMsg::TypeStr(static_cast<NoxMsg_type>(target->type)),
                      static_cast<int>(tsize), subj);
      else
        c->log->Trace("REPORT_TL_ERROR",
                      "\nSkipping %s %s (%s/%d) to (%s/%d)\nsince the conversion is not supported "
                      "or bad.\nSubject=%s\n",
                      kModeWord[mode], orNull(field.name, "<null name>"), NoxMsg::TypeStr(ftype),
                      static_cast<int>(field.value.size),
                      NoxMsg::TypeStr(static_cast<NoxMsg_type>(target->type)),
                      static_cast<int>(tsize), subj);
    }
  }
  if (changed != nullptr && field.name != nullptr) {
    const uint8_t flag = isChanged ? 1 : 0;
    if (!changed->Append(field.name, NOXMSG_UINT, 1, &flag).ok())
      c->log->Trace("NOXMSG_APPEND",
                    "\nCan't append to changed fields\nchange ignored.\nField Name=%s\n",
                    orNull(field.name, "NULL_STRING"));
  }
  recordCode = code;
}

void NoxOCG::selfDescWalk(int mode, const char* subject, NoxCacheMsg* item, NoxMsg* msg, int& code,
                          NoxMsg* changed, uint32_t depth, int second) {
  NoxCache* c = cache;
  const char* subj = orNull(subject, "<null>");
  if (depth > kMaxDepth) return;
  NoxField f;
  for (NoxErr e = f.First(msg); e.ok(); e = f.Next()) {
    if (f.value.type == NOXMSG_MESSAGE) {
      if (f.value.val.msg != nullptr)
        selfDescWalk(mode, subject, item, f.value.val.msg, code, changed, depth + 1, second);
      if (!last.ok()) return;
      continue;
    }
    NoxCacheFid* t = tlineTarget(c, f.name);
    if (t == nullptr) {
      if (!second)
        c->log->Trace("BAD_FIELD_DATA",
                      mode == kInsert   ? "\nSkipping insert %s (%s/%d)\nsince not in TickerLine "
                                          "dictionary.\nSubject=%s\n"
                      : mode == kUpdate ? "\nSkipping update %s (%s/%d)\nsince not in TickerLine "
                                          "dictionary.\nSubject=%s\n"
                                        : "\nSkipping convert %s (%s/%d)\nsince not in TickerLine "
                                          "dictionary.\nSubject=%s\n",
                      orNull(f.name, "<null name>"), NoxMsg::TypeStr(f.value.type),
                      static_cast<int>(f.value.size), subj);
      if (!second) c->bad_data = 1;
      continue;
    }
    if (mode == kInsert) {
      if (t->value_pos == nullptr) {
        const uint32_t slot = slotBytes(t);
        char* end = reinterpret_cast<char*>(item->entry) + item->entry->allocated;
        if (item->data_end + 4 + slot > end) {
          c->bad_data = 1;
          continue;
        }
        uint32_t word = c->FidIndex(t);
        if (c->keep_delta_fids && c->set_delta_fids) word |= NOXCACHE_DELTA_MARK;
        storeWord(item->data_end, word);
        std::memset(item->data_end + 4, 0, slot);
        t->value_pos = item->data_end + 4;
        item->AddFidToExpandList(t);
      }
      UpdateOneSelfDesc(subject, item, f, t, nullptr, code, kInsert, 0, 0);
      if (item->data_end + 4 == t->value_pos) item->data_end = t->value_pos + slotBytes(t);
    } else if (mode == kUpdate) {
      if (t->value_pos != nullptr) {
        const bool asUpdate = code == 0 || (code > 0 && code != NOXOCG_CORRECT &&
                                            code != NOXOCG_VERIFY && code != NOXOCG_IMAGE);
        UpdateOneSelfDesc(subject, item, f, t, changed, code, asUpdate ? kUpdate : kInsert, 1, 0);
      } else if (!second) {
        if (c->allow_fid_addition) {
          item->AddFidToExpandList(t);
        } else {
          c->log->Trace("FIELD_NOT_IN_RECORD",
                        "\nSkipping update %s (%s/%d)\nsince not in initial cached message.\n"
                        "Subject=%s\n",
                        orNull(f.name, "<null name>"), NoxMsg::TypeStr(f.value.type),
                        static_cast<int>(f.value.size), subj);
          c->bad_data = 1;
        }
      }
    } else {
      UpdateOneSelfDesc(subject, nullptr, f, t, changed, code, kConvert, 0, 1);
    }
  }
}

NoxErr NoxOCG::AppendTlineWithSelfDesc(NoxCacheMsg* item, NoxMsg* msg) {
  if (item == nullptr || msg == nullptr || !item->Bound()) return SetResult(NoxCache_OK);
  NoxCache* c = cache;
  if (item->expand != nullptr) {
    NOXCACHE_ERR(c,
                 "\nInvalid state of cache msg (expand_list)\nunable to append self describing "
                 "data to\nSubject=%s\n",
                 item->subject);
    c->bad_data = 1;
    return SetResult(NoxCache_BadArgument);
  }
  SetResult(NoxCache_OK);
  int code = InitializeTlineBuffer(item->subject, out_type, item->entry->flist_no, 0);
  selfDescWalk(kInsert, item->subject, item, msg, code, nullptr, 0, 0);
  for (NoxCacheFid* f = item->expand; f != nullptr; f = f->expand_next) f->value_pos = nullptr;
  emptyList(item->template_list);
  char* end = reinterpret_cast<char*>(item->entry) + item->entry->used;
  if (item->data_end < end) {
    item->entry->used =
        static_cast<uint32_t>(item->data_end - reinterpret_cast<char*>(item->entry));
    item->data_size = static_cast<uint32_t>(item->data_end - item->data_start);
  }
  endRecord(code);
  return SetResult(NoxCache_OK);
}

NoxErr NoxOCG::UpdateTlineWithSelfDesc(NoxCacheMsg* item, NoxMsg* msg, NoxMsg* changed) {
  if (item == nullptr || msg == nullptr || !item->Bound()) return SetResult(NoxCache_OK);
  NoxCache* c = cache;
  SetResult(NoxCache_OK);
  NoxCacheField fc(item);
  for (int r = fc.First(); r == 0; r = fc.Next())
    if (fc.entry != nullptr) item->Touch(fc.entry, fc.value);
  int code = InitializeTlineBuffer(item->subject, out_type, item->entry->flist_no, 0);
  selfDescWalk(kUpdate, item->subject, item, msg, code, changed, 0, 0);
  NoxErr result = SetResult(NoxCache_OK);
  if (item->expand != nullptr) {
    for (NoxCacheFid* f = item->touched; f != nullptr; f = f->touched_next) f->value_pos = nullptr;
    const NoxErr x =
        c->tline_as_string && c->per_item_templates && item->entry->item_template != nullptr
            ? item->AddFidsToExistMsgPerItem()
            : item->AddFidsToExistingMsg();
    if (!x.ok()) return SetResult(x.errCode);
    // The extension set the new fields' value positions; the fields that
    // were there get theirs back for the second pass.
    NoxCacheField again(item);
    for (int r = again.First(); r == 0; r = again.Next())
      if (again.entry != nullptr && again.entry->value_pos == nullptr)
        again.entry->value_pos = again.value;
    selfDescWalk(kUpdate, item->subject, item, msg, code, changed, 0, 1);
    result = SetResult(NoxCache_FidAdded);
  }
  int status = code;
  if (code == NOXOCG_VERIFY || code == NOXOCG_IMAGE) {
    if (c->tline_as_string)
      FillImageTlineStr(item, status);
    else
      FillImageTlineBin(item, status);
  }
  endRecord(code);
  return result;
}

NoxErr NoxOCG::ConvertWithSelfDesc(const char* subject, NoxMsg* msg, NoxMsg* changed) {
  if (subject == nullptr || msg == nullptr) return SetResult(NoxCache_OK);
  NoxCache* c = cache;
  SetResult(NoxCache_OK);
  int code = InitializeTlineBuffer(subject, out_type, 0, 0);
  selfDescWalk(kConvert, subject, nullptr, msg, code, changed, 0, 0);
  endRecord(code);
  emptyList(written);
  if (c->bad_data) {
    c->bad_data = 0;
    if (trace_dump_hex) {
      char* packed = msg->Packed();
      if (packed != nullptr)
        c->log->PrintBuffer(reinterpret_cast<unsigned char*>(packed),
                            static_cast<int>(msg->PackSize(nullptr)));
    }
  }
  return SetResult(NoxCache_OK);
}

}  // namespace nox
}  // namespace qmx
