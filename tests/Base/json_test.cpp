/*
 * Checks the JSON document classes: the tolerant reader, the compact writer, member access and the
 * factory with its global document list. RoundTrip joins reader and writer, so most reading cases
 * compare the text written back, and the writing cases feed their output through it again. Members
 * are shared pointers that can hold nested documents, created on demand. The last test exchanges
 * files with a Python script to compare both directions against an independent JSON
 * implementation.
 */
#include "jxoJSON.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "jxoPlatform_Exceptions.h"
#include "test_process.h"

namespace {

// The text is returned even when Read fails, which shows what the reader kept. Both out parameters
// may be null.
std::string RoundTrip(std::string_view in, int* count = nullptr, bool* ok = nullptr) {
  TjxoJSON doc;
  bool r = doc.Read(in);
  if (ok) *ok = r;
  if (count) *count = doc.GetCount();
  return doc.GetText();
}

// Here count covers top-level members only, and complete is the value Read returns.
struct ReadCase {
  const char* name;
  std::string in;
  std::string out;
  int count;
  bool complete;
};

TEST(JSONRead, TolerantReaderTable) {
  // When reading stops, the members finished before that point stay. Thus {"a":1,"b": gives
  // {"a":1} with count 1 and false, while a missing comma is tolerated and still counts as
  // complete.
  const ReadCase cases[] = {
      {"six members back unchanged", R"({"n":12,"s":"x","t":true,"z":null,"a":[1,2],"o":{}})",
       R"({"n":12,"s":"x","t":true,"z":null,"a":[1,2],"o":{}})", 6, true},
      {"blank before [ reads as empty object", " [1,2]", "{}", 0, false},
      {"blanks around commas dropped", "[1 , 2 ,\n 3]", "[1,2,3]", 3, true},
      {"comments before and between members", "# head\n{\"a\":1, # between\n \"b\":2}", R"({"a":1,"b":2})", 2,
       true},
      {"missing comma", R"({"a":1 "b":"x"})", R"({"a":1,"b":"x"})", 2, true},
      {"comma before closing brace", R"({"a":1,"b":2,})", R"({"a":1,"b":2})", 2, true},
      {"cut off after first member", R"({"a":1,"b":)", R"({"a":1})", 1, false},
      {"cut off inside a string", R"({"a":1,"b":"abc)", R"({"a":1})", 1, false},
      {"escaped quote kept", R"({"s":"a\"b"})", R"({"s":"a\"b"})", 1, true},
      {"escaped backslash before }", R"({"p":"C:\\d\\"})", R"({"p":"C:\\d\\"})", 1, true},
      {"escaped backslash before a blank", R"({"p":"C:\\d\\" , "q":1})", R"({"p":"C:\\d\\","q":1})", 2, true},
      {"number text kept exactly", R"({"n":+007.50e+3,"m":-0})", R"({"n":+007.50e+3,"m":-0})", 2, true},
      {"number without digits after dot stops", R"({"a":1,"n":1.})", R"({"a":1})", 1, false},
      {"upper-case literals written lower", R"({"b":TRUE,"c":False,"d":NULL})", R"({"b":true,"c":false,"d":null})",
       3, true},
      {"misspelt literal stops", R"({"a":1,"b":trux})", R"({"a":1})", 1, false},
      {"literal cut at end of text", R"({"a":1,"b":tr)", R"({"a":1})", 1, false},
      {"bad escape stops", R"({"a":1,"b":"\x"})", R"({"a":1})", 1, false},
      {"short unicode escape stops", R"({"a":1,"b":"\u12"})", R"({"a":1})", 1, false},
      {"non-hex unicode escape stops", R"({"a":1,"b":"\u12G4"})", R"({"a":1})", 1, false},
      {"raw control character stops", "{\"a\":1,\"b\":\"x\ty\"}", R"({"a":1})", 1, false},
      {"backslash at end of text", "{\"a\":\"\\", "{}", 0, false},
      {"nested arrays and objects", R"([[1,[2,{}]],{"a":[]},"s",null])", R"([[1,[2,{}]],{"a":[]},"s",null])", 4,
       true},
      {"partial nested object is kept", R"({"a":{"b":1,"c":})", R"({"a":{"b":1}})", 1, false},
      {"no object at all", "hello", "{}", 0, false},
      {"empty text", "", "{}", 0, false},
      {"empty array", "[]", "[]", 0, true},
      {"escapes decoded and written in short form", R"({"s":"\u0041\/\u00e9\ud83d\ude00\u0001"})",
       "{\"s\":\"A/\xC3\xA9\xF0\x9F\x98\x80\\u0001\"}", 1, true},
      {"lone surrogate becomes U+FFFD", R"({"s":"\ud800x"})", "{\"s\":\"\xEF\xBF\xBDx\"}", 1, true},
      {"pretty printed", "{\n  \"Image\": {\n    \"Width\": 800,\n    \"Title\": \"View from 15th Floor\",\n"
                         "    \"Animated\" : false,\n    \"IDs\": [116, 943, 234, 38793]\n  }\n}\n",
       R"({"Image":{"Width":800,"Title":"View from 15th Floor","Animated":false,"IDs":[116,943,234,38793]}})", 1,
       true},
  };
  for (const auto& c : cases) {
    // -1 is no valid count, so a count left unset cannot pass for an empty document.
    int count = -1;
    bool ok = false;
    EXPECT_EQ(RoundTrip(c.in, &count, &ok), c.out) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
    EXPECT_EQ(ok, c.complete) << c.name;
  }
}

