/*
 * Checks text conversion, string lists and memory streams with fixed inputs and round trips; each
 * test builds its own objects and shares no state.
 */
#include <gtest/gtest.h>


#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_CodePage.h"
#include "jxoPlatform_StringList.h"
#include "jxoPlatform_Streams.h"

using namespace jxo::plat;

TEST(CodePage, Cp1252BothWays) {
  // é, the euro sign and a character outside 1252.
  EXPECT_EQ(Utf8ToCp1252("\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD"), std::string("\xE9\x80?"));
  EXPECT_EQ(Cp1252ToUtf8("\xE9\x80\x81"), "\xC3\xA9\xE2\x82\xAC\xC2\x81");
  // Every byte must survive, including those 1252 leaves undefined, such as 0x81, which travels as
  // U+0081.
  for (int b = 0; b < 256; ++b) {
    std::string one(1, char(b));
    EXPECT_EQ(Utf8ToCp1252(Cp1252ToUtf8(one)), one) << b;
  }
}

TEST(CodePage, Utf16AndValidation) {
  std::string s = "a\xC3\xA9\xF0\x9F\x98\x80";  // a, é, an astral emoji
  // One unit each for the first two characters and a surrogate pair for the emoji: 1 + 1 + 2.
  EXPECT_EQ(Utf16Length(s), 4u);
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
  EXPECT_TRUE(IsValidUtf8(s));
  // An overlong form, a surrogate, a value above U+10FFFF, a cut sequence and a lone continuation
  // byte.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"})
    EXPECT_FALSE(IsValidUtf8(bad)) << bad;
}

TEST(StringList, DelimitedTextStrictAndQuoted) {
  StringList l;
  l.StrictDelimiter = true;
  l.SetDelimitedText("a, b,,c");
  ASSERT_EQ(l.Count(), 4u);
  EXPECT_EQ(l[1], " b");
  EXPECT_EQ(l[2], "");

  StringList q;
  q.Add("b c");
  q.Add("a");
  q.Add("x\"y");
  EXPECT_EQ(q.DelimitedText(), "\"b c\",a,\"x\"\"y\"");
  StringList back;
  back.SetDelimitedText(q.DelimitedText());
  EXPECT_EQ(back.Items(), q.Items());
}

TEST(StringList, NameValueAndLines) {
  StringList l;
  l.NameValueSeparator = ':';
  l.SetText("GET / HTTP/1.1\r\nHost: x\nUpgrade: websocket\r\n");
  ASSERT_EQ(l.Count(), 3u);
  // The lookup ignores case, and the blank after the separator stays in the value.
  EXPECT_EQ(l.Value("host"), " x");
  EXPECT_EQ(l.Value("missing"), "");
}

TEST(Streams, MemoryStreamReadWriteSeek) {
  MemoryStream m;
  m.Write("hello");
  EXPECT_EQ(m.Size(), 5);
  m.SetPosition(1);
  char buf[3];
  m.ReadBuffer(buf, 3);
  EXPECT_EQ(std::string(buf, 3), "ell");
  // The position is 4 of 5, so one byte is left and a request for three must throw.
  EXPECT_THROW(m.ReadBuffer(buf, 3), StreamError);
  EXPECT_EQ(m.ToBytes(), "hello");
}

