// Page encoder (cells named by an update list -> escape text), the control
// sequence parser and the escape-text builders.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "busmsg/ansi/AnsiDecodeInternal.h"
#include "busmsg/ansi/AnsiPage.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace {

constexpr char kEsc = 0x1B;
constexpr char kSO = 0x0E;
constexpr char kSI = 0x0F;

// SGR parameter list for the low five attribute bits: 0, then 1 bold, 2 dim,
// 4 underline, 5 blink, 7 reverse.
const char* const attr_map[32] = {
    "0",     "0;5",     "0;7",     "0;5;7",     "0;2",     "0;2;5",     "0;2;7",     "0;2;5;7",
    "0;4",   "0;4;5",   "0;4;7",   "0;4;5;7",   "0;2;4",   "0;2;4;5",   "0;2;4;7",   "0;2;4;5;7",
    "0;1",   "0;1;5",   "0;1;7",   "0;1;5;7",   "0;1;2",   "0;1;2;5",   "0;1;2;7",   "0;1;2;5;7",
    "0;1;4", "0;1;4;5", "0;1;4;7", "0;1;4;5;7", "0;1;2;4", "0;1;2;4;5", "0;1;2;4;7", "0;1;2;4;5;7"};
const char* const f_col_map[8] = {";30", ";31", ";32", ";33", ";34", ";35", ";36", ";37"};
const char* const b_col_map[8] = {";40", ";41", ";42", ";43", ";44", ";45", ";46", ";47"};
// Character-size sequences by size code; 0, 5, 7 and 8 mean normal size.
const char* const double_seq[9] = {"\x1b[>5Z", "\x1b[>1Z", "\x1b[>2Z", "\x1b[>3Z", "\x1b[>4Z",
                                   "\x1b[>5Z", "\x1b[>6Z", "\x1b[>5Z", "\x1b[>5Z"};
const char kSizeOff[] = "\x1b[>5Z";

constexpr unsigned long kMinOut = 74;
// ESC [ > 5 Z, ESC [ > 0 m and the NUL.
constexpr size_t kClosingMax = 5 + 5 + 1;
// Largest text one cell can need: row header 12, position 8, character set 4,
// SGR 20, size 5, second SGR 21, character 1.
constexpr size_t kCellMax = 96;
// The room tests keep this much back for a cell's sequences.
constexpr unsigned long kCellReserve = 38;
// Runs of blank cells this long are dropped (the row was erased first).
constexpr int kDropRunBeforeCell = 11;
constexpr int kDropRunAtEnd = 12;

// What the terminal has been told so far.
struct EncState {
  uint8_t cur_set;  // 0: none yet
  uint8_t g0, g1;
  uint8_t attr, colour;
  uint8_t attr2, colour2;
  bool size_in_force;
};

struct BlankRun {
  bool open = false;
  int first = 0;   // column of the run's first cell
  size_t pos = 0;  // output length before the run (before the row header when
                   // the run starts the row)
  EncState st{};
};

bool printable(uint8_t b) { return b >= 0x20 && b < 0x7F; }

void putColours(char* buf, size_t* n, uint8_t colour) {
  unsigned fg = colour & 0x0F, bg = colour >> 4;
  // 15 is the default colour; 8-14 are not colours and are left out as well.
  if (fg < 8) *n += _ansi_addstr(buf + *n, f_col_map[fg]);
  if (bg < 8) *n += _ansi_addstr(buf + *n, b_col_map[bg]);
}

