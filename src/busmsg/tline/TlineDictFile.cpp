// Loading the Tline dictionary from its two text files: the field-definition
// file ("appendix_a") and the enumeration file ("enumtype.def"). Each file is
// read in three passes: counting (sizes every table), filling and a last pass
// (ripples, enumeration texts); a pass runs only when the one before it found
// no errors.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "busmsg/runtime/NoxLocks.h"
#include "busmsg/runtime/NoxPort.h"
#include "busmsg/runtime/NoxPrint.h"
#include "busmsg/tline/TlineDict.h"

namespace qmx {
namespace nox {

namespace {

// fgets stores one byte less than this, so a line may have 1999 characters before its newline.
constexpr size_t kLineBytes = 2000;
// Keeps FIDs within the 16-bit ripple field, and the widest table, -32767 to 32767, needs 65535
// FIDs, which just fits the 16-bit num_fids.
constexpr int32_t kMaxFid = 32767;
constexpr size_t kMaxNameChars = 254;   // name_size must fit 8 bits
constexpr size_t kMaxGroupFids = 2000;  // FIDs sharing one enumeration table
// Counts the two # marks as well, so the longest accepted text decodes to (308 - 2) / 2 = 153
// bytes.
constexpr size_t kHexTextBytes = 308;   // longest hexadecimal enumeration text
// Total enumeration values of a dictionary; bounds the tables a faulty
// file can make us allocate.
constexpr uint64_t kMaxEnumValues = 1u << 22;

// The passes must run in this order on one loader object: sizes found by kCount are what kFill
// allocates from, and kLast needs the entries kFill wrote.
enum Pass { kCount, kFill, kLast };

// Reads a file line by line into a fixed buffer. A line longer than the
// buffer is consumed whole and reported as too long.
class LineReader {
 public:
  // Rewinding lets one open file serve all three passes.
  explicit LineReader(FILE* fp) : fp_(fp) { rewind(fp_); }
  // false at the end of the file.
  bool next() {
    if (fgets(buf_, sizeof buf_, fp_) == nullptr) return false;
    ++line_;
    size_t n = strlen(buf_);
    tooLong_ = false;
    // A full buffer without a newline is not yet proof of a long line. If the next character is a
    // newline or the end of the file, the line fitted exactly and that newline is swallowed here.
    // Otherwise the rest is read away, so the next call starts on a real line and the line number
    // stays right.
    if (n == sizeof buf_ - 1 && buf_[n - 1] != '\n') {
      int c = fgetc(fp_);
      if (c != EOF && c != '\n') {
        tooLong_ = true;
        while ((c = fgetc(fp_)) != EOF && c != '\n') {
        }
      }
    }
    return true;
  }
  // Callers write into this buffer while splitting it, and the next call of next() overwrites it,
  // so token pointers last for one line.
  char* buf() { return buf_; }
  int line() const { return line_; }
  bool tooLong() const { return tooLong_; }

