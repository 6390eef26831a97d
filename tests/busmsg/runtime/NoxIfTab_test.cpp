#include "busmsg/runtime/NoxIfTab.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "busrt_test_util.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

using namespace qmx::nox;

namespace {

using qmx::test::EnvGuard;
using qmx::test::TempDir;

uint32_t A(const char* dotted) { return inet_addr(dotted); }

class IfTabTest : public qmx::test::TempDirTest {
 protected:
  void SetUp() override { iftab_reset(); }
  void TearDown() override { iftab_reset(); }
};

TEST_F(IfTabTest, InterfaceFileEntries) {
  std::string f = tmp_.write("ifs",
                             "# comment line\n"
                             "\n"
                             " indented lines are skipped\n"
                             "le0 10.1.2.3 10.1.2.255 ffffff00\n"
                             "\tqe1\t192.168.7.9 192.168.7.255\tffff0000 extra\n"
                             "averyveryverylongname0123 172.16.0.1 172.16.255.255 fff00000\n");
  EnvGuard env("NOX_NETWORK_INTERFACES", f.c_str());
  const inetif_entry* e = inetif_iface_byaddr(A("10.1.2.77"));
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "le0");
  EXPECT_EQ(e->net, A("10.1.2.0"));
  EXPECT_EQ(e->broadaddr, A("10.1.2.255"));
  EXPECT_EQ(e->netmask, A("255.255.255.0"));
  EXPECT_EQ(e->netshift, 8);
  EXPECT_EQ(inetif_error, INETIF_OK);

  // 10 stands for 10.0.0.0, which le0's netmask does not map to its network.
  EXPECT_EQ(inetif_addr_bynet(10), INETIF_NONE);
  EXPECT_EQ(inetif_error, INETIF_NOMATCH);
  EXPECT_EQ(inetif_addr_bynet((192 << 8) + 168), A("192.168.7.9"));  // 192.168.0.0
  EXPECT_EQ(inetif_broadaddr_bynet((192 << 8) + 168), A("192.168.7.255"));
  EXPECT_EQ(inetif_addr_bynet(0), INETIF_NONE);  // never normalises: not found

  // A line starting with a tab is not skipped.
  EXPECT_EQ(inetif_addr_byifname("qe1"), A("192.168.7.9"));
  EXPECT_EQ(inetif_broadaddr_byifname("le0"), A("10.1.2.255"));
  EXPECT_EQ(inetif_addr_byifname("le"), INETIF_NONE);
  // Names are cut to 16 characters.
  EXPECT_EQ(inetif_addr_byifname("averyveryverylon"), A("172.16.0.1"));
  EXPECT_EQ(inetif_iface_byaddr(A("172.31.1.1"))->netshift, 20);
  EXPECT_EQ(inetif_addr_byaddr(A("8.8.8.8")), INETIF_NONE);

  char* buf = nullptr;
  size_t len = 0;
  FILE* fp = open_memstream(&buf, &len);
  EXPECT_EQ(nox_debug_iftab(fp), 3);
  fclose(fp);
  std::string out(buf, len);
  free(buf);
  EXPECT_EQ(out.rfind("\n\nNOX network interface debug. Found 3 interfaces:\n\n"
                      " [  1] interface name     = le0\n"
                      "       network number     = a010200  ( 10.  1.  2.  0)\n"
                      "       network address    = a010203  ( 10.  1.  2.  3)\n"
                      "       broadcast address  = a0102ff  ( 10.  1.  2.255)\n"
                      "       netmask            = ffffff\n"
                      "       netshift           = 8\n\n",
                      0),
            0u);
}

TEST_F(IfTabTest, LongLinesAreReadWhole) {
  // Read in pieces, the comment's tail would have become an interface.
  std::string text = "#" + std::string(600, 'c') + " le9 10.9.9.9 10.9.9.255 ffffff00\n" +
                     "le0 10.1.2.3 10.1.2.255 ffffff00 " + std::string(600, ' ') + "x\n";
  EnvGuard env("NOX_NETWORK_INTERFACES", tmp_.write("ifs", text).c_str());
  EXPECT_EQ(iftab_init(nullptr), 0);
  EXPECT_EQ(inetif_addr_byifname("le9"), INETIF_NONE);
  EXPECT_EQ(inetif_addr_byifname("le0"), A("10.1.2.3"));
  EXPECT_EQ(nox_debug_iftab(nullptr), 1);
}

TEST_F(IfTabTest, ReadingStopsAtThe33rdInterface) {
  std::string text;
  for (int i = 1; i <= 33; ++i)
    text += "if" + std::to_string(i) + " 10.0." + std::to_string(i) + ".1 10.0." +
            std::to_string(i) + ".255 ffffff00\n";
  text += "broken line\n";  // never reached
  EnvGuard env("NOX_NETWORK_INTERFACES", tmp_.write("ifs", text).c_str());
  EXPECT_EQ(iftab_init(nullptr), 0);
  EXPECT_EQ(inetif_addr_byifname("if32"), A("10.0.32.1"));
  EXPECT_EQ(inetif_addr_byifname("if33"), INETIF_NONE);
  EXPECT_EQ(nox_debug_iftab(nullptr), 32);
}

