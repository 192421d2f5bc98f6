// Our STUN codec against aioice's (Debian's python3-aioice), both ways: what
// we write, aioice parses with its HMAC and CRC checks; what aioice writes,
// we read with the right values and verdicts. IPv6 XOR addresses, padded
// texts, error reasons and long-term keys are the parts the live peers
// elsewhere do not reach.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "jxoBase_Helpers.h"
#include "jxoP2P_Helpers.h"
#include "jxoP2P_STUN_Message.h"
#include "test_process.h"

namespace {

// The build has to define JXO_TEST_DATA_DIR as a string literal. The script's one argument chooses
// the direction: parse for our messages, encode for aioice's.
const std::string kScript = std::string(JXO_TEST_DATA_DIR) + "/p2p/stun_aioice.py";
// Twelve bytes, the length STUN gives a transaction ID. It is fixed because the messages the
// script encodes must carry the same ID, which the read test compares.
const TBytes kTransaction = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Hex text has no spaces or line breaks, so a key and a message can share one line with a space
// between them.
std::string Hex(const TBytes& b) { return jxoBytesToHex(b, false); }

TBytes FromHex(const std::string& h) {
  TBytes b;
  jxoHexToBytes(h, b);
  return b;
}

TBytes Utf8(const std::string& s) { return TBytes(s.begin(), s.end()); }

// The lines the script printed once it had done.
std::vector<std::string> Lines(jxo::test::ChildProcess& p) {
  // Waits for the exit first, so the output is complete when it is split. EXPECT and not ASSERT,
  // since gtest's ASSERT macros cannot be used in a function that returns a value.
  EXPECT_EQ(p.Wait(15000), 0) << p.Output();
  std::vector<std::string> out;
  std::istringstream in(p.Output());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The fingerprint verdict is set before writing and acts as a request: no case adds a fingerprint
// attribute, yet the good ones expect FINGERPRINT=checked.
void Start(TjxoSTUN_Message& m, TjxoStunMessageMethod aMethod, TjxoStunMessageClass aClass) {
  m.Header().FTransactionId = kTransaction;
  m.Header().FMessageType_Method = aMethod;
  m.Header().FMessageType_Class = aClass;
  m.FFingerprint = stfsFingerprintValid;
}

// The handler keeps its own copy of the password, because the message is written after this
// function has returned and the argument may be a temporary by then.
void ShortTerm(TjxoSTUN_Message& m, const std::string& aPassword) {
  m.FCredentials = stauShortTermCredential;
  m.OnICERequestMessageIntegrityPassword = [aPassword](TjxoSTUN_Message*, TjxoSTUN_Message*, std::string& pw) {
    pw = aPassword;
  };
}

// One script process serves all cases. Each case becomes one input line, and the answers are
// matched to the cases by position, so the script must print exactly one line for each, in order.
TEST(STUNAioice, WhatWeWriteAioiceParsesAndChecks) {
  struct Case {
    const char* what;
    std::function<void(TjxoSTUN_Message&)> build;
    // Used only on the script's side. What the message is signed with comes from build, which lets
    // the last case make the two differ.
    TBytes key;  // for aioice's HMAC check
    std::string expected;
  };
  // The long-term key is the MD5 of username:realm:password, so these three parts must stay equal
  // to FUsername, FRealm and FPassword in the allocate case.
  const TBytes longTermKey = jxoHashMD5(Utf8("u:jxo.test:p"));
  const Case cases[] = {
      {"ICE check",
       [](TjxoSTUN_Message& m) {
         Start(m, stmmBinding, stmcRequest);
         m.Attributes().Add<TjxoSTUN_Attribute_USERNAME>()->FUsername = "rfrag:lfrag";  // padded to 12
         m.Attributes().Add<TjxoSTUN_Attribute_PRIORITY>()->FPriority = 1845494271;
         // aioice prints the tie-breaker as one big-endian number: 0x0102030405060708 is
         // 72623859790382856.
         m.Attributes().Add<TjxoSTUN_Attribute_ICE_CONTROLLING>()->FTieBreaker = {1, 2, 3, 4, 5, 6, 7, 8};
         // The attribute has no value, only its presence counts, hence None in the expected line.
         m.Attributes().Add<TjxoSTUN_Attribute_USE_CANDIDATE>();
         ShortTerm(m, "pass");
       },
       Utf8("pass"),
       "OK BINDING REQUEST USERNAME=rfrag:lfrag PRIORITY=1845494271 ICE-CONTROLLING=72623859790382856 "
       "USE-CANDIDATE=None MESSAGE-INTEGRITY=checked FINGERPRINT=checked"},
      {"IPv6 mapped address",
       [](TjxoSTUN_Message& m) {
         Start(m, stmmBinding, stmcResponseSuccess);
         auto* a = m.Attributes().Add<TjxoSTUN_Attribute_XOR_MAPPED_ADDRESS>();
         // Family 2 is IPv6. Its address is XORed with the magic cookie and then the transaction
         // ID, so a wrong ID in the mask would show in the parsed address.
         a->FFamily = 2;
         a->FAddress = "::1";
         a->FPort = 5000;
         ShortTerm(m, "pass");
       },
       Utf8("pass"), "OK BINDING RESPONSE XOR-MAPPED-ADDRESS=::1:5000 MESSAGE-INTEGRITY=checked FINGERPRINT=checked"},
      {"role conflict",
       [](TjxoSTUN_Message& m) {
         Start(m, stmmBinding, stmcResponseError);
         auto* e = m.Attributes().Add<TjxoSTUN_Attribute_ERROR_CODE>();
         e->FCode = 487;
         e->FReason = "Role Conflict";  // 13 characters: padded
         ShortTerm(m, "pass");
       },
       Utf8("pass"), "OK BINDING ERROR ERROR-CODE=487:Role Conflict MESSAGE-INTEGRITY=checked FINGERPRINT=checked"},
      {"long-term allocate",
       [](TjxoSTUN_Message& m) {
         Start(m, stmmAllocate, stmcRequest);
         m.FMessageType = stmtClientRequest;
         // Left at its default, which has to be UDP: protocol 17 in the first of four bytes is
         // 0x11000000, or 285212672 in the expected line.
         m.Attributes().Add<TjxoSTUN_Attribute_REQUESTED_TRANSPORT>();
         m.Attributes().Add<TjxoSTUN_Attribute_LIFETIME>()->FLifetime = 600;
         m.Attributes().Add<TjxoSTUN_Attribute_SOFTWARE>()->FSoftware = "jxo";
         // USERNAME, REALM and NONCE are not added as attributes here. Write takes them from the
         // fields below and puts them after SOFTWARE, as the expected order shows.
         m.FCredentials = stauLongTermCredential;
         m.FUsername = "u";
         m.FRealm = "jxo.test";
         m.FNonce = "n0nce";
         m.FPassword = "p";
       },
       longTermKey,
       "OK ALLOCATE REQUEST REQUESTED-TRANSPORT=285212672 LIFETIME=600 SOFTWARE=jxo USERNAME=u REALM=jxo.test "
       "NONCE=n0nce MESSAGE-INTEGRITY=checked FINGERPRINT=checked"},
      // aioice does check: the same message under another key is refused.
      {"wrong key",
       [](TjxoSTUN_Message& m) {
         Start(m, stmmBinding, stmcRequest);
         ShortTerm(m, "pass");
       },
       Utf8("other"), "ERR STUN message integrity does not match"},
  };
  jxo::test::ChildProcess py;
  py.Start({"/usr/bin/python3", kScript, "parse"});
  for (const auto& c : cases) {
    TjxoSTUN_Message m;
    c.build(m);
    py.WriteStdin(Hex(c.key) + " " + Hex(m.Write()) + "\n");
  }
  // Ends the script's input before Lines waits for the process to exit.
  py.CloseStdin();
  const auto lines = Lines(py);
  // Stops the test on a missing or extra line, since the loop below uses the line index to reach
  // into cases.
  ASSERT_EQ(lines.size(), std::size(cases)) << py.Output();
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].expected) << cases[i].what;
}

