// RespStatus: the status of a response: stream state, data state and status
// code beside the status text of its Status base.
#pragma once

#include <cstdint>

#include "common/Event/Status.h"

namespace qmx {
namespace common {

class RespStatus : public Status {
 public:
  RespStatus() = default;
  RespStatus(const RespStatus&) = default;
  RespStatus& operator=(const RespStatus&) = default;
  ~RespStatus() override = default;

  int32_t getStreamState() const { return _streamState; }
  void setStreamState(int32_t state) { _streamState = state; }
  int32_t getDataState() const { return _dataState; }
  void setDataState(int32_t state) { _dataState = state; }
  uint8_t getStatusCode() const { return _statusCode; }
  void setStatusCode(uint8_t code) { _statusCode = code; }

 private:
  int32_t _streamState = 0;
  int32_t _dataState = 2;
  uint8_t _statusCode = 0;
};

}  // namespace common
}  // namespace qmx
