#include "connections/AdapterUtils/PatternMatchingImpl.h"

#include <cctype>
#include <cstring>
#include <string>

#include "busmsg/cfile/cfile.h"
#include "logger/ComponentLogger.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;
using namespace qmx::nox;

namespace {
constexpr uint32_t kConfigError = 0x40004E84u;
constexpr uint32_t kFileUnreadable = 0x40004E85u;
constexpr uint32_t kNoSection = 0x40004E86u;
constexpr uint32_t kDump = 0x40004E87u;

const char* tokenName(NoxCfileToken* t) {
  return reinterpret_cast<const char*>(cfile_token_get(t, CFILE_ATTR_NAME));
}
const char* tokenValue(NoxCfileToken* t) {
  return reinterpret_cast<const char*>(cfile_token_get(t, CFILE_ATTR_VALUE));
}
int tokenLine(NoxCfileToken* t) { return static_cast<int>(cfile_token_get(t, CFILE_ATTR_LINE)); }

// The child of `parent` named exactly `name` (names are not taken as paths).
NoxCfileToken* childNamed(CFILE* file, NoxCfileToken* parent, const char* name) {
  for (NoxCfileToken* t = cfile_first_child(file, parent); t != nullptr;
       t = cfile_sibling(file, t)) {
    const char* n = tokenName(t);
    if (n != nullptr && std::strcmp(n, name) == 0) return t;
  }
  return nullptr;
}

bool containsRegexp(const char* name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("regexp") != std::string::npos;
}
}  // namespace

PatternMatchingImpl::PatternMatchingImpl(const QMX_String& fileName, const QMX_String& identifier,
                                         const common::ComponentName& componentName,
                                         logger::ComponentLogger& logger)
    : identifier_(identifier), fileName_(fileName), logger_(logger), componentName_(componentName) {
  initFailed_ = !initialize(fileName, identifier);
}

PatternMatchingImpl::~PatternMatchingImpl() = default;

void PatternMatchingImpl::logError(unsigned id, const QMX_String& text) const {
  logger_.log(id, common::SeverityError, componentName_.getName().c_str(), identifier_.c_str(),
              text.c_str());
}

QMX_String PatternMatchingImpl::syntaxText(const char* tail) const {
  QMX_String text("Syntax error in patternMatching configuration file ");
  text.append(fileName_).append(" near line ").append(lineNumber_).append(tail);
  return text;
}

bool PatternMatchingImpl::readerFailed() {
  if (cfile_message == 0) return false;
  QMX_String text(cfile_err_str(cfile_message));
  text.append(syntaxText(""));
  logError(kConfigError, text);
  return true;
}

bool PatternMatchingImpl::initialize(const QMX_String& fileName, const QMX_String& identifier) {
  lineNumber_ = 1;
  CFILE* file = cfile_create(fileName.c_str());
  if (file == nullptr || cfile_message != 0) {
    if (file != nullptr) cfile_destroy(file);
    logger_.log(kFileUnreadable, common::SeverityWarning, componentName_.getName().c_str(),
                identifier.c_str(), fileName.c_str());
    return false;
  }
  NoxCfileToken* services = childNamed(file, nullptr, "PATTERN_SERVICES");
  if (services == nullptr) {
    QMX_String text(
        "Unable to find PATTERN_SERVICES section in patternMatching configuration file ");
    logError(kConfigError, text.append(fileName));
    cfile_destroy(file);
    return false;
  }
  NoxCfileToken* section = childNamed(file, services, identifier.c_str());
  if (section == nullptr) section = childNamed(file, services, "DEFAULT");
  if (section == nullptr) {
    QMX_String text("Unable to find section for key ");
    text.append(identifier)
        .append(" section in patternMatching configuration file ")
        .append(fileName);
    logError(kNoSection, text);
    cfile_destroy(file);
    return false;
  }
  bool ok = buildServiceConfig(file, section);
  dump();
  cfile_destroy(file);
  return ok;
}