 private:
  FILE* fp_;
  char buf_[kLineBytes];
  int line_ = 0;
  bool tooLong_ = false;
};

bool endOfLine(char c) { return c == '\0' || c == '\n' || c == '\r'; }

void skipBlanks(char*& p) {
  while (*p == ' ' || *p == '\t') ++p;
}

// Takes the next token at p: a double-quoted token runs to the next double
// quote (which is not part of it); any other token ends at a space, tab, CR
// or newline. The ending byte becomes NUL and the blanks after it are
// skipped. Null when the line has no further token.
char* nextToken(char*& p) {
  skipBlanks(p);
  if (endOfLine(*p)) return nullptr;
  char* start = p;
  char* end;
  if (*p == '"') {
    start = ++p;
    end = strchr(start, '"');
    // A missing closing quote is accepted: the token then runs to the end of the line. An empty
    // pair of quotes gives an empty token, not null.
    if (end == nullptr) end = start + strcspn(start, "\r\n");
  } else {
    end = start + strcspn(start, " \t\r\n");
  }
  if (*end != '\0') {
    *end = '\0';
    // For "ALPHA ONE" 25 with the quotes, the token is ALPHA ONE and p ends on the 2. When the
    // token ended at the NUL, p stays there instead, so the next call returns null.
    p = end + 1;
    skipBlanks(p);
  } else {
    p = end;
  }
  return start;
}

struct TypeInfo {
  const char* keyword;
  uint8_t type;
  uint16_t hint;
  NoxMsg_tline_field isInteger;
};

// Keywords are compared whole and without regard to case, so TIME does not catch TIME_SECONDS. The
// type given for INTEGER is a starting value that fill() may replace for long fields.
const TypeInfo kTypes[] = {
    {"INTEGER", 5, 0, NOX_TLINE_FIELD_INTEGER},
    {"PRICE", 7, 0, NOX_TLINE_FIELD_OTHER},
    {"ALPHANUMERIC", 2, 0, NOX_TLINE_FIELD_OTHER},
    {"ENUMERATED", 2, NOX_TLINE_HINT_ENUMERATED, NOX_TLINE_FIELD_OTHER},
    {"DATE", 2, NOX_TLINE_HINT_DATE, NOX_TLINE_FIELD_OTHER},
    {"TIME", 2, NOX_TLINE_HINT_TIME, NOX_TLINE_FIELD_OTHER},
    {"TIME_SECONDS", 2, NOX_TLINE_HINT_TIME_SECONDS, NOX_TLINE_FIELD_OTHER},
    {"BINARY", 3, 0, NOX_TLINE_FIELD_OTHER},
};

// One accepted line of the field-definition file.
struct FieldLine {
  // The text pointers refer to the LineReader's buffer; whatever must outlast the line is copied
  // by place().
  char* name;
  char* longName;
  char* ripple;
  int32_t fid;
  int length;
  int expanded;
  const TypeInfo* type;
};

// Carries sizes and offsets from pass to pass, so one object must serve the whole load. Errors are
// counted and reading goes on, which reports all faulty lines of a pass at once.
class FieldFileLoader {
 public:
  FieldFileLoader(TlineDictImpl& dict, FILE* fp, const char* path)
      : d_(dict), fp_(fp), path_(path) {}

  // Error count of the pass.
  int run(Pass pass) {
    LineReader in(fp_);
    int errors = 0;
    while (in.next()) {
      FieldLine f;
      int rc = parse(in, pass, f);
      if (rc < 0) {
        ++errors;
        continue;
      }
      if (rc == 0) continue;
      switch (pass) {
        case kCount:
          count(f);
          break;
        case kFill:
          if (!fill(f)) {
            parseError(in.line());
            ++errors;
          }
          break;
        case kLast:
          // Ripples wait for the last pass because a field may name a target defined further down
          // the file.
          ripple(f, in.line());
          break;
      }
    }
    // FID 0 is refused, so a bound that moved away from 0 proves at least one accepted line. A
    // file with none passes without error and leaves the dictionary without tables.
    if (pass == kCount && errors == 0 && (highest_ > 0 || lowest_ < 0) && !allocate()) ++errors;
    return errors;
  }

 private:
  void parseError(int line) {
    NoxOutput.Err("Errors parsing appendix_a file:\n  Filename=%s, Line=%d\n", path_, line);
  }

