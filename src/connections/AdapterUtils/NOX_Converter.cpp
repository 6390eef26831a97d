#include "connections/AdapterUtils/NOX_Converter.h"

#include <cstring>
#include <string>

#include "connections/Statuses.h"

namespace qmx {
namespace sessionLayer {

namespace {

// Item states, as the configuration text and the dump spell them.
constexpr int32_t kOk = nox::NOX_ITEM_OK;
constexpr int32_t kStale = nox::NOX_ITEM_STALE;
constexpr int32_t kClosed = nox::NOX_ITEM_CLOSED;
constexpr int32_t kClosedRecover = nox::NOX_ITEM_CLOSED_RECOVER;
constexpr int32_t kNoChange = nox::NOX_ITEM_NO_CHANGE;
static_assert(kOk == MarketDataItemStatus::Ok && kStale == MarketDataItemStatus::Stale &&
                  kClosed == MarketDataItemStatus::Closed &&
                  kClosedRecover == MarketDataItemStatus::ClosedRecover,
              "the record status table numbers item states as the session layer does");

struct StatusEntry {
  const char* name;  // null: unnamed ("UNKNOWN")
  int32_t state;
};

// Record statuses by code: the table's map name and default item state.
// Unnamed statuses default to STALE. Built at compile time, so no first-use
// initialisation races between adapter threads.
struct StatusTable {
  StatusEntry slot[NOX_Converter::kStatusCount] = {};
  constexpr StatusTable() {
    for (StatusEntry& e : slot) e = {nullptr, kStale};
#define NOX_CONVERTER_ENTRY(code, name, mapName, state, refusal, walk) \
  slot[code] = {mapName, nox::NOX_ITEM_##state};
    NOX_REC_STATUSES(NOX_CONVERTER_ENTRY)
#undef NOX_CONVERTER_ENTRY
  }
};
constexpr StatusTable kStatusTable;

const StatusEntry* statusTable() { return kStatusTable.slot; }

bool inMap(int32_t recStatus) { return recStatus >= 0 && recStatus < NOX_Converter::kStatusCount; }

const char* stateWord(int32_t state) {
  switch (state) {
    case kOk:
      return "OK";
    case kStale:
      return "STALE";
    case kClosed:
      return "CLOSED";
    case kClosedRecover:
      return "CLOSED_RECOVER";
    case kNoChange:
      return "NO_CHANGE";
    default:
      return nullptr;
  }
}

int32_t stateOfWord(const char* word) {
  static const struct {
    const char* word;
    int32_t state;
  } words[] = {{"OK", kOk},
               {"STALE", kStale},
               {"CLOSED", kClosed},
               {"CLOSED_RECOVER", kClosedRecover},
               {"CLOSEDRECOVER", kClosedRecover},
               {"NOCHANGE", kNoChange},
               {"NO_CHANGE", kNoChange}};
  for (const auto& w : words) {
    if (std::strcmp(w.word, word) == 0) return w.state;
  }
  return 0;
}

constexpr const char kPrefix[] = "NOX_STATUS_";

}  // namespace

NOX_Converter::NOX_Converter() {
  const StatusEntry* table = statusTable();
  for (int i = 0; i < kStatusCount; ++i) map_[i] = {table[i].state, table[i].state};
}

const char* NOX_Converter::statusName(int32_t recStatus) {
  if (!inMap(recStatus)) return "UNKNOWN";
  const char* name = statusTable()[recStatus].name;
  return name ? name : "UNKNOWN";
}

void NOX_Converter::convertMsgType2QMX_ImageType(int32_t msgType, int32_t& eventType) const {
  switch (msgType) {
    case 0:  // VERIFY
    case 1:  // UPDATE
    case 5:  // AGGREGATE
      eventType = 3;
      break;
    case 2:
      eventType = 4;
      break;  // CORRECT
    case 3:
      eventType = 5;
      break;  // CLOSING
    case 8:   // INITIAL
    case 13:  // SNAPSHOT
      eventType = 1;
      break;
    case 18:
      eventType = 7;
      break;  // RENAME
    default:
      eventType = 6;
      break;
  }
}

void NOX_Converter::convertRecStatus2QMX_State(int32_t recStatus, int32_t& state,
                                               bool configurable) const {
  if (!inMap(recStatus)) {
    state = kStale;
    return;
  }
  state = configurable ? map_[recStatus].configurable : map_[recStatus].original;
}

void NOX_Converter::convertRecStatus2QMX_Code(int32_t recStatus, int32_t& code) const {
  switch (recStatus) {
    case 2:
    case 3:
    case 7:
    case 9:
    case 10:
    case 11:
    case 12:
    case 22:
    case 28:
    case 29:
      code = 3;
      break;
    case 4:
    case 15:
    case 16:
    case 20:
    case 23:
    case 80:
      code = 4;
      break;
    case 5:
      code = 2;
      break;
    default:
      code = 1;
      break;
  }
}

void NOX_Converter::convertNOXMessageProperties(int32_t msgType, int32_t recStatus,
                                                int32_t& eventType, int32_t& state, int32_t& code,
                                                bool configurable) const {
  convertMsgType2QMX_ImageType(msgType, eventType);
  convertRecStatus2QMX_State(recStatus, state, configurable);
  convertRecStatus2QMX_Code(recStatus, code);
  if (state == kClosed || state == kClosedRecover) eventType = 6;
}

void NOX_Converter::convertRecStatus2QMX_ConnectionStatus(int32_t recStatus,
                                                          ConnectionStatus& status) const {
  switch (recStatus) {
    case 11:
    case 12:
    case 14:
    case 28:
    case 29:
    case 67:
      status.setState(ConnectionStatus::Down);
      break;
    case 65:
    case 68:
    case 69:
    case 72:
    case 83:
    case 84:
      status.setState(ConnectionStatus::Up);
      break;
    case 85:
    case 86:
      status.setState(ConnectionStatus::Up);
      status.setStatusCode(ConnectionStatus::IntermittentProblems);
      break;
    default:
      break;
  }
}

void NOX_Converter::convertQMX_ImageType2MsgType(int32_t pubType, int32_t& msgType) const {
  switch (pubType) {
    case 1:
      msgType = 8;
      break;
    case 2:
      msgType = 0;
      break;
    case 3:
      msgType = 1;
      break;
    case 4:
      msgType = 2;
      break;
    case 5:
      msgType = 3;
      break;
    case 6:
      msgType = 6;
      break;
    case 7:
      msgType = 18;
      break;
    default:
      msgType = 9;
      break;
  }
}

void NOX_Converter::convertQMX_Status2RecStatus(const MarketDataItemStatus& status,
                                                int32_t& recStatus) const {
  switch (static_cast<int32_t>(status.getState())) {
    case kStale:
      recStatus = 18;
      break;
    case kClosed:
      recStatus = 6;
      break;
    case kClosedRecover:
      recStatus = 80;
      break;
    default:
      recStatus = 0;
      break;
  }
}

void NOX_Converter::convertQMX2NOX(int32_t pubType, int32_t& msgType,
                                   const MarketDataItemStatus& status, int32_t& recStatus) const {
  msgType = 9;
  switch (pubType) {
    case 1:
      msgType = 8;
      break;
    case 2:
    case 8:
      msgType = 0;
      break;
    case 3:
      msgType = 1;
      break;
    case 4:
      msgType = 2;
      break;
    case 5:
      msgType = 3;
      break;
    case 6:
      msgType = static_cast<int32_t>(status.getState()) == kClosed ? 4 : 9;
      break;
    case 7:
      msgType = 18;
      break;
    default:
      break;
  }
  convertQMX_Status2RecStatus(status, recStatus);
}

void NOX_Converter::convertRecStatus2ContReplyStatus(int32_t recStatus, int32_t& state,
                                                     int32_t& code) const {
  code = 1;
  if (recStatus == 81 || recStatus == 0) {
    state = 1;
    return;
  }
  state = 2;
  switch (recStatus) {
    case 2:
      code = 3;
      break;
    case 4:
      code = 6;
      break;
    case 7:
    case 27:
      code = 4;
      break;
    case 11:
      code = 8;
      break;
    case 12:
      code = 2;
      break;
    case 30:
      code = 7;
      break;
    default:
      break;
  }
}

bool NOX_Converter::remapLUME3RecStatus2QMX_State(const common::QMX_String& name,
                                                  const common::QMX_String& stateWordText) {
  const char* n = name.c_str();
  const size_t prefixLen = sizeof(kPrefix) - 1;
  if (std::strncmp(n, kPrefix, prefixLen) != 0) return false;
  int status = -1;
  const StatusEntry* table = statusTable();
  for (int i = 0; i < kStatusCount; ++i) {
    if (!table[i].name) continue;
    const char* entry = table[i].name;
    // Statuses 85 and 86 carry the prefix in their own names; status 0 is
    // "NOX_STATUS_OK".
    if (i == 0) entry = "OK";
    const char* full = n;
    if (std::strncmp(entry, kPrefix, prefixLen) != 0) full = n + prefixLen;
    if (std::strcmp(full, entry) == 0) {
      status = i;
      break;
    }
  }
  if (status < 0) return false;
  const int32_t state = stateOfWord(stateWordText.c_str());
  if (state == 0) return false;
  if (map_[status].configurable == state) return false;
  map_[status].configurable = state;
  return true;
}

void NOX_Converter::setStatusMap(common::QMX_String& text) {
  common::QMX_String input(text);
  input.append(" ");
  common::QMX_String result;
  std::string name;
  std::string value;
  bool fillingValue = false;
  const char* p = input.c_str();
  const uint32_t n = input.length();
  for (uint32_t i = 0; i < n; ++i) {
    const char c = p[i];
    const bool last = (i + 1 == n);
    if (c == ':') {
      fillingValue = true;
    } else if (c != ',') {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
      if (letter) {
        const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        (fillingValue ? value : name).push_back(u);
      }
    }
    if (c == ',' || last) {
      if (!name.empty() && !value.empty()) {
        if (name.compare(0, sizeof(kPrefix) - 2, kPrefix, sizeof(kPrefix) - 2) != 0) {
          name.insert(0, kPrefix);
        }
        const common::QMX_String qName(name.c_str());
        const common::QMX_String qValue(value.c_str());
        if (remapLUME3RecStatus2QMX_State(qName, qValue)) {
          result.append(qName).append(":").append(qValue).append(",");
        }
      }
      name.clear();
      value.clear();
      fillingValue = false;
    }
  }
  text = result;
}

void NOX_Converter::dumpStatusMap(common::QMX_String& out, bool all) const {
  for (int i = 1; i < kStatusCount; ++i) {
    const char* name = statusTable()[i].name;
    if (!name) continue;
    if (!all && map_[i].configurable == map_[i].original) continue;
    out.append("Status: ").append(name).append("   State: ");
    if (const char* w = stateWord(map_[i].configurable)) out.append(w);
    if (const char* w = stateWord(map_[i].original)) out.append("  Original State: ").append(w);
    out.append("\n");
  }
}

}  // namespace sessionLayer
}  // namespace qmx
