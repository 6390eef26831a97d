// docs/configuration.md against the key tables, both ways: each key row of
// the session's, the entitlement switches' and the PEXED, LUME3, QZ and SDOV
// connections' sections names keys of that table (or one of the few read by
// code of their own), with the table's default, and its column "a bad value"
// gives the table's floor, ceiling and refusals in the page's words; and
// each row of each table is on its section's page, told to users or marked
// internal with what it does.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "adapters/lume3/LUME3_Connection.h"
#include "adapters/lume3/LUME3_EntryConnection.h"
#include "adapters/pexed/PEXED_Connection.h"
#include "adapters/sdov/SDOV_Connection.h"
#include "config/ConfigKeys.h"
#include "session/Session/Impl/SessionImpl.h"

namespace qmx {
namespace {

using config::KeyKind;
using config::KeyNegative;
using config::KeySpec;

template <class Owner>
std::vector<KeySpec> specsOf(const config::KeyTable<Owner>& table) {
  std::vector<KeySpec> out;
  for (const config::KeyRow<Owner>& row : table) out.push_back(row.key);
  return out;
}

struct Section {
  const char* heading;  // the whole heading line
  std::vector<KeySpec> keys;
  // Keys the section documents that are read by code of their own (lists
  // checked by hand, words read with the transports, the trace).
  std::vector<std::string> ownCode;
  // What the page writes before a key of the table ("Control\Entitlements\").
  std::string prefix = "";
};

struct PageRow {
  int line;
  std::vector<std::string> keys;
  std::vector<std::string> defaults;
  std::string meaning;
  std::string bad;
};

// A row whose meaning begins so is a key users leave alone; the rest of the
// meaning says what it does.
const std::string kInternal = "internal: ";

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::vector<std::string> split(const std::string& s, const std::string& by) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t next; (next = s.find(by, at)) != std::string::npos; at = next + by.size())
    out.push_back(trim(s.substr(at, next - at)));
  out.push_back(trim(s.substr(at)));
  return out;
}

// The key rows of the table under `heading`, up to the next heading.
std::vector<PageRow> rowsUnder(const std::string& page, const std::string& heading) {
  std::vector<PageRow> rows;
  std::istringstream in(page);
  std::string text;
  bool inside = false;
  for (int line = 1; std::getline(in, text); ++line) {
    if (!text.empty() && text[0] == '#') {
      inside = text == heading;
      continue;
    }
    if (!inside || text.rfind("| `", 0) != 0) continue;
    // | key | type | default | meaning | a bad value |
    const std::vector<std::string> cells = split(text.substr(1, text.size() - 2), "|");
    if (cells.size() != 5) {
      ADD_FAILURE() << "line " << line << " has " << cells.size() << " cells: " << text;
      continue;
    }
    PageRow row;
    row.line = line;
    static const std::regex kName("`([^`]+)`");
    for (std::sregex_iterator it(cells[0].begin(), cells[0].end(), kName), end; it != end; ++it)
      row.keys.push_back((*it)[1]);
    row.defaults = split(cells[2], ", ");
    if (row.defaults.size() != row.keys.size()) row.defaults.assign(row.keys.size(), cells[2]);
    row.meaning = cells[3];
    row.bad = cells[4];
    rows.push_back(row);
  }
  return rows;
}

// The default as the page writes it.
std::string pageDefault(const KeySpec& k) {
  switch (k.kind) {
    case KeyKind::Number:
    case KeyKind::Port:
      return std::to_string(k.number);
    case KeyKind::Flag:
      return k.number != 0 ? "true" : "false";
    case KeyKind::Text:
    case KeyKind::Word:
      return k.text[0] == '\0' ? "empty" : std::string("\"") + k.text + "\"";
    case KeyKind::Names:
      return "(none)";
  }
  return "";
}

// What the column "a bad value" must say of the key: its refusals, floor
// and ceiling, each in these words.
std::vector<std::string> pageBounds(const KeySpec& k) {
  std::vector<std::string> out;
  const std::string f = std::to_string(k.floor), c = std::to_string(k.ceiling);
  const std::string d = std::to_string(k.number);
  switch (k.kind) {
    case KeyKind::Port:
      return {"outside " + f + " to " + c, "`init` fails"};
    case KeyKind::Names:
      return {"`init` fails"};
    case KeyKind::Number:
      break;
    default:
      return out;
  }
  switch (k.negative) {
    case KeyNegative::Refused:
      out.push_back("negative: `init` fails");
      break;
    case KeyNegative::Default:
      out.push_back("negative: " + d);
      break;
    case KeyNegative::Ceiling:
      out.push_back("negative: " + c);
      break;
    case KeyNegative::Followed:
      out.push_back("negative: the value of " + std::string(k.followed));
      break;
    case KeyNegative::AsBelowFloor:
      break;
  }
  const bool floor = k.floor != config::kNoFloor, ceiling = k.ceiling != config::kNoCeiling;
  if (floor && ceiling) {
    out.push_back(k.outsideDefault ? "outside " + f + " to " + c + ": " + d
                                   : "kept within " + f + " to " + c);
  } else if (floor) {
    if (k.outsideDefault)
      out.push_back("below " + f + ": " + d);
    else if (k.minusOneKept)
      out.push_back("below " + f + " (other than -1): " + f);
    else if (k.floor == 0)
      out.push_back("negative: 0");
    else
      out.push_back("below " + f + ": " + f);
  } else if (ceiling) {
    out.push_back("above " + c + ": " + c);
  }
  return out;
}

