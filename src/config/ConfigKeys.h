// A component's configuration keys as one table, and the one reader of it.
//
// Each row names a key, its type, its default, the floor and ceiling a
// number is brought into, what a number out of them gets, and the member of
// the component it fills. The reader walks the rows in their order, so the
// warnings of a read come in the table's order. docs/configuration.md's key
// rows are held against the same tables by a test.
//
// What a value gets, for every key alike:
//   - absent: the default;
//   - of another type (or a number out of 32 bits): the default, with one
//     Warning naming it (ConfigWarnings.h);
//   - a number, then: -1 as written where keepsMinusOne(); a negative number
//     what negativeGets() says, where it has its own rule; below the floor
//     the floor, above the ceiling the ceiling (or, with
//     outsideGetsDefault(), the default for both).
// A key that follows() another takes as its default the other key's value
// brought into its own range, so a warning names the value that applies (a
// flag that follows a flag takes its value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/QMX_String.h"
#include "config/ConfigNode.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace config {

enum class KeyKind : uint8_t {
  Number,  // a whole number, read 32 bits wide
  Flag,    // true or false
  Text,    // a string, taken as written
  Word,    // a string from a list of words, each standing for a number
  Names,   // names separated by any run of commas and blanks, kept joined by
           // single blanks; none at all refuses the key
  Port,    // a TCP port: a number outside 1 to 65535 refuses the key
};

// What a negative number gets where it has a rule of its own.
enum class KeyNegative : uint8_t {
  AsBelowFloor,  // what any number below the floor gets
  Default,       // the key's own default (not the one it follows)
  Ceiling,       // the ceiling: the key is read unsigned, a negative number is
                 // a very large one
  Followed,      // the value of the key it follows, as that key has it
  Refused,       // the key is refused: "value can not be negative"
};

struct KeyWord {
  const char* word;
  int32_t value;
};

constexpr int32_t kNoFloor = INT32_MIN;
constexpr int32_t kNoCeiling = INT32_MAX;

struct KeySpec {
  const char* name = "";
  KeyKind kind = KeyKind::Number;
  int32_t number = 0;     // the default of a number, flag (0 or 1) or port; a word's value
  const char* text = "";  // the default of a text or word
  const KeyWord* words = nullptr;
  size_t wordCount = 0;
  int32_t floor = kNoFloor;
  int32_t ceiling = kNoCeiling;
  bool outsideDefault = false;
  KeyNegative negative = KeyNegative::AsBelowFloor;
  bool minusOneKept = false;
  const char* followed = nullptr;  // a number (or, for a flag, flag) key of an earlier row
  const char* when = nullptr;      // a flag key of an earlier row

  static constexpr KeySpec numberKey(const char* name, int32_t def) {
    KeySpec k;
    k.name = name;
    k.number = def;
    return k;
  }
  static constexpr KeySpec flagKey(const char* name, bool def) {
    KeySpec k;
    k.name = name;
    k.kind = KeyKind::Flag;
    k.number = def ? 1 : 0;
    return k;
  }
  static constexpr KeySpec textKey(const char* name, const char* def) {
    KeySpec k;
    k.name = name;
    k.kind = KeyKind::Text;
    k.text = def;
    return k;
  }
  // `def` is one of `words`; another word written gets it too.
  template <size_t N>
  static constexpr KeySpec wordKey(const char* name, const char* def, const KeyWord (&words)[N],
                                   int32_t defValue) {
    KeySpec k;
    k.name = name;
    k.kind = KeyKind::Word;
    k.text = def;
    k.number = defValue;
    k.words = words;
    k.wordCount = N;
    return k;
  }
  static constexpr KeySpec namesKey(const char* name) {
    KeySpec k;
    k.name = name;
    k.kind = KeyKind::Names;
    return k;
  }
  static constexpr KeySpec portKey(const char* name, int32_t def) {
    KeySpec k;
    k.name = name;
    k.kind = KeyKind::Port;
    k.number = def;
    k.floor = 1;
    k.ceiling = 65535;
    return k;
  }

  constexpr KeySpec atLeast(int32_t f) const {
    KeySpec k = *this;
    k.floor = f;
    return k;
  }
  constexpr KeySpec atMost(int32_t c) const {
    KeySpec k = *this;
    k.ceiling = c;
    return k;
  }
  constexpr KeySpec within(int32_t f, int32_t c) const { return atLeast(f).atMost(c); }
  constexpr KeySpec outsideGetsDefault() const {
    KeySpec k = *this;
    k.outsideDefault = true;
    return k;
  }
  constexpr KeySpec negativeGets(KeyNegative rule) const {
    KeySpec k = *this;
    k.negative = rule;
    return k;
  }
  constexpr KeySpec keepsMinusOne() const {
    KeySpec k = *this;
    k.minusOneKept = true;
    return k;
  }
  constexpr KeySpec follows(const char* key) const {
    KeySpec k = *this;
    k.followed = key;
    return k;
  }
  // Read only when the flag key `key` is true; otherwise the member is left
  // as it is and nothing is said about the key.
  constexpr KeySpec readWhen(const char* key) const {
    KeySpec k = *this;
    k.when = key;
    return k;
  }
};

