// Helpers shared by the bus runtime tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "busmsg/runtime/NoxPrint.h"

using namespace qmx::nox;

namespace busrt_test {

// Redirects the process-wide sink's streams into memory for a scope.
class SinkCapture {
 public:
  SinkCapture()
      : savedLog_(NoxOutput.log), savedErr_(NoxOutput.errFile), savedOut_(NoxOutput.outFile) {
    // A memory stream updates its buffer pointer and length only on a flush or close.
    err_ = open_memstream(&errBuf_, &errLen_);
    out_ = open_memstream(&outBuf_, &outLen_);
    NoxOutput.log = nullptr;
    NoxOutput.SetErrFile(err_);
    NoxOutput.SetOutFile(out_);
  }
  // The old streams go back before the memory streams are closed, so the sink never holds a closed
  // one. The buffers are freed last, since fclose may still write to them.
  ~SinkCapture() {
    NoxOutput.log = savedLog_;
    NoxOutput.SetErrFile(savedErr_);
    NoxOutput.SetOutFile(savedOut_);
    fclose(err_);
    fclose(out_);
    free(errBuf_);
    free(outBuf_);
  }
  // A copy would close the streams and free the buffers twice.
  SinkCapture(const SinkCapture&) = delete;
  SinkCapture& operator=(const SinkCapture&) = delete;

  // Returns everything captured since construction; reading does not clear it.
  std::string err() {
    fflush(err_);
    return std::string(errBuf_, errLen_);
  }
  std::string out() {
    fflush(out_);
    return std::string(outBuf_, outLen_);
  }

 private:
  NoxLog* savedLog_;
  FILE* savedErr_;
  FILE* savedOut_;
  FILE* err_;
  FILE* out_;
  char* errBuf_ = nullptr;
  size_t errLen_ = 0;
  char* outBuf_ = nullptr;
  size_t outLen_ = 0;
};

}  // namespace busrt_test