  // 1: accepted line in f; 0: skipped line; -1: error.
  int parse(LineReader& in, Pass pass, FieldLine& f) {
    char* p = in.buf();
    if (in.tooLong()) {
      parseError(in.line());
      return -1;
    }
    // A leading space marks a line to skip, but leading tabs are accepted and stepped over.
    if (*p == '!' || *p == ' ' || *p == '\n') return 0;
    while (*p == '\t') {
      ++p;
      skipBlanks(p);
    }
    // The six columns are name, long name, FID, ripple, type and length. A line such as ABC "ALPHA
    // ONE" 25 NULL ALPHANUMERIC 12 ( 8 ) gives length 12 and expanded 8.
    char* tok[6];
    for (char*& t : tok) {
      t = nextToken(p);
      if (t == nullptr) {
        parseError(in.line());
        return -1;
      }
    }
    f.name = tok[0];
    f.longName = tok[1];
    f.ripple = tok[3];
    f.length = atoi(tok[5]);
    f.expanded = f.length;
    // Searches what follows the length token, so the parenthesis must be separated from the length
    // by a blank. Without a complete pair the expanded size stays equal to the length.
    char* open = strchr(p, '(');
    if (open != nullptr) {
      char* close = strchr(open + 1, ')');
      if (close != nullptr) {
        *close = '\0';
        f.expanded = atoi(open + 1);
      }
    }
    f.type = nullptr;
    for (const TypeInfo& t : kTypes)
      if (strcasecmp(tok[4], t.keyword) == 0) f.type = &t;
    if (f.type == nullptr) {
      if (strcasecmp(tok[4], "NONE") != 0 && pass == kCount)
        NoxOutput.Err("Unkown FID type=%s. Ignored:\n  Filename=%s, Line=%d\n", tok[4], path_,
                      in.line());
      return 0;
    }
    char* end = nullptr;
    errno = 0;
    long fid = strtol(tok[2], &end, 10);
    // The whole token has to be a number: 25X is refused because parsing stops at the X.
    if (end == tok[2] || *end != '\0' || errno == ERANGE || fid < -kMaxFid || fid > kMaxFid) {
      if (pass == kCount)
        NoxOutput.Err(
            "Invalid FID, %s not in the range of [%d,%d]. Ignored:\n  Filename=%s, Line=%d\n",
            tok[2], -kMaxFid, kMaxFid, path_, in.line());
      return 0;
    }
    // Slot 0 stays empty, and a ripple of 0 means none, so no field may use this FID.
    if (fid == 0) {
      if (pass == kCount)
        NoxOutput.Err("Invalid FID, FID 0 is never used. Ignored:\n  Filename=%s, Line=%d\n", path_,
                      in.line());
      return 0;
    }
    f.fid = static_cast<int32_t>(fid);
    if (strlen(f.name) > kMaxNameChars) {
      NoxOutput.Err("Field name longer than %u characters:\n  Filename=%s, Line=%d\n",
                    static_cast<unsigned>(kMaxNameChars), path_, in.line());
      return -1;
    }
    return 1;
  }

  void count(const FieldLine& f) {
    if (f.fid > highest_) highest_ = f.fid;
    if (f.fid < lowest_) lowest_ = f.fid;
    // Repeated FIDs are counted each time, because fill() stores a text for each accepted line.
    nameBytes_ += strlen(f.name) + 1;
    longBytes_ += strlen(f.longName) + 1;
  }

  bool allocate() {
    // Both bounds start at 0, so FID 0 is part of the span. With FIDs from -2 to 10 this gives 13,
    // and 14 slots: 0 to 10 for the positive side, 11 and 12 for -1 and -2, and 13 as the spare.
    uint32_t numFids = static_cast<uint32_t>(highest_ - lowest_ + 1);
    size_t slots = static_cast<size_t>(numFids) + 1;
    // Zeroed memory matters: a null name or long name is what marks a slot as empty.
    d_.tlines = static_cast<NoxMsg_tline*>(calloc(slots, sizeof(NoxMsg_tline)));
    d_.textras = static_cast<NoxMsg_textra*>(calloc(slots, sizeof(NoxMsg_textra)));
    d_.name_text = static_cast<char*>(calloc(nameBytes_ + 1, 1));
    d_.long_name_text = static_cast<char*>(calloc(longBytes_ + 1, 1));
    d_.owns_tables = 1;
    if (d_.tlines == nullptr || d_.textras == nullptr || d_.name_text == nullptr ||
        d_.long_name_text == nullptr) {
      // Freed here because DeleteTables skips its frees when tlines is null, which would leak the
      // blocks that were obtained.
      free(d_.textras);
      free(d_.name_text);
      free(d_.long_name_text);
      free(d_.tlines);
      d_.textras = nullptr;
      d_.name_text = d_.long_name_text = nullptr;
      d_.tlines = nullptr;
      NoxOutput.Err("No memory for the dictionary of %s\n", path_);
      return false;
    }
    // Set after all four blocks exist, since a non-zero num_fids makes the dictionary count as
    // loaded.
    d_.num_fids = static_cast<uint16_t>(numFids);
    d_.pos_fids = static_cast<uint16_t>(highest_);
    d_.fname_bytes = static_cast<uint32_t>(nameBytes_);
    d_.long_bytes = static_cast<uint32_t>(longBytes_);
    return true;
  }

  // Copies a text into a block at *used; false when it does not fit (the
  // file changed between the passes).
  static char* place(char* block, size_t blockBytes, size_t& used, const char* text) {
    size_t n = strlen(text) + 1;
    // The offset moves on success alone, so a text that does not fit leaves the block as it was.
    if (block == nullptr || used + n > blockBytes) return nullptr;
    char* at = block + used;
    memcpy(at, text, n);
    used += n;
    return at;
  }

