#include "busmsg/cfile/cfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "busrt_cfile_util.h"
#include "busrt_test_util.h"
#include "support/TempDir.h"

using namespace qmx::nox;

namespace {

using busrt_test::dumpTree;
using qmx::test::EnvGuard;
using qmx::test::TempDir;

class CfileIfaceTest : public qmx::test::TempDirTest {
 protected:
  CFILE* open(const std::string& text) {
    std::string p = tmp_.write("c.cf", text);
    CFILE* h = cfile_create(p.c_str());
    EXPECT_NE(h, nullptr);
    return h;
  }
};

TEST_F(CfileIfaceTest, CreateMissingFileFails) {
  busrt_test::SinkCapture sink;
  std::string p = tmp_.file("nofile.cf");
  cfile_message = 0;
  EXPECT_EQ(cfile_create(p.c_str()), nullptr);
  EXPECT_EQ(cfile_message, CFILE_ERR_IN_READ);
  EXPECT_EQ(sink.err(), p + " line 0:  Can't find readable " + p + ".\n");
}

std::vector<std::string> g_messages;
void collect(const char* m) { g_messages.push_back(m); }

TEST_F(CfileIfaceTest, CreateRefusesADirectoryWithAReason) {
  g_messages.clear();
  cfile_message = 0;
  EXPECT_EQ(cfile_usepath_create(tmp_.path().c_str(), nullptr, 0, collect), nullptr);
  EXPECT_EQ(cfile_message, CFILE_ERR_IN_READ);
  EXPECT_EQ(g_messages,
            std::vector<std::string>{"Can't read " + tmp_.path() + ": is a directory."});
}

TEST_F(CfileIfaceTest, ErrorCallbackAndPathsOfOpenedFiles) {
  TempDir inc;
  inc.write("one.cf", "x 1;\n");
  inc.write("two.cf", "y 2; bad words here;\n");
  EnvGuard path("cfile_path", inc.path().c_str());
  std::string main =
      tmp_.write("m.cf", "CFILE_INCLUDE one.cf;\nCFILE_INCLUDES { two.cf; }\nz 3;\n");
  g_messages.clear();
  CFILE* h = cfile_usepath_create(main.c_str(), nullptr, 0, collect);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(cfile_message, CFILE_OK);
  EXPECT_EQ(std::string(h->paths), main + " " + inc.file("one.cf") + " " + inc.file("two.cf"));
  EXPECT_EQ(g_messages, std::vector<std::string>{"Missing semi-colon"});
  EXPECT_EQ(cfile_count_children(h, nullptr), 3);
  cfile_destroy(h);
  cfile_destroy(nullptr);
}

TEST_F(CfileIfaceTest, CreateEnvSearchesCfilePath) {
  TempDir dir;
  dir.write("e.cf", "k v;");
  EnvGuard path("cfile_path", ("/no/such:" + dir.path()).c_str());
  CFILE* h = cfile_create_env("e.cf");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(cfile_token_read(cfile_find(h, nullptr, "k"), 3)), "v");
  cfile_destroy(h);
}

TEST_F(CfileIfaceTest, NavigationAndNullArguments) {
  CFILE* h = open("a 1; g { b 2; c 3; } d 4;");
  NoxCfileToken* g = cfile_find(h, nullptr, "g");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(cfile_count_children(h, g), 2);
  EXPECT_STREQ(cfile_first_child(h, g)->name, "b");
  EXPECT_STREQ(cfile_last_child(h, g)->name, "c");
  EXPECT_STREQ(cfile_sibling(h, g)->name, "d");
  EXPECT_STREQ(cfile_prev_sibling(h, g)->name, "a");
  EXPECT_EQ(cfile_find(h, g, "c"), cfile_last_child(h, g));
  EXPECT_EQ(cfile_GetNoxCfile(h), h->tree);
  EXPECT_EQ(cfile_GetNoxCfileToken(g), g);
  EXPECT_EQ(cfile_get(h, 1), 0);

  // Null handle and token: 0/null at once, status left alone.
  cfile_message = -77;
  EXPECT_EQ(cfile_find(nullptr, nullptr, "a"), nullptr);
  EXPECT_EQ(cfile_count_children(nullptr, nullptr), 0);
  EXPECT_EQ(cfile_token_read(nullptr, 2), 0);
  EXPECT_EQ(cfile_token_get(nullptr, 1), 0);
  EXPECT_EQ(cfile_message, -77);
  cfile_destroy(h);
}

