// Words for the numbers that adapters log: connection and service states and
// codes, capability bits, data formats, dictionary and infrastructure types,
// qualities of service. Static functions without state; any thread.
#pragma once

#include "connections/Records.h"
#include "connections/Statuses.h"

namespace qmx {
namespace sessionLayer {

class InfoLogStrConverter {
 public:
  static const char* dataFormat2Str(MarketDataEnums::DataFormat format);
  static const char* dataDictType2Str(DataDictInfo::DictType type);
  static const char* infrastructureType2Str(InfrastructureType type);
  static const char* state2Str(MarketDataSvcStatus::State state);
  static const char* statusCode2Str(MarketDataSvcStatus::StatusCode code);
  static const char* state2Str(ConnectionStatus::State state);
  static const char* statusCode2Str(ConnectionStatus::StatusCode code);
  // The constant's name, else the number written into `buffer` (at most
  // `size` bytes with the terminator) and `buffer` returned.
  static const char* Qos_TimeLiness2Str(long timeliness, char* buffer, int size);
  static const char* Qos_Rate2Str(long rate, char* buffer, int size);
  // One capability bit; any other value (several bits) gives "Unknown".
  static const char* connectionCapability2Str(long bit);
};

}  // namespace sessionLayer
}  // namespace qmx
