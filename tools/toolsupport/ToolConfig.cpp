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
  qmx::config::StagingConfigDatabase* staging = qmx::config::StagingConfigDatabase::create();
  bool ok = true;
  try {
    for (const auto& p : presets)
      staging->setString(QMX_String(p.first.c_str()), QMX_String(p.second.c_str()));
    staging->load(qmx::config::flatFile, QMX_String(path.c_str()));
    qmx::config::ConfigDatabase* db = qmx::config::ConfigDatabase::acquire(QMX_String("QMX"));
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
  return ok;
}

}  // namespace tools
}  // namespace qmx
