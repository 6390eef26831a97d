// Warnings about keys read in another type than the one they hold.
//
// A typed getter of a tree (getChildAsLong, getChildAsBool, getChildAsString
// and the others that read a value) that finds the key present with another
// type gives its default, as always, and warns once for that key of that
// tree:
//   Configuration key <full name> is a <type found> where a <type read> is
//   read; the default <value> applies
// getChildAsLong reads 32 bits of a number that loads 64 bits wide; a number
// out of that range gives the default too, with one warning for the key:
//   Configuration key <full name> is <number>, out of the range of the
//   32-bit long read (-2147483648 to 2147483647); the default <value> applies
// The warning goes to the sink set here (the application logger sets one that
// writes it to the log as a Warning). Warnings made while no sink is set wait,
// and the next sink set gets them first, in order. At most 1000 wait whole;
// past them the sink gets one more line in their place:
//   <n> more configuration warnings were left out, the first: <its text>
// (for one: "1 more configuration warning was left out: <its text>").
//
// Warnings belong to the load that made them: a load holds the warnings made
// on its thread in a ConfigWarningBatch and hands them on only when it
// succeeds, so a load that fails leaves no warning behind to be told with
// the next one.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "config/ConfigNode.h"

namespace qmx {
namespace config {

// Called with one warning's text, on the thread of the read; calls are
// serialised. A read inside the sink warns nothing.
using ConfigWarningSink = void (*)(void* closure, const char* text);

// Sets the sink (replacing any) and hands it the warnings that waited.
void setConfigWarningSink(ConfigWarningSink sink, void* closure);
// Removes the sink when it is (sink, closure); once this returns no call of
// it is in progress.
void clearConfigWarningSink(ConfigWarningSink sink, void* closure);

// While it lives, the warnings made on this thread are held in it, not
// handed on. keep() hands them on in order (to the batch it was made in,
// else to the sink or the list that waits for one); a batch destroyed
// without keep() drops them. Batches nest; each lives on the thread that
// made it, and an inner one ends before the outer. A batch holds at most
// 1000 warnings whole, as the waiting list does, and counts the rest.
class ConfigWarningBatch {
 public:
  ConfigWarningBatch();
  ~ConfigWarningBatch();
  ConfigWarningBatch(const ConfigWarningBatch&) = delete;
  ConfigWarningBatch& operator=(const ConfigWarningBatch&) = delete;

  void keep();
  // Holds `text` in this thread's innermost batch; false when there is none.
  static bool hold(const std::string& text);

  struct List;  // the warnings held

 private:
  ConfigWarningBatch* outer_;
  std::unique_ptr<List> held_;
};

// For a place that reads one key in more than one type on purpose (a word or
// a number): while it lives, the typed getters on this thread read a key that
// holds any of `types` without a warning, and a key of another type is
// warned about as not one of them. Scopes do not nest: the inner one holds.
class ConfigTypeChoice {
 public:
  explicit ConfigTypeChoice(std::initializer_list<ConfigDatabaseNodeTypes> types);
  ~ConfigTypeChoice();
  ConfigTypeChoice(const ConfigTypeChoice&) = delete;
  ConfigTypeChoice& operator=(const ConfigTypeChoice&) = delete;

 private:
  unsigned previous_;
};

}  // namespace config
}  // namespace qmx
