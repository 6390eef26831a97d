/*
 * Builds LUME3 messages with the library's own encoder, sound or with faults put in, and checks
 * how the validator answers them. The builders return packed bytes, a validator reads them at a
 * chosen level, and the recorder passed to it keeps the texts it reports. A test then compares the
 * returned code and the last error text. In these tests code 0 means accepted, 15 refused, and 14
 * marks empty content that is not reported as an error. Several cases run the same bytes at two
 * levels, to pin the level at which a fault starts to count.
 */
#include "bus/lume3/Lume3Validator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qmx {
namespace nox {
namespace {

// Keeps every finding; answers warnings with a chosen value.
class Recorder : public ValidateReporter {
 public:
  // The text is copied into a string, so a finding can be read after the validator's call has
  // returned. The detail argument is ignored by all three methods.
  void Info(const char* text, const ValidateDetail*) override { infos.emplace_back(text); }
  uint8_t Warning(const char* text, const ValidateDetail*) override {
    warnings.emplace_back(text);
    return warningAnswer;
  }
  void Error(const char* text, const ValidateDetail*) override { errors.emplace_back(text); }
  // Empty when no error came in, which is how the case tables below say "no error expected". Info
  // texts and warnings do not show up here.
  std::string LastError() const { return errors.empty() ? "" : errors.back(); }

