// Texts of the WIPC 1.0 outcome codes: one row per named code, with as many
// inserts as its format has places, filled in the row's order.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ipc/wipc10/wipc10Internal.h"

namespace {

// Every outcome code a call can report. WIPC10_IN_PROGRESS only ever reaches
// cs_errno through check_error_code(), which leaves the text alone.
const int kReportedCodes[] = {
    WIPC10_SERVICE_UNAVAILABLE,
    WIPC10_CONNECT_TIMEOUT,
    WIPC10_NO_MEMORY,
    WIPC10_BAD_FD,
    WIPC10_SYSTEM,
    WIPC10_NO_MESSAGE,
    WIPC10_QUEUE_FULL,
    WIPC10_IO,
    WIPC10_INTERRUPTED,
    WIPC10_NOT_OPEN,
    WIPC10_ILLEGAL_ARGS,
    WIPC10_NO_RESOURCES,
    WIPC10_BUFFER_SMALL,
    WIPC10_CLIENT_GONE,
    WIPC10_SERVER_GONE,
    WIPC10_SERVER_PRESENT,
    WIPC10_SERVER_FULL,
    WIPC10_NO_ERROR,
    WIPC10_BAD_TIMEOUT,
    WIPC10_ALREADY_CONNECTED,
    WIPC10_NO_SERVICE_PORT,
    WIPC10_SESSION_STARTED,
    WIPC10_NO_ROUTE_FILE,
    WIPC10_NO_PORT_FOR_NAME,
};

int places(const char* format) {
  int n = 0;
  for (const char* p = format; *p; ++p) {
    if (p[0] == '%') {
      EXPECT_EQ(p[1], 's') << format;  // no other conversion, no literal '%'
      ++n;
      ++p;
    }
  }
  return n;
}

TEST(Wipc10ErrText, EveryReportedCodeHasOneRowWithItsInserts) {
  std::set<const wipc10::ErrText*> rows;
  for (int code : kReportedCodes) {
    SCOPED_TRACE(code);
    const wipc10::ErrText* row = wipc10::errTextFor(code);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->code, code);
    EXPECT_TRUE(rows.insert(row).second);
    int inserts = 0;
    while (inserts < 4 && row->inserts[inserts] != wipc10::kNoInsert) ++inserts;
    for (int i = inserts; i < 4; ++i) EXPECT_EQ(row->inserts[i], wipc10::kNoInsert);
    EXPECT_EQ(places(row->format), inserts);
  }
  EXPECT_EQ(wipc10::errTextFor(WIPC10_IN_PROGRESS), nullptr);
  EXPECT_EQ(wipc10::errTextFor(0), nullptr);
}

TEST(Wipc10ErrText, InsertsLandInTheirPlacesAndUnknownCodesGetTheDefault) {
  IpcErrRec saved = IpcRec;
  IpcRec = {"SRV", "CLI", "SHOST", "ROUTE", 0};
  struct Row {
    int line;
    int code;
    std::string want;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, WIPC10_CONNECT_TIMEOUT, "The attempt by IPC to connect a channel to the PEX server timed out. (The server host machine SHOST may not be running).\n"},
      {__LINE__, WIPC10_NO_SERVICE_PORT, "No entry for the requested service 'SRV' for the host machine 'CLI' can be found in the PEX 'ROUTE' file, or the requested service on the server 'SHOST' may not be running.\n"},
      {__LINE__, WIPC10_NO_PORT_FOR_NAME, "An invalid server name was specified: No port number found for server 'SRV'."},  // no newline
      {__LINE__, WIPC10_IN_PROGRESS, "No ipc error message reported\n"},
      {__LINE__, -1, "No ipc error message reported\n"},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(proc_ipc_err(r.code), int(r.want.size()));
    EXPECT_EQ(std::string(get_ipc_err()), r.want);
  }
  // Unset names read as their defaults.
  IpcRec = {nullptr, nullptr, nullptr, nullptr, 0};
  proc_ipc_err(WIPC10_NO_ROUTE_FILE);
  EXPECT_EQ(std::string(get_ipc_err()),
            "The PEX ipcroute file '[/var/velmora/ipcroute]' cannot be found - no such file.\n");
  IpcRec = saved;
}

}  // namespace
