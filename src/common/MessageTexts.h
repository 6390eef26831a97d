// Shared message texts of the toolkit: action words and data-element names of
// the data model's encode/decode errors, and configuration, logger, session
// and service-router error sentences.
//
// Every source file that includes this header gets its own private copy of
// each constant (internal linkage), equal in text to every other file's copy.
// Each constant borrows its literal without copying, with the literal's
// terminating NUL inside the given length: the measuring rule drops it from
// the length and records that the text is terminated. So c_str() hands out the
// literal itself and no read ever changes a constant; any thread may read them
// without a lock. The texts are kept exactly as the toolkit reports them,
// misspellings included.
#pragma once

#include "common/QMX_String.h"

#define QMX_MESSAGE_TEXT(name, literal) \
  static const ::qmx::common::QMX_String name(literal, sizeof(literal), false)

namespace qmx {
namespace common {

QMX_MESSAGE_TEXT(EXCP_ACTION_ELEMENTLISTDEF, "ElementListDef");
QMX_MESSAGE_TEXT(EXCP_ACTION_FIELDLISTDEF, "FieldListDef");
QMX_MESSAGE_TEXT(EXCP_ACTION_FILTERENTRY, "FilterEntry");
QMX_MESSAGE_TEXT(EXCP_ACTION_ELEMENTENTRY, "ElementEntry");
QMX_MESSAGE_TEXT(EXCP_ACTION_FIELD, "Field");
QMX_MESSAGE_TEXT(EXCP_ACTION_MAPENTRY, "MapEntry");
QMX_MESSAGE_TEXT(EXCP_ACTION_ARRAYENTRY, "ArrayEntry");
QMX_MESSAGE_TEXT(EXCP_ACTION_VECTORENTRY, "VectorEntry");
QMX_MESSAGE_TEXT(EXCP_ACTION_SERIESENTRY, "SeriesEntry");
QMX_MESSAGE_TEXT(EXCP_ACTION_INITIALIZING, "initializing");
QMX_MESSAGE_TEXT(EXCP_ACTION_INITIALIZING_ENCODE_FOR, "initializing encode for");
QMX_MESSAGE_TEXT(EXCP_ACTION_ENCODING, "encoding");
QMX_MESSAGE_TEXT(EXCP_ACTION_COMPLETING_ENCODE_FOR, "completing encode for");
QMX_MESSAGE_TEXT(EXCP_ACTION_INITIALIZING_DECODE_FOR, "initializing decode for");
QMX_MESSAGE_TEXT(EXCP_ACTION_DECODING, "decoding");
QMX_MESSAGE_TEXT(EXCP_ACTION_COMPLETING_DECODE_FOR, "completing decode for");
QMX_MESSAGE_TEXT(EXCP_FORTH_PRIOR_TO_START, "forth() called prior to start()");
QMX_MESSAGE_TEXT(EXCP_ACTION_SET_ENTRY_DATA, "when set data for");
QMX_MESSAGE_TEXT(EXCP_ACTION_ENC_ENCODE_LIST_ITER, "_EncEncodeListIter");
QMX_MESSAGE_TEXT(EXCP_ACTION_ENTRY_ATTRIB, "_EntryAttrib");
QMX_MESSAGE_TEXT(EXCP_ACTION_DATA_STRUCT, "_DataStruct");
QMX_MESSAGE_TEXT(CONFIG_DATABASE_EMPTY, "Acquired Database name cannot be empty");
QMX_MESSAGE_TEXT(CONFIG_DATABASE_NOT_AVAILABLE, "ConfigDatabase is not available");
QMX_MESSAGE_TEXT(CONFIG_PACKAGE_INITIALIZE_FAILED, "Initialize ConfigPackageClass failed");
QMX_MESSAGE_TEXT(CONFIG_ACQUIRE_OBJECT_EMPTY, "Acquired object name can not be empty");
QMX_MESSAGE_TEXT(CONFIG_OPEN_FILE_FAILED, " Can not open file stream");
QMX_MESSAGE_TEXT(CONFIG_NODE_PATH_EMPTY, "Node path can not be empty");
QMX_MESSAGE_TEXT(CONFIG_NODE_NAME_EMPTY, "Node name can not be empty");
QMX_MESSAGE_TEXT(CONFIG_VALUE_BINARY_ERROR,
                 "Binary values currently not supported in configuration");
QMX_MESSAGE_TEXT(LOGGER_NAME_EMPTY,
                 "Acquired Logger name is empty. Failed to inializethe contex before using this "
                 "interface");
QMX_MESSAGE_TEXT(CREATE_LOGGER_FAILED, "Creating component logger failed");
QMX_MESSAGE_TEXT(CREATE_LOGGER_MONITOR_FAILED, "Creating Application Logger Monitor failed");
QMX_MESSAGE_TEXT(NULL_EVENTQUEUE_PARAMETER, "null EventQueue passed from application");
QMX_MESSAGE_TEXT(NULL_CLIENT_PARAMETER, "null Client passed from application");
QMX_MESSAGE_TEXT(MISSING_SESSION_NAME, "missing session name upon acquiring a session");
QMX_MESSAGE_TEXT(SERVICEROUTER_INITIALIZE_FAILED_PACKAGE,
                 "ServiceRouter initialize failed due to SessionLayer package initialization");
QMX_MESSAGE_TEXT(SERVICEROUTER_INITIALIZE_FAILED_CONFIG,
                 "ServiceRouter initialize failed due to missing Config tree");
QMX_MESSAGE_TEXT(SERVICEROUTER_INITIALIZE_FAILED_SERVICELIST,
                 "ServiceRouter initialize failed due to missing Service list");
QMX_MESSAGE_TEXT(APPTHROWEXCEPTION, "Unexpect exception caught in processEvent");

}  // namespace common
}  // namespace qmx
