// Printing of messages and fields as text, to a stream or into a caller's
// buffer, and hex dumps.
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "busmsg/msg/NoxMsg.h"

namespace qmx {
namespace nox {

uint32_t NoxMsg_print_kform_size = 0;

namespace {

// Indentation of nested messages, and how deep the current print is. Kept
// per thread so that prints on different threads do not disturb each other.
thread_local int tIndent = 0;
thread_local int tDepth = 0;

// Nesting printed in full; deeper messages print as "{...} ", so that a
// received message nested without end cannot exhaust the stack.
constexpr int kMaxPrintDepth = 64;

constexpr uint32_t kScratch = 10000;
constexpr uint32_t kConvertRoom = 350;

void printBytes(NoxMsg_print* ctx, const char* p, uint32_t n) {
  char chunk[1024];
  while (n) {
    const uint32_t k = n < sizeof chunk ? n : static_cast<uint32_t>(sizeof chunk);
    for (uint32_t i = 0; i < k; ++i) {
      const unsigned char c = static_cast<unsigned char>(p[i]);
      chunk[i] = (isalnum(c) || ispunct(c) || isblank(c)) ? static_cast<char>(c) : '.';
    }
    PrintData(ctx, "%.*s", static_cast<int>(k), chunk);
    p += k;
    n -= k;
  }
}

NoxErr printFields(NoxMsg* msg, NoxMsg_print* ctx) {
  NoxField f;
  NoxErr e = f.First(msg);
  while (e.ok()) {
    PrintOne(msg, &f, ctx);
    e = f.Next();
  }
  return e.errCode == NoxMsg_FirstNext ? NoxErr(NOX_ERR_CLASS_MSG, 0) : e;
}

void hexDump(const char* from, const char* to, FILE* file) {
  if (!file) return;
  size_t n = 0;
  for (const char* p = from; p && p < to; ++p) {
    fprintf(file, "%02x", static_cast<unsigned char>(*p));
    ++n;
    if (n % 32 == 0)
      fputc('\n', file);
    else if (n % 4 == 0)
      fputc(' ', file);
  }
  if (n % 32) fputc('\n', file);
}

NoxMsg_print makeContext(FILE* file, char* out, uint32_t outSize, uint32_t onePerLine,
                         const char* nameFormat, uint32_t showOpaque, const char* typeFormat,
                         const char* hintFormat) {
  NoxMsg_print ctx;
  ctx.file = file;
  ctx.out = out;
  ctx.out_size = outSize;
  ctx.out_left = outSize;
  ctx.one_per_line = onePerLine;
  ctx.name_format = nameFormat;
  ctx.show_opaque = showOpaque;
  ctx.type_format = typeFormat;
  ctx.hint_format = hintFormat;
  if (out && outSize) out[0] = '\0';
  return ctx;
}

}  // namespace

void PrintData(NoxMsg_print* ctx, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  if (ctx->file) {
    vfprintf(ctx->file, format, ap);
    va_end(ap);
    return;
  }
  if (!ctx->out || ctx->out_left <= 1) {
    va_end(ap);
    return;
  }
  // The piece is formatted into scratch memory no longer than its limit,
  // then as much of it as fits goes to the buffer; the terminating NUL always
  // stays inside the caller's out_size bytes.
  // Nothing beyond the free part of the buffer can be kept, so the scratch
  // memory never needs to be larger than that.
  char local[kScratch];
  char* scratch = local;
  size_t room = ctx->size_hint > kScratch ? 2 * static_cast<size_t>(ctx->size_hint) : kScratch;
  if (room > ctx->out_left) room = ctx->out_left;
  if (room > kScratch) {
    scratch = static_cast<char*>(malloc(room));
    if (!scratch) {
      scratch = local;
      room = kScratch;
    }
  }
  int n = vsnprintf(scratch, room, format, ap);
  va_end(ap);
  if (n > 0) {
    size_t len = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
    if (len > ctx->out_left - 1) len = ctx->out_left - 1;
    char* at = ctx->out + (ctx->out_size - ctx->out_left);
    memcpy(at, scratch, len);
    at[len] = '\0';
    ctx->out_left -= static_cast<uint32_t>(len);
  }
  if (scratch != local) free(scratch);
}

int32_t PrintOne(NoxMsg*, NoxField* f, void* context) {
  NoxMsg_print* ctx = static_cast<NoxMsg_print*>(context);
  char text[kConvertRoom];
  ctx->size_hint = kScratch;
  if (ctx->one_per_line) PrintData(ctx, "%*s", tIndent, "");
  if (f->name && ctx->name_format) PrintData(ctx, ctx->name_format, f->name);
  if (ctx->type_format)
    PrintData(ctx, ctx->type_format, NoxMsg::TypeStr(f->value.type), f->value.size);

  ctx->size_hint = f->value.size;
  const NoxMsg_oneval& v = f->value;
  switch (v.type) {
    case NOXMSG_NODATA:
      break;
    case NOXMSG_MESSAGE:
      PrintData(ctx, "{\n%*s", ctx->one_per_line ? 0 : tIndent + 2, "");
      tIndent += 2;
      if (v.val.msg && tDepth < kMaxPrintDepth) {
        ++tDepth;
        printFields(v.val.msg, ctx);
        --tDepth;
      } else if (v.val.msg) {
        PrintData(ctx, "...");
      }
      tIndent -= 2;
      PrintData(ctx, "%s%*s} ", ctx->one_per_line ? "" : "\n", tIndent, "");
      break;
    case NOXMSG_STRING:
      PrintData(ctx, "\"%.*s\" ", static_cast<int>(v.size & 0x7FFFFFFF),
                v.val.ptr ? v.val.ptr : "");
      break;
    case NOXMSG_OPAQUE:
      if (ctx->show_opaque && v.val.ptr)
        printBytes(ctx, v.val.ptr, v.size);
      else
        PrintData(ctx, "[%d opaque bytes] ", static_cast<int>(v.size));
      break;
    case NOXMSG_BOOLEAN:
    case NOXMSG_INT:
    case NOXMSG_UINT:
    case NOXMSG_REAL:
    case NOXMSG_IPDATA:
      if (f->Convert(text, sizeof text).ok()) PrintData(ctx, "%s ", text);
      break;
    case NOXMSG_ARRAY:
      PrintData(ctx, "[%s array, num=%d, esize=%d] ", NoxMsg::TypeStr(f->EntryType()),
                static_cast<int>(f->NumEntries()), static_cast<int>(f->EntrySize()));
      break;
    case NOXMSG_PARTIAL:
      if (ctx->show_opaque) {
        if (v.val.ptr) printBytes(ctx, v.val.ptr, v.size);
        PrintData(ctx, ", offset=%d", static_cast<int>(f->Offset()));
      } else {
        PrintData(ctx, "[%d partial bytes, offset=%d] ", static_cast<int>(v.size),
                  static_cast<int>(f->Offset()));
      }
      break;
    default:
      PrintData(ctx, "***BADDATA*** ");
      break;
  }

  if (v.type != NOXMSG_PARTIAL && v.type != NOXMSG_ARRAY) {
    const NoxMsg_oneval& h = f->hint;
    if (ctx->hint_format) PrintData(ctx, ctx->hint_format, NoxMsg::TypeStr(h.type), h.size);
    ctx->size_hint = h.size;
    switch (h.type) {
      case NOXMSG_NODATA:
        break;
      case NOXMSG_STRING:
        // Bounded by the hint's size: a received hint need not hold a NUL.
        PrintData(ctx, "<\"%.*s\"> ", static_cast<int>(strnlen(h.val.ptr ? h.val.ptr : "", h.size)),
                  h.val.ptr ? h.val.ptr : "");
        break;
      case NOXMSG_OPAQUE:
        if (ctx->show_opaque && h.val.ptr) {
          PrintData(ctx, "<");
          printBytes(ctx, h.val.ptr, h.size);
          PrintData(ctx, ">");
        } else {
          PrintData(ctx, "<[%d opaque bytes]> ", static_cast<int>(h.size));
        }
        break;
      case NOXMSG_BOOLEAN:
      case NOXMSG_INT:
      case NOXMSG_UINT:
      case NOXMSG_REAL:
      case NOXMSG_IPDATA:
        if (f->HintConvert(text, sizeof text).ok()) PrintData(ctx, "<%s> ", text);
        break;
      default:
        PrintData(ctx, "***BADDATA*** ");
        break;
    }
  }
  if (NoxMsg_print_kform_size) PrintData(ctx, "<KForm=%d> ", static_cast<int>(f->form_tag));
  if (ctx->one_per_line) PrintData(ctx, "\n");
  return 0;
}

void NoxMsg::Print(FILE* file, uint32_t onePerLine, const char* nameFormat, uint32_t showOpaque,
                   const char* typeFormat, const char* hintFormat) {
  if (!file) return;
  if (format == NOXMSG_FMT_ANSI_PAGE) {
    hexDump(start, end, file);
    return;
  }
  NoxMsg_print ctx = makeContext(file, nullptr, 0, onePerLine, nameFormat, showOpaque, typeFormat,
                                 hintFormat);
  apply_names_only = 0;
  if (printFields(this, &ctx).ok()) PrintData(&ctx, "\n");
}

char* NoxMsg::Print(char* out, uint32_t outSize, uint32_t onePerLine, const char* nameFormat,
                    uint32_t showOpaque, const char* typeFormat, const char* hintFormat) {
  if (!out) return out;
  NoxMsg_print ctx = makeContext(nullptr, out, outSize, onePerLine, nameFormat, showOpaque,
                                 typeFormat, hintFormat);
  apply_names_only = 0;
  printFields(this, &ctx);
  return out;
}

void NoxField::Print(FILE* file, uint32_t onePerLine, const char* nameFormat, uint32_t showOpaque,
                     const char* typeFormat, const char* hintFormat) {
  if (!file) return;
  NoxMsg_print ctx = makeContext(file, nullptr, 0, onePerLine, nameFormat, showOpaque, typeFormat,
                                 hintFormat);
  PrintOne(nullptr, this, &ctx);
}

char* NoxField::Print(char* out, uint32_t outSize, uint32_t onePerLine, const char* nameFormat,
                      uint32_t showOpaque, const char* typeFormat, const char* hintFormat) {
  if (!out) return out;
  NoxMsg_print ctx = makeContext(nullptr, out, outSize, onePerLine, nameFormat, showOpaque,
                                 typeFormat, hintFormat);
  PrintOne(nullptr, this, &ctx);
  return out;
}

void NoxMsg::PrintHex(FILE* file) { hexDump(start, end, file); }

void NoxMsg::PrintHex(const char* from, const char* to, FILE* file) { hexDump(from, to, file); }

void NoxMsg::KFormPrintPackedSize(uint32_t on) { NoxMsg_print_kform_size = on; }

}  // namespace nox
}  // namespace qmx