// Writes one cell with the sequences it needs into `buf` and updates `st`.
// Returns the bytes written; *badAttr2 tells a second attribute byte that has
// no SGR form.
size_t composeCell(const qa_cell& cell, int row, int col, bool header, bool position,
                   bool emitAttr2, EncState* st, char* buf, bool* badAttr2) {
  size_t n = 0;
  if (header) {
    n += _ansi_wrpos(buf + n, row, 1);
    n += _ansi_addstr(buf + n, "\x1b[2K");
  }
  if (position) n += _ansi_wrpos(buf + n, row, col);

  uint8_t set = printable(cell.set) ? cell.set : 'B';
  if (set != st->cur_set) {
    st->cur_set = set;
    if (set == st->g0) {
      buf[n++] = kSI;
    } else if (set == st->g1) {
      buf[n++] = kSO;
    } else if (st->g0 != 0) {
      buf[n++] = kEsc;
      buf[n++] = ')';
      buf[n++] = static_cast<char>(set);
      buf[n++] = kSO;
      st->g1 = set;
    } else {
      buf[n++] = kEsc;
      buf[n++] = '(';
      buf[n++] = static_cast<char>(set);
      buf[n++] = kSI;
      st->g0 = set;
    }
  }

  if (cell.attr != st->attr || cell.colour != st->colour) {
    n += _ansi_addstr(buf + n, "\x1b[");
    n += _ansi_addstr(buf + n, attr_map[cell.attr & QA_ATTR_LOW_MASK]);
    putColours(buf, &n, cell.colour);
    buf[n++] = 'm';
    int code = cell.attr >> QA_ATTR_SIZE_SHIFT;
    if (code != 0) {
      if (code == 5) {
        n += _ansi_addstr(buf + n, double_seq[5]);
        st->size_in_force = false;
      } else {
        if (code != 7) n += _ansi_addstr(buf + n, double_seq[code]);
        st->size_in_force = true;
      }
    } else if (st->size_in_force) {
      n += _ansi_addstr(buf + n, kSizeOff);
      st->size_in_force = false;
    }
    st->attr = cell.attr;
    st->colour = cell.colour;
  }

  *badAttr2 = false;
  if (emitAttr2 && (cell.attr2 != st->attr2 || cell.colour2 != st->colour2)) {
    n += _ansi_addstr(buf + n, "\x1b[>");
    if (cell.attr2 >= 0x20) {
      *badAttr2 = true;
      n += _ansi_addstr(buf + n, attr_map[0]);
    } else {
      n += _ansi_addstr(buf + n, attr_map[cell.attr2]);
    }
    putColours(buf, &n, cell.colour2);
    buf[n++] = 'm';
    st->attr2 = cell.attr2;
    st->colour2 = cell.colour2;
  }

  buf[n++] = static_cast<char>(cell.ch);
  return n;
}

// The state after dropping a blank run: what the terminal had before it, but a
// size sent inside the run still counts as possibly in force.
EncState dropRun(const BlankRun& run, const EncState& now) {
  EncState st = run.st;
  st.size_in_force = run.st.size_in_force || now.size_in_force;
  return st;
}

}  // namespace

int _ansi_addstr(char* dest, const char* text) {
  size_t n = strlen(text);
  memcpy(dest, text, n);
  return static_cast<int>(n);
}

int _ansi_wrpos(char* dest, int row, int col) {
  unsigned r = static_cast<unsigned>(row) & 0xFF, c = static_cast<unsigned>(col) & 0xFF;
  dest[0] = kEsc;
  dest[1] = '[';
  dest[2] = static_cast<char>('0' + (r / 10) % 10);
  dest[3] = static_cast<char>('0' + r % 10);
  dest[4] = ';';
  dest[5] = static_cast<char>('0' + (c / 10) % 10);
  dest[6] = static_cast<char>('0' + c % 10);
  dest[7] = 'H';
  return 8;
}

namespace {

// One call of qa_encode: the output, what the terminal has been told, and
// the steps of a page (opening, one row per update entry, closing).
class PageEncoder {
 public:
  PageEncoder(page_type* page, const qa_detail::Geometry& g, char* out, unsigned long maxstrlen,
              bool emitAttr2)
      : page_(page),
        g_(g),
        out_(out),
        max_(maxstrlen),
        budget_(maxstrlen - kCellReserve),
        emitAttr2_(emitAttr2),
        st_{0, page->g0, page->g1, 0, QA_COLOUR_DEFAULT, 0, QA_COLOUR_DEFAULT, false} {}

  // Cursor off, autowrap on, attributes off, and the two character sets.
  void opening() {
    pos_ += _ansi_addstr(out_ + pos_, "\x1b[?25l\x1b[?7h\x1b[m");
    if (page_->g0 != 0) {
      out_[pos_++] = kEsc;
      out_[pos_++] = '(';
      out_[pos_++] = static_cast<char>(page_->g0);
    }
    if (page_->g1 != 0) {
      out_[pos_++] = kEsc;
      out_[pos_++] = ')';
      out_[pos_++] = static_cast<char>(page_->g1);
    }
  }

