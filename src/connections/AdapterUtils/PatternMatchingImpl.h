// Reads the section of one service from a sector-guessing configuration
// file and answers which context applies to an item name.
//
//   PATTERN_SERVICES {
//     <identifier> {                 (or DEFAULT, for identifiers without one)
//       NOX_SECTOR REC:PAGE;         a variable entry starts a context
//       MATCHING_ITEMS {             its items and patterns
//         IBM.N;                     an item name (any case matches)
//         regexp "^[A-Z]+\\.L$";     a name containing "regexp": a pattern
//       }
//       ...
//     }
//   }
//
// The file uses the configuration-file reader's syntax (quotes, '#'
// comments, '\' escapes: a '\' of a pattern is written twice). Contexts keep
// the order of the file; only the first 24 are consulted, and a literal item
// of any of them wins over a pattern of an earlier one. Problems are logged
// (0x40004E84 to 0x40004E86 on the logger given) and reading stops; the
// contexts read before still answer, and error() tells. The whole
// configuration is logged once read (0x40004E87).
//
// Built once, then read-only; lookups may come from any thread.
#pragma once

#include <memory>
#include <vector>

#include "common/Component/ComponentName.h"
#include "common/QMX_String.h"
#include "connections/AdapterUtils/ConfigContextImpl.h"
#include "connections/AdapterUtils/PatternMatching.h"

namespace qmx {
namespace nox {
struct CFILE;
class NoxCfileToken;
}  // namespace nox
namespace logger {
class ComponentLogger;
}

namespace sessionLayer {

using nox::CFILE;
using nox::NoxCfileToken;

class PatternMatchingImpl : public PatternMatching {
 public:
  static constexpr int kMaxContexts = 24;

  // Reads the file at once; the object exists whatever the outcome.
  PatternMatchingImpl(const common::QMX_String& fileName, const common::QMX_String& identifier,
                      const common::ComponentName& componentName, logger::ComponentLogger& logger);
  ~PatternMatchingImpl() override;

  ConfigContext* getConfigContext(const common::QMX_String& itemName) const override;
  void dump() const override;
  bool error() const override { return initFailed_; }

  int contextCount() const { return static_cast<int>(contexts_.size()); }
  // The text dump() logs.
  common::QMX_String dumpText() const;

 private:
  bool initialize(const common::QMX_String& fileName, const common::QMX_String& identifier);
  bool buildServiceConfig(CFILE* file, NoxCfileToken* section);
  bool buildItemSection(CFILE* file, NoxCfileToken* section, ConfigContextImpl* context);
  bool readerFailed();
  void logError(unsigned id, const common::QMX_String& text) const;
  common::QMX_String syntaxText(const char* tail) const;

  std::vector<std::unique_ptr<ConfigContextImpl>> contexts_;
  common::QMX_String identifier_;
  common::QMX_String fileName_;
  int lineNumber_ = 1;
  bool initFailed_ = false;
  logger::ComponentLogger& logger_;
  common::ComponentName componentName_;
};

}  // namespace sessionLayer
}  // namespace qmx
