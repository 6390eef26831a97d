// Test fixture of the flat API's forms: a private "nox_api.cf" along
// cfile_path, fresh class tables for each test, and the bus error output
// captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bus/flat_api/FormsInternal.h"
#include "busmsg/runtime/NoxPrint.h"
#include "support/TempDir.h"

namespace qmx {
namespace nox {
namespace test {

class FlatApiTest : public ::testing::Test {
 protected:
  // The FORMS section the test's "nox_api.cf" holds.
  virtual std::string formsSection() const { return ""; }

  void SetUp() override {
    formclass_package_reset_for_tests();
    tmp_.write("nox_api.cf", formsSection().empty() ? std::string("LOG_LEVEL 1;\n")
                                                    : "FORMS {\n" + formsSection() + "}\n");
    env_ = new qmx::test::EnvGuard("cfile_path", tmp_.path().c_str());
    err_ = tmpfile();
    savedErr_ = NoxOutput.errFile;
    savedOut_ = NoxOutput.outFile;
    NoxOutput.SetErrFile(err_);
    NoxOutput.SetOutFile(err_);
    f_error = 0;
    fc_error = 0;
    bodiesBefore_ = formBodyLiveCount();
  }

  void TearDown() override {
    NoxOutput.SetErrFile(savedErr_);
    NoxOutput.SetOutFile(savedOut_);
    fclose(err_);
    delete env_;
    formclass_package_reset_for_tests();
  }

  // Everything written to the bus outputs so far.
  std::string output() {
    fflush(err_);
    std::string s;
    rewind(err_);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, err_)) > 0) s.append(buf, n);
    return s;
  }

  // Bodies allocated since the test began and not freed.
  int bodiesLeaked() const { return formBodyLiveCount() - bodiesBefore_; }

  FORMCLASS primitive(const char* name, int id, int type, int size) {
    FORMCLASS fc = formclass_create(FORMCLASS_NAME, name, FORMCLASS_ID, id, FORMCLASS_PRIMITIVE, 1,
                                    FORMCLASS_DATA_TYPE, type, FORMCLASS_DATA_SIZE, size, -1);
    EXPECT_NE(fc, nullptr) << name << " fc_error " << fc_error;
    return fc;
  }

  qmx::test::TempDir tmp_;

 private:
  qmx::test::EnvGuard* env_ = nullptr;
  FILE* err_ = nullptr;
  FILE* savedErr_ = nullptr;
  FILE* savedOut_ = nullptr;
  int bodiesBefore_ = 0;
};

}  // namespace test
}  // namespace nox
}  // namespace qmx
