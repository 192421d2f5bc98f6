// The session description text: writing, reading back, line-break forms.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "jxoP2P_SDP.h"

namespace {

TEST(SDPDescription, WrittenTextHasTheFixedShape) {
  TjxoSDP_Base sdp;
  const std::string text = sdp.AsString();
  // One line of text: the breaks are the four characters \r\n.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // In the raw string \\r matches a backslash followed by the letter r, not a carriage return.
  const std::regex shape(
      R"(v=0\\r\\no=- [1-9]{19} 2 IN IP4 127\.0\.0\.1\\r\\na=ice-ufrag:[a-z]{4}\\r\\na=ice-pwd:[a-z]{24}\\r\\n)"
      R"(a=fingerprint:sha-256 [A-Z]{2}(:[A-Z]{2}){31}\\r\\na=ice-options:trickle\\r\\na=setup:actpass\\r\\n)"
      R"(a=max-message-size:262144\\r\\n)");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  // Values are made once and kept.
  EXPECT_EQ(sdp.AsString(), text);
  // 32 two-letter groups and 31 colons make 64 + 31 = 95 characters.
  EXPECT_EQ(sdp.Fingerprint().size(), 95u);
}

TEST(SDPDescription, EachDescriptionIsFresh) {
  // Sets drop duplicates, so a size of 20 after 20 inserts proves that no value repeated.
  std::set<std::string> ufragPwd, ids;
  for (int i = 0; i < 20; ++i) {
    TjxoSDP_Base sdp;
    ufragPwd.insert(sdp.ICE_Ufrag() + sdp.ICE_Pwd());
    ids.insert(sdp.Session().Id());
    EXPECT_EQ(sdp.Session().Id().find('0'), std::string::npos);
  }
  EXPECT_EQ(ufragPwd.size(), 20u);
  EXPECT_EQ(ids.size(), 20u);
}

TEST(SDPDescription, RoundTripsInBothLineBreakForms) {
  TjxoSDP_Base sdp;
  const std::string escaped = sdp.AsString();
  std::string real = escaped;
  // Each pass turns the first four-character break into a real CR LF. The replacement holds no
  // backslash, so the search runs out and the loop ends.
  for (size_t p; (p = real.find("\\r\\n")) != std::string::npos;) real.replace(p, 4, "\r\n");

  for (const std::string& text : {escaped, real}) {
    TjxoICE_RTCSessionDescription d;
    d.SetSDP(text);
    EXPECT_EQ(d.SDP(), text);
    EXPECT_EQ(d.FICE_Ufrag, sdp.ICE_Ufrag());
    EXPECT_EQ(d.FICE_Password, sdp.ICE_Pwd());
    EXPECT_EQ(d.FICE_Options, "trickle");
    // The description read back keeps the hash name in front of the value, while Fingerprint()
    // returns the value alone.
    EXPECT_EQ(d.FFingerprint, "sha-256 " + sdp.Fingerprint());
  }
}

TEST(SDPDescription, ReadingTable) {
  // Each row is read into a new description, so an empty expected value means that nothing
  // matched. In the fourth row the capital A and the leading space both prevent a match, and the
  // password line matches with nothing after the colon.
  struct Case {
    const char* name;
    const char* text;
    const char* ufrag;
    const char* pwd;
  } cases[] = {
      {"last line wins", "a=ice-ufrag:one\\r\\na=ice-pwd:p\\r\\na=ice-ufrag:two\\r\\n", "two", "p"},
      {"missing password is empty", "v=0\r\na=ice-ufrag:abcd\r\n", "abcd", ""},
      {"bare LF and CR", "a=ice-ufrag:lf\na=ice-pwd:cr\rx=1", "lf", "cr"},
      {"prefix is case-sensitive and anchored", "A=ice-ufrag:no\n a=ice-ufrag:no\na=ice-pwd:", "", ""},
      {"empty text", "", "", ""},
  };
  for (const auto& c : cases) {
    TjxoICE_RTCSessionDescription d;
    d.SetSDP(c.text);
    EXPECT_EQ(d.FICE_Ufrag, c.ufrag) << c.name;
    EXPECT_EQ(d.FICE_Password, c.pwd) << c.name;
  }
  EXPECT_EQ(jxoSDP_SetupName(sdpstActive), "active");
  EXPECT_EQ(jxoSDP_SetupName(sdpstPassive), "passive");
}

}  // namespace
