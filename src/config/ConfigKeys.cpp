/*
 * Turns one row of a key table into a value: readKey() picks the default, asks the tree's getter
 * for the key's type, and applies the rules of its kind. Numbers pass through bringIntoRange(),
 * both when a followed value serves as default and when the final value is settled. A refusal
 * isn't thrown but comes back in the KeyValue, with the reason for the caller to report.
 */
#include "config/ConfigKeys.h"

#include "config/ConfigPort.h"

namespace qmx {
namespace config {

// The order of the tests decides: -1 kept, then the negative rule, then the range. With floor 5,
// ceiling 100, default 30 and KeyNegative::Default, -7 gives 30, 3 gives 5 and 200 gives 100. What
// a negative rule returns isn't checked against the range again.
int32_t bringIntoRange(const KeySpec& key, int32_t value, int32_t followedValue, bool* refused) {
  if (refused != nullptr) *refused = false;
  if (value == -1 && key.minusOneKept) return value;
  if (value < 0) {
    switch (key.negative) {
      case KeyNegative::AsBelowFloor:
        break;
      case KeyNegative::Default:
        return key.number;
      case KeyNegative::Ceiling:
        return key.ceiling;
      case KeyNegative::Followed:
        return followedValue;
      case KeyNegative::Refused:
        if (refused != nullptr) *refused = true;
        return value;
    }
  }
  if (value < key.floor) return key.outsideDefault ? key.number : key.floor;
  if (value > key.ceiling) return key.outsideDefault ? key.number : key.ceiling;
  return value;
}

namespace {

// "a, b" and "a b" alike: any run of commas and blanks separates two names.
std::string joinNames(const std::string& written) {
  // For ", a,b" the names start at 2 and 4 and give "a b"; leading and trailing separators add
  // nothing.
  const char* separators = ", \t";
  std::string names;
  for (size_t at = written.find_first_not_of(separators); at != std::string::npos;) {
    const size_t end = written.find_first_of(separators, at);
    if (!names.empty()) names += ' ';
    names += written.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? end : written.find_first_not_of(separators, end);
  }
  return names;
}

}  // namespace

KeyValue readKey(const ConfigTree* tree, const KeySpec& key, int32_t followedValue) {
  KeyValue v;
  const QMX_String name(key.name);
  switch (key.kind) {
    case KeyKind::Number: {
      const int32_t def =
          key.followed != nullptr ? bringIntoRange(key, followedValue, followedValue) : key.number;
      const int32_t written = tree != nullptr ? tree->getChildAsLong(name, def) : def;
      v.number = bringIntoRange(key, written, followedValue, &v.refused);
      if (v.refused) v.why = "value can not be negative";
      break;
    }
    case KeyKind::Flag: {
      const bool def = key.followed != nullptr ? followedValue != 0 : key.number != 0;
      v.number = (tree != nullptr ? tree->getChildAsBool(name, def) : def) ? 1 : 0;
      break;
    }
    case KeyKind::Text:
      v.text = tree != nullptr ? tree->getChildAsString(name, QMX_String(key.text))
                               : QMX_String(key.text);
      break;
    case KeyKind::Word: {
      v.text = tree != nullptr ? tree->getChildAsString(name, QMX_String(key.text))
                               : QMX_String(key.text);
      v.number = key.number;
      // An unlisted word keeps the default number, while v.text still holds the word as written.
      for (size_t i = 0; i < key.wordCount; ++i)
        if (v.text == key.words[i].word) v.number = key.words[i].value;
      break;
    }
    case KeyKind::Names: {
      const QMX_String written =
          tree != nullptr ? tree->getChildAsString(name, QMX_String(key.text)) : QMX_String();
      v.text = QMX_String(joinNames(written.c_str()).c_str());
      // Text made only of separators ends here too, as does a null tree.
      if (v.text.empty()) {
        v.refused = true;
        v.why = "value can not be empty";
      }
      break;
    }
    case KeyKind::Port: {
      // Without a tree the default port stands and isn't checked.
      v.number = key.number;
      if (tree != nullptr && !readPortKey(*tree, key.name, key.number, &v.number, &v.why))
        v.refused = true;
      break;
    }
  }
  return v;
}

}  // namespace config
}  // namespace qmx