std::string readPage() {
  std::ifstream file(std::string(QMX_SOURCE_DIR) + "/docs/configuration.md");
  EXPECT_TRUE(file.good());
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<Section> sections() {
  return {
      {"## Sessions",
       specsOf(sessionLayer::sessionKeys()),
       {"connectionList", "ServiceGroupList", "QoS_RequestOverride\\streamProperty",
        "tracingDirectory", "tracingFileMaxSize", "tracingLevel"}},
      {"### PEXED connections", specsOf(sessionLayer::PEXED_ConnectionImpl::keys()), {}},
      {"### LUME3 connections",
       specsOf(sessionLayer::LUME3_ConnectionImpl::keys()),
       {"subscriberQZ_Connection", "listenerQZ_Connection", "publisherQZ_Connection",
        "contributorQZ_Connection", "ServiceList", "defaultSectorList"}},
      {"### QZ connections (bus transports)",
       specsOf(sessionLayer::LUME3_EntryConnection::keys()),
       {}},
      {"### SDOV connections", specsOf(sessionLayer::SDOV_ConnectionImpl::keys()), {"ServiceList"}},
      // The message pools and the entitlement client's login are read by
      // code of their own.
      {"## Control",
       specsOf(sessionLayer::entitlementKeys()),
       {"Control\\MessagePools\\MarketDataItemEventPool\\maxOutstanding",
        "Control\\MessagePools\\MarketDataItemEventPool\\maxOutstandingBytes",
        "Control\\MessagePools\\VELItemEventPool\\initialSize", "userName", "position", "appName",
        "voskConnectTimeout"},
       "Control\\Entitlements\\"},
  };
}

// A page's key name as its table writes it.
std::string tableName(const Section& s, const std::string& pageName) {
  if (!s.prefix.empty() && pageName.rfind(s.prefix, 0) == 0)
    return pageName.substr(s.prefix.size());
  return pageName;
}

TEST(ConfigurationPageTest, KeyRowsGiveTheTablesDefaultsAndBounds) {
  const std::string page = readPage();
  // Words that give a bound; a row of keys without any must not use them.
  static const std::regex kBoundWords("(below|above) -?[0-9]|kept within|negative: ");
  for (const Section& s : sections()) {
    SCOPED_TRACE(s.heading);
    const std::vector<PageRow> rows = rowsUnder(page, s.heading);
    EXPECT_FALSE(rows.empty());
    for (const PageRow& row : rows) {
      SCOPED_TRACE("docs/configuration.md:" + std::to_string(row.line));
      bool anyBound = false, anyTable = false;
      for (size_t i = 0; i < row.keys.size(); ++i) {
        const std::string name = tableName(s, row.keys[i]);
        const KeySpec* spec = nullptr;
        for (const KeySpec& k : s.keys)
          if (name == k.name) spec = &k;
        if (spec == nullptr) {
          bool own = false;
          for (const std::string& o : s.ownCode) own = own || o == name;
          EXPECT_TRUE(own) << name << " is in no table of this section";
          continue;
        }
        anyTable = true;
        EXPECT_EQ(row.defaults[i], pageDefault(*spec)) << name;
        for (const std::string& words : pageBounds(*spec)) {
          anyBound = true;
          EXPECT_NE(row.bad.find(words), std::string::npos)
              << name << ": \"" << row.bad << "\" does not say \"" << words << "\"";
        }
      }
      if (anyTable && !anyBound)
        EXPECT_FALSE(std::regex_search(row.bad, kBoundWords))
            << "\"" << row.bad << "\" gives a bound its table does not have";
    }
  }
}

TEST(ConfigurationPageTest, EveryTableKeyIsOnItsSectionsPage) {
  const std::string page = readPage();
  for (const Section& s : sections()) {
    SCOPED_TRACE(s.heading);
    const std::vector<PageRow> rows = rowsUnder(page, s.heading);
    for (const KeySpec& k : s.keys) {
      const PageRow* found = nullptr;
      for (const PageRow& row : rows)
        for (const std::string& name : row.keys)
          if (tableName(s, name) == k.name) found = &row;
      if (found == nullptr) {
        ADD_FAILURE() << k.name << " is read by its table but on no row of the page's section";
        continue;
      }
      SCOPED_TRACE("docs/configuration.md:" + std::to_string(found->line));
      // Told to users (a row that names several keys tells them together),
      // or marked internal with what it does.
      EXPECT_FALSE(found->meaning.empty()) << k.name << " has a row that says nothing";
      if (found->meaning.rfind(kInternal, 0) == 0)
        EXPECT_GT(found->meaning.size(), kInternal.size() + 10)
            << k.name << " is marked internal without what it does";
    }
  }
}

}  // namespace
}  // namespace qmx