  // Fails when the FID or its texts do not fit what kCount measured. If a FID occurs twice, the
  // later line replaces the entry and the earlier text stays unused in the block.
  bool fill(const FieldLine& f) {
    int32_t slot = d_.SlotOf(f.fid);
    if (slot < 0) return false;
    char* name = place(d_.name_text, d_.fname_bytes, nameUsed_, f.name);
    char* longName = place(d_.long_name_text, d_.long_bytes, longUsed_, f.longName);
    if (name == nullptr || longName == nullptr) return false;
    NoxMsg_tline& e = d_.tlines[slot];
    e.name = name;
    e.ripple = 0;
    e.enum_table = 0;
    e.hint = f.type->hint;
    e.type = f.type->type;
    e.name_size = static_cast<uint8_t>(strlen(name) + 1);
    if (f.type->isInteger == NOX_TLINE_FIELD_INTEGER) {
      // The length column is compared unsigned: a negative length is long.
      bool wide = static_cast<unsigned>(f.length) >= 10;
      e.size = wide ? 8 : 4;
      // Length 9 gives a 4-byte integer of type 5. Length 15 gives 8 bytes and type 7, or type 5
      // when read_int64 is 1, so that switch has to be set before loading.
      e.type = (wide && d_.read_int64 != 1) ? 7 : 5;
    } else if (e.type == 7) {
      e.size = 8;  // prices are decoded to doubles
    } else {
      e.size = static_cast<uint16_t>(f.length);
    }
    NoxMsg_textra& x = d_.textras[slot];
    x.long_name = longName;
    x.string_size = static_cast<uint16_t>(f.length);
    x.expanded_size = static_cast<uint16_t>(f.expanded);
    x.is_integer = f.type->isInteger;
    return true;
  }

  // An unknown target is reported but is not an error; the ripple then keeps the 0 that fill()
  // wrote.
  void ripple(const FieldLine& f, int line) {
    if (strcasecmp(f.ripple, "NULL") == 0) return;
    int32_t slot = d_.SlotOf(f.fid);
    if (slot < 0) return;
    // Built once, on the first line that names a target. By then kFill has stored all names, so
    // forward references resolve.
    if (!rippleIndexBuilt_) buildRippleIndex();
    auto it = rippleIndex_.find(lower(f.ripple));
    if (it == rippleIndex_.end()) {
      NoxOutput.Err("Ripple %s not found. Ignored:\n  Filename=%s, Line=%d\n", f.ripple, path_,
                    line);
      return;
    }
    // The index holds slots while the entry stores a FID: with pos_fids 10, slot 12 is written as
    // -2.
    d_.tlines[slot].ripple = static_cast<int16_t>(d_.FidOfSlot(it->second));
  }

  static std::string lower(const char* s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return r;
  }

  // Names without regard to case, each to its first slot in slot order.
  void buildRippleIndex() {
    rippleIndexBuilt_ = true;
    if (d_.tlines == nullptr) return;
    // emplace keeps the first entry for equal names, so a positive FID wins over a negative one.
    // The bound leaves out the spare last slot.
    for (uint32_t i = 1; i + 1 <= d_.num_fids; ++i)
      if (d_.tlines[i].name != nullptr) rippleIndex_.emplace(lower(d_.tlines[i].name), i);
  }

  TlineDictImpl& d_;
  FILE* fp_;
  const char* path_;
  int32_t highest_ = 0;
  int32_t lowest_ = 0;
  size_t nameBytes_ = 0;
  size_t longBytes_ = 0;
  size_t nameUsed_ = 0;
  size_t longUsed_ = 0;
  bool rippleIndexBuilt_ = false;
  std::unordered_map<std::string, uint32_t> rippleIndex_;
};

// Reads groups of one or more FID lines followed by the value lines they share. The fields must
// already be loaded, because FID lines are checked against them. kCount sizes the tables, kFill
// sets their ranges and links the fields, and kLast stores the texts.
class EnumFileLoader {
 public:
  EnumFileLoader(TlineDictImpl& dict, FILE* fp, const char* path)
      : d_(dict), fp_(fp), path_(path) {}