// A number brought into the range of `key`: `followedValue` is what
// KeyNegative::Followed gives. Sets *refused (when given) for a value the key
// refuses.
int32_t bringIntoRange(const KeySpec& key, int32_t value, int32_t followedValue,
                       bool* refused = nullptr);

// One key read. `followedValue` is the value of the key it follows (unused
// when it follows none); a null tree reads as one where nothing is written.
struct KeyValue {
  bool refused = false;
  std::string why;  // for a refused key: "value can not be empty", ...
  int32_t number = 0;
  QMX_String text;
};
KeyValue readKey(const ConfigTree* tree, const KeySpec& key, int32_t followedValue);

// The member of `Owner` a row fills: a number (long or int), a flag or a
// text. A row without a member is read only for the keys that follow it.
template <class Owner>
struct KeyMember {
  constexpr KeyMember() = default;
  constexpr KeyMember(long Owner::*p) : asLong(p) {}
  constexpr KeyMember(int Owner::*p) : asInt(p) {}
  constexpr KeyMember(bool Owner::*p) : asBool(p) {}
  constexpr KeyMember(QMX_String Owner::*p) : asText(p) {}

  void store(Owner& owner, const KeyValue& v) const {
    if (asLong != nullptr) owner.*asLong = v.number;
    if (asInt != nullptr) owner.*asInt = v.number;
    if (asBool != nullptr) owner.*asBool = v.number != 0;
    if (asText != nullptr) owner.*asText = v.text;
  }
  // What a number, flag or word member holds (tests read it back).
  int64_t number(const Owner& owner) const {
    if (asLong != nullptr) return owner.*asLong;
    if (asInt != nullptr) return owner.*asInt;
    if (asBool != nullptr) return owner.*asBool ? 1 : 0;
    return 0;
  }
  const QMX_String* text(const Owner& owner) const {
    return asText != nullptr ? &(owner.*asText) : nullptr;
  }
  bool empty() const {
    return asLong == nullptr && asInt == nullptr && asBool == nullptr && asText == nullptr;
  }

  long Owner::*asLong = nullptr;
  int Owner::*asInt = nullptr;
  bool Owner::*asBool = nullptr;
  QMX_String Owner::*asText = nullptr;
};

template <class Owner>
struct KeyRow {
  KeySpec key;
  KeyMember<Owner> member;
};

template <class Owner>
struct KeyTable {
  const KeyRow<Owner>* rows = nullptr;
  size_t count = 0;

  const KeyRow<Owner>* begin() const { return rows; }
  const KeyRow<Owner>* end() const { return rows + count; }
  // The row of `name` (as the table writes it); the table must have it.
  size_t indexOf(const char* name) const {
    for (size_t i = 0; i < count; ++i)
      if (std::string(rows[i].key.name) == name) return i;
    QMX_VERIFY_MSG(false, "no such key in the table");
    return count;
  }
};

template <class Owner, size_t N>
KeyTable<Owner> keyTable(const KeyRow<Owner> (&rows)[N]) {
  return KeyTable<Owner>{rows, N};
}

// Reads a table into its owner's members, in the table's order. A component
// that reads other things between its keys (a list checked by hand, a log
// line that belongs between two keys) reads the table in stretches:
// readThrough("key") reads the next rows up to that key, readThrough() the
// rest.
template <class Owner>
class KeyReader {
 public:
  KeyReader(const KeyTable<Owner>& table, const ConfigTree* tree, Owner& owner)
      : table_(table), tree_(tree), owner_(owner), numbers_(table.count, 0) {}

  // False at a key refused (refusedKey() and why() say which and why); the
  // rows after it stay unread.
  bool readThrough(const char* last = nullptr) {
    const size_t end = last == nullptr ? table_.count : table_.indexOf(last) + 1;
    for (; next_ < end; ++next_) {
      const KeySpec& key = table_.rows[next_].key;
      if (key.when != nullptr && numbers_[table_.indexOf(key.when)] == 0) continue;
      const int32_t followed = key.followed != nullptr ? numbers_[table_.indexOf(key.followed)] : 0;
      KeyValue v = readKey(tree_, key, followed);
      if (v.refused) {
        refused_ = key.name;
        why_ = v.why;
        return false;
      }
      numbers_[next_] = v.number;
      table_.rows[next_].member.store(owner_, v);
    }
    return true;
  }
  const char* refusedKey() const { return refused_; }
  const std::string& why() const { return why_; }

 private:
  const KeyTable<Owner> table_;  // a view of rows that outlive the reader
  const ConfigTree* tree_;
  Owner& owner_;
  std::vector<int32_t> numbers_;
  size_t next_ = 0;
  const char* refused_ = nullptr;
  std::string why_;
};

}  // namespace config
}  // namespace qmx
