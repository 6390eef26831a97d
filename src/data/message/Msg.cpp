#include "data/message/Msg.h"

#include "data/Data.h"

namespace qmx {
namespace common {

Msg::Msg(unsigned char msgType)
    : _msgType(msgType),
      _msgModelType(0),
      _majorVersion(Data::kMajorVersion),
      _minorVersion(Data::kMinorVersion) {}

Msg::~Msg() = default;

}  // namespace common
}  // namespace qmx