  // Zero lets validation go on after a warning. Any other value is meant to stop it, and one test
  // sets 1 to check that.
  uint8_t warningAnswer = 0;
  std::vector<std::string> infos, warnings, errors;
};

// The packed bytes of a message, exactly sized so the sanitizer sees any
// read past them.
std::vector<char> Packed(NoxMsg& msg) {
  // The returned vector owns its bytes, so they outlive the message, which is a local of the
  // builder functions that call this.
  const char* p = msg.Packed();
  EXPECT_NE(p, nullptr);
  return std::vector<char>(p, p + msg.PackSize(nullptr));
}

int Code(NoxErr e) {
  // The class is checked for successes too: a result with code 0 must still carry the LUME3 class.
  EXPECT_EQ(e.errClass, NOX_ERR_CLASS_LUME3);
  return e.errCode;
}

// A subscription request: "M", "T" and the subjects in "S" as booleans.
std::vector<char> SubMsg(uint16_t magic, uint16_t type, std::vector<const char*> subjects) {
  // The subjects are the field names here and the boolean is only a placeholder value. With an
  // empty list "S" is still sent, but holds nothing, which is a different case from a message
  // without "S".
  NoxMsg s;
  for (const char* subj : subjects) s.Append(subj, NOXMSG_BOOLEAN, uint8_t{1});
  NoxMsg m;
  // "M" has to go in first, as the validator refuses a message that starts with another field. The
  // 16-bit argument type matters as well, since it gives the field the two-byte width that is
  // checked.
  m.Append("M", magic);
  m.Append("T", type);
  m.Append("S", &s);
  return Packed(m);
}

TEST(Lume3Validator, SubscriptionRequests) {
  // The two wrong-magic cases differ only in level: the value of "M" is ignored at 0 and refused
  // at 1. An empty subject list gives code 14 with no error text, so the code is the only sign of
  // it.
  struct Case {
    const char* what;
    std::vector<char> bytes;
    int level;
    int code;
    const char* error;
  } cases[] = {
      {"valid", SubMsg(0x5A88, 2, {"SVC.A.B", "SVC.C"}), 1, 0, ""},
      {"wrong magic at level 0", SubMsg(0x1234, 2, {"SVC.A"}), 0, 0, ""},
      {"wrong magic at level 1", SubMsg(0x1234, 2, {"SVC.A"}), 1, 15,
       "SubMsg: Incorrect data for field M (0x1234). The correct data must be NOX_LUME3_SUB_MAGIC "
       "(0x5a88)."},
      {"unknown request code", SubMsg(0x5A88, 3, {"SVC.A"}), 2, 15,
       "SubMsg: Incorrect data for field T (0x3)."},
      {"request code 128 accepted", SubMsg(0x5A88, 128, {"SVC.A"}), 2, 0, ""},
      {"no subjects", SubMsg(0x5A88, 2, {}), 1, 14, ""},
  };
  for (const Case& c : cases) {
    // A fresh recorder and validator for each case, so that an empty LastError() really speaks for
    // this case and not for an earlier one.
    Recorder r;
    Lume3Validator v(c.level, &r);
    std::vector<char> b = c.bytes;
    EXPECT_EQ(Code(v.ValidateSubMsg(b.data(), b.size())), c.code) << c.what;
    EXPECT_EQ(r.LastError(), c.error) << c.what;
    // The validator also keeps the outcome of its last run, and it must agree with the code just
    // returned.
    EXPECT_EQ(Code(v.Result()), c.code) << c.what;
  }
}

TEST(Lume3Validator, SubscriptionStructureFaults) {
  // One validator and one recorder serve all the blocks, so a refusal must not spoil the next run.
  // Errors pile up in the recorder, and LastError() picks the one belonging to the newest block.
  Recorder r;
  Lume3Validator v(1, &r);
  {
    NoxMsg s;
    s.Append("SVC.A", "not a boolean");
    NoxMsg m;
    m.Append("M", uint16_t{0x5A88});
    m.Append("T", uint16_t{2});
    m.Append("S", &s);
    std::vector<char> b = Packed(m);
    EXPECT_EQ(Code(v.ValidateSubMsg(b.data(), b.size())), 15);
    EXPECT_EQ(r.LastError(),
              "SubMsg: Incorrect type for field S.SVC.A (STRING). The correct type must be "
              "BOOLEAN.");
  }
  {
    NoxMsg m;  // "M" is not the first field
    m.Append("T", uint16_t{2});
    m.Append("M", uint16_t{0x5A88});
    std::vector<char> b = Packed(m);
    EXPECT_EQ(Code(v.ValidateSubMsg(b.data(), b.size())), 15);
    EXPECT_EQ(r.LastError(), "SubMsg: No necessary field M. It must be the first field.");
  }
  {
    NoxMsg m;  // "M" one byte wide
    // "T" and "S" are absent too, yet the last error is about the size of "M": nothing further is
    // reported once this field has failed.
    m.Append("M", uint8_t{0x88});
    std::vector<char> b = Packed(m);
    EXPECT_EQ(Code(v.ValidateSubMsg(b.data(), b.size())), 15);
    EXPECT_EQ(r.LastError(),
              "SubMsg: Incorrect size for field M (1). The correct size must be 2 byte(s).");
  }
  {
    NoxMsg identity;  // a nested field is found by its dotted name
    identity.Append("U", "user");
    // The value 1 would fit, but the width is what counts: "P" is sent in two bytes and must have
    // four.
    identity.Append("P", uint16_t{1});
    NoxMsg subjects;
    subjects.Append("SVC.A", NOXMSG_BOOLEAN, uint8_t{1});
    NoxMsg m;
    m.Append("M", uint16_t{0x5A88});
    m.Append("T", uint16_t{2});
    m.Append("A", &identity);
    m.Append("S", &subjects);
    std::vector<char> b = Packed(m);
    EXPECT_EQ(Code(v.ValidateSubMsg(b.data(), b.size())), 15);
    EXPECT_EQ(r.LastError(),
              "SubMsg: Incorrect size for field A.P (2). The correct size must be 4 byte(s).");
  }
  {
    // Unlike the empty "S" above, which gives code 14, a missing "S" is an error with code 15.
    NoxMsg m;  // required "S" missing
    m.Append("M", uint16_t{0x5A88});
    m.Append("T", uint16_t{2});
    std::vector<char> b = Packed(m);
    EXPECT_EQ(Code(v.ValidateSubMsg(b.data(), b.size())), 15);
    EXPECT_EQ(r.LastError(), "SubMsg: No necessary field S");
  }
}

TEST(Lume3Validator, TruncatedOrForeignBytesAreAFormatError) {
  std::vector<char> whole = SubMsg(0x5A88, 2, {"SVC.A"});
  // The cuts fall at nothing at all, after the four magic bytes, after the nine-byte header
  // (magic, version byte, length), in the middle, and one byte short of the end.
  for (size_t n : {size_t{0}, size_t{4}, size_t{9}, whole.size() / 2, whole.size() - 1}) {
    Recorder r;
    // Level 0 is the most lenient, so a refusal here shows that a broken format is never a matter
    // of level.
    Lume3Validator v(0, &r);
    std::vector<char> b(whole.begin(), whole.begin() + n);
    // The empty case passes an explicit null pointer with size 0, because data() of an empty
    // vector may or may not be null.
    EXPECT_EQ(Code(v.ValidateSubMsg(b.empty() ? nullptr : b.data(), b.size())), 15) << n;
    EXPECT_FALSE(r.errors.empty()) << n;
  }
  Recorder r;
  Lume3Validator v(2, &r);
  std::vector<char> text(64, 'x');
  EXPECT_EQ(Code(v.ValidatePubMsg(text.data(), text.size())), 15);
  EXPECT_EQ(r.LastError(), "PubMsg: Incorrect NoxMsg format for publisher message.");
}

// A publication: "M", an optional "T", optional extras, one opaque "D" entry.
struct Pub {
  uint16_t magic = 0x5A89;
  // Held as int so that -1 can stand for "leave the field out"; PubMsg narrows it to the one byte
  // that goes on the wire.
  int type = -1;  // -1: no "T"
  int status = -1;
  // These three bytes are no packed message, whose header alone takes nine. A case whose record
  // must pass at level 1 has to put packed bytes here.
  std::vector<char> data = {1, 2, 3};
};

std::vector<char> PubMsg(const Pub& p, const char* dataEntryAsText = nullptr) {
  NoxMsg d;
  // When a text is given it becomes the entry and p.data is ignored. This is how a case gets an
  // entry of type STRING where OPAQUE is expected, or the reverse for a rename.
  if (dataEntryAsText)
    d.Append("SVC.A", dataEntryAsText);
  else
    d.Append("SVC.A", NOXMSG_OPAQUE, static_cast<uint32_t>(p.data.size()), p.data.data());
  NoxMsg m;
  m.Append("M", p.magic);
  if (p.type >= 0) m.Append("T", static_cast<uint8_t>(p.type));
  if (p.status >= 0) m.Append("S", static_cast<uint8_t>(p.status));
  m.Append("D", &d);
  return Packed(m);
}

TEST(Lume3Validator, PublicationsAndRenames) {
  NoxMsg inner;
  inner.Append("BID", uint32_t{5});
  std::vector<char> record = Packed(inner);

  Pub plain;
  plain.type = 1;
  plain.data = record;
  // Wrong in several fields at once. At level 1 the last error is still the one about "M",
  // although status 200 is refused by itself in the badStatus case, so checking ends at the first
  // bad value.
  Pub badMagic = plain;
  badMagic.magic = 0x1234;
  badMagic.type = 99;
  badMagic.status = 200;
  Pub noType;
  noType.data = record;
  Pub emptyData;
  emptyData.type = 1;
  emptyData.data.clear();
  Pub garbage;
  garbage.type = 1;
  garbage.data = std::vector<char>(16, '\x7f');
  Pub badStatus = plain;
  badStatus.status = 200;
  Pub rename;
  rename.type = 18;

  // "T" decides what the entries of "D" must be: with 18 the message is checked as a rename and
  // needs STRING, while with 1 it needs OPAQUE. The two text cases and the opaque rename pin both
  // sides. Numbers in the error texts are hexadecimal, so status 200 appears as 0xc8.
  struct Case {
    const char* what;
    std::vector<char> bytes;
    int level;
    int code;
    const char* error;
  } cases[] = {
      {"valid", PubMsg(plain), 2, 0, ""},
      {"bad values pass level 0", PubMsg(badMagic), 0, 0, ""},
      {"bad magic fails level 1", PubMsg(badMagic), 1, 15,
       "PubMsg: Incorrect data for field M (0x1234). The correct data must be NOX_LUME3_PUB_MAGIC "
       "(0x5a89)."},
      {"no T", PubMsg(noType), 1, 0, ""},
      {"entry without data", PubMsg(emptyData), 1, 14, ""},
      {"malformed record at level 1", PubMsg(garbage), 1, 15,
       "PubMsg: Incorrect published data format."},
      {"malformed record unchecked at level 0", PubMsg(garbage), 0, 0, ""},
      {"status out of range", PubMsg(badStatus), 1, 15,
       "PubMsg: Incorrect data for field S (0xc8). The correct data must be one of the "
       "NoxRecStatus enum values."},
      {"rename with text entries", PubMsg(rename, "SVC.B"), 1, 0, ""},
      {"rename with opaque entries", PubMsg(rename), 1, 15,
       "RenameMsg: Incorrect type for field D.SVC.A (OPAQUE). The correct type must be STRING."},
      {"publication with text entries", PubMsg(plain, "SVC.B"), 1, 15,
       "PubMsg: Incorrect type for field D.SVC.A (STRING). The correct type must be OPAQUE."},
  };
  for (const Case& c : cases) {
    Recorder r;
    Lume3Validator v(c.level, &r);
    std::vector<char> b = c.bytes;
    EXPECT_EQ(Code(v.ValidatePubMsg(b.data(), b.size())), c.code) << c.what;
    EXPECT_EQ(r.LastError(), c.error) << c.what;
  }

  // A missing "T" is reported only as an info text, which the table above cannot see, so it gets a
  // run of its own. The assertion guards front() against an empty list.
  Recorder r;
  Lume3Validator v(1, &r);
  std::vector<char> b = PubMsg(noType);
  v.ValidatePubMsg(b.data(), b.size());
  ASSERT_FALSE(r.infos.empty());
  EXPECT_EQ(r.infos.front(), "PubMsg: No optional field T");
}

// The same message gives code 14 in the table above, where the recorder answers 0. With the answer
// 1 the warning turns into code 15 and an error text of its own.
TEST(Lume3Validator, ANonZeroWarningAnswerStopsValidation) {
  Pub emptyData;
  emptyData.type = 1;
  emptyData.data.clear();
  std::vector<char> b = PubMsg(emptyData);
  Recorder r;
  r.warningAnswer = 1;
  Lume3Validator v(1, &r);
  EXPECT_EQ(Code(v.ValidatePubMsg(b.data(), b.size())), 15);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0], "PubMsg: No data being published in subject SVC.A");
  EXPECT_EQ(r.LastError(), "PubMsg: Result of warning is not zero, stop validate.");
}

