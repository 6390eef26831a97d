/*
 * Runs the headline parser over one record and sorts its answer into an Outcome, from which the
 * severity and text of the log line follow. Each extract call replaces the count and reason of the
 * call before, so read them first.
 */
#include "adapters/pexed/PEXED_HeadlinePEs.h"

#include "connections/AdapterUtils/HeadlinePermParser.h"

namespace qmx {
namespace sessionLayer {

PEXED_HeadlinePEs::Outcome PEXED_HeadlinePEs::extract(const headlinePermParser& parser,
                                                      const unsigned char* record, long length) {
  count_ = 0;
  reason_.clear();
  if (record == nullptr || length <= 0) return NotPresent;
  bool truncated = false;
  // Refusal and overflow are told apart here: false discards whatever was put into the table,
  // while truncated leaves count_ alone so the entries that fitted can still be used.
  if (!parser.extractNewsFids(record, pes_, &count_, reason_, kCapacity, length, &truncated)) {
    count_ = 0;
    return Malformed;
  }
  if (truncated) return TooMany;
  return count_ > 0 ? Found : NotPresent;
}

int PEXED_HeadlinePEs::severityOf(Outcome outcome) { return outcome == Malformed ? 3 : 1; }

common::QMX_String PEXED_HeadlinePEs::warningOf(Outcome outcome) const {
  switch (outcome) {
    case Malformed:
      return common::QMX_String("Unable to extract headline permissioning information; Reason ==> ",
                                reason_);
    case NotPresent:
      return common::QMX_String(
          "Headline permissioning information does not exist in the message received");
    case TooMany:
      return common::QMX_String("To many PEs  in the message received");
    case Found:
      break;
  }
  return common::QMX_String();
}

}  // namespace sessionLayer
}  // namespace qmx
