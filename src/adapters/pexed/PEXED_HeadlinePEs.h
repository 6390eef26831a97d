// The headline permissions of one news update: the permission entities
// (PEs) of its record's fields 1, 456 and 457, kept in a table of
// kCapacity entries that a record can never write past. A record with more
// PEs keeps the first kCapacity (the update stays restricted to PEs it
// really names) and is reported as TooMany.
#pragma once

#include <cstdint>

#include "common/QMX_String.h"

namespace qmx {
namespace sessionLayer {

class headlinePermParser;

class PEXED_HeadlinePEs {
 public:
  static constexpr int kCapacity = 1000;
  // Message id of the warnings below.
  static constexpr uint32_t kLogId = 0x800011C3;

  enum Outcome {
    Found,       // at least one PE
    NotPresent,  // no record, or no PE in it
    TooMany,     // more than kCapacity: the first kCapacity are kept
    Malformed,   // the parser refused the record: no PEs
  };

  // Extracts the PEs of `length` bytes of `record` (null or empty:
  // NotPresent).
  Outcome extract(const headlinePermParser& parser, const unsigned char* record, long length);

  const unsigned long* pes() const { return pes_; }
  int count() const { return count_; }
  // The parser's reason after Malformed.
  const common::QMX_String& reason() const { return reason_; }

  // The severity (1 information, 3 error) and text of the line logged for
  // an outcome other than Found.
  static int severityOf(Outcome outcome);
  common::QMX_String warningOf(Outcome outcome) const;

 private:
  unsigned long pes_[kCapacity];
  int count_ = 0;
  common::QMX_String reason_;
};

}  // namespace sessionLayer
}  // namespace qmx
