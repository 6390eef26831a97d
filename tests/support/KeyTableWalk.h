// Walks every key of a component's key table (config/ConfigKeys.h) through
// the component's own reader: each key absent, written in another type, at
// and past its floor and ceiling, negative, at -1, inside its range, and a
// word, name list or port at the values that matter to it, one case at a
// time. The expected outcome of each case comes from what the row declares,
// worked out here on its own, so a reader that does not do what its table
// (and so the page) says fails here.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/ConfigKeys.h"

namespace qmx {
namespace test {

// The keys one case writes: (key, value as the file writes it).
using KeyLines = std::vector<std::pair<std::string, std::string>>;

// Makes the component from its configuration with `lines` written (a
// fixture that must write other keys of the table leaves `key`, the one
// walked, to the lines), then calls `check` with it, or with null and the
// key named in the refusal when it refused one.
template <class Owner>
using KeyCaseRunner =
    std::function<void(const std::string& key, const KeyLines& lines,
                       const std::function<void(const Owner*, const std::string&)>& check)>;

// The key a refusal names: "serverList failed: value can not be empty" is
// serverList's (Connection::lastAcquireFailure's form).
inline std::string refusedKeyOf(const std::string& failure) {
  const size_t at = failure.find(" failed: ");
  return at == std::string::npos ? failure : failure.substr(0, at);
}

namespace keywalk {

// A case: what is written, and either the value that applies or the
// refusal.
struct Case {
  std::string written;  // null text: the key is absent
  bool absent = false;
  bool refused = false;
  int64_t number = 0;
  std::string text;
};

// The default of a number row that follows none, or follows one left
// absent (so its own default applies).
inline int64_t numberDefault(const config::KeySpec& key, const config::KeySpec* followed);

// What a number written as `v` gets under the rules of `key`.
inline Case numberCase(const config::KeySpec& key, int64_t v, int64_t def, int64_t followedValue) {
  Case c;
  c.written = std::to_string(v);
  if (v == -1 && key.minusOneKept) {
    c.number = -1;
    return c;
  }
  if (v < 0) {
    switch (key.negative) {
      case config::KeyNegative::AsBelowFloor:
        break;
      case config::KeyNegative::Default:
        c.number = key.number;
        return c;
      case config::KeyNegative::Ceiling:
        c.number = key.ceiling;
        return c;
      case config::KeyNegative::Followed:
        c.number = followedValue;
        return c;
      case config::KeyNegative::Refused:
        c.refused = true;
        return c;
    }
  }
  if (v < key.floor) {
    c.number = key.outsideDefault ? def : key.floor;
  } else if (v > key.ceiling) {
    c.number = key.outsideDefault ? def : key.ceiling;
  } else {
    c.number = v;
  }
  return c;
}

inline int64_t numberDefault(const config::KeySpec& key, const config::KeySpec* followed) {
  if (followed == nullptr) return key.number;
  // The followed key's own default, brought into this key's range.
  return numberCase(key, followed->number, key.number, followed->number).number;
}

inline std::vector<Case> casesOf(const config::KeySpec& key, const config::KeySpec* followed) {
  std::vector<Case> cases;
  auto absent = [&](Case c) {
    c.absent = true;
    cases.push_back(c);
  };
  auto written = [&](std::string text, Case c) {
    c.written = std::move(text);
    cases.push_back(c);
  };
  Case number;
  Case refusal;
  refusal.refused = true;
  switch (key.kind) {
    case config::KeyKind::Number: {
      const int64_t def = numberDefault(key, followed);
      const int64_t followedValue = followed != nullptr ? followed->number : 0;
      number.number = def;
      absent(number);
      written("\"text\"", number);  // another type: the default
      written("true", number);
      std::vector<int64_t> values = {-5, -1, 0, def};
      if (key.floor != config::kNoFloor) {
        values.push_back(key.floor);
        values.push_back(static_cast<int64_t>(key.floor) - 1);
        values.push_back(static_cast<int64_t>(key.floor) + 1);
      }
      if (key.ceiling != config::kNoCeiling) {
        values.push_back(key.ceiling);
        values.push_back(static_cast<int64_t>(key.ceiling) + 1);
        values.push_back(static_cast<int64_t>(key.ceiling) * 10);
      }
      for (int64_t v : values) {
        if (v < INT32_MIN || v > INT32_MAX) continue;
        cases.push_back(numberCase(key, v, def, followedValue));
      }
      break;
    }
    case config::KeyKind::Flag:
      number.number = key.number;
      absent(number);
      written("7", number);
      number.number = key.number != 0 ? 0 : 1;
      written(key.number != 0 ? "false" : "true", number);
      break;
    case config::KeyKind::Text: {
      Case text;
      text.text = key.text;
      absent(text);
      written("7", text);
      text.text = "written here";
      written("\"written here\"", text);
      break;
    }
    case config::KeyKind::Word: {
      Case word;
      word.number = key.number;
      absent(word);
      written("\"NO_SUCH_WORD\"", word);
      written("7", word);
      for (size_t i = 0; i < key.wordCount; ++i) {
        word.number = key.words[i].value;
        written(std::string("\"") + key.words[i].word + "\"", word);
      }
      break;
    }
    case config::KeyKind::Names: {
      absent(refusal);
      written("\"\"", refusal);
      written("\" , \t,\"", refusal);
      written("7", refusal);
      Case names;
      names.text = "a b c";
      written("\" a, b\tc ,\"", names);
      names.text = "h";
      written("\"h\"", names);
      break;
    }
    case config::KeyKind::Port: {
      number.number = key.number;
      absent(number);
      written("\"4000\"", number);
      for (const char* bad : {"0", "-1", "65536", "99999999999"}) written(bad, refusal);
      for (int port : {1, 65535, 4000}) {
        number.number = port;
        written(std::to_string(port), number);
      }
      break;
    }
  }
  return cases;
}

}  // namespace keywalk

// Runs every case of every row of `table` through `run`. `skip` names rows
// whose member the component changes after the read (checked elsewhere).
template <class Owner>
void walkKeyTable(const config::KeyTable<Owner>& table, const KeyCaseRunner<Owner>& run,
                  const std::vector<std::string>& skip = {}) {
  for (const config::KeyRow<Owner>& row : table) {
    const config::KeySpec& key = row.key;
    bool skipped = false;
    for (const std::string& s : skip) skipped = skipped || s == key.name;
    if (skipped) continue;
    const config::KeySpec* followed =
        key.followed != nullptr ? &table.rows[table.indexOf(key.followed)].key : nullptr;
    for (const keywalk::Case& c : keywalk::casesOf(key, followed)) {
      SCOPED_TRACE(std::string(key.name) + " = " + (c.absent ? "(absent)" : c.written));
      KeyLines lines;
      // A key read only when a flag is on is walked with the flag on.
      if (key.when != nullptr) lines.emplace_back(key.when, "true");
      if (!c.absent) lines.emplace_back(key.name, c.written);
      run(key.name, lines, [&](const Owner* owner, const std::string& refused) {
        if (c.refused) {
          EXPECT_EQ(owner, nullptr);
          EXPECT_EQ(refused, key.name);
          return;
        }
        ASSERT_NE(owner, nullptr) << "refused " << refused;
        if (const common::QMX_String* text = row.member.text(*owner)) {
          EXPECT_EQ(std::string(text->c_str()), c.text);
        } else if (!row.member.empty()) {
          EXPECT_EQ(row.member.number(*owner), c.number);
        }
        // A key that follows this one, left absent, has this one's value
        // brought into its range.
        for (const config::KeyRow<Owner>& follower : table) {
          if (follower.key.followed == nullptr || std::string(follower.key.followed) != key.name)
            continue;
          SCOPED_TRACE(std::string("its follower ") + follower.key.name);
          EXPECT_EQ(
              follower.member.number(*owner),
              keywalk::numberCase(follower.key, c.number, follower.key.number, c.number).number);
        }
      });
    }
  }
}

}  // namespace test
}  // namespace qmx