TEST(JSONRead, MembersKindsAndValues) {
  TjxoJSON doc;
  ASSERT_TRUE(doc.Read(R"({"s":"a\"b\\c","n":-1.5E3,"b":True,"z":null,"l":[1,"x"],"o":{"k":"v"}})"));
  auto s = doc.GetNode("s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetJSONType(), jxoJSONString);
  EXPECT_EQ(s->AsString(), "a\"b\\c");
  EXPECT_EQ(doc.GetNode("n")->GetJSONType(), jxoJSONNumber);
  // The number keeps its spelling as text; the conversions to -1500 happen on access.
  EXPECT_EQ(doc.GetNode("n")->AsString(), "-1.5E3");
  EXPECT_DOUBLE_EQ(doc.GetNode("n")->AsDouble(), -1500);
  EXPECT_EQ(doc.GetNode("n")->AsInt64(), -1500);
  EXPECT_EQ(doc.GetNode("b")->GetJSONType(), jxoJSONBoolean);
  // Literals are accepted in mixed case but kept in lower case.
  EXPECT_EQ(doc.GetNode("b")->AsString(), "true");
  EXPECT_TRUE(doc.GetNode("b")->AsBoolean());
  EXPECT_EQ(doc.GetNode("z")->GetJSONType(), jxoJSONNull);
  auto l = doc.GetNode("l");
  EXPECT_EQ(l->GetJSONType(), jxoJSONList);
  EXPECT_EQ(l->GetCount(), 2);
  EXPECT_EQ(l->GetItem(1)->AsString(), "x");
  EXPECT_EQ(l->AsString(), R"([1,"x"])");
  // A list member gives the same text directly and through its nested document.
  EXPECT_EQ(l->GetJSONObject()->GetText(), R"([1,"x"])");
  auto o = doc.GetNode("o");
  EXPECT_EQ(o->GetJSONType(), jxoJSONObject);
  EXPECT_EQ(o->GetNode("k")->AsString(), "v");
  EXPECT_EQ(o->AsString(), R"({"k":"v"})");
  // Lookup is case-sensitive and the first of equal names wins.
  EXPECT_EQ(doc.GetNode("S"), nullptr);
  TjxoJSON dup;
  dup.Read(R"({"a":1,"a":2})");
  EXPECT_EQ(dup.GetNode("a")->AsInt64(), 1);
  // A bare true or false name keeps the text without its first and last letter.
  TjxoJSON bare;
  ASSERT_TRUE(bare.Read(R"({true:1})"));
  EXPECT_EQ(bare.GetItem(0)->GetName(), "ru");
}

TEST(JSONRead, NestingLimitStopsWithoutCrash) {
  // Depth 2 gives "[[]]", so the depth is the number of arrays open at once.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  int count = 0;
  bool ok = false;
  EXPECT_EQ(RoundTrip(nested(jxoJSONMaxDepth), &count, &ok), nested(jxoJSONMaxDepth));
  EXPECT_TRUE(ok);
  // One level beyond the limit is enough to make Read fail, although the brackets are balanced.
  RoundTrip(nested(jxoJSONMaxDepth + 1), &count, &ok);
  EXPECT_FALSE(ok);
  // A hostile depth ends like malformed input: no deeper than the limit.
  TjxoJSON doc;
  EXPECT_FALSE(doc.Read(std::string(200000, '[')));
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{\"k\":";
  // Checks the limit on the object path as well. The top-level member survives the stop, so the
  // count is 1.
  EXPECT_FALSE(doc.Read(deep + "1"));
  EXPECT_EQ(doc.GetCount(), 1);
  int levels = 0;
  // Follows the first member downwards while it is an object, which measures how many levels were
  // really built.
  for (auto m = doc.GetItem(0); m && m->GetJSONType() == jxoJSONObject; m = m->GetItem(0)) ++levels;
  EXPECT_LE(levels, jxoJSONMaxDepth);
}

TEST(JSONWrite, AddPairTable) {
  struct Case {
    const char* name;
    // Fills an empty document through the public calls; the expected text is what GetText then
    // gives.
    std::function<void(TjxoJSON&)> build;
    std::string text;
  };
  const Case cases[] = {
      {"empty object", [](TjxoJSON&) {}, "{}"},
      {"empty array", [](TjxoJSON& d) { d.SetIsArray(true); }, "[]"},
      {"each kind",
       [](TjxoJSON& d) {
         d.AddPair("s", "v");
         d.AddPair("i", 7);
         // The value lies outside the 32-bit range, so a narrowing overload would show in the
         // text.
         d.AddPair("l", int64_t{-9000000000});
         d.AddPair("u", 5u);
         d.AddPair("d", 2.5);
         d.AddPair("b", true);
         // A name without a value makes a null member.
         d.AddPair("z");
         // The text is parsed into a nested document, not stored as it stands, so the blank in the
         // array below disappears from the output.
         d.AddObject("o", R"({"k":[1]})");
         d.AddArray("a", "[1, \"x\"]");
         d.AddObject("e", "{}");
       },
       R"({"s":"v","i":7,"l":-9000000000,"u":5,"d":2.5,"b":true,"z":null,"o":{"k":[1]},"a":[1,"x"],"e":{}})"},
      {"array elements are bare values",
       [](TjxoJSON& d) {
         // In an array the names passed to AddPair are not written.
         d.SetIsArray(true);
         d.AddPair("x", 1);
         d.AddPair("y", "s");
         d.AddPair("n");
       },
       R"([1,"s",null])"},
      {"brace or bracket text stays a string",
       [](TjxoJSON& d) {
         // The overload decides the kind, not the content: text that looks like JSON is quoted,
         // unlike with AddObject and AddArray.
         d.AddPair("a", "{\"x\":1}");
         d.AddPair("b", "[1]");
       },
       R"({"a":"{\"x\":1}","b":"[1]"})"},
      {"quote, backslash and controls escaped; UTF-8 and 127 kept",
       [](TjxoJSON& d) { d.AddPair("k\"", "\"q\\\n\r\t\b\f\x01/\x7F\xC3\xA9"); },
       "{\"k\\\"\":\"\\\"q\\\\\\n\\r\\t\\b\\f\\u0001/\x7F\xC3\xA9\"}"},
      {"same name twice keeps one member, second value, first kind",
       [](TjxoJSON& d) {
         d.AddPair("a", 1);
         d.AddPair("a", 2);
         d.AddPair("s", "x");
         // The member was created as a string and keeps that kind, so the number 3 is written as
         // "3".
         d.AddPair("s", 3);
       },
       R"({"a":2,"s":"3"})"},
      {"non-number text in a number member goes out as a string",
       [](TjxoJSON& d) {
         d.AddPair("iat", 5);
         // The member is of number kind, which is normally written without quotes. Unquoted, this
         // text would add a second member "admin" to the output, so text that is no number is
         // quoted and escaped.
         d.AddPair("iat", "1,\"admin\":true");
       },
       R"({"iat":"1,\"admin\":true"})"},
      {"decimal comma in number text undone",
       [](TjxoJSON& d) {
         d.AddPair("n", 1);
         // SetValue with text keeps the number kind. The writer turns "1,5" into 1.5, since a
         // comma there would separate members.
         d.GetNode("n")->SetValue(std::string("1,5"));
       },
       R"({"n":1.5})"},
      {"non-finite double written as null", [](TjxoJSON& d) { d.AddPair("x", std::nan("")); }, R"({"x":null})"},
      {"undefined member leaves no separator",
       [](TjxoJSON& d) {
         d.AddPair("a", 1);
         // An undefined member is skipped together with its comma; otherwise the text would end in
         // "1,}".
         d.AddPair("b", 2)->SetJSONType(jxoJSONUndefined);
       },
       R"({"a":1})"},
      {"member turned into an object by access",
       [](TjxoJSON& d) { d.AddPair("m", 1)->GetJSONObject()->AddPair("k", true); }, R"({"m":{"k":true}})"},
  };
  for (const auto& c : cases) {
    TjxoJSON doc;
    c.build(doc);
    std::string text = doc.GetText();
    EXPECT_EQ(text, c.text) << c.name;
    // What we write reads back to the same text.
    EXPECT_EQ(RoundTrip(text), text) << c.name;
  }
}

TEST(JSONWrite, EscapeStrings) {
  TjxoJSON doc;
  doc.SetEscapeStrings(true);
  doc.AddPair("\xC3\xA9", "a\nb\xC3\xA9/\x7F\xF0\x9F\x98\x80\"");
  // Raw strings do not process escapes, so the 127 byte comes from an ordinary literal between two
  // raw ones.
  EXPECT_EQ(doc.GetText(), R"({"\u00E9":"a\nb\u00E9\/)"
                           "\x7F"
                           R"(\uD83D\uDE00\""})");
  TjxoJSON back;
  ASSERT_TRUE(back.Read(doc.GetText()));
  EXPECT_EQ(back.GetNode("\xC3\xA9")->AsString(), "a\nb\xC3\xA9/\x7F\xF0\x9F\x98\x80\"");
}

