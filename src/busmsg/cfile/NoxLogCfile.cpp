// The log options read from a configuration-file token.
#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/runtime/NoxLog.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

int ProcessCfileOptions(NoxLog* log, NoxCfileToken* token) {
  if (!log || !token) return NoxLog_BadArgument;
  char* logName = nullptr;
  char* backup = nullptr;
  char* traces = nullptr;
  char* format = nullptr;
  char checkTraces = 0, stamps = 0;
  int swapping = 0, limit = 0;
  token->GetChildValues("BACKUP", NOX_CFILE_STRENV, &backup,              //
                        "LOG", NOX_CFILE_STRENV, &logName,                //
                        "TRACES", NOX_CFILE_STRENV, &traces,              //
                        "CHECK_TRACES", NOX_CFILE_BOOLEAN, &checkTraces,  //
                        "FILE_SWAPPING", NOX_CFILE_INT, &swapping,        //
                        "OUTPUT_LIMIT", NOX_CFILE_INT, &limit,            //
                        "TIME_STAMPS", NOX_CFILE_BOOLEAN, &stamps,        //
                        "ERROR_TIME_STAMPS", NOX_CFILE_BOOLEAN, &stamps,  //
                        "TIME_STAMPS_FORMAT", NOX_CFILE_STRING, &format,  //
                        NOX_CFILE_END);
  int result = NoxLog_OK;
  if (backup) log->SetBackupFname(backup);
  if (logName) result = log->SetLogFname(logName).errCode;
  if (swapping > 0) log->SetFileSwapping(swapping);
  if (limit > 0 || limit == -1) log->SetOutputLimit(limit);
  if (traces) log->TraceEnable(traces);
  if (format) log->SetTimeStampFormat(format);
  log->SetCheckTraces(checkTraces ? 1 : 0);
  log->SetTimeStamp(stamps ? 1 : 0);
  return result;
}

NoxErr NoxLog::ReadCfile(NoxCfile* cfile, const char* tokenName) {
  if (!cfile) {
    NoxOutput.Err("\nNULL CFile pointer passed as argument\n");
    error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_BadArgument);
    return error_;
  }
  if (!tokenName) {
    NoxOutput.Err("\nMissing parent token name for Cfile options\n");
    error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_BadArgument);
    return error_;
  }
  NoxCfileToken* token = cfile->Find(tokenName);
  if (!token) {
    NoxOutput.Err("\nCould not find Cfile token '%s' in config file\n", tokenName);
    error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_BadArgument);
    return error_;
  }
  int r = ProcessCfileOptions(this, token);
  error_ = NoxErr(NOX_ERR_CLASS_LOG, r);
  return error_;
}

NoxErr NoxLog::ReadCfileToken(NoxCfileToken* token) {
  if (!token) {
    NoxOutput.Err("\nMissing parent token for Cfile options\n");
    error_ = NoxErr(NOX_ERR_CLASS_LOG, NoxLog_BadArgument);
    return error_;
  }
  int r = ProcessCfileOptions(this, token);
  error_ = NoxErr(NOX_ERR_CLASS_LOG, r);
  return error_;
}

}  // namespace nox
}  // namespace qmx