  int run(Pass pass) {
    LineReader in(fp_);
    // All counters start afresh, so each pass numbers tables and values the same way and arrives
    // at the same positions.
    resetPass();
    int errors = 0;
    while (in.next()) {
      char* p = in.buf();
      if (in.tooLong()) {
        parseError(in.line());
        ++errors;
        continue;
      }
      if (*p == '!' || *p == '\n') continue;
      // The first character decides: a blank or tab starts a value line, other characters start a
      // FID line.
      bool ok = (*p == ' ' || *p == '\t') ? valueLine(p, pass, in.line()) : fidLine(p, in.line());
      if (!ok) ++errors;
    }
    if (pass == kCount && errors == 0 && d_.num_enums >= 2 && !allocate()) ++errors;
    return errors;
  }

 private:
  void parseError(int line) {
    NoxOutput.Err("Errors parsing enumtype_def file:\n  Filename=%s, Line=%d\n", path_, line);
  }

  void resetPass() {
    // Starts at 1 because table number 0 in an entry means no enumeration; a final count of 2 is
    // therefore the first that needs memory.
    d_.num_enums = 1;
    d_.num_enum_vals = 0;
    d_.num_enum_text = 0;
    running_ = 0;
    closeTable();
  }

  void closeTable() {
    group_.clear();
    tableOpen_ = false;
    afterValues_ = false;
    valueCount_ = 0;
    // Starting bounds that the first value replaces: it cannot exceed INT32_MAX, and negative
    // values are refused before they get here.
    lowest_ = INT32_MAX;
    highest_ = 0;
  }

  bool fidLine(char* p, int line) {
    // The first FID line after values ends the table, and its range is added to the running total.
    // FID lines that follow one another join the same group.
    if (afterValues_) {
      running_ += valueCount_;
      closeTable();
    }
    char* name = nextToken(p);
    char* fidText = name != nullptr ? nextToken(p) : nullptr;
    if (fidText == nullptr) {
      parseError(line);
      return false;
    }
    // Text that is not a number becomes 0, whose slot is empty, so it is reported below as an
    // undefined FID.
    int fid = atoi(fidText);
    NoxMsg_tline* e = d_.Fid2Tline(fid);
    if (e == nullptr) {
      NoxOutput.Err("No FID=%d/%s defined for enums\n  Filename=%s, Line=%d\n", fid, name, path_,
                    line);
      return false;
    }
    if (strcasecmp(e->name, name) != 0) {
      NoxOutput.Err("FID=%d/%s does not match name %s\n  Filename=%s, Line=%d\n", fid, name,
                    e->name, path_, line);
      return false;
    }
    if (group_.size() >= kMaxGroupFids) {
      NoxOutput.Err("More than %u FIDs share one enumeration table:\n  Filename=%s, Line=%d\n",
                    static_cast<unsigned>(kMaxGroupFids), path_, line);
      return false;
    }
    group_.push_back(e);
    return true;
  }

  // The text of a value line, hexadecimal texts (#hex#) decoded; false when
  // a hexadecimal text is too long.
  bool decodeText(const char* text, std::string& out) {
    size_t n = strlen(text);
    if (n >= 4 && n % 2 == 0 && text[0] == '#' && text[n - 1] == '#') {
      if (n > kHexTextBytes) return false;
      out.clear();
      // Skips the enclosing marks and takes two digits at a time: #4142# has length 6, is read at
      // positions 1 and 3, and becomes AB. A character that is not a hexadecimal digit counts as
      // 0.
      for (size_t i = 1; i + 1 < n - 1; i += 2) {
        auto nibble = [](char c) -> int {
          return isxdigit(static_cast<unsigned char>(c))
                     ? (isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10))
                     : 0;
        };
        out.push_back(static_cast<char>((nibble(text[i]) << 4) | nibble(text[i + 1])));
      }
      // A decoded NUL ends the text as every later reader sees it.
      out.resize(strlen(out.c_str()));
      return true;
    }
    out.assign(text);
    return true;
  }

