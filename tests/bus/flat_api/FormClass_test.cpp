/*
 * Checks how form classes come into being and are looked up: the built-in set, classes made by
 * attribute calls, and classes read from configuration text, from a class file or from a
 * dictionary message. Most tests create classes and then read attributes back through
 * formclass_get, so the expected numbers spell out the memory layout of a form. Refusals are read
 * from fc_error or f_error straight after the call, before another call can replace the code.
 * Classes live in a registry shared by name and id, which is why a class created early in a test
 * affects later calls in it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FlatApiFixture.h"
#include "bus/flat_api/NoxForms.h"
#include "busbase/NoxFlatApi.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/msg/NoxMsg.h"

namespace qmx {
namespace nox {
namespace {

using test::FlatApiTest;

// formclass_get hands back an integer for whatever attribute is asked, so a text attribute arrives
// as a pointer in that integer and has to be cast before use.
const char* nameOf(FORMCLASS fc) {
  return reinterpret_cast<const char*>(formclass_get(fc, FORMCLASS_NAME));
}

// The size of a primitive is its 4-byte class word plus its data: integer is 4 + 4 = 8, string_32
// is 4 + 32 = 36, and null, which has no data, is the word alone.
TEST_F(FlatApiTest, BuiltInClassesHaveTheirIdsAndSizes) {
  struct Case {
    int id;
    const char* name;
    long size;
    long fixed;
    long primitive;
  } cases[] = {{1, "Formclass Class", 140, 1, 0},
               {2, "Formclass Field Class", 68, 1, 0},
               {3, "Formclass Fields Class", 12, 0, 0},
               {4, "integer", 8, 1, 1},
               {5, "string_32", 36, 1, 1},
               {6, "null", 4, 1, 1}};
  for (const Case& c : cases) {
    FORMCLASS fc = formclass_get_handle_by_id(c.id);
    ASSERT_NE(fc, nullptr) << c.id;
    EXPECT_STREQ(nameOf(fc), c.name);
    EXPECT_EQ(formclass_get(fc, FORMCLASS_SIZE), c.size) << c.name;
    EXPECT_EQ(formclass_get(fc, FORMCLASS_FIXED), c.fixed) << c.name;
    EXPECT_EQ(formclass_get(fc, FORMCLASS_PRIMITIVE), c.primitive) << c.name;
    // Lookup by name must give the same handle as lookup by id, since both lead to one class and
    // not to two equal ones.
    EXPECT_EQ(formclass_get_handle_by_name(c.name), fc);
  }
  // This is the limit when the configuration sets none; the creation test relies on it when it
  // expects id 4096 to be refused as too large.
  EXPECT_EQ(formclass_get_max_class_id(), 4095);
  ASSERT_NE(null_form, nullptr);
  // The built-in classes hold ids 1 to 6, so 7 is the first id that must come back null.
  EXPECT_EQ(formclass_get_handle_by_id(7), nullptr);
}

// Each row breaks one rule and names the error for it. An id, type or size of -1 stands for "not
// given", as the accepted 31-character row shows, whereas -5 is an illegal id. The row "existing
// name" brings the free id 101, so the name alone causes its refusal; "again" is a new name with
// the used id 100, so there it is the id.
TEST_F(FlatApiTest, ClassCreationChecksInOrder) {
  // Takes both the name "taken" and id 100 before the table runs; the rows "existing name" and "id
  // in use" need it to be there.
  ASSERT_NE(primitive("taken", 100, wqt_integer, 4), nullptr);
  std::string name31(31, 'n'), name32(32, 'n');
  struct Case {
    const char* what;
    const char* name;
    int id;
    int primitive;
    int type;
    int size;
    int error;
  } cases[] = {
      {"31 characters", name31.c_str(), -1, 0, -1, -1, 0},
      {"32 characters", name32.c_str(), -1, 0, -1, -1, FC_NAME_TOO_LONG},
      {"empty name", "", -1, 0, -1, -1, FC_UNKNOWN_NAME},
      {"negative id", "neg", -5, 0, -1, -1, FC_ILLEGAL_ID},
      {"existing name", "taken", 101, 1, wqt_integer, 4, FC_EXISTS},
      {"id above the maximum", "big", 4096, 0, -1, -1, FC_ID_TOO_LARGE},
      {"primitive without type", "notype", -1, 1, -1, 4, FC_NO_DATA_TYPE},
      {"primitive without size", "nosize", -1, 1, wqt_string, -1, FC_NO_DATA_TYPE},
      {"id in use", "again", 100, 0, -1, -1, FC_ID_ASSIGNED},
  };
  for (const Case& c : cases) {
    // The attributes are key and value pairs ended by a single -1 in a key's place. A -1 as a
    // value, such as an id not given, does not end the list.
    FORMCLASS fc =
        formclass_create(FORMCLASS_NAME, c.name, FORMCLASS_ID, c.id, FORMCLASS_PRIMITIVE,
                         c.primitive, FORMCLASS_DATA_TYPE, c.type, FORMCLASS_DATA_SIZE, c.size, -1);
    EXPECT_EQ(fc_error, c.error) << c.what;
    // A handle and an error exclude each other: the call returns a class exactly when fc_error is
    // 0.
    EXPECT_EQ(fc != nullptr, c.error == 0) << c.what;
  }
  // The existing class is untouched by the refused duplicate.
  FORMCLASS taken = formclass_get_handle_by_name("taken");
  ASSERT_NE(taken, nullptr);
  // The id attribute also carries flag bits above the id proper, so it is masked before being
  // compared with the plain number 100.
  EXPECT_EQ(formclass_get(taken, FORMCLASS_ID) & FORM_ID_MASK, 100);
  EXPECT_EQ(formclass_get(taken, FORMCLASS_DATA_TYPE), wqt_integer);
  // Unknown attributes are refused.
  EXPECT_EQ(formclass_create(FORMCLASS_INSTANCES, 3, -1), nullptr);
  // The instance count can be read with formclass_get, as the destroy test does, but it is not
  // something a caller may set at creation.
  EXPECT_EQ(fc_error, FC_UNKNOWN_ATTRIBUTE);
}

// A composite form is a 4-byte class word, 4 bytes for the sequence's total and count, a 2-byte
// offset per field padded to a multiple of 4, and then the elements with their own class words.
// Three integers give 8 + 6 + 2 + 24 = 40 bytes, and two give 8 + 4 + 16 = 28, with no padding
// needed.
TEST_F(FlatApiTest, CompositeSizesFollowTheSequenceLayout) {
  FORMCLASS three = formclass_create(FORMCLASS_NAME, "three", -1);
  FORMCLASS two = formclass_create(FORMCLASS_NAME, "two", -1);
  for (const char* f : {"a", "b", "c"})
    formclass_add_field(three, FORMCLASS_FIELD_NAME, f, FORMCLASS_FIELD_CLASS_NAME, "integer", -1);
  // Here the field class is given by id 4, the built-in integer, where the loop above gives it by
  // name; both ways must lead to the same layout.
  for (const char* f : {"a", "b"})
    formclass_add_field(two, FORMCLASS_FIELD_NAME, f, FORMCLASS_FIELD_CLASS_ID, 4, -1);
  EXPECT_EQ(formclass_get(three, FORMCLASS_SIZE), 8 + 6 + 2 + 3 * 8);
  EXPECT_EQ(formclass_get(two, FORMCLASS_SIZE), 8 + 4 + 2 * 8);
  EXPECT_EQ(formclass_get(three, FORMCLASS_NUM_FIELDS), 3);

  formclass_add_field(three, FORMCLASS_FIELD_NAME, "d", FORMCLASS_FIELD_CLASS_NAME, "nosuch", -1);
  EXPECT_EQ(fc_error, FC_UNDEFINED_FIELD_CLASS);
  // A primitive class has no field list, so adding to integer is refused whatever the field looks
  // like.
  formclass_add_field(formclass_get_handle_by_name("integer"), FORMCLASS_FIELD_NAME, "x", -1);
  EXPECT_EQ(fc_error, FC_ADD_FIELD);
  formclass_add_field(three, 7, 1, -1);
  EXPECT_EQ(fc_error, FC_UNKNOWN_ATTRIBUTE);

  // A class cannot hold itself, directly or through a field's class.
  formclass_add_field(three, FORMCLASS_FIELD_NAME, "self", FORMCLASS_FIELD_CLASS_NAME, "three", -1);
  EXPECT_EQ(fc_error, FC_ADD_FIELD);
  FORMCLASS outer = formclass_create(FORMCLASS_NAME, "outer", -1);
  // With "two" inside "outer", putting "outer" into "two" would close a circle and give both an
  // endless size. The check therefore has to look through the field's class and not just compare
  // the two names.
  formclass_add_field(outer, FORMCLASS_FIELD_NAME, "t", FORMCLASS_FIELD_CLASS_NAME, "two", -1);
  formclass_add_field(two, FORMCLASS_FIELD_NAME, "o", FORMCLASS_FIELD_CLASS_NAME, "outer", -1);
  EXPECT_EQ(fc_error, FC_ADD_FIELD);
  // A field class that grows after a container used it leaves the
  // container's recorded size short: its forms are refused, not overrun.
  formclass_add_field(two, FORMCLASS_FIELD_NAME, "c", FORMCLASS_FIELD_CLASS_ID, 4, -1);
  // The third integer takes "two" from 28 to 40 bytes, while "outer" still records the size it
  // worked out for 28. Creating a form from that size would leave too little room for the inner
  // element.
  EXPECT_EQ(form_create(outer), nullptr);
  EXPECT_EQ(f_error, FORM_UNKNOWN_CLASS_ID);
}

// A FIELD_ID holds the class word of the outermost class, the depth of the path, one field index
// per level and a closing -1. For "in.label" the depth is 2, "in" is field 1 of outer and "label"
// is field 1 of inner, which gives 2, 1, 1, -1 after the class word.
TEST_F(FlatApiTest, FieldIdsWalkNestedClassesByName) {
  FORMCLASS inner = formclass_create(FORMCLASS_NAME, "inner", -1);
  formclass_add_field(inner, FORMCLASS_FIELD_NAME, "x", FORMCLASS_FIELD_CLASS_NAME, "integer", -1);
  formclass_add_field(inner, FORMCLASS_FIELD_NAME, "label", FORMCLASS_FIELD_CLASS_NAME, "string_32",
                      -1);
  FORMCLASS outer = formclass_create(FORMCLASS_NAME, "outer", -1);
  formclass_add_field(outer, FORMCLASS_FIELD_NAME, "n", FORMCLASS_FIELD_CLASS_NAME, "integer", -1);
  formclass_add_field(outer, FORMCLASS_FIELD_NAME, "in", FORMCLASS_FIELD_CLASS_NAME, "inner", -1);

  FIELD_ID fid;
  formclass_get_field_id(outer, "in.label", fid);
  EXPECT_EQ(fc_error, 0);
  // The elements of a FIELD_ID are signed, and a class word with its top bit set would read as
  // negative, hence the cast to uint16_t before comparing.
  EXPECT_EQ(static_cast<uint16_t>(fid[0]), formclass_get(outer, FORMCLASS_ID));
  EXPECT_EQ(fid[1], 2);
  EXPECT_EQ(fid[2], 1);
  EXPECT_EQ(fid[3], 1);
  EXPECT_EQ(fid[4], -1);
  // The class of the field is string_32, id 5, with the two top bits set as for the other fixed
  // primitives; a fixed composite such as rec in the pack tests has just the 0x8000 bit.
  EXPECT_EQ(formclass_field_get(outer, fid, FORMCLASS_FIELD_CLASS), 0xC005);
  EXPECT_STREQ(
      reinterpret_cast<const char*>(formclass_field_get(outer, fid, FORMCLASS_FIELD_NAME_TEXT)),
      "label");

  formclass_get_field_id(outer, "in.nosuch", fid);
  EXPECT_EQ(fc_error, FC_UNKNOWN_FIELD);
  // The first part, "in", resolves, but the second does not, so its index slot holds -1 instead of
  // a field number.
  EXPECT_EQ(fid[3], -1);

  formclass_get_field_id(inner, "x", fid);
  // The field id was made for inner, and its first element says so. Using it on outer is refused
  // with -1 and an error, not read as an index into outer's own fields.
  EXPECT_EQ(formclass_field_get(outer, fid, FORMCLASS_FIELD_INDEX), -1);
  EXPECT_EQ(fc_error, FC_ILLEGAL_ID);
}

// A class counts its live forms, and destroying it is refused while the count is above zero,
// because a form is laid out and read by its class. The refused call must leave the class
// registered, and the same call succeeds once the form is gone.
TEST_F(FlatApiTest, DestroyWaitsForLiveForms) {
  FORMCLASS fc = primitive("price_v", 50, wqt_double, 8);
  FORM form = form_create(fc);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(formclass_get(fc, FORMCLASS_INSTANCES), 1);
  formclass_destroy(fc);
  EXPECT_EQ(fc_error, FC_INSTANCES_EXIST);
  EXPECT_EQ(formclass_get_handle_by_id(50), fc);
  form_destroy(form);
  formclass_destroy(fc);
  EXPECT_EQ(fc_error, 0);
  EXPECT_EQ(formclass_get_handle_by_id(50), nullptr);
  EXPECT_EQ(formclass_get_handle_by_name("price_v"), nullptr);
  // The id and the name can be used again.
  EXPECT_NE(primitive("price_v", 50, wqt_double, 8), nullptr);
}

// Supplies a Forms section of its own so that classes and the id limit come from configuration.
// The text is chosen to hit edge cases: a limit above the allowed one, fields named before their
// classes are defined, a wrong DATA_SIZE and an unknown type.
class FormsSectionTest : public FlatApiTest {
 protected:
  std::string formsSection() const override {
    return "  MAX_FORM_CLASS_ID 20000;\n"
           "  QUOTE { CLASS_ID 300; FIELDS { BID; ASK; NAME { FIELD_CLASS_NAME string_32; } } }\n"
           "  BID { CLASS_ID 301; DATA_TYPE wqt_short; }\n"
           "  ASK { CLASS_ID 302; DATA_TYPE integer; DATA_SIZE 8; }\n"
           "  BAD { DATA_TYPE nonsense; }\n";
  }
};

TEST_F(FormsSectionTest, ConfigurationDefinesClassesAndTheLimit) {
  // The section asks for 20000, which is above the permitted 16380. The result is 16380 and not
  // the 4095 that applies when nothing is configured.
  EXPECT_EQ(formclass_get_max_class_id(), 16380);
  std::string out = output();
  EXPECT_NE(out.find("\nForms: Error, Max form class ids allowed is 16380.\n"), std::string::npos);
  EXPECT_NE(out.find("Forms: Setting Max form class ids to default of 16380.\n"),
            std::string::npos);

  // A field whose class is defined later in the section is made on demand.
  FORMCLASS bid = formclass_get_handle_by_name("BID");
  ASSERT_NE(bid, nullptr);
  // BID gives no DATA_SIZE, so the size follows from wqt_short: 2 bytes of data, and 6 with the
  // class word.
  EXPECT_EQ(formclass_get(bid, FORMCLASS_DATA_SIZE), 2);
  EXPECT_EQ(formclass_get(bid, FORMCLASS_SIZE), 6);
  FORMCLASS ask = formclass_get_handle_by_name("ASK");
  ASSERT_NE(ask, nullptr);
  // The wrong size for ASK is warned about but kept, so its element takes 4 + 8 = 12 bytes in
  // QUOTE below.
  EXPECT_EQ(formclass_get(ask, FORMCLASS_DATA_SIZE), 8);
  EXPECT_NE(out.find("Forms:  warning, field \"ASK\" DATA_SIZE 8 should be 4\n"),
            std::string::npos);

  FORMCLASS quote = formclass_get_handle_by_id(300);
  ASSERT_NE(quote, nullptr);
  EXPECT_STREQ(nameOf(quote), "QUOTE");
  EXPECT_EQ(formclass_get(quote, FORMCLASS_NUM_FIELDS), 3);
  // Word, total and count take 8, three offsets 6 with 2 of padding, BID 6 rounded up to 8, ASK 12
  // and NAME 4 + 32 = 36, in all 72 bytes.
  EXPECT_EQ(formclass_get(quote, FORMCLASS_SIZE), 8 + 6 + 2 + 8 + 12 + 36);

  // A definition that cannot be read is dropped and reported by itself; the other classes of the
  // section are still made.
  EXPECT_EQ(formclass_get_handle_by_name("BAD"), nullptr);
  EXPECT_NE(out.find("failed reading formclass BAD (error 10)"), std::string::npos);
}

TEST_F(FlatApiTest, ClassFilesDefineClassesAndReportFailures) {
  std::string path = tmp_.write("classes.cf",
                                "LEVEL { DATA_TYPE wqt_u_short; }\n"
                                "BOOK { FIELDS { LEVEL; LEVEL2 { FIELD_CLASS_NAME LEVEL; } } }\n"
                                "LOOP { FIELDS { LOOP; } }\n");
  // The call returns 1 although LOOP cannot be made, so a failed class shows in the output and not
  // in the result. A null or unreadable file name gives 0.
  EXPECT_EQ(formclass_create_classes_from_file(path.c_str()), 1);
  FORMCLASS book = formclass_get_handle_by_name("BOOK");
  ASSERT_NE(book, nullptr);
  // The field LEVEL names no class and takes the one with its own name; LEVEL2 has to say
  // FIELD_CLASS_NAME, as no class is called LEVEL2.
  EXPECT_EQ(formclass_get(book, FORMCLASS_NUM_FIELDS), 2);
  // A class that names itself as a field cannot be made and is reported.
  EXPECT_EQ(formclass_get_handle_by_name("LOOP"), nullptr);
  EXPECT_NE(output().find("failed reading formclass LOOP"), std::string::npos);

  EXPECT_EQ(formclass_create_classes_from_file(nullptr), 0);
  EXPECT_NE(output().find("Form classes file name is NULL\n"), std::string::npos);
  EXPECT_EQ(formclass_create_classes_from_file(tmp_.file("missing.cf").c_str()), 0);
}

// Follows a data dictionary and a RIDS message into classes: an entry's index in the dictionary
// becomes its class id, and each record in RIDS becomes a composite of those field classes.
TEST_F(FlatApiTest, ConcentratorDictionaryAndRecordsBecomeClasses) {
  // Field ids are class ids; the built-in classes hold 1 to 6.
  NoxMsg_dict entries[16] = {};
  char bid[] = "BID", ask[] = "ASK", sym[] = "SYM";
  entries[10] = {bid, 8, wqt_double, 0};
  entries[11] = {ask, 8, wqt_double, 0};
  entries[15] = {sym, 12, wqt_string, 0};
  // The second argument is the highest field id and not a count: the array has 16 entries, with
  // indexes 0 to 15.
  ASSERT_EQ(NoxMsg::SetDataDictionary(entries, 15), NoxMsg_OK);

  NoxMsg msg;
  NoxMsg rids;
  // The first number is the id of the record's own class and the rest are field ids. Of the four
  // listed, 99 drops out, which leaves the three fields expected below.
  uint16_t quote[] = {400, 10, 15, 11, 99};  // 99 is above the dictionary and skipped
  ASSERT_TRUE(rids.Append("QUOTE", quote, 5, NOXMSG_UINT, 2).ok());
  ASSERT_TRUE(msg.Append("RIDS", &rids).ok());
  EXPECT_EQ(formclass_create_classes_from_DOV(&msg), 1);
  // The dictionary is shared by the whole process, so it is taken out before the assertions, which
  // could otherwise end the test with a pointer to the local array still installed. The classes
  // must stand without it.
  NoxMsg::SetDataDictionary(static_cast<const NoxDataDict*>(nullptr));

  FORMCLASS s = formclass_get_handle_by_name("SYM");
  ASSERT_NE(s, nullptr);
  // Field id 15 is 0x000F, and the two top bits of a fixed primitive make it 0xC00F.
  EXPECT_EQ(formclass_get(s, FORMCLASS_ID), 0xC00F);
  EXPECT_EQ(formclass_get(s, FORMCLASS_DATA_SIZE), 12);
  FORMCLASS q = formclass_get_handle_by_name("QUOTE");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(formclass_get(q, FORMCLASS_ID) & FORM_ID_MASK, 400);
  EXPECT_EQ(formclass_get(q, FORMCLASS_NUM_FIELDS), 3);
  FIELD_ID fid;
  formclass_get_field_id(q, "SYM", fid);
  // Fields keep the order of the record, 10, 15, 11, so SYM is at index 1; sorted by id it would
  // be at 2.
  EXPECT_EQ(fid[2], 1);
}

}  // namespace
}  // namespace nox
}  // namespace qmx
