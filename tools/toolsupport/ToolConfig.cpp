#include "toolsupport/ToolConfig.h"

#include "common/Exception/InvalidUsageException.h"
#include "config/ConfigDatabase.h"
#include "config/StagingConfigDatabase.h"

namespace qmx {
namespace tools {

using qmx::common::QMX_String;

bool loadToolConfiguration(const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& presets,
                           qmx::config::ConfigDatabase** database, std::string* error) {
  // The presets are merged first, from a staging database of their own: a
  // merge keeps the values already there, and the file's own load then sees
  // no key twice (which it would warn about).
  qmx::config::StagingConfigDatabase* presetting = qmx::config::StagingConfigDatabase::create();
  qmx::config::StagingConfigDatabase* staging = qmx::config::StagingConfigDatabase::create();
  bool ok = true;
  try {
    for (const auto& p : presets)
      presetting->setString(QMX_String(p.first.c_str()), QMX_String(p.second.c_str()));
    staging->load(qmx::config::flatFile, QMX_String(path.c_str()));
    qmx::config::ConfigDatabase* db = qmx::config::ConfigDatabase::acquire(QMX_String("QMX"));
    db->merge(*presetting, QMX_String(""));
    db->merge(*staging, QMX_String(""));
    *database = db;
  } catch (const qmx::common::InvalidUsageException& e) {
    ok = false;
    *error = "cannot read " + path + ": " + e.getStatus().getStatusText().c_str();
  } catch (...) {
    ok = false;
    *error = "the configuration " + path + " does not load";
  }
  staging->destroy();
  presetting->destroy();
  return ok;
}

}  // namespace tools
}  // namespace qmx