  bool valueLine(char* p, Pass pass, int line) {
    if (group_.empty()) {
      NoxOutput.Err("No FID(s) specified for enum data\n  Filename=%s, Line=%d\n", path_, line);
      return false;
    }
    char* valueText = nextToken(p);
    char* text = valueText != nullptr ? nextToken(p) : nullptr;
    if (text == nullptr) {
      parseError(line);
      return false;
    }
    int value = atoi(valueText);
    if (value < 0) {
      NoxOutput.Err("Enum index(%s) not positive integer:\n  Filename=%s, Line=%d\n", valueText,
                    path_, line);
      return false;
    }
    std::string decoded;
    if (!decodeText(text, decoded)) {
      NoxOutput.Err("Hexadecimal enum text longer than %u bytes:\n  Filename=%s, Line=%d\n",
                    static_cast<unsigned>(kHexTextBytes), path_, line);
      return false;
    }
    // The new range is worked out in locals, so a value refused by the limit leaves the table's
    // range untouched. The limit covers ranges, not lines: values 3 and 7 take 5 places, with the
    // three between them left null.
    int32_t lowest = value < lowest_ ? value : lowest_;
    int32_t highest = value > highest_ ? value : highest_;
    uint64_t count = static_cast<uint64_t>(highest - lowest) + 1;
    if (running_ + count > kMaxEnumValues) {
      NoxOutput.Err(
          "Enum index(%s) makes more than %u enumeration values:\n  Filename=%s, Line=%d\n",
          valueText, static_cast<unsigned>(kMaxEnumValues), path_, line);
      return false;
    }
    // A table gets its number at its first value line, so FID lines without values use none up. At
    // that moment num_enum_vals is the end of the previous table, which makes it this table's
    // start.
    if (!tableOpen_) {
      table_ = d_.num_enums;
      if (pass == kFill) {
        if (d_.enum_tables == nullptr || table_ >= allocatedTables_) return fileChanged(line);
        for (NoxMsg_tline* e : group_) e->enum_table = static_cast<uint16_t>(table_);
        d_.enum_tables[table_].values_start = d_.num_enum_vals;
      }
      ++d_.num_enums;
      tableOpen_ = true;
    }
    lowest_ = lowest;
    highest_ = highest;
    valueCount_ = static_cast<uint32_t>(count);
    if (pass == kFill) {
      // Rewritten on each value line, so after the last one the table holds its full range.
      d_.enum_tables[table_].zero_value = static_cast<uint32_t>(lowest_);
      d_.enum_tables[table_].value_count = valueCount_;
    } else if (pass == kLast) {
      if (d_.enum_tables == nullptr || table_ >= allocatedTables_) return fileChanged(line);
      TlineEnumTable& t = d_.enum_tables[table_];
      // Relies on the final zero_value from kFill, so values may come in any order. For values 5
      // then 3, zero_value is 3 and the text of 5 goes to values_start + 2.
      uint64_t at =
          static_cast<uint64_t>(t.values_start) + static_cast<uint32_t>(value) - t.zero_value;
      // The file is read anew in this pass, so the positions are checked against the sizes
      // allocated after kCount before anything is written.
      if (static_cast<uint32_t>(value) < t.zero_value || at >= allocatedVals_ ||
          d_.num_enum_text + decoded.size() + 1 > allocatedText_)
        return fileChanged(line);
      char* dst = d_.enum_text + d_.num_enum_text;
      memcpy(dst, decoded.c_str(), decoded.size() + 1);
      // For a repeated value the later text takes the place; the earlier one stays unused in
      // enum_text.
      d_.enum_strings[at] = dst;
      t.value_count = valueCount_;
    }
    // Computed from the running total instead of incremented, because one value can widen the
    // range by many places.
    d_.num_enum_vals = static_cast<uint32_t>(running_ + valueCount_);
    d_.num_enum_text += static_cast<uint32_t>(decoded.size() + 1);
    afterValues_ = true;
    return true;
  }

  bool fileChanged(int line) {
    NoxOutput.Err("Enumeration file changed while it was read:\n  Filename=%s, Line=%d\n", path_,
                  line);
    return false;
  }

  bool allocate() {
    allocatedTables_ = d_.num_enums + 1;
    allocatedVals_ = static_cast<size_t>(d_.num_enum_vals) + 1;
    allocatedText_ = static_cast<size_t>(d_.num_enum_text) + 1;
    // Zeroed so that numbers without a text stay null, which lookups and BuildEnumMap rely on.
    d_.enum_tables = static_cast<TlineEnumTable*>(calloc(allocatedTables_, sizeof(TlineEnumTable)));
    d_.enum_strings = static_cast<char**>(calloc(allocatedVals_, sizeof(char*)));
    d_.enum_sorted = static_cast<uint32_t*>(calloc(allocatedVals_, sizeof(uint32_t)));
    d_.enum_text = static_cast<char*>(calloc(allocatedText_, 1));
    if (d_.enum_tables && d_.enum_strings && d_.enum_sorted && d_.enum_text) return true;
    NoxOutput.Err("No memory for the enumerations of %s\n", path_);
    // Blocks already obtained stay in the dictionary; the caller frees them through dropEnums.
    return false;
  }

