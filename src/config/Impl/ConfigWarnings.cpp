#include "config/ConfigWarnings.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/Impl/ConfigLeafImpl.h"
#include "config/Impl/ConfigNodeImpl.h"
#include "config/Impl/ConfigWarningsImpl.h"

namespace qmx {
namespace config {

// Warnings kept whole while no sink is set, or while a batch holds them.
// Past them only a count and the first one left out are kept, so a process
// that reads a large, faulty configuration many times and never sets a sink
// keeps a bounded list; the next sink hears how many were left out.
constexpr size_t kMaxWaiting = 1000;

struct ConfigWarningBatch::List {
  std::vector<std::string> whole;
  size_t leftOut = 0;
  std::string firstLeftOut;

  void add(const std::string& text) {
    if (whole.size() < kMaxWaiting) {
      whole.push_back(text);
    } else if (leftOut++ == 0) {
      firstLeftOut = text;
    }
  }
  // Appends `other` after these, in order, leaving it empty.
  void take(List& other) {
    if (whole.empty()) {  // nothing here, nothing left out either
      std::swap(*this, other);
      return;
    }
    for (const std::string& text : other.whole) add(text);
    if (other.leftOut > 0) {
      if (leftOut == 0) firstLeftOut.swap(other.firstLeftOut);
      leftOut += other.leftOut;
    }
    other = List();
  }
  // Hands every warning to the sink, the ones left out as one line.
  void tell(ConfigWarningSink sink, void* closure) const {
    for (const std::string& text : whole) sink(closure, text.c_str());
    if (leftOut == 0) return;
    const std::string text = std::to_string(leftOut) +
                             (leftOut == 1 ? " more configuration warning was left out: "
                                           : " more configuration warnings were left out, the "
                                             "first: ") +
                             firstLeftOut;
    sink(closure, text.c_str());
  }
};

namespace {

using List = ConfigWarningBatch::List;

struct SinkState {
  std::mutex mutex;
  ConfigWarningSink sink = nullptr;
  void* closure = nullptr;
  List waiting;
};

SinkState& state() {
  static auto* s = new SinkState;  // never destroyed: reads may come at exit
  return *s;
}

// The types of the thread's choice, in the order given: one per four bits,
// each the type plus one; 0 when there is no choice.
thread_local unsigned typeChoice = 0;
thread_local bool inSink = false;
// The thread's innermost batch, or null.
thread_local ConfigWarningBatch* batch = nullptr;

bool inChoice(unsigned choice, ConfigDatabaseNodeTypes type) {
  for (; choice != 0; choice >>= 4)
    if ((choice & 15u) == static_cast<unsigned>(type) + 1) return true;
  return false;
}

// "a string", or for a choice "a string or a long".
std::string expectedWords(ConfigDatabaseNodeTypes read, unsigned choice) {
  if (choice == 0) return std::string("a ") + nodeTypeWord(read);
  std::string out;
  for (; choice != 0; choice >>= 4) {
    if (!out.empty()) out += " or ";
    out +=
        std::string("a ") + nodeTypeWord(static_cast<ConfigDatabaseNodeTypes>((choice & 15u) - 1));
  }
  return out;
}

// The last name of a path, without leading or trailing separators.
std::string lastName(const QMX_String& path) {
  std::string p(path.c_str());
  while (!p.empty() && p.back() == '\\') p.pop_back();
  const size_t at = p.rfind('\\');
  return at == std::string::npos ? p : p.substr(at + 1);
}

bool sameIgnoringCase(const std::string& a, const QMX_String& b) {
  QMX_String left(a.c_str());
  return left.length() == b.length() && left.compareIgnoreCase(b) == 0;
}

// Hands `list` to the sink, or to the list that waits for one.
void handOn(List& list) {
  SinkState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.sink == nullptr) {
    s.waiting.take(list);
    return;
  }
  inSink = true;
  list.tell(s.sink, s.closure);
  inSink = false;
  list = List();
}

void deliver(const std::string& text) {
  if (ConfigWarningBatch::hold(text)) return;
  List one;
  one.whole.push_back(text);
  handOn(one);
}

}  // namespace

void setConfigWarningSink(ConfigWarningSink sink, void* closure) {
  SinkState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sink = sink;
  s.closure = closure;
  if (sink == nullptr) return;
  List waiting;
  waiting.take(s.waiting);
  inSink = true;
  waiting.tell(sink, closure);
  inSink = false;
}

void clearConfigWarningSink(ConfigWarningSink sink, void* closure) {
  SinkState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.sink == sink && s.closure == closure) {
    s.sink = nullptr;
    s.closure = nullptr;
  }
}