TEST_F(CfileIfaceTest, TokenReadByType) {
  EnvGuard env("BUSRT_X", "ex");
  CFILE* h = open("r 2.5; i 10; t abc; b yes; e $BUSRT_X;");
  NoxCfileToken* r = cfile_find(h, nullptr, "r");
  double* d = reinterpret_cast<double*>(cfile_token_read(r, CFILE_TYPE_DOUBLE));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(*d, 2.5);
  EXPECT_EQ(cfile_message, CFILE_OK);
  EXPECT_EQ(cfile_token_read(r, CFILE_TYPE_INT), 0);
  EXPECT_EQ(cfile_message, CFILE_ERR_IN_PARSE_FUNC);
  NoxCfileToken* i = cfile_find(h, nullptr, "i");
  EXPECT_EQ(cfile_token_read(i, CFILE_TYPE_INT), 10);
  EXPECT_EQ(cfile_message, CFILE_OK);
  EXPECT_EQ(cfile_token_read(cfile_find(h, nullptr, "b"), CFILE_TYPE_BOOLEAN), 1);
  EXPECT_EQ(cfile_token_read(cfile_find(h, nullptr, "t"), CFILE_TYPE_BOOLEAN), 0);
  EXPECT_EQ(cfile_message, CFILE_ERR_IN_PARSE_FUNC);
  EXPECT_STREQ(reinterpret_cast<char*>(cfile_token_read(cfile_find(h, nullptr, "e"), 4)), "ex");
  // Any other code: integer, else double, else text.
  EXPECT_EQ(cfile_token_read(i, 99), 10);
  EXPECT_EQ(*reinterpret_cast<double*>(cfile_token_read(r, 0)), 2.5);
  EXPECT_STREQ(reinterpret_cast<char*>(cfile_token_read(cfile_find(h, nullptr, "t"), 1)), "abc");
  cfile_destroy(h);
}

int parseHex(const char* value, intptr_t* w1, intptr_t* w2) {
  *w1 = 99;
  *w2 = strtol(value, nullptr, 16);
  return 0;
}

TEST_F(CfileIfaceTest, TokenReadByFunc) {
  CFILE* h = open("h ff; g { x 1; }");
  EXPECT_EQ(cfile_token_read_by_func(cfile_find(h, nullptr, "h"), parseHex), 255);
  EXPECT_EQ(cfile_token_read_by_func(cfile_find(h, nullptr, "g"), parseHex), 0);
  cfile_destroy(h);
}

TEST_F(CfileIfaceTest, TokenGetAndSet) {
  CFILE* h = open("i 10;\nf 1e3;\nt abc;");
  NoxCfileToken* i = cfile_find(h, nullptr, "i");
  EXPECT_EQ(cfile_token_get(i, CFILE_ATTR_TYPE), CFILE_TYPE_INT);
  EXPECT_EQ(cfile_token_get(cfile_find(h, nullptr, "f"), CFILE_ATTR_TYPE), CFILE_TYPE_DOUBLE);
  EXPECT_EQ(cfile_token_get(cfile_find(h, nullptr, "t"), CFILE_ATTR_TYPE), CFILE_TYPE_STRING);
  EXPECT_EQ(cfile_token_get(cfile_find(h, nullptr, "t"), CFILE_ATTR_LINE), 3);
  EXPECT_STREQ(reinterpret_cast<char*>(cfile_token_get(i, CFILE_ATTR_NAME)), "i");
  EXPECT_EQ(cfile_token_get(i, 7), 0);
  EXPECT_EQ(cfile_message, CFILE_ERR_UNKNOWN_TOKEN_ATTR);

  // Type and line take an argument that is skipped; unknown codes take none.
  cfile_token_set(i, CFILE_ATTR_TYPE, 5, 42, CFILE_ATTR_NAME, "j", CFILE_ATTR_LINE, 9,
                  CFILE_ATTR_VALUE, "11", CFILE_ATTR_END);
  EXPECT_STREQ(i->name, "j");
  EXPECT_STREQ(i->value, "11");
  EXPECT_EQ(i->line, 1u);
  cfile_destroy(h);
}