  // The cells one update entry names. False when the output is full before
  // the entry is done (the entry is then encoded again on the next call).
  bool row(const qa_update& e) {
    if (e.row < 1 || e.row > g_.rows) return true;
    if (e.row == g_.rows) {
      // Autowrap off, so writing the last cell of the page does not scroll.
      if (!fits(5)) return false;
      pos_ += _ansi_addstr(out_ + pos_, "\x1b[?7l");
    }
    const bool full = e.start == 1 && e.end == g_.end_of_row;
    const int from = e.start < 1 ? 1 : e.start;
    const int to = e.end > g_.cols + 1 ? g_.cols + 1 : e.end;  // exclusive
    bool needPos = true;
    bool headerPending = full;
    BlankRun run;
    for (int c = from; c < to; ++c) {
      const qa_cell& cell = page_->cells[(e.row - 1) * g_.cols + (c - 1)];
      if (cell.ch == 0) {
        needPos = true;
        continue;
      }
      const bool blank = full && cell.ch == ' ' && cell.attr == 0 &&
                         (cell.colour == QA_COLOUR_DEFAULT || (cell.colour & 0xF0) == 0);
      if (run.open && !blank) {
        if (c - run.first >= kDropRunBeforeCell) {
          drop(run);
          needPos = true;
        }
        run.open = false;
      }
      if (headerPending ? !(pos_ + 5 < budget_) : !(pos_ < budget_)) return false;
      if (!headerPending && !needPos && sameLook(cell)) {
        // The common case: the cell needs no sequence, only its character.
        if (!fits(1)) return false;
        if (blank) openRun(run, c);
        out_[pos_++] = static_cast<char>(cell.ch);
        continue;
      }
      char buf[kCellMax];
      EncState next = st_;
      bool badAttr2 = false;
      size_t n =
          composeCell(cell, e.row, c, headerPending, needPos, emitAttr2_, &next, buf, &badAttr2);
      if (!fits(n)) return false;
      if (blank) openRun(run, c);
      memcpy(out_ + pos_, buf, n);
      pos_ += n;
      st_ = next;
      headerPending = false;
      needPos = false;
      if (badAttr2) {
        nox::NoxOutput.Err("bad attr 0x%x at pos %ld\n", cell.attr2,
                           static_cast<long>((e.row - 1) * g_.cols + c - 1));
      }
    }
    if (run.open && to - run.first >= kDropRunAtEnd) drop(run);
    return true;
  }

  // Character size back to normal when it may be in force, then the
  // closing sequence; returns the length written.
  size_t closing() {
    if (st_.size_in_force || (st_.attr >> QA_ATTR_SIZE_SHIFT) != 0) {
      pos_ += _ansi_addstr(out_ + pos_, kSizeOff);
    }
    pos_ += _ansi_addstr(out_ + pos_, "\x1b[>0m");
    out_[pos_] = '\0';
    return pos_;
  }

 private:
  bool fits(size_t extra) const { return pos_ + extra + kClosingMax <= max_; }

  // True when the cell looks as the terminal was last told.
  bool sameLook(const qa_cell& cell) const {
    return cell.attr == st_.attr && cell.colour == st_.colour &&
           (printable(cell.set) ? cell.set : 'B') == st_.cur_set &&
           (!emitAttr2_ || (cell.attr2 == st_.attr2 && cell.colour2 == st_.colour2));
  }

  // A blank run starts at column `c` unless one is open.
  void openRun(BlankRun& run, int c) const {
    if (run.open) return;
    run.open = true;
    run.first = c;
    run.pos = pos_;
    run.st = st_;
  }

  // Takes back what the run wrote.
  void drop(const BlankRun& run) {
    pos_ = run.pos;
    st_ = dropRun(run, st_);
  }

  page_type* page_;
  const qa_detail::Geometry& g_;
  char* out_;
  size_t pos_ = 0;
  unsigned long max_;
  unsigned long budget_;
  bool emitAttr2_;
  EncState st_;
};

}  // namespace

