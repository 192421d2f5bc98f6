// Candidate priority, foundation and candidate text.
#include <gtest/gtest.h>

#include <sstream>

#include "ice_test_support.h"
#include "jxoP2P_ICE_Types.h"
#include "jxoPlatform_Exceptions.h"

namespace {

// Builds candidates from a few fields and compares the text, numbers and lookup keys they produce
// with fixed tables and with aioice run through Python. Make fills in the fields first and only
// then computes priority and foundation, because both are derived from type, component, address,
// server and transport. Changing such a field afterwards leaves the derived values as they were,
// which some tests use on purpose. The remaining tests go the other way: Read parses candidate
// text into a fresh object, and its fields are compared one by one.
TjxoICE_Candidate Make(TjxoICECandidateType aType, const std::string& aAddress, uint16_t aPort,
                       const std::string& aIceServer = "", TjxoSTUNTransport aTransport = stunUDP,
                       int32_t aComponent = 1) {
  TjxoICE_Candidate c;
  c.F_Type = aType;
  c.FAddress = aAddress;
  c.FPort = aPort;
  c.FIceServer = aIceServer;
  c.FTransport = aTransport;
  c.FComponent = aComponent;
  c.ComputePriority();
  c.ComputeFoundation();
  return c;
}

// aioice's candidate_priority is the oracle: every type, components 1 and 2.
TEST(ICECandidate, PriorityMatchesAioice) {
  std::string out = ice_test::RunPython(
      "from aioice.candidate import candidate_priority\n"
      "for t in ['host','prflx','srflx','relay']:\n"
      "  for c in [1,2]:\n"
      "    print(t, c, candidate_priority(c, t))\n");
  // Four types times two components give eight lines. If Python or aioice cannot run, the count
  // differs and the test stops here, with the captured output in the message, instead of passing
  // with nothing compared.
  auto lines = ice_test::Lines(out);
  ASSERT_EQ(lines.size(), 8u) << "aioice (python3-aiortc) not usable: " << out;
  for (const auto& line : lines) {
    std::istringstream in(line);
    std::string type;
    int comp;
    uint64_t expected;
    in >> type >> comp >> expected;
    // The position in the name table is cast to the enum below, so the order of the names must
    // match the order of the enum values. A name that is not found leaves k at 4, which the
    // assertion stops before the cast.
    int k = 0;
    while (k < 4 && type != cjxoICECandidateTypeNames[k]) ++k;
    ASSERT_LT(k, 4);
    TjxoICE_Candidate c = Make(static_cast<TjxoICECandidateType>(k), "127.0.0.1", 1, "", stunUDP, comp);
    EXPECT_EQ(c.FPriority, expected) << line;
  }
}

// Expected values computed once with Python's hashlib:
// sum(sha1(address)) + type + [sum(sha1(server)) for srflx/relay] + transport.
TEST(ICECandidate, FoundationTable) {
  struct Case {
    const char* address;
    TjxoICECandidateType type;
    const char* server;
    TjxoSTUNTransport transport;
    const char* expected;
  } cases[] = {
      {"127.0.0.1", ictHost, "", stunUDP, "2613"},
      {"127.0.0.1", ictServerReflexive, "turn.example:3478", stunUDP, "4961"},
      {"127.0.0.1", ictRelay, "turn.example:3478", stunUDP, "4962"},
      // peer-reflexive and host ignore the server
      {"::1", ictPeerReflexive, "turn.example:3478", stunUDP, "2407"},
      {"192.168.1.20", ictHost, "turn.example:3478", stunTCP, "2637"},
      {"10.0.0.7", ictRelay, "turn.example:3478", stunTCP, "5296"},
      {"", ictHost, "", stunUDP, "2350"},
      {"caf\xC3\xA9.test", ictServerReflexive, "\xC3\xBCn\xC3\xAF:1", stunUDP, "4596"},
  };
  for (const auto& c : cases) {
    // The port is 1 in each row because it is not part of the sum: candidates that differ only in
    // port share a foundation.
    TjxoICE_Candidate cand = Make(c.type, c.address, 1, c.server, c.transport);
    EXPECT_EQ(cand.FFoundation, c.expected) << c.address << " " << c.type;
  }
}

TEST(ICECandidate, TextTable) {
  TjxoICE_Candidate relay = Make(ictRelay, "127.0.0.1", 50000, "turn:3478");
  relay.FRelatedAddress = "127.0.0.1";
  relay.FRelatedPort = 40000;
  // The foundation is taken from the candidate itself, so this test fails only on the layout of
  // the text; the number has its own table above. Label 0 and id "0" are the values of a candidate
  // on which nobody set them. The priority 16777215 is 65535 * 256 + 255, as a relay adds nothing
  // for its type.
  EXPECT_EQ(relay.CandidateText(),
            "{\"label\":0, \"id\":\"0\", \"candidate\":\"" + relay.FFoundation +
                " 1 udp 16777215 127.0.0.1 50000 typ relay raddr 127.0.0.1 rport 40000 generation 0\"}");

  // Server-reflexive: no raddr/rport even when set; TCP still writes "udp".
  TjxoICE_Candidate srflx = Make(ictServerReflexive, "::1", 9, "s:1", stunTCP);
  srflx.FRelatedAddress = "10.0.0.1";
  srflx.FRelatedPort = 5;
  srflx.F_Label = 3;
  srflx.F_Id = "audio";
  EXPECT_EQ(srflx.CandidateText(), "{\"label\":3, \"id\":\"audio\", \"candidate\":\"" + srflx.FFoundation +
                                       " 1 udp 1694498815 ::1 9 typ srflx generation 0\"}");

  // The priority is written as a signed 32-bit number.
  TjxoICE_Candidate big = Make(ictHost, "127.0.0.1", 1);
  // Overwrites the computed priority with 2147483649, which is above the signed maximum. Read as
  // signed, it is 2147483649 - 4294967296 = -2147483647.
  big.FPriority = 0x80000001u;
  EXPECT_NE(big.CandidateText().find(" udp -2147483647 127.0.0.1 1 typ host"), std::string::npos);
}

TEST(ICECandidate, IdIsAddressAndPort) {
  TjxoICE_Candidate c = Make(ictHost, "127.0.0.1", 3478);
  EXPECT_EQ(c.GetID(), "127.0.0.1:3478");
  // Changing the port after the first call shows that the id is built from the current fields and
  // not remembered. Check-list code finds candidates by this text, so the address:port form
  // matters.
  c.FPort = 1;
  EXPECT_EQ(c.GetID(), "127.0.0.1:1");
}

// One input text and the fields expected after reading it. An empty raddr and a zero rport mean
// that the text gave no such value. The priority is unsigned, so a negative number in the text is
// expected as its 32-bit pattern: -2147483647 becomes 0x80000001.
struct ReadCase {
  const char* name;
  const char* text;
  const char* foundation;
  int32_t component;
  uint32_t priority;
  const char* address;
  uint16_t port;
  TjxoICECandidateType type;
  const char* raddr;
  uint16_t rport;
};

TEST(ICECandidate, ReadTable) {
  const ReadCase cases[] = {
      {"relay with raddr", R"({"candidate":"42 1 udp 16777215 127.0.0.1 5000 typ relay raddr 10.1.2.3 rport 7 generation 0"})",
       "42", 1, 16777215, "127.0.0.1", 5000, ictRelay, "10.1.2.3", 7},
      {"srflx stops after the type", R"({"candidate":"7 1 udp 1694498815 127.0.0.2 9 typ srflx generation 0"})", "7", 1,
       1694498815, "127.0.0.2", 9, ictServerReflexive, "", 0},
      {"candidate: prefix ignored", R"({"label":0,"candidate":"candidate:9 2 UDP 2130706430 127.0.0.1 1 typ host"})", "9",
       2, 2130706430, "127.0.0.1", 1, ictHost, "", 0},
      {"unknown type is host", R"({"candidate":"1 1 udp 5 127.0.0.1 2 typ HOST"})", "1", 1, 5, "127.0.0.1", 2, ictHost,
       "", 0},
      {"prflx", R"({"candidate":"1 1 udp 5 127.0.0.1 2 typ prflx raddr 127.0.0.9 rport 3"})", "1", 1, 5, "127.0.0.1", 2,
       ictPeerReflexive, "127.0.0.9", 3},
      {"signed priority", R"({"candidate":"1 1 udp -2147483647 127.0.0.1 2 typ host"})", "1", 1, 0x80000001u,
       "127.0.0.1", 2, ictHost, "", 0},
      {"host name resolved", R"({"candidate":"1 1 udp 5 localhost 2 typ host"})", "1", 1, 5, "127.0.0.1", 2, ictHost,
       "", 0},
      {"IPv6 literal", R"({"candidate":"1 1 udp 5 ::1 2 typ host"})", "1", 1, 5, "::1", 2, ictHost, "", 0},
      {"escaped JSON and extra blanks", "{\"candidate\":\"  3\\u0020 1   udp 5 127.0.0.1 2 typ relay raddr 1.2.3.4\"}",
       "3", 1, 5, "127.0.0.1", 2, ictRelay, "1.2.3.4", 0},
  };
  for (const auto& c : cases) {
    // A new candidate for each row, so that a related address or port read from one text cannot
    // satisfy the next.
    TjxoICE_Candidate cand;
    cand.Read(c.text);
    EXPECT_EQ(cand.FFoundation, c.foundation) << c.name;
    EXPECT_EQ(cand.FComponent, c.component) << c.name;
    EXPECT_EQ(cand.FPriority, c.priority) << c.name;
    EXPECT_EQ(cand.FAddress, c.address) << c.name;
    EXPECT_EQ(cand.FPort, c.port) << c.name;
    EXPECT_EQ(cand.F_Type, c.type) << c.name;
    EXPECT_EQ(cand.FRelatedAddress, c.raddr) << c.name;
    EXPECT_EQ(cand.FRelatedPort, c.rport) << c.name;
    // None of the texts carries an id, so the default has to survive reading.
    EXPECT_EQ(cand.F_Id, "0") << c.name;
  }
}

TEST(ICECandidate, ReadRejectsBadInputAndIgnoresNonCandidates) {
  // The first two texts have a letter in the component and a number with a trailing letter: a
  // number must be valid to its last character. 65536 is one more than 16 bits can hold.
  for (const char* bad : {R"({"candidate":"1 x udp 5 127.0.0.1 2 typ host"})",
                          R"({"candidate":"1 1 udp 5x 127.0.0.1 2 typ host"})",
                          // a port that the 16-bit field cannot hold is refused, not wrapped
                          R"({"candidate":"1 1 udp 5 127.0.0.1 65536 typ host"})",
                          R"({"candidate":"1 1 udp 5 127.0.0.1 2 typ relay raddr 1.2.3.4 rport 70000"})"}) {
    TjxoICE_Candidate c;
    EXPECT_THROW(c.Read(bad), jxo::plat::ConvertError) << bad;
  }
  for (const char* ignored : {R"({"sdpMid":"0"})", "not json", ""}) {
    TjxoICE_Candidate c;
    // The marker shows that text without a candidate leaves the object untouched: Read neither
    // throws nor clears fields first. This differs from a candidate with a malformed number, which
    // throws.
    c.FAddress = "keep";
    c.Read(ignored);
    EXPECT_EQ(c.FAddress, "keep") << ignored;
    EXPECT_TRUE(c.FFoundation.empty());
  }
}

// Our text is read by an independent parser, and its output read by ours.
TEST(ICECandidate, RoundTripsWithAioice) {
  TjxoICE_Candidate relay = Make(ictRelay, "127.0.0.1", 50001, "turn:3478");
  relay.FRelatedAddress = "127.0.0.5";
  relay.FRelatedPort = 40001;
  TjxoICE_Candidate host = Make(ictHost, "::1", 50002);

  // The JSON text contains double quotes only, so it can stand between Python's triple single
  // quotes without escaping. The last two statements make a candidate on the Python side and print
  // it as one JSON line with the "candidate:" prefix, ready for Read.
  std::string script =
      "import json\n"
      "from aioice.candidate import Candidate\n"
      "for text in [" +
      std::string("'''") + relay.CandidateText() + "''', '''" + host.CandidateText() +
      "''']:\n"
      "  c = Candidate.from_sdp(json.loads(text)['candidate'])\n"
      "  print(c.foundation, c.component, c.transport, c.priority, c.host, c.port, c.type, c.related_address, "
      "c.related_port)\n"
      "c = Candidate(foundation='abc', component=1, transport='udp', priority=1694498815, host='127.0.0.3',\n"
      "              port=4242, type='srflx', related_address='127.0.0.4', related_port=4343)\n"
      "print(json.dumps({'candidate': 'candidate:' + c.to_sdp()}))\n";
  auto lines = ice_test::Lines(ice_test::RunPython(script));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], relay.FFoundation + " 1 udp 16777215 127.0.0.1 50001 relay 127.0.0.5 40001");
  // A host candidate is written without raddr and rport, so aioice reports None for both.
  EXPECT_EQ(lines[1], host.FFoundation + " 1 udp 2130706431 ::1 50002 host None None");

  TjxoICE_Candidate read;
  read.Read(lines[2]);
  EXPECT_EQ(read.FFoundation, "abc");
  EXPECT_EQ(read.FPriority, 1694498815u);
  EXPECT_EQ(read.GetID(), "127.0.0.3:4242");
  EXPECT_EQ(read.F_Type, ictServerReflexive);
  // Reading accepts a related address on a server-reflexive candidate, although CandidateText
  // leaves it out when writing one. Such a candidate therefore loses these two fields when it is
  // read and written again.
  EXPECT_EQ(read.FRelatedAddress, "127.0.0.4");
  EXPECT_EQ(read.FRelatedPort, 4343);
}

}  // namespace