TEST(STUNAioice, WhatAioiceWritesWeReadAndCheck) {
  jxo::test::ChildProcess py;
  py.Start({"/usr/bin/python3", kScript, "encode"});
  std::map<std::string, TBytes> sent;
  // Each line is a name, a space and the message in hex; the name before the first space becomes
  // the map key.
  for (const auto& line : Lines(py)) sent[line.substr(0, line.find(' '))] = FromHex(line.substr(line.find(' ') + 1));
  // Has to stop the test here: looking up a missing name with sent[...] would quietly create an
  // empty message.
  ASSERT_EQ(sent.size(), 4u) << py.Output();

  // Sets both key handlers before Read, which gives the verdicts checked after it. For the
  // short-term messages both supply the bytes of "pass"; for the allocation only the second
  // supplies the right key, the MD5 digest.
  auto read = [](TjxoSTUN_Message& m, const TBytes& data, const TBytes& key) {
    m.OnICEValidateMessageIntegrity = [](TjxoSTUN_Message*, const std::string&, std::string& pw) { pw = "pass"; };
    m.OnRequestMessageIntegrityKey = [key](TjxoSTUN_Message*, const std::string&, TBytes& k) { k = key; };
    m.Read(data);
    EXPECT_EQ(m.FMessageIntegrity, stisMessageIntegrityValid);
    EXPECT_EQ(m.FFingerprint, stfsFingerprintValid);
    EXPECT_EQ(m.Header().FTransactionId, kTransaction);
  };
  {
    TjxoSTUN_Message m;
    read(m, sent["check"], Utf8("pass"));
    EXPECT_EQ(m.Header().FMessageType_Class, stmcRequest);
    EXPECT_EQ(m.Attributes().Get<TjxoSTUN_Attribute_USERNAME>(stmaUsername)->FUsername, "rfrag:lfrag");
    EXPECT_EQ(m.Attributes().Get<TjxoSTUN_Attribute_PRIORITY>(stmaPriority)->FPriority, 1845494271u);
    // The controlled role here, where the writing test uses the controlling one, so the two tests
    // together cover both attributes.
    EXPECT_EQ(m.Attributes().Get<TjxoSTUN_Attribute_ICE_CONTROLLED>(stmaICE_Controlled)->FTieBreaker,
              (TBytes{1, 2, 3, 4, 5, 6, 7, 8}));
  }
  {
    TjxoSTUN_Message m;
    read(m, sent["mapped6"], Utf8("pass"));
    EXPECT_EQ(m.Header().FMessageType_Class, stmcResponseSuccess);
    auto* a = m.Attributes().GetAttribute(stmaXOR_Mapped_Address);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->FFamily, 2);
    // One IPv6 address can be spelled in several ways, so the canonical form is compared and not
    // the text as read.
    EXPECT_EQ(jxoCanonicalIP(a->FAddress), "::1");
    EXPECT_EQ(a->FPort, 5000);
  }
  {
    TjxoSTUN_Message m;
    read(m, sent["conflict"], Utf8("pass"));
    EXPECT_EQ(m.Header().FMessageType_Class, stmcResponseError);
    auto* e = m.Attributes().Get<TjxoSTUN_Attribute_ERROR_CODE>(stmaError_Code);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->FCode, 487);
    EXPECT_EQ(e->FReason, "Role Conflict");
  }
  {
    TjxoSTUN_Message m;
    read(m, sent["allocated"], jxoHashMD5(Utf8("u:jxo.test:p")));
    EXPECT_EQ(m.Header().FMessageType_Method, stmmAllocate);
    // The two addresses differ only in their port, 50000 against 40000, so mixing up the
    // attributes would be noticed.
    auto* relayed = m.Attributes().GetAttribute(stmaXOR_Relayed_Address);
    auto* mapped = m.Attributes().GetAttribute(stmaXOR_Mapped_Address);
    ASSERT_TRUE(relayed && mapped);
    EXPECT_EQ(relayed->FAddress + ":" + std::to_string(relayed->FPort), "127.0.0.1:50000");
    EXPECT_EQ(mapped->FAddress + ":" + std::to_string(mapped->FPort), "127.0.0.1:40000");
    EXPECT_EQ(m.Attributes().Get<TjxoSTUN_Attribute_LIFETIME>(stmaLifetime)->FLifetime, 600u);
  }
}

}  // namespace