int qa_encode(page_type* page, char* out, unsigned long maxstrlen, int* length, int emit_attr2,
              qa_update_list* list) {
  if (maxstrlen < kMinOut) {
    nox::NoxOutput.Err("encode_ansi: maxstrlen %ld not long enough \n",
                       static_cast<long>(maxstrlen));
    if (out != nullptr && maxstrlen > 0) out[0] = '\0';
    return -1;
  }
  if (out == nullptr) return -1;
  out[0] = '\0';
  qa_detail::Geometry g;
  if (page == nullptr || page->cells == nullptr || length == nullptr || list == nullptr ||
      list->entries == nullptr || !qa_detail::snapshotGeometry(page, &g)) {
    return -1;
  }

  PageEncoder enc(page, g, out, maxstrlen, emit_attr2 != 0);
  enc.opening();
  const int firstEntry = page->resume_entry < 0 ? 0 : page->resume_entry;
  const int lastEntry = list->last < list->capacity ? list->last : list->capacity - 1;
  int truncatedAt = -1;
  for (int i = firstEntry; i <= lastEntry; ++i) {
    if (!enc.row(list->entries[i])) {
      truncatedAt = i;
      break;
    }
  }
  *length = static_cast<int>(enc.closing());
  if (truncatedAt >= 0) {
    page->resume_entry = static_cast<int16_t>(truncatedAt);
    return 1;
  }
  return 0;
}

// --- escape sequence parser and builders ------------------------------------

namespace {

thread_local esc_record t_record;
thread_local char t_seqText[256];
thread_local char t_mvcurText[32];
thread_local char t_attribText[32];
thread_local char t_xattribText[32];

// ESC [ p1 ; ... ; pn final into `buf` (big enough for 17 parameters).
const char* formatSequence(char* buf, size_t size, const int* params, int count, char final) {
  size_t n = 0;
  buf[n++] = kEsc;
  buf[n++] = '[';
  for (int i = 0; i < count; ++i) {
    n += static_cast<size_t>(snprintf(buf + n, size - n, i == 0 ? "%d" : ";%d", params[i]));
  }
  buf[n++] = final;
  buf[n] = '\0';
  return buf;
}

int storedCount(const esc_record* rec) {
  return rec->count < 0 ? 0
                        : (rec->count > ESC_RECORD_MAX_PARAMS ? ESC_RECORD_MAX_PARAMS : rec->count);
}

}  // namespace

esc_record* esc_parse(const char** cursor) {
  if (cursor == nullptr || *cursor == nullptr) return nullptr;
  const char* p = *cursor;
  if (p[0] != kEsc || p[1] != '[') return nullptr;
  t_record = esc_record{};
  p += 2;
  for (int parsed = 1;; ++parsed) {
    bool negative = false;
    if (*p == '+' || *p == '-') {
      negative = *p == '-';
      ++p;
    }
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      if (v <= INT_MAX) v = v * 10 + (*p - '0');
    }
    if (v > INT_MAX) v = INT_MAX;
    if (parsed <= ESC_RECORD_MAX_PARAMS) {
      t_record.params[parsed] = static_cast<int>(negative ? -v : v);
      t_record.count = parsed;
    }
    if (*p == ';') {
      ++p;
      continue;
    }
    t_record.final = *p;
    if (*p != '\0') ++p;  // never step past the end of the text
    break;
  }
  *cursor = p;
  return &t_record;
}

const char* ansi_esc_str(const esc_record* rec) {
  if (rec == nullptr) {
    snprintf(t_seqText, sizeof t_seqText, "ansi_esc_str: NULL");
    return t_seqText;
  }
  return formatSequence(t_seqText, sizeof t_seqText, rec->params + 1, storedCount(rec), rec->final);
}

const char* ansi_xesc_str(const esc_record* rec) {
  if (rec == nullptr || rec->final != 'm' || storedCount(rec) < 1 || rec->params[1] == 0) {
    return ansi_esc_str(rec);
  }
  int params[ESC_RECORD_MAX_PARAMS + 1];
  int count = storedCount(rec);
  params[0] = 0;
  for (int i = 1; i <= count; ++i) params[i] = rec->params[i];
  return formatSequence(t_seqText, sizeof t_seqText, params, count + 1, rec->final);
}

const char* ansi_mvcur_str(int row, int col) {
  snprintf(t_mvcurText, sizeof t_mvcurText, "\x1b[%d;%dH", row, col);
  return t_mvcurText;
}

const char* ansi_attrib_str(int attr) {
  snprintf(t_attribText, sizeof t_attribText, "\x1b[%dm", attr);
  return t_attribText;
}

const char* ansi_xattrib_str(int attr) {
  snprintf(t_xattribText, sizeof t_xattribText, "\x1b[0;%dm", attr);
  return t_xattribText;
}

}  // namespace nox
}  // namespace qmx