TEST_F(CfileIfaceTest, ReadAttrList) {
  EnvGuard env("BUSRT_Y", "why");
  CFILE* h = open("g { n 5; s str; e $BUSRT_Y; d 0.25; b false; bad x; }");
  NoxCfileToken* g = cfile_find(h, nullptr, "g");
  int n = 0, bad = 77, missing = -1;
  char* s = nullptr;
  char buf[16] = "";
  char* e = buf;
  double d = 0;
  char b = 1;
  cfile_read_attr_list(h, g, "n", CFILE_TYPE_INT, &n, "s", CFILE_TYPE_STRING, &s, "e",
                       CFILE_TYPE_STRENV, &e, "d", CFILE_TYPE_DOUBLE, &d, "b", CFILE_TYPE_BOOLEAN,
                       &b, "bad", CFILE_TYPE_INT, &bad, "nothere", CFILE_TYPE_INT, &missing,
                       CFILE_END_LIST);
  EXPECT_EQ(cfile_message, CFILE_OK);
  EXPECT_EQ(n, 5);
  EXPECT_STREQ(s, "str");
  EXPECT_STREQ(buf, "why");
  EXPECT_EQ(d, 0.25);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(bad, 77);      // not convertible: unchanged, no code
  EXPECT_EQ(missing, -1);  // absent: unchanged

  // A type code outside the table sets -23; the rest of the list still applies.
  int later = 0;
  cfile_read_attr_list(h, g, "n", 9, &n, "n", CFILE_TYPE_INT, &later, CFILE_END_LIST);
  EXPECT_EQ(cfile_message, CFILE_ERR_ILLEGAL_TYPE);
  EXPECT_EQ(later, 5);
  cfile_destroy(h);
}

int stopAtC(CFILE*, NoxCfileToken* t, void* user) {
  static_cast<std::vector<std::string>*>(user)->push_back(t->name);
  return strcmp(t->name, "c") == 0 ? 42 : 0;
}

TEST_F(CfileIfaceTest, ApplyStopsAtFirstNonZero) {
  CFILE* h = open("a 1; b 2; c 3; d 4;");
  std::vector<std::string> seen;
  EXPECT_EQ(cfile_apply_func_to_children(h, nullptr, stopAtC, &seen), 42);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  cfile_destroy(h);
}

TEST_F(CfileIfaceTest, AddChildSiblingDeleteAndWrite) {
  CFILE* h = open("a 1;");
  NoxCfileToken* c = cfile_token_add_child(h, nullptr, CFILE_ATTR_NAME, "new", CFILE_ATTR_VALUE,
                                           "v", CFILE_ATTR_END);
  EXPECT_EQ(cfile_find(h, nullptr, "new"), c);
  NoxCfileToken* s = cfile_token_add_sibling(cfile_find(h, nullptr, "a"), CFILE_ATTR_NAME, "b",
                                             CFILE_ATTR_VALUE, "2", CFILE_ATTR_END);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(cfile_token_add_sibling(h->tree, CFILE_ATTR_NAME, "x", CFILE_ATTR_END), nullptr);
  EXPECT_EQ(cfile_token_add_sibling(nullptr, CFILE_ATTR_END), nullptr);
  EXPECT_EQ(dumpTree(h->tree), "[a]=[1];[b]=[2];[new]=[v];");
  cfile_token_delete(s);
  cfile_token_delete(nullptr);

  std::string out = tmp_.file("out.cf");
  EXPECT_EQ(cfile_write(h, out.c_str()), 1);
  EXPECT_EQ(cfile_message, CFILE_OK);
  EXPECT_EQ(TempDir::read(out), "{\n  a 1;\n  new v;\n}\n");
  {
    busrt_test::SinkCapture sink;
    EXPECT_EQ(cfile_write(h, "/no/such/dir/x.cf"), 0);
    EXPECT_EQ(cfile_message, CFILE_ERR_IN_WRITE);
    EXPECT_EQ(cfile_write(nullptr, out.c_str()), 0);
    EXPECT_EQ(cfile_message, CFILE_ERR_IN_WRITE);
  }
  TempDir first, second;
  EnvGuard path("cfile_path", (first.path() + ":" + second.path()).c_str());
  EXPECT_EQ(cfile_usepath_write(h, "u.cf"), 1);
  EXPECT_EQ(TempDir::read(first.file("u.cf")), "{\n  a 1;\n  new v;\n}\n");
  cfile_destroy(h);
}

TEST(CfileErrStrTest, Names) {
  struct Row {
    int code;
    const char* name;
  } rows[] = {
      {0, "CFILE_OK"},
      {-1, "CFILE_MSG_END_LIST"},
      {-15, "CFILE_ERR_IN_READ"},
      {-23, "CFILE_ERR_ILLEGAL_TYPE"},
      {-29, "CFILE_ERR_IN_WRITE"},
      {5, "Unknown error value"},
      {-4, "Unknown error value"},
      {-30, "Unknown error value"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_STREQ(cfile_err_str(r.code), r.name);
  }
}

TEST(CfileErrorPrintTest, SkipsCannotAccess) {
  busrt_test::SinkCapture sink;
  cfile_create_error_print("cannot access x");
  cfile_create_error_print("real problem");
  EXPECT_EQ(sink.err(), "real problem\n");
}

}  // namespace