// NEW_GROUP is never added, so a merge (22) fails even with OLD_GROUP present.
std::vector<char> GroupMsg(uint8_t kind, bool withOldGroup) {
  NoxMsg m;
  m.Append("M", uint16_t{0x5A89});
  m.Append("GRP_MSG_TYPE", kind);
  m.Append("MSG_TYPE", uint8_t{6});
  m.Append("REC_STATUS", uint8_t{12});
  if (withOldGroup) m.Append("OLD_GROUP", uint16_t{7});
  return Packed(m);
}

TEST(Lume3Validator, GroupMessages) {
  // The kind decides which group fields are required, and their absence is refused already at
  // level 0. Kind 24 is one past the last known kind, 23 (0x17): level 0 lets it through with no
  // group field at all, and level 1 refuses the value itself.
  struct Case {
    const char* what;
    std::vector<char> bytes;
    int level;
    int code;
    const char* error;
  } cases[] = {
      {"group status", GroupMsg(21, true), 1, 0, ""},
      {"group status without OLD_GROUP", GroupMsg(21, false), 0, 15,
       "GroupMsg: No necessary field OLD_GROUP"},
      {"merge without NEW_GROUP", GroupMsg(22, true), 0, 15,
       "GroupMsg: No necessary field NEW_GROUP"},
      {"unknown kind at level 0", GroupMsg(24, false), 0, 0, ""},
      {"unknown kind at level 1", GroupMsg(24, false), 1, 15,
       "GroupMsg: Incorrect data for field GRP_MSG_TYPE (0x18). The correct data must be "
       "NOX_MSG_GROUP_STATUS (0x15), NOX_MSG_GROUP_MERGE (0x16), or NOX_MSG_GROUP_CHANGE (0x17)."},
  };
  for (const Case& c : cases) {
    Recorder r;
    Lume3Validator v(c.level, &r);
    std::vector<char> b = c.bytes;
    EXPECT_EQ(Code(v.ValidateGroupMsg(b.data(), b.size())), c.code) << c.what;
    EXPECT_EQ(r.LastError(), c.error) << c.what;
  }
}