bool PatternMatchingImpl::buildServiceConfig(CFILE* file, NoxCfileToken* section) {
  NoxCfileToken* entry = cfile_first_child(file, section);
  if (readerFailed()) return false;
  if (entry == nullptr) return true;
  lineNumber_ = tokenLine(entry);
  // The context the last variable entry started, until its items are read.
  std::unique_ptr<ConfigContextImpl> current;
  while (entry != nullptr) {
    const char* name = tokenName(entry);
    if (readerFailed()) return false;
    if (name == nullptr) {
      logError(kConfigError, syntaxText(", (missing semicolon?) skipping..."));
    } else if (std::strcmp(name, "MATCHING_ITEMS") == 0) {
      // Items need the context of a variable entry right before them.
      if (!current) {
        logError(kConfigError, syntaxText(", (incorrect item in specific section?) skipping..."));
        return false;
      }
      if (!buildItemSection(file, entry, current.get())) return false;
      contexts_.push_back(std::move(current));
    } else {
      current.reset(new ConfigContextImpl);
      const char* value = tokenValue(entry);
      if (readerFailed()) return false;
      if (value == nullptr) {
        logError(kConfigError, syntaxText(", (incorrect item in specific section?) skipping..."));
        return false;
      }
      current->addVar(QMX_String(name), QMX_String(value));
    }
    entry = cfile_sibling(file, entry);
    if (readerFailed()) return false;
    if (entry != nullptr) lineNumber_ = tokenLine(entry);
  }
  return true;
}

bool PatternMatchingImpl::buildItemSection(CFILE* file, NoxCfileToken* section,
                                           ConfigContextImpl* context) {
  NoxCfileToken* entry = cfile_first_child(file, section);
  if (readerFailed()) return false;
  if (entry != nullptr) lineNumber_ = tokenLine(entry);
  while (entry != nullptr) {
    const char* name = tokenName(entry);
    const char* value = tokenValue(entry);
    if (readerFailed()) return false;
    if (value != nullptr) {
      if (name != nullptr && containsRegexp(name)) {
        context->addRegexp(QMX_String(value));
      } else {
        context->addItem(QMX_String(value));
      }
    }
    entry = cfile_sibling(file, entry);
    if (readerFailed()) return false;
    if (entry != nullptr) lineNumber_ = tokenLine(entry);
  }
  return true;
}

ConfigContext* PatternMatchingImpl::getConfigContext(const QMX_String& itemName) const {
  const size_t n = contexts_.size() < kMaxContexts ? contexts_.size() : kMaxContexts;
  for (size_t i = 0; i < n; ++i) {
    if (contexts_[i]->itemMatch(itemName)) return contexts_[i].get();
  }
  for (size_t i = 0; i < n; ++i) {
    if (contexts_[i]->regexpMatch(itemName)) return contexts_[i].get();
  }
  return nullptr;
}

QMX_String PatternMatchingImpl::dumpText() const {
  QMX_String text(identifier_);
  text.append(" pattern matching configuration: # contexts: ")
      .append(static_cast<unsigned>(contexts_.size()))
      .append("\n");
  unsigned number = 0;
  for (const auto& c : contexts_) {
    text.append("******** Context ").append(++number).append(" ********\n");
    c->dumpRegexps(text);
  }
  if (contexts_.size() > kMaxContexts) {
    text.append("************WARNING****************\n")
        .append("The maximum number of sector per service is 24 sectors.")
        .append("There is ")
        .append(static_cast<unsigned>(contexts_.size()))
        .append(" sectors\n")
        .append(
            "The PEX Adapter will try to match only the first 24 sectors and ignore the others.");
  }
  return text;
}

void PatternMatchingImpl::dump() const {
  QMX_String text = dumpText();
  logger_.log(kDump, common::SeverityInformation, componentName_.getName().c_str(), text.c_str());
}

}  // namespace sessionLayer
}  // namespace qmx
