// The converter to Tline records: VOdad records and NoxMsg messages through
// their LUME record, field by field into the cached Tline image and the
// record text (dates, times, enumeration indices, Base64, partial escapes,
// ripple chains, precision and value-loss reports).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus/cache/CacheInternal.h"
#include "bus/cache/NoxOCG.h"
#include "busmsg/runtime/NoxLog.h"
#include "busmsg/runtime/NoxStr.h"
#include "busmsg/tline/TlineDict.h"
#include "busmsg/tline/TlinePrice.h"
#include "busmsg/tline/TlineRecord.h"

namespace qmx {
namespace nox {

using namespace cachep;

namespace {

const char* const kMonth[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

int digit(char c) { return c >= '0' && c <= '9' ? c - '0' : 0; }

// nox_fformat with 8 decimals, trailing zeros (never the first character)
// and a trailing point removed.
void OCG_FormatF64(char* text, double value) {
  nox_fformat(text, value, 8);
  size_t n = std::strlen(text);
  if (std::strchr(text, '.') == nullptr) return;
  while (n > 1 && text[n - 1] == '0') text[--n] = 0;
  if (n > 1 && text[n - 1] == '.') text[--n] = 0;
}

uint64_t hintValue(const NoxField& f) {
  if (f.hint.type != NOXMSG_BOOLEAN && f.hint.type != NOXMSG_INT && f.hint.type != NOXMSG_UINT)
    return 0;
  switch (f.hint.size) {
    case 1:
      return f.hint.val.u8;
    case 2:
      return f.hint.val.u16;
    case 4:
      return f.hint.val.u32;
    default:
      return f.hint.val.u64;
  }
}

uint64_t unsignedValue(const NoxField& f) {
  switch (f.value.size) {
    case 1:
      return f.value.val.u8;
    case 2:
      return f.value.val.u16;
    case 4:
      return f.value.val.u32;
    default:
      return 0;
  }
}

int64_t signedValue(const NoxField& f) {
  switch (f.value.size) {
    case 1:
      return f.value.val.i8;
    case 2:
      return f.value.val.i16;
    case 4:
      return f.value.val.i32;
    default:
      return 0;
  }
}

double realValue(const NoxField& f) {
  if (f.value.size == 4) return f.value.val.f32;
  if (f.value.size == 8) return f.value.val.f64;
  return 0.0;
}

const char* typeName(int t) { return NoxMsg::TypeStr(static_cast<NoxMsg_type>(t)); }

}  // namespace

void NoxOCG::UpdateOneVOdad(const char* subject, NoxCacheMsg* item, NoxCacheRid* tlineRid,
                            NoxCacheFlist* entry, NoxCacheFid* target, NoxField& field,
                            NoxCacheFid* lumeFid, NoxMsg* changed, int& recordCode,
                            int convertOnly) {
  NoxCache* c = cache;
  const char* subj = orNull(subject, "<null>");
  const int flistNo = tlineRid != nullptr ? tlineRid->id : 0;
  const char* tname = c->Name(target->name);
  const int tid = target->tline_fid;
  const NoxMsg_type ftype = field.value.type;
  if (convertOnly) item = nullptr;
  NoxCacheFid*& list = item != nullptr ? item->template_list : written;
  // Report under REPORT_TL_ERROR when the converter reports.
  auto report = [&](const char* fmt, auto... args) {
    if (trace_tl_error) c->log->Trace("REPORT_TL_ERROR", fmt, args...);
  };
  auto notInRecord = [&]() {
    if (tlineRid != nullptr)
      c->log->Trace(
          "FIELD_NOT_IN_RECORD",
          "\nSkipping update field %s (fid %d)\nsince not in cached message.\nSubject=%s, "
          "FList=%d\n",
          tname, tid, subj, flistNo);
    else
      c->log->Trace(
          "FIELD_NOT_IN_RECORD",
          "\nSkipping update field %s (fid %d)\nsince not in cached message.\nSubject=%s\n", tname,
          tid, subj);
    c->bad_data = 1;
  };

  // 1. Size check against the LUME dictionary.
  if (!lume_conversion_off) {
    const bool sliced = lumeFid->type == NOXMSG_PARTIAL || lumeFid->type == NOXMSG_ARRAY;
    const uint32_t offset = sliced ? field.Offset() : 0;
    const uint32_t updHint = sliced ? 0 : field.hint.size;
    const uint32_t cacheHint = sliced ? 0 : lumeFid->hint_size;
    if (uint64_t{field.value.size} + offset > lumeFid->size ||
        (ftype != NOXMSG_STRING && ftype != NOXMSG_OPAQUE && cacheHint != 0 &&
         updHint > cacheHint)) {
      c->log->Trace("BAD_FIELD_DATA",
                    "\nLUME update field %s (fid %d)\nhas data/hint/offset that is larger than\n"
                    "space allocated in LUME data dictionary.\n  Cache size  = %d (hint_size=%d)\n"
                    "  Update size = %d (hint_size=%d, offset=%d)\n  Subject     = %s\n",
                    c->Name(lumeFid->name), lumeFid->lume_fid, static_cast<int>(lumeFid->size),
                    static_cast<int>(lumeFid->hint_size), static_cast<int>(field.value.size),
                    static_cast<int>(updHint), static_cast<int>(offset), subj);
      c->bad_data = 1;
      return;
    }
  }
  // 2. A field twice in one image.
  if ((recordCode == NOXOCG_VERIFY || recordCode == NOXOCG_IMAGE) && target->out_place != nullptr &&
      ftype != NOXMSG_PARTIAL) {
    c->log->Trace("BAD_MSG_DATA",
                  "\nSkipping update field %s (fid %d)\ndetecting multiple occurrences for full "
                  "image.\nSubject=%s, FList=%d\n",
                  tname, tid, subj, flistNo);
    c->bad_data = 1;
    return;
  }
  // 3. The target's Tline dictionary entry.
  NoxMsg_tline* td = c->TlineEntry(tid);
  if (td == nullptr) return;
  // 4. Where the cached value lies.
  if (!convertOnly) {
    if (tlineRid != nullptr) {
      if (entry == nullptr) return notInRecord();
      target->value_pos = item->data_start + entry->offset + (c->keep_delta_fids ? 1 : 0);
    } else if (target->value_pos == nullptr) {
      return notInRecord();
    }
  }
  char* vp = convertOnly ? nullptr : target->value_pos;
  const uint32_t tsize = target->size;

  // 5. Ripple preparation.
  bool rippleOn = false, ripplePresent = false;
  if (!no_ripple_fields && !convertOnly && recordCode > 0 && recordCode != NOXOCG_CORRECT &&
      recordCode != NOXOCG_VERIFY && recordCode != NOXOCG_IMAGE) {
    if (ripple_steps > 0 && tid != ripple_expected) {
      ripple_steps = 0;
    } else if (ripple_steps == 0 && td->ripple == 0) {
    } else if (tsize > sizeof ripple_previous) {
      ripple_steps = 0;
    } else {
      rippleOn = true;
      NoxCacheFid* rt = td->ripple != 0 ? c->TlineFid(td->ripple) : nullptr;
      if (rt != nullptr) {
        if (tlineRid != nullptr) {
          const uint32_t ix = c->FidIndex(rt);
          ripplePresent = tlineRid->update_map != nullptr && ix < tlineRid->update_map_count &&
                          tlineRid->update_map[ix] != 0;
        } else {
          ripplePresent = rt->value_pos != nullptr;
        }
      }
      if (ripplePresent) std::memcpy(ripple_previous, vp, tsize);
    }
  }

  // 6. Conversion.
  bool isChanged = convertOnly != 0;
  bool converted = true;
  bool partialDone = false;
  char num[NOX_TLINE_PRICE_TEXT_MAX];
  const bool textTarget = target->type == NOXMSG_STRING || target->type == NOXMSG_OPAQUE;
  const bool binaryTl = td->type == NOXMSG_OPAQUE;
  const bool priceTl = td->type == NOXMSG_REAL;
  uint64_t hint = hintValue(field);

  // Stores (unless converting only) and writes text into a STRING or OPAQUE
  // target, after the Base64 and trimming rules; `numeric` names the source
  // kind for the value-loss report (null for texts).
  auto putText = [&](const char* text, uint32_t length, const char* numeric, bool stringField,
                     bool opaqueField) -> bool {
    char encodedLocal[1024];
    char* encoded = nullptr;
    if (base64 && binaryTl) {
      const uint32_t need = static_cast<uint32_t>((uint64_t{length} * 4 + 2) / 3);
      if (need > tsize) {
        report(
            "\nSkipping update Base64 encoded field since\nthe field size (%d) is less than the "
            "encoded size (%d).\nSubject=%s, field=%s\n",
            static_cast<int>(tsize), static_cast<int>(need), subj, tname);
        return false;
      }
      encoded = need + 1 <= sizeof encodedLocal ? encodedLocal
                                                : static_cast<char*>(std::malloc(need + 1));
      if (encoded == nullptr) {
        c->error = NoxErr(NOX_ERR_CLASS_CACHE, NoxCache_NoMemory);
        return false;
      }
      NoxCacheMsg::TlineBase64Encode(encoded, need + 1,
                                     reinterpret_cast<const unsigned char*>(text), length);
      text = encoded;
      length = need;
    } else if (length > tsize) {
      const char* kind = target->type == NOXMSG_OPAQUE ? "opaque" : "string";
      if (numeric != nullptr) {
        char shown[64];
        std::snprintf(shown, sizeof shown, "%.*s", static_cast<int>(length), text);
        report(numeric, shown, kind, static_cast<int>(tsize), subj, tname);
      } else if ((stringField && length > tsize + 1) || opaqueField ||
                 (!stringField && !opaqueField)) {
        report("\nTrim down %s %s since\nlength(%d) > fsize(%d).\nSubject=%s\n", kind, tname,
               static_cast<int>(length), static_cast<int>(tsize), subj);
      }
      length = tsize;
    }
    if (vp != nullptr) {
      if (target->type == NOXMSG_STRING)
        isChanged = item->FastDeltaProcessing(vp, text, length, tsize) != 0;
      else
        isChanged = item->DeltaProcessing(vp, text, length, tsize) != 0;
    }
    if (recordCode > 0 && !appendEntry(static_cast<int16_t>(tid), text, length, subject, "", target,
                                       list, true, target->type == NOXMSG_OPAQUE ? tsize : 0))
      recordCode = -1;
    if (encoded != nullptr && encoded != encodedLocal) std::free(encoded);
    return true;
  };
  // Stores and writes a number into an INT target.
  auto putInt = [&](int64_t v, uint8_t h) {
    const uint32_t n = tsize == 8 ? 8 : 4;
    if (vp != nullptr) {
      char bytes[9];
      if (n == 8)
        NoxMsg::SetI64(bytes, v);
      else
        NoxMsg::SetI32(bytes, static_cast<int32_t>(v));
      bytes[n] = static_cast<char>(h);
      isChanged = !(c->delta_processing && std::memcmp(vp, bytes, n + 1) == 0);
      if (isChanged) std::memcpy(vp, bytes, n + 1);
    }
    if (h == 127)
      std::strcpy(num, "+0");
    else if (n == 8)
      std::snprintf(num, sizeof num, "%lld", static_cast<long long>(v));
    else
      std::snprintf(num, sizeof num, "%d", static_cast<int32_t>(v));
    if (recordCode > 0 &&
        !appendEntry(static_cast<int16_t>(tid), num, static_cast<uint32_t>(std::strlen(num)),
                     subject, "", target, list, true, 0))
      recordCode = -1;
  };
  auto putReal = [&](double v, uint8_t h) {
    if (vp != nullptr) {
      char bytes[9];
      NoxMsg::SetF64(bytes, v);
      bytes[8] = static_cast<char>(h);
      isChanged = !(c->delta_processing && std::memcmp(vp, bytes, 9) == 0);
      if (isChanged) std::memcpy(vp, bytes, 9);
    }
    NoxMsg::FormatTlinePrice(v, h, reinterpret_cast<unsigned char*>(num));
    if (recordCode > 0 &&
        !appendEntry(static_cast<int16_t>(tid), num, static_cast<uint32_t>(std::strlen(num)),
                     subject, "", target, list, true, 0))
      recordCode = -1;
  };
  auto normal = [](uint64_t h) -> uint8_t { return h == 127 ? 127 : 0; };

  switch (ftype) {
    case NOXMSG_STRING: {
      const char* text = field.value.val.ptr != nullptr ? field.value.val.ptr : "";
      uint32_t length = field.value.size;
      char prepared[64];
      bool own = true;  // still the field's own value
      if (date_conversion && hint == 256) {
        length = static_cast<uint32_t>(strnlen(text, length));
        if (length >= 8 && text[2] == '/' && text[5] == '/') {
          const int month = digit(text[0]) * 10 + digit(text[1]);
          const int day = digit(text[3]) * 10 + digit(text[4]);
          int year = length >= 10 ? digit(text[6]) * 1000 + digit(text[7]) * 100 +
                                        digit(text[8]) * 10 + digit(text[9])
                                  : digit(text[6]) * 10 + digit(text[7]);
          if (month >= 1 && month <= 12 && day >= 1 && day <= 31) {
            if (year < 80)
              year += 2000;
            else if (year < 100)
              year += 1900;
            std::snprintf(prepared, sizeof prepared, "%02d %s %04d", day, kMonth[month - 1], year);
            text = prepared;
            length = static_cast<uint32_t>(std::strlen(prepared));
            own = false;
          }
        }
      }
      if (time_conversion && hint == 257) {
        length = static_cast<uint32_t>(strnlen(text, length));
        if (td->hint == NOX_TLINE_HINT_TIME && length > 5 && text[2] == ':' && text[5] == ':') {
          length = 5;
        } else if (td->hint == NOX_TLINE_HINT_TIME_SECONDS && length <= 5 && length > 2 &&
                   text[2] == ':') {
          std::memcpy(prepared, text, length);
          std::memcpy(prepared + length, ":00", 3);
          text = prepared;
          length += 3;
          own = false;
        }
      }
      if (length == 0 || text[0] == 0) hint = 127;
      if (textTarget) {
        if (td->hint == NOX_TLINE_HINT_ENUMERATED && to_enum_index) {
          length = static_cast<uint32_t>(strnlen(text, length));
          const int32_t index = length > 0 ? c->tl_dict->EnumValue2Index(td, text, length) : -1;
          if (index >= 0) {
            std::snprintf(prepared, sizeof prepared, "%d", index);
            text = prepared;
            length = static_cast<uint32_t>(std::strlen(prepared));
            own = false;
          } else {
            report("\nInvalid enumerated value (%.*s)\nfor field %s.  Use it as is.\nSubject=%s\n",
                   static_cast<int>(length < 49 ? length : 49), text, tname, subj);
          }
        }
        if (target->type == NOXMSG_STRING && own)
          length = static_cast<uint32_t>(strnlen(text, length));
        if (!putText(text, length, nullptr, true, false)) converted = false;
      } else if (target->type == NOXMSG_INT) {
        const int64_t v = nox_strntoll(text, strnlen(text, length), nullptr);
        putInt(tsize == 8 ? v : static_cast<int32_t>(v), normal(hint));
      } else if (target->type == NOXMSG_REAL) {
        char copy[256];
        const uint32_t n = static_cast<uint32_t>(strnlen(text, length < 255 ? length : 255));
        std::memcpy(copy, text, n);
        copy[n] = 0;
        putReal(std::atof(copy), normal(hint));
      } else {
        converted = false;
      }
      break;
    }
    case NOXMSG_OPAQUE: {
      const char* bytes = field.value.val.ptr != nullptr ? field.value.val.ptr : "";
      if (target->type == NOXMSG_OPAQUE || (target->type == NOXMSG_STRING && binaryTl)) {
        if (!putText(bytes, field.value.size, nullptr, false, true)) converted = false;
      } else {
        converted = false;
      }
      break;
    }
    case NOXMSG_BOOLEAN:
    case NOXMSG_UINT:
    case NOXMSG_INT: {
      const bool isSigned = ftype == NOXMSG_INT;
      const uint64_t u = unsignedValue(field);
      const int64_t s = signedValue(field);
      if (textTarget) {
        if ((hint & 0xFF) == 127)
          num[0] = 0;
        else if (isSigned)
          std::snprintf(num, sizeof num, "%d", static_cast<int32_t>(s));
        else
          std::snprintf(num, sizeof num, "%u", static_cast<uint32_t>(u));
        if (!putText(num, static_cast<uint32_t>(std::strlen(num)),
                     isSigned ? "\nLoss of data value from signed int (%s)\nto %s size=%d\n"
                                "Subject=%s, field=%s\n"
                              : "\nLoss of data value from unsigned int (%s)\nto %s size=%d\n"
                                "Subject=%s, field=%s\n",
                     false, false))
          converted = false;
      } else if (target->type == NOXMSG_INT) {
        if (!isSigned && tsize != 8 && u > 2147483647u)
          report(
              "\nLoss of data value from unsigned int (%u)\nto signed int (%d)\nSubject=%s, "
              "field=%s\n",
              static_cast<uint32_t>(u), static_cast<int32_t>(u), subj, tname);
        putInt(isSigned ? s : static_cast<int64_t>(u), normal(hint & 0xFF));
      } else if (target->type == NOXMSG_REAL) {
        putReal(isSigned ? static_cast<double>(s) : static_cast<double>(u), normal(hint & 0xFF));
      } else {
        converted = false;
      }
      break;
    }
    case NOXMSG_REAL: {
      const double v = realValue(field);
      const uint8_t h = static_cast<uint8_t>(hint & 0xFF);
      if (textTarget) {
        if (h == 127)
          num[0] = 0;
        else if (h != 0 && priceTl)
          NoxMsg::FormatTlinePrice(v, h, reinterpret_cast<unsigned char*>(num));
        else
          OCG_FormatF64(num, v);
        if (!putText(num, static_cast<uint32_t>(std::strlen(num)),
                     "\nLoss of data value from real (%s)\nto %s size=%d\nSubject=%s, field=%s\n",
                     false, false))
          converted = false;
      } else if (target->type == NOXMSG_INT) {
        // Toward zero; values past the 64-bit range are held at its ends.
        const double t = std::isnan(v) ? 0 : std::trunc(v);
        const int64_t wide = t >= 9.2233720368547758e18    ? INT64_MAX
                             : t <= -9.2233720368547758e18 ? INT64_MIN
                                                           : static_cast<int64_t>(t);
        if (tsize == 8) {
          if (static_cast<double>(wide) != v)
            report(
                "\nLoss of data precision from real (%f)\nto signed long long int (%lld)\n"
                "Subject=%s, field=%s\n",
                v, static_cast<long long>(wide), subj, tname);
          putInt(wide, normal(h));
        } else {
          const int32_t narrow = wide > INT32_MAX   ? INT32_MAX
                                 : wide < INT32_MIN ? INT32_MIN
                                                    : static_cast<int32_t>(wide);
          if (static_cast<double>(narrow) != v)
            report(
                "\nLoss of data precision from real (%f)\nto signed int (%d)\nSubject=%s, "
                "field=%s\n",
                v, narrow, subj, tname);
          putInt(narrow, normal(h));
        }
      } else if (target->type == NOXMSG_REAL) {
        putReal(v, h);
      } else {
        converted = false;
      }
      break;
    }
    case NOXMSG_PARTIAL: {
      partialDone = true;
      if (td->type != NOXMSG_STRING || td->hint != 0) {
        report(
            "\nSkipping partial update on %s since\n%s is not alphanumeric field type.\n"
            "Subject=%s\n",
            tname, tname, subj);
        c->bad_data = 1;
        return;
      }
      const uint32_t offset = field.Offset();
      uint32_t length = field.value.size;
      const char* piece = field.value.val.ptr != nullptr ? field.value.val.ptr : "";
      if (offset >= tsize) {
        report("\nSkipping bad partial %s since\noffset(%d) >= fsize(%d).\nSubject=%s\n", tname,
               static_cast<int>(offset), static_cast<int>(tsize), subj);
        c->bad_data = 1;
        return;
      }
      if (offset + length > tsize) {
        report("\nTrim down partial %s since\noffset(%d) + length(%d) > fsize(%d).\nSubject=%s\n",
               tname, static_cast<int>(offset), static_cast<int>(length), static_cast<int>(tsize),
               subj);
        length = tsize - offset;
      }
      if (vp != nullptr) {
        isChanged = !(c->delta_processing && std::memcmp(vp + offset, piece, length) == 0);
        if (isChanged) std::memcpy(vp + offset, piece, length);
      }
      if (recordCode > 0) {
        if (recordCode == NOXOCG_VERIFY || recordCode == NOXOCG_IMAGE ||
            (!convertOnly && (full_row_update || full_row_flag))) {
          if (target->out_place != nullptr) {
            // Only inside what the record already holds.
            char* at = target->out_place + offset;
            const int64_t room = out_cursor - at;
            if (room > 0) std::memcpy(at, piece, length < room ? length : room);
          } else if (vp != nullptr) {
            if (!appendEntry(static_cast<int16_t>(tid), vp, tsize, subject, "", target, list, true,
                             0))
              recordCode = -1;
          } else {
            std::string whole(tsize, '\0');
            std::memcpy(&whole[offset], piece, length);
            if (!appendEntry(static_cast<int16_t>(tid), whole.data(), tsize, subject, "", target,
                             list, true, 0))
              recordCode = -1;
          }
        } else {
          char esc[32];
          const int n = std::snprintf(esc, sizeof esc, "%c[%u`", TLINE_ESC, offset);
          if (last_partial != target) {
            if (!appendEntry(static_cast<int16_t>(tid), nullptr, 0, subject, "", target, list, true,
                             0))
              recordCode = -1;
          }
          if (recordCode > 0) {
            if (limitReached(static_cast<uint32_t>(n) + length, subject, "")) {
              recordCode = -1;
            } else {
              std::memcpy(out_cursor, esc, static_cast<size_t>(n));
              std::memcpy(out_cursor + n, piece, length);
              out_cursor += n + length;
            }
          }
        }
      }
      break;
    }
    default:
      converted = false;
      break;
  }
  if (!converted) {
    c->bad_data = 1;
    isChanged = false;
    if (tlineRid != nullptr)
      report(
          "\nSkipping update field %s (fid %d)\nsince %s/%d conversion not support or bad for "
          "this field\nSubject=%s, FList=%d\n",
          tname, tid, typeName(ftype), static_cast<int>(field.value.size), subj, flistNo);
    else
      report(
          "\nSkipping update field %s (fid %d)\nsince %s/%d conversion not support or bad for "
          "this field\nSubject=%s\n",
          tname, tid, typeName(ftype), static_cast<int>(field.value.size), subj);
  }

  // 7. Ripple completion.
  if (rippleOn) {
    const bool differs = target->type == NOXMSG_STRING ? std::strncmp(vp, ripple_saved, tsize) != 0
                                                       : std::memcmp(vp, ripple_saved, tsize) != 0;
    if (ripple_steps > 0 && differs) {
      ripple_steps = 0;
    } else if (!ripplePresent) {
      if (ripple_steps > 0 && ripple_rewind != nullptr) out_cursor = ripple_rewind;
      ripple_steps = 0;
    } else {
      if (ripple_steps == 0) ripple_rewind = out_cursor;
      std::memcpy(ripple_saved, ripple_previous, tsize);
      ++ripple_steps;
      ripple_expected = td->ripple;
    }
  }

  // 8. Change marks.
  if (isChanged) {
    if (!convertOnly && c->keep_delta_fids && c->set_delta_fids && vp != nullptr) {
      if (tlineRid != nullptr)
        vp[-1] = static_cast<char>(0x80);
      else
        storeWord(vp - 4, loadWord(vp - 4) | NOXCACHE_DELTA_MARK);
    }
    last_partial = partialDone ? target : nullptr;
  }
  // 9. The changed-fields message.
  if (changed != nullptr && field.name != nullptr) {
    const uint8_t flag = isChanged ? 1 : 0;
    if (!changed->Append(field.name, NOXMSG_UINT, 1, &flag).ok())
      c->log->Trace("NOXMSG_APPEND",
                    "\nCan't append to changed fields\nchange ignored.\nField Name=%s\n",
                    field.name);
  }
  // 10.
  if (tlineRid != nullptr && !convertOnly) target->value_pos = nullptr;
}

// --- drivers ---

// mode 0: item with its Tline record; 1: item walked field by field;
// 2: record text only. `named`: the message's fields are matched by name in
// its LUME record and converted to their VOdad form first.
NoxErr NoxOCG::vodadDriver(int mode, const char* subject, NoxCacheMsg* item, NoxMsg* msg,
                           NoxCacheRid* rid, NoxMsg* changed, bool named) {
  NoxCache* c = cache;
  if (msg == nullptr || (mode != 2 && (item == nullptr || !item->Bound())))
    return SetResult(NoxCache_BadArgument);
  if (mode != 2) subject = item->subject;
  const char* subj = orNull(subject, "<null>");
  if (mode == 2) {
    if (rid == nullptr) rid = c->GetRid(subject, msg, nullptr);
    if (rid == nullptr || rid->Kind() != 0) return SetResult(NoxCache_BadArgument);
  } else if (named && (rid == nullptr || rid->Kind() != 0)) {
    rid = item->entry->source_rid != 0 && item->entry->source_rid < c->rid_count
              ? c->Rid(item->entry->source_rid)
              : nullptr;
    if (rid == nullptr && mode == 0 && item->record != nullptr && c->flist != nullptr) {
      FieldListEntry* e = c->flist->EntryOf(item->record->id);
      if (e != nullptr && e->rec_type < c->lume_rid_map_count && c->lume_rid_map[e->rec_type] != 0)
        rid = c->Rid(c->lume_rid_map[e->rec_type]);
    }
    if (rid == nullptr) {
      c->log->Trace("BAD_RECORD",
                    "\nNoxMsg does not contain required REC_TYPE field.\nSubject=%s\n", subj);
      c->bad_data = 1;
      return SetResult(NoxCache_BadArgument);
    }
  }
  if (named && rid != nullptr && rid->update_map == nullptr && !c->BuildFidToFlistMap(rid).ok())
    return SetResult(NoxCache_NoMemory);
  NoxCacheRid* tlineRid = mode == 0 ? item->record : nullptr;
  if (tlineRid != nullptr && tlineRid->update_map == nullptr &&
      !c->BuildFidToFlistMap(tlineRid).ok())
    return SetResult(NoxCache_NoMemory);
  const int flistNo = mode == 2 ? flistOfRecord(rid) : item->entry->flist_no;
  const char* recName = rid != nullptr ? c->Name(rid->NameOffset()) : "None";
  SetResult(NoxCache_OK);
  int code = InitializeTlineBuffer(subject, out_type, flistNo,
                                   rid != nullptr ? static_cast<unsigned long>(rid->id) : 0);
  if (mode == 1) {
    NoxCacheField fc(item);
    for (int r = fc.First(); r == 0; r = fc.Next())
      if (fc.entry != nullptr) item->Touch(fc.entry, fc.value);
  }
  const int16_t* ctl = c->flist->control;
  NoxCacheMsg scratch;
  scratch.cache = c;
  unsigned long intValue = 0;
  double real = 0;
  char text[NOXCACHE_WORK_SIZE];
  char hintBuf[4];
  NoxField f;
  for (NoxErr e = f.First(msg); e.ok(); e = f.Next()) {
    NoxCacheFid* lf = nullptr;
    NoxField* use = &f;
    NoxField lumeForm;
    uint16_t id = 0;
    if (named) {
      NoxCacheFlist* fl = nullptr;
      NoxCacheMsg* finder = mode == 2 ? &scratch : item;
      if (finder->FindLume(rid, &f, fl, lf) != 0 || lf == nullptr) {
        c->log->Trace("BAD_FIELD_DATA",
                      mode == 1 ? "\nField %s (%s/%d)\ncan't be converted to LUME VOdad "
                                  "field.\nSubject=%s, Record=%s\n"
                                : "\nField %s (%s/%d)\ncan't be mapped to LUME VOdad "
                                  "field.\nSubject=%s, Record=%s\n",
                      orNull(f.name, "<null name>"), typeName(f.value.type),
                      static_cast<int>(f.value.size), subj, recName);
        c->bad_data = 1;
        continue;
      }
      id = lf->lume_fid;
      if (mode == 2 && remove_control_fields && isControl(id)) continue;
    } else {
      id = static_cast<uint16_t>(f.dict_fid);
      lf = f.dict_fid > 0 ? c->LumeFid(id) : nullptr;
      if (lf == nullptr) {
        c->log->Trace("BAD_FIELD_DATA",
                      "\nLUME field id %d not found\nin LUME data dictionary.\nSubject=%s, "
                      "Record=%s\n",
                      f.dict_fid, subj, recName);
        c->bad_data = 1;
        SetResult(6);
        if (mode != 2) return last;
        break;
      }
      if (rid != nullptr && c->FidIndex(lf) > rid->max_fid) {
        c->log->Trace("BAD_FIELD_DATA",
                      "\nLUME field %s (fid %d)\ndoes not exist in record (first check).\n"
                      "Subject=%s, Record=%s\n",
                      c->Name(lf->name), id, subj, recName);
        c->bad_data = 1;
        continue;
      }
      if (mode == 2 && remove_control_fields && isControl(id)) continue;
    }
    const bool skippedControl = remove_control_fields && isControl(id);
    if (lf->mapped_tline_index == 0 || lf->mapped_tline_index >= c->fid_count) {
      if (id != static_cast<uint16_t>(ctl[3]) && !skippedControl) {
        c->bad_data = 1;
        if (trace_bad_publish) {
          if (named)
            c->log->Trace("REPORT_BAD_PUBLISH_DATA",
                          mode == 0 ? "\nNo mapping for Field %s (%s/%d)\nto TickerLine data "
                                      "dictionary.\nSubject=%s, FList=%d\n"
                                    : "\nNo mapping for Field %s (%s/%d)\nto TickerLine data "
                                      "dictionary.\nSubject=%s\n",
                          orNull(f.name, "<null name>"), typeName(f.value.type),
                          static_cast<int>(f.value.size), subj, flistNo);
          else
            c->log->Trace("REPORT_BAD_PUBLISH_DATA",
                          mode == 0 ? "\nNo mapping for LUME field id %d\nto TickerLine data "
                                      "dictionary.\nSubject=%s, FList=%d\n"
                                    : "\nNo mapping for LUME field id %d\nto TickerLine data "
                                      "dictionary.\nSubject=%s\n",
                          id, subj, flistNo);
        }
      }
      continue;
    }
    NoxCacheFid* target = &c->fid_array[lf->mapped_tline_index];
    NoxCacheFlist* entry = nullptr;
    if (mode == 0) {
      const uint32_t ix = c->FidIndex(target);
      if (ix < tlineRid->update_map_count && tlineRid->update_map[ix] != 0)
        entry = c->flist_array + tlineRid->update_map[ix];
    }
    if ((mode == 0 && entry == nullptr) || (mode == 1 && target->value_pos == nullptr)) {
      if (!skippedControl) {
        if (mode == 0)
          c->log->Trace("FIELD_NOT_IN_RECORD",
                        "\nSkipping update field %s (fid %d)\nsince not in cached message.\n"
                        "Subject=%s, FList=%d\n",
                        c->Name(target->name), target->tline_fid, subj, flistNo);
        else
          c->log->Trace("FIELD_NOT_IN_RECORD",
                        "\nSkipping update field %s (fid %d)\nsince not in cached message.\n"
                        "Subject=%s\n",
                        c->Name(target->name), target->tline_fid, subj);
        c->bad_data = 1;
      }
      continue;
    }
    if (named && !lume_conversion_off) {
      const NoxErr r = ConvertToLume(&f, lf, intValue, real, text, hintBuf, lumeForm);
      if (!r.ok()) {
        c->log->Trace("BAD_FIELD_DATA",
                      "\nField %s (%s/%d,%s/%d)\ncan't be converted to LUME VOdad field.\n"
                      "Subject=%s, Record=%s\n",
                      orNull(f.name, "<null name>"), typeName(f.value.type),
                      static_cast<int>(f.value.size), typeName(lf->type),
                      static_cast<int>(lf->size), subj, recName);
        c->bad_data = 1;
        continue;
      }
      if (lumeForm.name != nullptr) use = &lumeForm;
    }
    // The REC_TYPE field carries the record's field-list number.
    NoxField recType;
    if (target->tline_fid == ctl[5] && id == static_cast<uint16_t>(ctl[1])) {
      const int16_t v = static_cast<int16_t>(mode == 1 ? 0 : flistNo);
      recType = NoxField(f.name, NOXMSG_INT, 2, &v);
      use = &recType;
    }
    UpdateOneVOdad(subject, item, tlineRid, entry, target, *use, lf, changed, code,
                   mode == 2 ? 1 : 0);
  }
  int status = code;
  if (code == NOXOCG_VERIFY || code == NOXOCG_IMAGE) {
    if (mode == 2)
      FillImageTline(subject, rid, status);
    else if (c->tline_as_string)
      FillImageTlineStr(item, status);
    else
      FillImageTlineBin(item, status);
  }
  endRecord(code);
  if (mode == 2) {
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
  }
  return last;
}

NoxErr NoxOCG::UpdateTlineFidsWithVOdad(NoxCacheMsg* item, NoxMsg* msg, NoxCacheRid* rid,
                                        NoxMsg* changed) {
  return vodadDriver(0, nullptr, item, msg, rid, changed, false);
}
NoxErr NoxOCG::UpdateTlineWithVOdad(NoxCacheMsg* item, NoxMsg* msg, NoxCacheRid* rid,
                                    NoxMsg* changed) {
  return vodadDriver(1, nullptr, item, msg, rid, changed, false);
}
NoxErr NoxOCG::ConvertWithVOdad(const char* subject, NoxMsg* msg, NoxCacheRid* rid,
                                NoxMsg* changed) {
  return vodadDriver(2, subject, nullptr, msg, rid, changed, false);
}
NoxErr NoxOCG::UpdateTlineFidsWithNoxMsg(NoxCacheMsg* item, NoxMsg* msg, NoxCacheRid* rid,
                                         NoxMsg* changed) {
  return vodadDriver(0, nullptr, item, msg, rid, changed, true);
}
NoxErr NoxOCG::UpdateTlineWithNoxMsg(NoxCacheMsg* item, NoxMsg* msg, NoxCacheRid* rid,
                                     NoxMsg* changed) {
  return vodadDriver(1, nullptr, item, msg, rid, changed, true);
}
NoxErr NoxOCG::ConvertWithNoxMsg(const char* subject, NoxMsg* msg, NoxCacheRid* rid,
                                 NoxMsg* changed) {
  return vodadDriver(2, subject, nullptr, msg, rid, changed, true);
}

NoxErr NoxOCG::ConvertWithAnyNoxMsg(const char* subject, NoxMsg* msg, NoxMsg* changed) {
  NoxCacheRid* rid = cache->GetRid(subject, msg, nullptr);
  if (rid != nullptr && rid->Kind() == 0) return ConvertWithNoxMsg(subject, msg, rid, changed);
  if (self_desc) return ConvertWithSelfDesc(subject, msg, changed);
  return SetResult(NoxCache_BadArgument);
}

NoxErr NoxOCG::ConvertToLume(NoxField* field, NoxCacheFid* lumeFid, unsigned long& intValue,
                             double& real, char* text, char* hint, NoxField& out) {
  NoxErr r(NOX_ERR_CLASS_MSG, 0);
  out.ReUse();
  const NoxMsg_type type = static_cast<NoxMsg_type>(lumeFid->type);
  const void* value = nullptr;
  uint32_t size = lumeFid->size;
  switch (type) {
    case NOXMSG_STRING:
    case NOXMSG_OPAQUE:
      if (field->value.type == type) return r;
      if (size >= NOXCACHE_WORK_SIZE) return NoxErr(NOX_ERR_CLASS_MSG, 6);
      std::memset(text, 0, size + 1);
      r = field->Convert(type, size, text);
      if (!r.ok()) return r;
      value = text;
      if (type == NOXMSG_STRING) size = static_cast<uint32_t>(strnlen(text, size));
      break;
    case NOXMSG_BOOLEAN:
    case NOXMSG_INT:
    case NOXMSG_UINT:
      if (size > sizeof intValue) return NoxErr(NOX_ERR_CLASS_MSG, 6);
      intValue = 0;
      r = field->Convert(type, size, &intValue);
      if (!r.ok()) return r;
      value = &intValue;
      break;
    case NOXMSG_REAL:
      real = 0;
      r = field->Convert(type, size <= 8 ? size : 8, &real);
      if (!r.ok()) return r;
      value = &real;
      size = size <= 8 ? size : 8;
      break;
    case NOXMSG_PARTIAL:
      return r;
    default:
      return NoxErr(NOX_ERR_CLASS_MSG, 1);
  }
  const NoxMsg_type hintType = static_cast<NoxMsg_type>(lumeFid->hint_type);
  const uint32_t hintSize = lumeFid->hint_size;
  if (hintSize >= NOXCACHE_WORK_SIZE) return NoxErr(NOX_ERR_CLASS_MSG, 6);
  std::memset(hint, 0, 4);
  if (hintSize > 0 && hintSize <= 4 && field->hint.type != NOXMSG_NODATA)
    field->HintConvert(hintType, hintSize, hint);
  out = NoxField(field->name, type, size, value,
                 hintSize > 0 && hintSize <= 4 ? hintType : NOXMSG_NODATA,
                 hintSize <= 4 ? hintSize : 0, hint);
  return NoxErr(NOX_ERR_CLASS_MSG, 0);
}

}  // namespace nox
}  // namespace qmx
