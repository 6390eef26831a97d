// The entitlement daemon's configuration file: what each statement gives
// the server, and every malformed line refused with the file's name, the
// line's number and what is wrong, leaving the configuration as it was.
#include "voskd/VoskdConfigFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/TempDir.h"

namespace {

using namespace qmx::voskd;

const char kGood[] =
    "# remark\n"
    "service IDN 100   # trailing remark\n"
    "service NEWS 7\n"
    "\n"
    "product 2 FX\n"
    "product 1 EQUITIES\n"
    "items IDN 1 IBM.N A*\n"
    "items IDN 2 EUR=\n"
    "user demo 1\n"
    "user trader 2 1 2\n"
    "deny guest Guest logins are not accepted here\n"
    "deny quiet\n";

TEST(VoskdConfigFile, StatementsGiveUsersProfilesAndADictionary) {
  VoskdConfig c;
  VoskdConfigSummary s;
  std::string error;
  ASSERT_TRUE(voskdParseConfig(kGood, "d.cfg", &c, &s, &error)) << error;
  EXPECT_EQ(s.services, 2);
  EXPECT_EQ(s.products, 2);
  EXPECT_EQ(s.users, 4);
  ASSERT_EQ(c.users.size(), 4u);
  // Every listed service is a vendor in each profile, with the user's
  // products sorted and once.
  const VoskdUser& trader = c.users.at("trader");
  EXPECT_FALSE(trader.deny);
  ASSERT_EQ(trader.profiles.size(), 1u);
  ASSERT_EQ(trader.profiles[0].entries.size(), 2u);
  for (const auto& e : trader.profiles[0].entries)
    EXPECT_EQ(e.second, (std::vector<uint16_t>{1, 2})) << e.first;
  EXPECT_TRUE(c.users.at("guest").deny);
  EXPECT_EQ(c.users.at("guest").denyText, "Guest logins are not accepted here");
  EXPECT_TRUE(c.users.at("quiet").deny);
  EXPECT_EQ(c.users.at("quiet").denyText, VoskdUser().denyText);
  // The image carries the names, the service ids and the patterns.
  std::string image(c.image.begin(), c.image.end());
  for (const char* text : {"EQUITIES", "FX",
                           "IDN\x89"
                           "100",
                           "NEWS\x89"
                           "7",
                           "Subscription_Info", "IBM.N A*", "EUR="})
    EXPECT_NE(image.find(text), std::string::npos) << text;
  EXPECT_EQ(c.fragments, 1);
}

TEST(VoskdConfigFile, MalformedLinesAreRefusedWithWhereAndWhat) {
  struct Row {
    int line;
    std::string text;
    std::string error;
  };
  const std::string head = "service IDN 100\nproduct 1 EQ\n";  // lines 1 and 2
  // clang-format off
  const Row rows[] = {
      {__LINE__, "",                                    "d.cfg: no service listed"},
      {__LINE__, "# only remarks\n",                    "d.cfg: no service listed"},
      {__LINE__, "service IDN\n",                       "d.cfg:1: expected: service NAME ID"},
      {__LINE__, "service IDN 0\n",                     "d.cfg:1: service id must be a number from 1 to 65535: 0"},
      {__LINE__, "service IDN 65536\n",                 "d.cfg:1: service id must be a number from 1 to 65535"},
      {__LINE__, "service IDN 1x\n",                    "d.cfg:1: service id must be a number"},
      {__LINE__, "service " + std::string(33, 'S') + " 1\n", "d.cfg:1: service name longer than 32"},
      {__LINE__, head + "service IDN 5\n",              "d.cfg:3: service IDN listed twice"},
      {__LINE__, head + "service X 100\n",              "d.cfg:3: service id 100 already belongs to IDN"},
      {__LINE__, head + "product 1 AGAIN\n",            "d.cfg:3: product 1 listed twice"},
      {__LINE__, head + "product -1 X\n",               "d.cfg:3: product code must be a number"},
      {__LINE__, head + "items IDN 1\n",                "d.cfg:3: expected: items SERVICE CODE PATTERN..."},
      {__LINE__, head + "items NEWS 1 A\n",             "d.cfg:3: unknown service NEWS"},
      {__LINE__, head + "items IDN 9 A\n",              "d.cfg:3: unknown product 9"},
      {__LINE__, head + "user demo 9\n",                "d.cfg:3: unknown product 9"},
      {__LINE__, head + "user demo\nuser demo 1\n",     "d.cfg:4: user demo listed twice"},
      {__LINE__, head + "user demo\ndeny demo\n",       "d.cfg:4: user demo listed twice"},
      {__LINE__, head + "user\n",                       "d.cfg:3: expected: user NAME ..."},
      {__LINE__, head + "deny x " + std::string(201, 'r') + "\n", "d.cfg:3: reason longer than 200"},
      {__LINE__, head + "users demo\n",                 "d.cfg:3: unknown statement users"},
      {__LINE__, head + std::string("user a\0b\n", 9),  "d.cfg:3: a NUL byte in the line"},
      // Rules of one service must fit the 16-bit lengths of the protocol.
      {__LINE__, head + "items IDN 1 " + std::string(40000, 'x') + "\nitems IDN 1 " +
                     std::string(30000, 'y') + "\n",    "d.cfg: the items lines of service IDN are too long"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    VoskdConfig c;
    c.users["kept"] = VoskdUser();
    c.image = {1, 2, 3};
    std::string error;
    EXPECT_FALSE(voskdParseConfig(r.text, "d.cfg", &c, nullptr, &error));
    EXPECT_EQ(error.rfind(r.error, 0), 0u) << error;
    // A refused file changes nothing.
    EXPECT_EQ(c.image, (Bytes{1, 2, 3}));
    EXPECT_EQ(c.users.size(), 1u);
  }
}

TEST(VoskdConfigFile, OnlyARegularFileOfBoundedSizeIsRead) {
  qmx::test::TempDir dir;
  dir.write("good.cfg", kGood);
  dir.write("big.cfg", std::string((1 << 20) + 1, '#'));
  mkdir(dir.file("adir").c_str(), 0755);
  mkfifo(dir.file("fifo").c_str(), 0600);
  struct Row {
    int line;
    std::string name;
    std::string error;  // empty: loads
  };
  const Row rows[] = {
      {__LINE__, "good.cfg", ""},
      {__LINE__, "missing.cfg", "cannot open"},
      {__LINE__, "adir", "is not a regular file"},
      {__LINE__, "fifo", "is not a regular file"},
      {__LINE__, "big.cfg", "is larger than 1 MiB"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    VoskdConfig c;
    std::string error;
    EXPECT_EQ(voskdLoadConfig(dir.file(r.name), &c, nullptr, &error), r.error.empty()) << error;
    EXPECT_NE(error.find(r.error), std::string::npos) << error;
  }
}

// Reading a connection: whole WIPC frames are taken out one at a time, and
// a length no frame of the protocol can have ends the reading.
TEST(VoskdFrames, FramesAreTakenWholeAndBadLengthsRefused) {
  Bytes login;
  element(login, 9, Bytes{0, 0, 0, 7});
  element(login, 5, std::string("demo"));
  const Bytes f = frame(54, login);
  Bytes wire;
  u32(wire, uint32_t(f.size() + 10));
  wire.insert(wire.end(), {0, 4, 0, 0});
  raw(wire, f);
  wire.insert(wire.end(), {3, 5});

  Bytes in(wire.begin(), wire.end() - 1);  // one byte short
  Bytes got;
  EXPECT_EQ(voskdTakeFrame(in, &got), 0);
  in.push_back(wire.back());
  raw(in, wire);  // and a second one behind it
  ASSERT_EQ(voskdTakeFrame(in, &got), 1);
  EXPECT_EQ(got, f);
  ASSERT_EQ(voskdTakeFrame(in, &got), 1);
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(voskdTakeFrame(in, &got), 0);

  for (uint32_t bad : {0u, 9u, 65547u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bad);
    Bytes b;
    u32(b, bad);
    b.insert(b.end(), {0, 4, 0, 0});
    EXPECT_EQ(voskdTakeFrame(b, &got), -1);
  }
}

TEST(VoskdFrames, AnswersFollowTheConfiguration) {
  VoskdConfig c;
  std::string error;
  ASSERT_TRUE(voskdParseConfig(kGood, "d.cfg", &c, nullptr, &error)) << error;
  auto ask = [&](uint8_t type, const std::string& user, std::string* line) {
    Bytes p;
    elementU32(p, 9, 42);
    if (!user.empty()) element(p, 5, user);
    return voskdAnswer(c, frame(type, p), line);
  };
  struct Row {
    int line;
    uint8_t type;
    std::string user;
    std::vector<uint8_t> answers;  // types of the frames sent back
    std::string log;
  };
  const Row rows[] = {
      {__LINE__, 51, "", {63}, ""},
      {__LINE__, 54, "demo", {55}, "login of demo accepted"},
      {__LINE__, 59, "demo", {60}, "relogin of demo accepted"},
      {__LINE__, 54, "guest", {56}, "login of guest denied: Guest logins are not accepted here"},
      {__LINE__, 59, "nobody", {69}, "relogin of nobody denied: Unknown user"},
      {__LINE__, 57, "demo", {58}, "logout of demo"},
      {__LINE__, 72, "", {72}, ""},
      {__LINE__, 73, "", {}, ""},  // usage records: read, not answered
      {__LINE__, 200, "", {}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::string line;
    std::vector<Bytes> out = ask(r.type, r.user, &line);
    ASSERT_EQ(out.size(), r.answers.size());
    for (size_t i = 0; i < out.size(); ++i) {
      Parsed p = parse(out[i]);
      EXPECT_EQ(p.type, r.answers[i]);
      if (r.type != 51 && r.type != 72) EXPECT_EQ(p.number(9), 42u);  // the request's id
    }
    EXPECT_EQ(line, r.log);
  }
  // A denial carries its text; an acceptance the user's profiles.
  std::string line;
  EXPECT_EQ(parse(ask(54, "guest", &line)[0]).text(11), "Guest logins are not accepted here");
  EXPECT_EQ(parse(ask(54, "demo", &line)[0]).get(10), profilesBlock(c.users.at("demo").profiles));
  // A dictionary too large for one frame goes in fragments, none too large.
  c.image = Bytes(200000, 1);
  c.fragments = voskdFragmentsFor(c.image);
  std::vector<Bytes> dict = ask(51, "", &line);
  ASSERT_EQ(dict.size(), 4u);
  for (size_t i = 0; i < dict.size(); ++i) {
    EXPECT_LE(dict[i].size(), 65536u);
    EXPECT_EQ(dict[i][4], i + 1 < dict.size() ? 1 : 0);  // more fragments follow
  }
  c.answerLogins = false;
  EXPECT_TRUE(ask(54, "demo", &line).empty());
}

}  // namespace
