// Checking of a received VOdad buffer against the LUME data dictionary
// (findings, levels and results as in msg/NoxValidate.h).
#pragma once

#include <cstdint>

#include "busmsg/msg/NoxValidate.h"

namespace qmx {
namespace nox {

class NoxDataDict;

// VOdad buffer of `size` bytes against `dict`.
NoxErr ValidateVodadBuffer(char* buffer, uint32_t size, NoxMsg_validate_level level,
                           ValidateReporter* reporter, ValidateDetail* detail, NoxDataDict* dict);
// One VOdad value: position, bus type code and size.
NoxErr ValidateVodadData(unsigned char* value, unsigned char busType, uint32_t size,
                         ValidateReporter* reporter, ValidateDetail* detail);

}  // namespace nox
}  // namespace qmx