// A bad interface file used to end the process; now the table stays empty,
// the reason is reported, and every lookup fails.
TEST_F(IfTabTest, BadInterfaceFileIsAnErrorNotAnExit) {
  std::string fifo = tmp_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  qmx::test::Watchdog dog(std::chrono::seconds(30), "interface files that are not regular");
  struct Row {
    int line;
    const char* content;  // null: the file does not exist, or `special`
    const char* error;
    const char* special = nullptr;
  } rows[] = {
      {__LINE__, nullptr, "Can't open file for read"},
      // Not regular files: refused at once instead of blocking or never ending.
      {__LINE__, nullptr, "Can't open file for read", fifo.c_str()},
      {__LINE__, nullptr, "Can't open file for read", "/dev/zero"},
      {__LINE__, nullptr, "Can't open file for read", "/tmp"},
      {__LINE__, "le0 10.1.2.3 10.1.2.255\n",
       "Missing tokens <ifname> <ifaddr> <ifbaddr> <netmask>"},
      {__LINE__, "le0 10.1.2 10.1.2.255 ffffff00\n",
       "Invalid token <ifname> <ifaddr> <ifbaddr> <netmask>"},
      {__LINE__, "le0 10.1.2.3 10.1.2.255 zz\n",
       "Invalid token <ifname> <ifaddr> <ifbaddr> <netmask>"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    iftab_reset();
    std::string path = r.content ? tmp_.write("bad", r.content) : tmp_.file("none");
    if (r.content == nullptr && r.special != nullptr) path = r.special;
    EnvGuard env("NOX_NETWORK_INTERFACES", path.c_str());
    busrt_test::SinkCapture sink;
    EXPECT_EQ(inetif_addr_byifname("le0"), INETIF_NONE);
    EXPECT_EQ(sink.err(),
              std::string("\nErrors processing NOX_NETWORK_INTERFACES file:\n  Error = ") +
                  r.error + "\n  File  = " + path + "\n\n");
    EXPECT_EQ(inetif_error, INETIF_NOMATCH);
    EXPECT_EQ(iftab_init_from_file(path.c_str()), -1);
    EXPECT_EQ(inetif_error, INETIF_BADFILE);
    EXPECT_EQ(inetif_iface_byaddr(A("10.1.2.3")), nullptr);
  }
}

TEST_F(IfTabTest, KernelTableListsLoopback) {
  EnvGuard env("NOX_NETWORK_INTERFACES", nullptr);
  char* buf = nullptr;
  size_t len = 0;
  FILE* trace = open_memstream(&buf, &len);
  ASSERT_EQ(iftab_init(trace), 0);
  fclose(trace);
  std::string out(buf, len);
  free(buf);
  EXPECT_EQ(out.rfind("\n\nNOX API interface initialization\n\nifc_len        = ", 0), 0u);
  const inetif_entry* lo = inetif_iface_byaddr(A("127.0.0.1"));
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->netmask, 0xFFFFFFFFu);
  EXPECT_EQ(lo->broadaddr, A("127.0.0.1"));
  EXPECT_EQ(lo->netshift, 0);
  EXPECT_EQ(inetif_addr_byifname(lo->name), A("127.0.0.1"));
}

TEST_F(IfTabTest, HostNamesAndNetworks) {
  EXPECT_EQ(wqt_gethostaddr("localhost"), A("127.0.0.1"));
  char host[64];
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  uint32_t self = wqt_gethostaddr(nullptr);
  if (self != INETIF_NONE) {
    EXPECT_EQ(self, wqt_gethostaddr(host));
  }
  EXPECT_EQ(wqt_gethostaddr("no-such-host.invalid"), INETIF_NONE);
  EXPECT_EQ(inetif_error, INETIF_NOHOST);

  EXPECT_EQ(nox_inet_addr("10.1.2.3"), A("10.1.2.3"));
  EXPECT_EQ(nox_inet_network("10.1"), 0x0A01u);
  EXPECT_EQ(inetif_addr_bynetname("no-such-network-name"), INETIF_NONE);
  EXPECT_EQ(inetif_error, INETIF_NONET);

  char name[] = "alpha.beta.gamma";
  EXPECT_STREQ(nox_subject_adjhostname(name), "alpha");
  char plain[] = "alpha";
  EXPECT_STREQ(nox_subject_adjhostname(plain), "alpha");
  char buf[64];
  ASSERT_EQ(nox_subject_gethostname(buf, sizeof buf), 0);
  EXPECT_EQ(strchr(buf, '.'), nullptr);
}

}  // namespace