TEST(Lume3Validator, ContributionsAndReplies) {
  NoxMsg inner;
  inner.Append("BID", uint32_t{5});
  std::vector<char> record = Packed(inner);
  const char key[4] = {0, 0, 0, 1};

  // The entry carries the packed record as its value and the four-byte key as its hint, the second
  // type, size and data in the call.
  NoxMsg c;
  c.Append("SVC.A", NOXMSG_OPAQUE, static_cast<uint32_t>(record.size()), record.data(),
           NOXMSG_OPAQUE, 4, key);
  NoxMsg contrib;
  contrib.Append("M", uint16_t{0x5A89});
  contrib.Append("C", &c);
  std::vector<char> b = Packed(contrib);
  Recorder r;
  Lume3Validator v(2, &r);
  EXPECT_EQ(Code(v.ValidateContribMsg(b.data(), b.size())), 0) << r.LastError();

  auto reply = [&](uint8_t type, uint8_t status) {
    NoxMsg d;
    // Size 3 counts the closing NUL of "ok".
    d.Append("SVC.A", NOXMSG_STRING, 3, "ok", NOXMSG_OPAQUE, 4, key);
    NoxMsg m;
    m.Append("M", uint16_t{0x5A89});
    m.Append("T", type);
    m.Append("S", status);
    m.Append("D", &d);
    return Packed(m);
  };
  // The accepted statuses are 0, 81 (0x51) and 82 (0x52). The last case keeps a good status and
  // changes only the type, so its error can come from "T" alone.
  struct Case {
    uint8_t type, status;
    int code;
    const char* error;
  } cases[] = {
      {20, 81, 0, ""},
      {20, 0, 0, ""},
      {20, 82, 0, ""},
      {20, 5, 15,
       "ContribReplyMsg: Incorrect data for field S (0x5). The correct data must be NOX_STATUS_OK "
       "(0x00), NOX_STATUS_CONTRIB_ACK (0x51), or NOX_STATUS_CONTRIB_NACK (0x52)."},
      {1, 81, 15,
       "ContribReplyMsg: Incorrect data for field T (0x1). The correct data must be "
       "NOX_MSG_CONTRIB_REPLY (0x14)."},
  };
  for (const Case& k : cases) {
    Recorder rr;
    Lume3Validator vv(1, &rr);
    std::vector<char> bytes = reply(k.type, k.status);
    EXPECT_EQ(Code(vv.ValidateContribReplyMsg(bytes.data(), bytes.size())), k.code);
    EXPECT_EQ(rr.LastError(), k.error);
  }
}