TEST(JSONWrite, DoubleGeneralFormat) {
  // Numbers are written with up to 15 significant digits, which turns 0.1 + 0.2 into 0.3. An
  // exponent appears from 1E15 upwards and for very small values: 0.00001 is still plain,
  // 0.000001234 is not.
  const std::pair<double, const char*> cases[] = {
      {1e20, "1E20"},
      {1.5e-7, "1.5E-7"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.3"},
      {-2.5, "-2.5"},
      {100.0, "100"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0 / 3, "0.333333333333333"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},
      {1234567890123456.0, "1.23456789012346E15"},
      {0.00001, "0.00001"},
      {0.000001234, "1.234E-6"},
      {-1.25e-300, "-1.25E-300"},
      {1.7976931348623157e308, "1.79769313486232E308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(jxoJSONFloatToText(v), text) << v;
  // A member that is no number in JSON still leaves a text that reads back whole.
  TjxoJSON doc;
  doc.AddPair("a", std::numeric_limits<double>::quiet_NaN());
  doc.AddPair("b", 1);
  TjxoJSON back;
  // Written as nan, the first member would stop the reader; as null it is read and both members
  // count.
  EXPECT_TRUE(back.Read(doc.GetText())) << doc.GetText();
  EXPECT_EQ(back.GetCount(), 2);
}

TEST(JSONAccess, NodesAndItems) {
  TjxoJSON doc;
  doc.Read(R"({"a":1,"b":2,"c":3})");
  // An index past the end gives null, while a negative one raises.
  EXPECT_EQ(doc.GetItem(3), nullptr);
  EXPECT_THROW(doc.GetItem(-1), jxo::plat::ListError);
  auto repl = std::make_shared<TjxoObjectJSON>("x", jxoJSONString, std::string("new"));
  // The whole member is exchanged, name included, so "b" becomes "x" in the same position.
  doc.SetNode("b", repl);
  // An unknown name, like the index past the end below, changes nothing: the count stays 3.
  doc.SetNode("missing", repl);
  doc.SetItem(0, std::make_shared<TjxoObjectJSON>("y", jxoJSONBoolean, false));
  doc.SetItem(9, repl);
  EXPECT_EQ(doc.GetText(), R"({"y":false,"x":"new","c":3})");
  EXPECT_EQ(doc.GetCount(), 3);
  // A member's node operations go to its nested document, made on demand.
  auto c = doc.GetNode("c");
  // Asking for the count leaves the number alone. GetNode below does not: it turns the member into
  // an object even though "k" is not found, and the value 3 is gone.
  EXPECT_EQ(c->GetCount(), 0);
  EXPECT_EQ(c->GetJSONType(), jxoJSONNumber);
  EXPECT_EQ(c->GetNode("k"), nullptr);
  EXPECT_EQ(c->GetJSONType(), jxoJSONObject);
  c->Clear();
  EXPECT_EQ(doc.GetText(), R"({"y":false,"x":"new","c":{}})");
  doc.Clear();
  EXPECT_EQ(doc.GetCount(), 0);
  EXPECT_EQ(doc.GetText(), "{}");
}

TEST(JSONFactory, CreateFreeAndTheDocumentList) {
  // Counts are compared with this start value, since the list is global and may already hold
  // documents.
  size_t base = jxoJSONListCount();
  // Observes the document without keeping it alive.
  std::weak_ptr<IjxoJSON> watch;
  {
    auto doc = jxoCreateJSON();
    ASSERT_TRUE(doc);
    watch = doc;
    EXPECT_EQ(jxoJSONListCount(), base + 1);
    auto keep = doc;
    // Takes the document off the list at once; its lifetime still depends on the remaining
    // references.
    jxoFreeJSON(doc);
    EXPECT_EQ(jxoJSONListCount(), base);
    EXPECT_FALSE(watch.expired());  // another reference keeps it alive
    keep->AddPair("a", 1);
    EXPECT_EQ(keep->GetText(), R"({"a":1})");
  }
  // Checked after the scope has ended, when keep, the last reference, is gone.
  EXPECT_TRUE(watch.expired());
  // A document nobody frees still dies with its last reference.
  {
    auto doc = jxoCreateJSON();
    watch = doc;
  }
  EXPECT_TRUE(watch.expired());
  // The list holds no reference that would keep the document alive, and the entry disappears with
  // it.
  EXPECT_EQ(jxoJSONListCount(), base);
  // With an owner the document is not listed.
  int owner = 0;
  auto owned = jxoCreateJSON(&owner);
  EXPECT_EQ(jxoJSONListCount(), base);
  jxoFreeJSON(owned);
  // No document class: no document.
  TjxoJSONClass saved = jxoJSONClass.exchange(nullptr);
  EXPECT_EQ(jxoCreateJSON(), nullptr);
  // The class pointer is global, so without this later documents could not be created. The check
  // above is an EXPECT, which does not return early and skip the restore.
  jxoJSONClass = saved;
}

// Python's json module as the reference: random nested values (astral
// characters, escapes, big numbers) written compact, default and indented read
// back equal here, and what we write reads back equal there.
TEST(JSONOracle, PythonJsonAgrees) {
  const char* python = "/usr/bin/python3";
  // A machine without Python skips the comparison and does not fail it.
  if (access(python, X_OK) != 0) GTEST_SKIP() << "no " << python;
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's folder.
  fs::path dir = fs::path(testing::TempDir()) / ("jxo_json_oracle_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Removes the folder on each way out, a failed ASSERT included. The error_code form of
  // remove_all reports a failed removal without throwing from the destructor.
  struct Cleanup {
    fs::path d;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};
  std::string script = std::string(JXO_TEST_DATA_DIR) + "/json/oracle.py";
  std::string out;
  // The seed is passed as a fixed argument, so the script can produce the same values again; 600
  // is the number of documents checked for below.
  ASSERT_EQ(jxo::test::RunProgram({python, script, "gen", dir.string(), "20260517", "600"}, &out), 0) << out;

  // Splits a file into records that each end in a zero byte: "a", 0, "bc", 0 gives "a" and "bc".
  // JSON text can use this separator because it writes a zero character as an escape. Bytes after
  // the last zero are dropped.
  auto records = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i] == '\0') {
        out.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    return out;
  };
  auto docs = records(dir / "docs.bin");
  auto strings = records(dir / "strings.bin");
  ASSERT_EQ(docs.size(), 600u);
  {
    // The block matters: leaving it closes the stream and flushes the file before the script reads
    // it.
    std::ofstream out(dir / "docs.out", std::ios::binary);
    for (const auto& d : docs) {
      TjxoJSON doc;
      EXPECT_TRUE(doc.Read(d)) << d;
      std::string text = doc.GetText();
      EXPECT_EQ(RoundTrip(text), text);
      // Results keep the order and the separator of the input, so the two files can be matched
      // record by record.
      out << text << '\0';
    }
  }
  {
    // Strings decoded here and escaped again by the writer, both ways.
    std::ofstream out(dir / "strings.out", std::ios::binary);
    for (size_t i = 0; i < strings.size(); ++i) {
      TjxoJSON in;
      EXPECT_TRUE(in.Read(strings[i]));
      TjxoJSON doc;
      // Odd records use the escaping writer, even ones the plain writer, so both are compared.
      doc.SetEscapeStrings(i % 2 == 1);
      // Copies the decoded values under new names, k0, k1 and so on. The strings therefore really
      // pass through decoding and escaping again.
      for (int k = 0; k < in.GetCount(); ++k) doc.AddPair("k" + std::to_string(k), in.GetItem(k)->AsString());
      out << doc.GetText() << '\0';
    }
  }
  // Exit code 0 means the script found no difference; otherwise its output is shown with the
  // failure.
  EXPECT_EQ(jxo::test::RunProgram({python, script, "check", dir.string()}, &out), 0) << out;
}

}  // namespace
