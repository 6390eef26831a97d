// The shared message texts: exact texts and lengths, one private copy per
// file, and reads that never change a constant.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "common/MessageTexts.h"

namespace qmx {
namespace common {
namespace peer {
const QMX_String& createLoggerFailed();
}
namespace {

TEST(MessageTextsTest, TextsAndLengths) {
  struct Row {
    const QMX_String* constant;
    const char* text;
    unsigned length;
  };
  const Row rows[] = {
      {&EXCP_ACTION_ELEMENTLISTDEF, "ElementListDef", 14},
      {&EXCP_ACTION_FIELDLISTDEF, "FieldListDef", 12},
      {&EXCP_ACTION_FILTERENTRY, "FilterEntry", 11},
      {&EXCP_ACTION_ELEMENTENTRY, "ElementEntry", 12},
      {&EXCP_ACTION_FIELD, "Field", 5},
      {&EXCP_ACTION_MAPENTRY, "MapEntry", 8},
      {&EXCP_ACTION_ARRAYENTRY, "ArrayEntry", 10},
      {&EXCP_ACTION_VECTORENTRY, "VectorEntry", 11},
      {&EXCP_ACTION_SERIESENTRY, "SeriesEntry", 11},
      {&EXCP_ACTION_INITIALIZING, "initializing", 12},
      {&EXCP_ACTION_INITIALIZING_ENCODE_FOR, "initializing encode for", 23},
      {&EXCP_ACTION_ENCODING, "encoding", 8},
      {&EXCP_ACTION_COMPLETING_ENCODE_FOR, "completing encode for", 21},
      {&EXCP_ACTION_INITIALIZING_DECODE_FOR, "initializing decode for", 23},
      {&EXCP_ACTION_DECODING, "decoding", 8},
      {&EXCP_ACTION_COMPLETING_DECODE_FOR, "completing decode for", 21},
      {&EXCP_FORTH_PRIOR_TO_START, "forth() called prior to start()", 31},
      {&EXCP_ACTION_SET_ENTRY_DATA, "when set data for", 17},
      {&EXCP_ACTION_ENC_ENCODE_LIST_ITER, "_EncEncodeListIter", 18},
      {&EXCP_ACTION_ENTRY_ATTRIB, "_EntryAttrib", 12},
      {&EXCP_ACTION_DATA_STRUCT, "_DataStruct", 11},
      {&CONFIG_DATABASE_EMPTY, "Acquired Database name cannot be empty", 38},
      {&CONFIG_DATABASE_NOT_AVAILABLE, "ConfigDatabase is not available", 31},
      {&CONFIG_PACKAGE_INITIALIZE_FAILED, "Initialize ConfigPackageClass failed", 36},
      {&CONFIG_ACQUIRE_OBJECT_EMPTY, "Acquired object name can not be empty", 37},
      {&CONFIG_OPEN_FILE_FAILED, " Can not open file stream", 25},
      {&CONFIG_NODE_PATH_EMPTY, "Node path can not be empty", 26},
      {&CONFIG_NODE_NAME_EMPTY, "Node name can not be empty", 26},
      {&CONFIG_VALUE_BINARY_ERROR, "Binary values currently not supported in configuration", 54},
      {&LOGGER_NAME_EMPTY,
       "Acquired Logger name is empty. Failed to inializethe contex before using this interface",
       87},
      {&CREATE_LOGGER_FAILED, "Creating component logger failed", 32},
      {&CREATE_LOGGER_MONITOR_FAILED, "Creating Application Logger Monitor failed", 42},
      {&NULL_EVENTQUEUE_PARAMETER, "null EventQueue passed from application", 39},
      {&NULL_CLIENT_PARAMETER, "null Client passed from application", 35},
      {&MISSING_SESSION_NAME, "missing session name upon acquiring a session", 45},
      {&SERVICEROUTER_INITIALIZE_FAILED_PACKAGE,
       "ServiceRouter initialize failed due to SessionLayer package initialization", 74},
      {&SERVICEROUTER_INITIALIZE_FAILED_CONFIG,
       "ServiceRouter initialize failed due to missing Config tree", 58},
      {&SERVICEROUTER_INITIALIZE_FAILED_SERVICELIST,
       "ServiceRouter initialize failed due to missing Service list", 59},
      {&APPTHROWEXCEPTION, "Unexpect exception caught in processEvent", 41},
  };
  ASSERT_EQ(39u, sizeof(rows) / sizeof(rows[0]));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.length, r.constant->length());
    EXPECT_EQ(strlen(r.text), r.constant->length());
    EXPECT_TRUE(*r.constant == r.text);
    // Borrowed and already terminated: reading the text changes nothing.
    EXPECT_FALSE(r.constant->isOwned());
    EXPECT_TRUE(r.constant->isTerminated());
    const char* p = r.constant->c_str();
    EXPECT_EQ(p, r.constant->data());
    EXPECT_FALSE(r.constant->isOwned());
  }
  EXPECT_EQ(' ', CONFIG_OPEN_FILE_FAILED.c_str()[0]);
}

TEST(MessageTextsTest, EachFileHasItsOwnCopy) {
  const QMX_String& other = peer::createLoggerFailed();
  EXPECT_NE(&other, &CREATE_LOGGER_FAILED);
  EXPECT_TRUE(other == CREATE_LOGGER_FAILED);
}

}  // namespace
}  // namespace common
}  // namespace qmx
