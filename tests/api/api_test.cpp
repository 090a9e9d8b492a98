// The exported interface's frame: error text, version, entry checks, the
// report buffer.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/version.h>
}

#include "api/entry.h"
#include "api/error.h"
#include "api/result.h"
#include "support/testutil.h"

using namespace bv;

TEST(Api, LastErrorIsNeverNullAndEmptyAtStart) {
  const char *e = last_error();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e, "");
}

TEST(Api, VersionTextIsStableAndNamesLibavformat) {
  const char *a = version_text();
  const char *b = version_text();
  EXPECT_EQ(a, b);
  char want[160];
  std::snprintf(want, sizeof want, "1.0.2 (libavformat %d.%d.%d, RNNoise)",
                LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR, LIBAVFORMAT_VERSION_MICRO);
  EXPECT_STREQ(a, want);
}

TEST(Api, MissingArgumentsGiveNullArgsAndTouchNothing) {
  const char *out = "caller's";
  const char *in = "/etc/hostname";
  struct Case {
    int rc;
  } cases[] = {
      {op_probe(nullptr, &out)},
      {op_probe(in, nullptr)},
      {op_enhance(nullptr, "/tmp/x.wav", nullptr, &out)},
      {op_enhance(in, nullptr, nullptr, &out)},
      {op_enhance(in, "/tmp/x.wav", nullptr, nullptr)},
      {op_batch(nullptr, "/tmp/o", nullptr, &out)},
      {op_batch("/tmp", nullptr, nullptr, &out)},
      {op_batch("/tmp", "/tmp/o", nullptr, nullptr)},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.rc, -1);
  EXPECT_STREQ(last_error(), "null args");
  EXPECT_STREQ(out, "caller's");
}

TEST(Api, PathsThatAreNotRegularFilesAreNotFound) {
  bvtest::TempDir dir;
  const char *out = "caller's";
  for (const std::string &p : {dir.path(), dir.file("missing.wav"), std::string("/dev/null")}) {
    EXPECT_EQ(op_probe(p.c_str(), &out), -1);
    EXPECT_EQ(std::string(last_error()), "file not found: " + p);
    EXPECT_EQ(op_enhance(p.c_str(), dir.file("o.wav").c_str(), nullptr, &out), -1);
    EXPECT_EQ(std::string(last_error()), "file not found: " + p);
  }
  EXPECT_EQ(op_batch(dir.file("missing").c_str(), dir.file("o").c_str(), nullptr, &out), -1);
  EXPECT_EQ(std::string(last_error()), "input dir not found: " + dir.file("missing"));
  EXPECT_EQ(op_batch("/etc/hostname", dir.file("o").c_str(), nullptr, &out), -1);
  EXPECT_STREQ(last_error(), "input dir not found: /etc/hostname");
  EXPECT_STREQ(out, "caller's");
  EXPECT_FALSE(bvtest::file_exists(dir.file("o")));
}

TEST(Api, SetErrCutsAt1023BytesAndMayQuoteItself) {
  std::string longmsg(3000, 'x');
  set_err("%s", longmsg.c_str());
  EXPECT_EQ(std::strlen(g_err), 1023u);
  set_err("inner");
  set_err("outer: %s", g_err);
  EXPECT_STREQ(g_err, "outer: inner");
  clear_err();
}

TEST(Api, SetErrEchoesWithEmptyDebugVariable) {
  bvtest::ScopedEnv env("BV_DEBUG", "");
  bvtest::StderrCapture cap;
  set_err("something %d", 42);
  EXPECT_EQ(cap.text(), "[BV] something 42\n");
  clear_err();
}

TEST(Api, SetErrIsSilentWithoutDebugVariable) {
  bvtest::ScopedEnv env("BV_DEBUG", nullptr);
  bvtest::StderrCapture cap;
  set_err("quiet");
  EXPECT_EQ(cap.text(), "");
  clear_err();
}

TEST(Api, FinishJsonCompactTextInTheFixedBuffer) {
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, root);
  yyjson_mut_obj_add_real(doc, root, "a", 1.0);
  yyjson_mut_obj_add_int(doc, root, "b", 2);
  yyjson_mut_obj_add_str(doc, root, "c", "x/\xc3\xa9");
  const char *out = nullptr;
  ASSERT_EQ(finish_json(doc, &out), 0);
  EXPECT_EQ(out, json);
  EXPECT_STREQ(out, "{\"a\":1.0,\"b\":2,\"c\":\"x/\xc3\xa9\"}");
  yyjson_mut_doc_free(doc);
}

TEST(Api, FinishJsonFailuresLeaveOutJsonAlone) {
  const char *out = "caller's";
  EXPECT_EQ(finish_json(nullptr, &out), -1);
  EXPECT_STREQ(last_error(), "json serialize failed");

  auto one_value_doc = [](auto add) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    add(doc, root);
    return doc;
  };
  yyjson_mut_doc *bad[] = {
      yyjson_mut_doc_new(nullptr), // no root
      one_value_doc([](yyjson_mut_doc *d, yyjson_mut_val *r) {
        yyjson_mut_obj_add_real(d, r, "x", -HUGE_VAL);
      }),
      one_value_doc([](yyjson_mut_doc *d, yyjson_mut_val *r) {
        yyjson_mut_obj_add_str(d, r, "x", "\xff\xfe");
      }),
  };
  for (yyjson_mut_doc *doc : bad) {
    clear_err();
    EXPECT_EQ(finish_json(doc, &out), -1);
    EXPECT_STREQ(last_error(), "json serialize failed");
    yyjson_mut_doc_free(doc);
  }
  EXPECT_STREQ(out, "caller's");
}

TEST(Api, ReportLongerThanTheBufferIsReturnedWhole) {
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, root);
  std::string big(200000, 'y');
  yyjson_mut_obj_add_strcpy(doc, root, "big", big.c_str());
  const char *out = nullptr;
  ASSERT_EQ(finish_json(doc, &out), 0);
  EXPECT_EQ(std::string(out), "{\"big\":\"" + big + "\"}");
  yyjson_mut_doc_free(doc);

  // A report that fits afterwards is back at the fixed buffer's address.
  doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_doc_set_root(doc, yyjson_mut_obj(doc));
  ASSERT_EQ(finish_json(doc, &out), 0);
  EXPECT_EQ(out, json);
  EXPECT_STREQ(out, "{}");
  yyjson_mut_doc_free(doc);
}