ConfigWarningBatch::ConfigWarningBatch() : outer_(batch), held_(new List) { batch = this; }

ConfigWarningBatch::~ConfigWarningBatch() { batch = outer_; }

void ConfigWarningBatch::keep() {
  if (outer_ != nullptr) {
    outer_->held_->take(*held_);
  } else {
    handOn(*held_);
  }
}

bool ConfigWarningBatch::hold(const std::string& text) {
  if (batch == nullptr) return false;
  batch->held_->add(text);
  return true;
}

ConfigTypeChoice::ConfigTypeChoice(std::initializer_list<ConfigDatabaseNodeTypes> types)
    : previous_(typeChoice) {
  unsigned choice = 0;
  unsigned shift = 0;
  for (ConfigDatabaseNodeTypes t : types) {
    if (shift >= 32) break;
    choice |= (static_cast<unsigned>(t) + 1) << shift;
    shift += 4;
  }
  typeChoice = choice;
}

ConfigTypeChoice::~ConfigTypeChoice() { typeChoice = previous_; }

void warnOtherType(const ConfigNode* node, const QMX_String& path, ConfigDatabaseNodeTypes read,
                   const std::string& defaultText) {
  if (node == nullptr || inSink) return;
  const ConfigDatabaseNodeTypes found = node->getType();
  if (found == read) return;
  const unsigned choice = typeChoice;
  if (choice != 0 && inChoice(choice, found)) return;
  // A path that goes on below a leaf finds the leaf, and one through a
  // softlink the tree it stands for: only the key itself is warned about.
  if (!sameIgnoringCase(lastName(path), node->getNodename())) return;
  const auto* impl = dynamic_cast<const ConfigNodeImpl*>(node);
  if (impl == nullptr || !impl->claimTypeWarning()) return;
  std::string text = "Configuration key ";
  text += node->getFullName().c_str();
  text += " is a ";
  text += nodeTypeWord(found);
  text += " where ";
  text += expectedWords(read, choice);
  text += " is read; the default ";
  // Under a choice the reads that follow decide which default applies.
  if (choice == 0 && !defaultText.empty()) text += defaultText + " ";
  text += "applies";
  deliver(text);
}

void warnOutOfRange(const ConfigNode* node, const QMX_String& path, int64_t value,
                    int32_t defaultValue) {
  if (node == nullptr || inSink) return;
  if (!sameIgnoringCase(lastName(path), node->getNodename())) return;
  const auto* impl = dynamic_cast<const ConfigNodeImpl*>(node);
  if (impl == nullptr || !impl->claimTypeWarning()) return;
  std::string text = "Configuration key ";
  text += node->getFullName().c_str();
  text += " is ";
  text += std::to_string(value);
  text += ", out of the range of the 32-bit long read (-2147483648 to 2147483647); the default ";
  text += defaultWords(defaultValue);
  text += " applies";
  deliver(text);
}

void warnConfiguration(const std::string& text) { deliver(text); }

std::string defaultWords(int32_t value) { return std::to_string(value); }
std::string defaultWords(bool value) { return value ? "true" : "false"; }
std::string defaultWords(const QMX_String& value) {
  return std::string("\"") + value.c_str() + "\"";
}

}  // namespace config
}  // namespace qmx