  TlineDictImpl& d_;
  FILE* fp_;
  const char* path_;
  // Points into the dictionary's entries, so the field table must not be replaced while the loader
  // runs.
  std::vector<NoxMsg_tline*> group_;
  bool tableOpen_ = false;
  bool afterValues_ = false;
  uint32_t table_ = 0;
  uint32_t valueCount_ = 0;
  int32_t lowest_ = INT32_MAX;
  int32_t highest_ = 0;
  // Places taken by closed tables; the open one is counted separately in valueCount_.
  uint64_t running_ = 0;
  size_t allocatedTables_ = 0;
  size_t allocatedVals_ = 0;
  size_t allocatedText_ = 0;
};

// Drops the enumeration tables and every entry's reference to them.
void dropEnums(TlineDictImpl& d) {
  free(d.enum_tables);
  free(d.enum_strings);
  free(d.enum_sorted);
  free(d.enum_text);
  // Nulled because DeleteTables runs right after this and would otherwise free the blocks a second
  // time.
  d.enum_tables = nullptr;
  d.enum_strings = nullptr;
  d.enum_sorted = nullptr;
  d.enum_text = nullptr;
  d.num_enums = 0;
  d.num_enum_vals = 0;
  d.num_enum_text = 0;
  if (d.tlines != nullptr)
    for (uint32_t i = 0; i <= d.num_fids; ++i) d.tlines[i].enum_table = 0;
}

}  // namespace

NoxMsg_error TlineDictImpl::ReadTlineDictionary(const char* fieldFile, const char* enumFile) {
  NoxMsg_TlineLock();
  NoxMsg_error rc = ReadTlineDictionaryThr(fieldFile, enumFile);
  NoxMsg_TlineUnlock();
  return rc;
}

NoxMsg_error TlineDictImpl::ReadTlineDictionaryThr(const char* fieldFile, const char* enumFile) {
  // An adopted table with fields counts as loaded too, so it has to be removed before a file can
  // be read.
  if (num_fids != 0) return NoxMsg_DictLoaded;
  if (fieldFile == nullptr || *fieldFile == '\0') return NoxMsg_BadArgument;
  FILE* fp = wqtFopen(fieldFile, "r");
  if (fp == nullptr) {
    NoxOutput.Err("Unable to open file \"%s\" for read\n", fieldFile);
    return NoxMsg_FileUnreadable;
  }
  // Runs after the file has opened, so a wrong path leaves the dictionary unchanged. It also gives
  // the new contents their own generation.
  DeleteTables();
  bool ok;
  {
    FieldFileLoader loader(*this, fp, fieldFile);
    // The && chain stops at the first pass with errors, so later passes do not work on wrong sizes
    // or missing tables.
    ok = loader.run(kCount) == 0 && loader.run(kFill) == 0 && loader.run(kLast) == 0;
  }
  fclose(fp);
  if (!ok) {
    // The three switches survive; the tables go.
    owns_tables = 1;
    DeleteTables();
    return NoxMsg_FileUnreadable;
  }
  owns_tables = 1;
  // Without an enumeration file the fields alone make a complete load, and all entries keep
  // enum_table 0.
  if (enumFile == nullptr || *enumFile == '\0') return NoxMsg_OK;

  // A failed enumeration file fails the whole load: the dictionary is left
  // empty as it was, so a corrected pair of files can be loaded next.
  fp = wqtFopen(enumFile, "r");
  if (fp == nullptr) {
    NoxOutput.Err("Unable to open file \"%s\" for read\n", enumFile);
    DeleteTables();
    return NoxMsg_FileUnreadable;
  }
  {
    EnumFileLoader loader(*this, fp, enumFile);
    ok = loader.run(kCount) == 0 && loader.run(kFill) == 0 && loader.run(kLast) == 0;
  }
  fclose(fp);
  if (!ok) {
    // Must come before DeleteTables, which resets num_fids and tlines that dropEnums needs to
    // clear the entries.
    dropEnums(*this);
    DeleteTables();
    return NoxMsg_FileUnreadable;
  }
  // Comes last because it sorts the texts that kLast has just stored; until then sorted_count is 0
  // and searches by text find nothing.
  BuildEnumMap();
  return NoxMsg_OK;
}

}  // namespace nox
}  // namespace qmx