TEST(Lume3Validator, ServiceLists) {
  // The list is packed as a complete message and then stored as opaque bytes in "D", so there are
  // two levels of packing. That is why the error names the field SVC.STATE, without the "D."
  // prefix seen for entries of a publication.
  auto list = [](bool withState) {
    NoxMsg svc;
    svc.Append("TYPE", "LUME3");
    if (withState) svc.Append("STATE", "UP");
    svc.Append("INFRASTRUCTURE", "QZ");
    NoxMsg l;
    l.Append("SVC", &svc);
    std::vector<char> packedList = Packed(l);
    NoxMsg m;
    m.Append("M", uint16_t{0x5A89});
    m.Append("D", NOXMSG_OPAQUE, static_cast<uint32_t>(packedList.size()), packedList.data());
    return Packed(m);
  };
  // A missing STATE passes at level 0 and is refused from level 1, unlike OLD_GROUP in group
  // messages, which is already required at level 0.
  struct Case {
    const char* what;
    std::vector<char> bytes;
    int level;
    int code;
    const char* error;
  } cases[] = {
      {"valid", list(true), 1, 0, ""},
      {"missing STATE at level 0", list(false), 0, 0, ""},
      {"missing STATE at level 1", list(false), 1, 15,
       "ServiceListMsg: No necessary field SVC.STATE"},
  };
  for (const Case& c : cases) {
    Recorder r;
    Lume3Validator v(c.level, &r);
    std::vector<char> b = c.bytes;
    EXPECT_EQ(Code(v.ValidateServiceListMsg(b.data(), b.size())), c.code) << c.what;
    EXPECT_EQ(r.LastError(), c.error) << c.what;
  }
}

TEST(Lume3Validator, Levels) {
  Lume3Validator v(5);  // out of range: level 0, with its own reporter
  EXPECT_EQ(v.GetLevel(), 0);
  // SetLevel returns true when it refuses: 2 is taken and gives false, while 3 and -1 give true
  // and leave the level at 2. The constructor has no such answer and falls back to 0.
  EXPECT_FALSE(v.SetLevel(2));
  EXPECT_EQ(v.GetLevel(), 2);
  EXPECT_TRUE(v.SetLevel(3));
  EXPECT_TRUE(v.SetLevel(-1));
  EXPECT_EQ(v.GetLevel(), 2);
  EXPECT_EQ(MapLume3ToNoxMsgValidateLevel(0), NOXMSG_VALIDATE_STRUCTURE);
  EXPECT_EQ(MapLume3ToNoxMsgValidateLevel(1), NOXMSG_VALIDATE_DATA);
  EXPECT_EQ(MapLume3ToNoxMsgValidateLevel(2), NOXMSG_VALIDATE_CONTENT);
}

}  // namespace
}  // namespace nox
}  // namespace qmx
