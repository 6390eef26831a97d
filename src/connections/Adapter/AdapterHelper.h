// Base of an adapter's helper objects (drivers, closure manager, message
// dispatcher): a configuration tree, a component logger, an exiting flag and
// life-cycle operations that do nothing by default. No lock: each helper
// belongs to one adapter and runs on that adapter's thread.
#pragma once

#include "common/QMX_String.h"

namespace qmx {
namespace config {
class ConfigTree;
}
namespace logger {
class ComponentLogger;
}

namespace sessionLayer {

class AdapterHelper {
 public:
  AdapterHelper(const config::ConfigTree* tree, logger::ComponentLogger& logger)
      : tree_(tree), logger_(logger) {}
  virtual ~AdapterHelper() = default;

  virtual void setExiting(bool exiting) { exiting_ = exiting; }
  virtual bool readConfiguration() { return true; }
  virtual int numberOfConfigVars() const { return configVars_; }
  virtual void outputConfiguration(common::QMX_String&) {}
  virtual bool init() { return true; }
  virtual void cleanup() {}
  virtual bool active() const { return false; }
  virtual void mainLoopIteration() {}
  virtual bool isExiting() const { return exiting_; }

  const config::ConfigTree* getConfigTree() const { return tree_; }
  logger::ComponentLogger& componentLogger() const { return logger_; }

 protected:
  bool exiting_ = false;
  int configVars_ = 0;

 private:
  const config::ConfigTree* tree_;
  logger::ComponentLogger& logger_;
};

}  // namespace sessionLayer
}  // namespace qmx
