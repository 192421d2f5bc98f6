// The server-side validation: one table of hostile and edge tokens with the
// outcome, the error text and the events of each, the published tokens, and
// the header-list entry point that the authentication chain calls.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jwt_test_support.h"
#include "jxoHTTP_JWT_Server.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_StringList.h"

using namespace jxo::test;

namespace {

// Drives TjxoHTTPComponentServer_JWT with tokens made on the spot or read from published vectors,
// and compares verdict, texts and event order. Configure loads the keys that Make signs for,
// Recorder hooks the events, and a case may then replace or wrap single handlers, so that order of
// setup matters. Failures leave the component by two routes: a refusal with an error text through
// the after-event, or an exception reported through OnJWTException without an after-event. Claim
// times are offsets from kNow, which FixedClockJWT returns as the current time.
constexpr int64_t kNow = 1700000000;
// Make signs HS tokens with this and Configure sets it as the HS secret, so a row that wants a
// foreign key has to pass one to JwtMakeToken itself.
const std::string kSecret = "correct horse battery staple";

// The clock stands still, so claims at the very second of "now" are exact.
class FixedClockJWT : public TjxoHTTPComponentServer_JWT {
 public:
  int64_t Now = kNow;

 protected:
  int64_t GetUnixTime() override { return Now; }
};

// What the events saw, in order.
struct Recorder {
  std::vector<std::string> events;
  std::string error, exception;
  // Set when the payload handed to the signature event is already plain JSON; in Base64URL form
  // the quoted name could not be found.
  bool signatureEventSawClaims = false;

  // Puts a handler on five events, each holding a pointer to this recorder, which must therefore
  // stay in place while the component validates. None of them writes to its bool or key parameter,
  // so recording leaves the verdict alone. Assigning an event later drops its recording.
  void Attach(TjxoHTTPComponentServer_JWT& c) {
    c.OnJWTBeforeRequest = [this](auto*, auto*, const auto&, bool&) { events.push_back("request"); };
    c.OnJWTBeforeValidateToken = [this](auto*, auto*, const std::string&, bool&) { events.push_back("token"); };
    c.OnJWTBeforeValidateSignature = [this](auto*, auto*, const std::string&, const std::string& p, std::string&) {
      events.push_back("signature");
      signatureEventSawClaims = p.find("\"sub\":") != std::string::npos;
    };
    c.OnJWTAfterValidateToken = [this](auto*, auto*, const std::string&, const std::string&, const std::string&,
                                       const std::string& e, bool&) {
      events.push_back("after");
      error = e;
    };
    c.OnJWTException = [this](auto*, auto*, const std::exception& e) {
      events.push_back("exception");
      exception = e.what();
    };
  }
};

// The ES slot holds a P-256 key, so ES256 is the one ES algorithm whose tokens can pass with this
// setup.
void Configure(TjxoHTTPComponentServer_JWT& c) {
  c.JWTOptions().Algorithms.HS.Secret = kSecret;
  c.JWTOptions().Algorithms.RS.PublicKey.SetText(GetJwtTestKeys().rsaPublic);
  c.JWTOptions().Algorithms.ES.PublicKey.SetText(GetJwtTestKeys().ec256Public);
}

// aExtra is raw JSON members without the leading comma, which is added only when there is
// something to add. Claims(Exp(-1)) gives {"sub":"me","exp":1699999999}.
std::string Claims(const std::string& aExtra = "") {
  return R"({"sub":"me")" + std::string(aExtra.empty() ? "" : ",") + aExtra + "}";
}

// The family of aAlg picks the signing key; the header is left to JwtMakeToken. Rows that need a
// deviating header or key call JwtMakeToken directly.
std::string Make(TjxoHTTP_JWT_Algorithm aAlg, const std::string& aPayload = Claims()) {
  return JwtMakeToken(aAlg, aPayload, JwtKeysFor(aAlg, kSecret).first);
}

// One decoded segment changed by one byte, the other segments kept.
std::string FlipInSegment(const std::string& aToken, int aSegment, size_t aByte) {
  // The token must have three segments and aByte must lie inside the decoded segment. Working on
  // decoded bytes, not on Base64 characters, makes sure that the data itself differs and that the
  // segment still decodes, so the refusal comes from the signature check.
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = aToken.find('.', start)) != std::string::npos; start = dot + 1)
    parts.push_back(aToken.substr(start, dot - start));
  // The loop stops at the last dot, so the tail after it is added here; an empty tail counts as a
  // segment too.
  parts.push_back(aToken.substr(start));
  std::string raw = jxoDecodeBase64URL(parts[aSegment]);
  // Flipping the lowest bit keeps the JSON readable at the chosen places: byte 8 of {"sub":"me"}
  // is m and becomes l, so the payload now says "le" and nothing but the signature can object.
  raw[aByte] ^= 0x01;
  parts[aSegment] = jxoEncodeBase64URL(raw);
  return parts[0] + "." + parts[1] + "." + parts[2];
}

// The table fixes the limits with this: an offset of 0 is still valid and -1 is expired. For iat
// and nbf the refused side is the future, so kNow + 1 fails while an nbf of kNow passes.
std::string Exp(int64_t aDelta) { return "\"exp\":" + std::to_string(kNow + aDelta); }

using Events = std::vector<std::string>;
// The way of a token that got as far as the signature check. Valid tokens, bad signatures and bad
// claims all share it, so the error text has to tell them apart.
const Events kChecked = {"token", "signature", "after"};
// The way of a token that fails before the signature event, because it cannot be split or decoded
// or names an unknown algorithm. The after-event stays out.
const Events kRaised = {"token", "exception"};

// One table entry. Empty error and exception texts are checked as well, so a row also proves that
// the other failure route was not taken.
struct Row {
  const char* name;
  // A function, so the token is built while its row runs and not when the table is set up.
  std::function<std::string()> token;
  bool valid;
  const char* error;      // the error text OnJWTAfterValidateToken received
  const char* exception;  // the text OnJWTException received
  Events events;
  // Runs after Configure and the recorder, so it can change options or replace handlers that are
  // already in place.
  std::function<void(TjxoHTTPComponentServer_JWT&)> tweak = nullptr;
};

// An after-event that records as before and then sets the verdict.
std::function<void(TjxoHTTPComponentServer_JWT&)> ForceVerdict(bool aValid) {
  // Needs a handler to be installed already, since it keeps a copy of the old one and calls it
  // first. The verdict is written afterwards, so it is the last word, while the error text that
  // the recorder saw stays as the component reported it.
  return [aValid](TjxoHTTPComponentServer_JWT& c) {
    auto old = c.OnJWTAfterValidateToken;
    c.OnJWTAfterValidateToken = [old, aValid](auto* s, auto* cn, const auto& t, const auto& h, const auto& p,
                                              const auto& e, bool& v) {
      old(s, cn, t, h, p, e, v);
      v = aValid;
    };
  };
}

TEST(JWTServer, HostileAndEdgeTokenTable) {
  const std::string pem = GetJwtTestKeys().rsaPublic;
  const std::vector<Row> rows = {
      {"valid HS256", [] { return Make(jwtHS256); }, true, "", "", kChecked},
      {"valid HS512", [] { return Make(jwtHS512); }, true, "", "", kChecked},
      {"valid RS384", [] { return Make(jwtRS384); }, true, "", "", kChecked},
      {"valid ES256", [] { return Make(jwtES256); }, true, "", "", kChecked},
      {"header byte flipped", [] { return FlipInSegment(Make(jwtHS256), 0, 24); }, false, "Invalid signature", "",
       kChecked},
      {"payload byte flipped", [] { return FlipInSegment(Make(jwtRS256), 1, 8); }, false, "Invalid signature", "",
       kChecked},
      {"signature byte flipped HS", [] { return FlipInSegment(Make(jwtHS256), 2, 5); }, false, "Invalid signature",
       "", kChecked},
      {"signature byte flipped RS", [] { return FlipInSegment(Make(jwtRS256), 2, 100); }, false,
       "Invalid signature", "", kChecked},
      {"signature byte flipped ES", [] { return FlipInSegment(Make(jwtES256), 2, 40); }, false, "Invalid signature",
       "", kChecked},
      {"alg none", [] { return jxoEncodeBase64URL(std::string(R"({"alg":"none"})")) + ".e30."; }, false, "",
       "JWT cannot be validated", kRaised},
      {"alg missing", [] { return JwtMakeToken(jwtHS256, R"({"typ":"JWT"})", Claims(), kSecret); }, false, "",
       "JWT cannot be validated", kRaised},
      {"alg in lower case", [] { return JwtMakeToken(jwtHS256, R"({"alg":"hs256"})", Claims(), kSecret); }, false,
       "", "JWT cannot be validated", kRaised},
      {"alg of another scheme (PS256)", [] { return JwtMakeToken(jwtRS256, R"({"alg":"PS256"})", Claims(), JwtKeysFor(jwtRS256, "").first); },
       false, "", "JWT cannot be validated", kRaised},
      {"alg confusion: HS256 keyed with the RS public key",
       [pem] { return JwtMakeToken(jwtHS256, R"({"alg":"HS256"})", Claims(), pem); }, false, "Invalid signature", "",
       kChecked},
      {"alg confusion through the signature event",
       [pem] { return JwtMakeToken(jwtHS256, R"({"alg":"HS256"})", Claims(), pem); }, false, "Invalid signature", "",
       {"token", "after"},
       [pem](auto& c) {
         // The handler offers exactly the text the token was signed with, so the HMAC itself would
         // match. The row still demands a refusal: public key text must not serve as an HS secret
         // even when an event supplies it. Compare the row further down where the plain key
         // "other" is accepted.
         c.OnJWTBeforeValidateSignature = [pem](auto*, auto*, const auto&, const auto&, std::string& s) { s = pem; };
       }},
      {"exp one second past", [] { return Make(jwtHS256, Claims(Exp(-1))); }, false, "Invalid exp value. ", "",
       kChecked},
      {"exp this very second", [] { return Make(jwtHS256, Claims(Exp(0))); }, true, "", "", kChecked},
      {"exp past, Expiration off", [] { return Make(jwtHS256, Claims(Exp(-1))); }, true, "", "", kChecked,
       [](auto& c) { c.JWTOptions().Validations.Expiration = false; }},
      {"exp is no number", [] { return Make(jwtHS256, Claims(R"("exp":"never")")); }, false, "Invalid exp value. ",
       "", kChecked},
      {"iat and nbf in the future",
       [] { return Make(jwtES256, Claims("\"iat\":" + std::to_string(kNow + 1) + ",\"nbf\":" + std::to_string(kNow + 1))); },
       false, "Invalid iat value. Invalid nbf value. ", "", kChecked},
      {"nbf this very second", [] { return Make(jwtHS256, Claims("\"nbf\":" + std::to_string(kNow))); }, true, "", "",
       kChecked},
      {"iat future, Issued off", [] { return Make(jwtHS256, Claims("\"iat\":" + std::to_string(kNow + 9))); }, true,
       "", "", kChecked, [](auto& c) { c.JWTOptions().Validations.Issued = false; }},
      {"no exp", [] { return Make(jwtRS256); }, true, "", "", kChecked},
      {"claims fail only after a sound signature",
       [] { return FlipInSegment(Make(jwtHS256, Claims(Exp(-100))), 2, 3); }, false, "Invalid signature", "",
       kChecked},
      {"one dot", [] { return std::string("eyJhbGciOiJIUzI1NiJ9.e30"); }, false, "",
       "JWT is invalid, cannot be splitted.", kRaised},
      {"three dots", [] { return Make(jwtHS256) + ".x"; }, false, "", "JWT is invalid, cannot be splitted.", kRaised},
      {"trailing dot, empty signature",
       [] {
         std::string t = Make(jwtHS256);
         // Keeps the last dot, so the token still splits into three parts and is refused by the
         // signature check instead of raising.
         return t.substr(0, t.rfind('.') + 1);
       },
       false, "Invalid signature", "", kChecked},
      {"blank inside", [] { return Make(jwtHS256).insert(30, " "); }, false, "",
       "JWT is invalid, cannot be splitted.", kRaised},
      {"empty token", [] { return std::string(); }, false, "", "JWT is invalid, cannot be splitted.", kRaised},
      {"only dots", [] { return std::string(".."); }, false, "", "JWT cannot be validated", kRaised},
      {"segments no Base64", [] { return std::string("!!.??.**"); }, false, "", "Invalid Base64 text", kRaised},
      {"over the length limit",
       [] { return Make(jwtHS256, Claims("\"pad\":\"" + std::string(TjxoHTTPComponentServer_JWT::MaxTokenLength, 'x') + "\"")); },
       false, "", "JWT is too long.", kRaised},
      {"ES signature of 63 bytes",
       [] {
         std::string t = Make(jwtES256);
         size_t dot = t.rfind('.');
         std::string sig = jxoDecodeBase64URL(t.substr(dot + 1));
         // An ES256 signature is 64 bytes, r and s of 32 each. Cutting one byte off and encoding
         // again leaves valid Base64 of the wrong width, which has to count as a bad signature and
         // not as an exception.
         return t.substr(0, dot + 1) + jxoEncodeBase64URL(sig.substr(0, 63));
       },
       false, "Invalid signature", "", kChecked},
      {"HS family disabled", [] { return Make(jwtHS256); }, false, "HS Algorithm not supported", "",
       {"token", "after"}, [](auto& c) { c.JWTOptions().Algorithms.HS.Enabled = false; }},
      {"RS family disabled", [] { return Make(jwtRS256); }, false, "RS Algorithm not supported", "",
       {"token", "after"}, [](auto& c) { c.JWTOptions().Algorithms.RS.Enabled = false; }},
      {"ES token against an RS-only key set", [] { return Make(jwtES256); }, false, "", "Cannot Load Public Key.",
       {"token", "signature", "exception"}, [](auto& c) { c.JWTOptions().Algorithms.ES.PublicKey.Clear(); }},
      {"Cancel before the token check", [] { return Make(jwtHS256); }, false, "", "", {},
       [](auto& c) { c.OnJWTBeforeValidateToken = [](auto*, auto*, const auto&, bool& cancel) { cancel = true; }; }},
      {"signature event hands another key", [] { return JwtMakeToken(jwtHS256, Claims(), "other"); }, true, "", "",
       {"token", "after"},
       [](auto& c) {
         // Writing to the last parameter replaces the key for this token alone; the configured
         // secret would have refused it.
         c.OnJWTBeforeValidateSignature = [](auto*, auto*, const auto&, const auto&, std::string& s) { s = "other"; };
       }},
      {"after-event turns invalid into valid", [] { return FlipInSegment(Make(jwtHS256), 2, 1); }, true,
       "Invalid signature", "", {"token", "signature", "after"},
       ForceVerdict(true)},
      {"after-event turns valid into invalid", [] { return Make(jwtHS256); }, false, "", "",
       {"token", "signature", "after"},
       ForceVerdict(false)},
      {"event handler raises", [] { return Make(jwtHS256); }, false, "", "handler failed", {"token", "exception"},
       [](auto& c) {
         c.OnJWTBeforeValidateSignature = [](auto*, auto*, const auto&, const auto&, std::string&) {
           // Replaces the recording handler, so the row lists no signature event. The exception
           // must be caught inside the check, reported and turned into a refusal.
           throw std::runtime_error("handler failed");
         };
       }},
  };
  for (const Row& r : rows) {
    // A fresh component for each row, so options and handlers changed by one tweak do not reach
    // the next.
    FixedClockJWT c;
    Configure(c);
    Recorder rec;
    rec.Attach(c);
    // Must come after Attach: ForceVerdict wraps the recorder's handler, and other tweaks would be
    // overwritten by it.
    if (r.tweak) r.tweak(c);
    // Events replaced by a tweak no longer record; the row's list says so.
    EXPECT_EQ(c.IsJWTTokenValid(nullptr, r.token()), r.valid) << r.name;
    EXPECT_EQ(rec.error, r.error) << r.name;
    EXPECT_EQ(rec.exception, r.exception) << r.name;
    EXPECT_EQ(rec.events, r.events) << r.name;
    // The flag can only be set by the recording signature handler, so rows that do not list that
    // event are left out.
    if (std::find(r.events.begin(), r.events.end(), "signature") != r.events.end()) {
      EXPECT_TRUE(rec.signatureEventSawClaims) << r.name << ": the payload is decoded before the signature event";
    }
  }
}

// Without keys the families fail differently: HS computes with the secret it has and reports a bad
// signature, while RS and ES raise because there is no public key to load.
TEST(JWTServer, DefaultOptionsRefuseEveryToken) {
  for (auto alg : {jwtHS256, jwtRS256, jwtES256}) {
    TjxoHTTPComponentServer_JWT c;
    Recorder rec;
    rec.Attach(c);
    EXPECT_FALSE(c.IsJWTTokenValid(nullptr, Make(alg))) << int(alg);
    if (alg == jwtHS256) {
      EXPECT_EQ(rec.error, "Invalid signature");
    } else {
      EXPECT_EQ(rec.exception, "Cannot Load Public Key.");
    }
  }
}

TEST(JWTServer, PublishedTokens) {
  TjxoHTTPComponentServer_JWT c;
  auto& a = c.JWTOptions().Algorithms;
  // RFC 7519 3.1 / RFC 7515 A.1: a binary key, a header with CR LF and blanks,
  // an "exp" long past.
  a.HS.Secret = jxoHexToString(JwtVector("a1.key.hex"));
  std::string h, p, e;
  // Validate returns true here although exp has passed, since it leaves the claims to
  // IsJWTTokenValid. The header comes back as decoded, with its line break and blank, not rebuilt
  // from parsed JSON.
  EXPECT_TRUE(c.Validate(JwtVector("a1.token"), h, p, e));
  EXPECT_EQ(h, "{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}");
  std::string err;
  c.OnJWTAfterValidateToken = [&](auto*, auto*, const auto&, const auto&, const auto&, const std::string& x, bool&) {
    err = x;
  };
  EXPECT_FALSE(c.IsJWTTokenValid(nullptr, JwtVector("a1.token")));
  EXPECT_EQ(err, "Invalid exp value. ");
  // With this one check off the same token passes, so exp was the sole reason for the refusal
  // above. It stays off for the tokens that follow.
  c.JWTOptions().Validations.Expiration = false;
  EXPECT_TRUE(c.IsJWTTokenValid(nullptr, JwtVector("a1.token")));
  // A.2 with either public-key form, A.3 and A.4.
  for (const char* f : {"rfc7515_a2_public_pkcs1.pem", "rfc7515_a2_public_spki.pem"}) {
    // Changes the key on a component that has already validated; the next call has to work with
    // the new text.
    a.RS.PublicKey.SetText(JwtDataFile(f));
    EXPECT_TRUE(c.IsJWTTokenValid(nullptr, JwtVector("a2.token"))) << f;
  }
  a.ES.PublicKey.SetText(JwtDataFile("rfc7515_a3_public.pem"));
  EXPECT_TRUE(c.IsJWTTokenValid(nullptr, JwtVector("a3.token")));
  // This key also stays in place for the last check, where the ES256 token of A.3 meets it.
  a.ES.PublicKey.SetText(JwtDataFile("rfc7515_a4_public.pem"));
  EXPECT_TRUE(c.IsJWTTokenValid(nullptr, JwtVector("a4.token")));
  EXPECT_FALSE(c.IsJWTTokenValid(nullptr, JwtVector("a3.token"))) << "P-521 key under ES256";
}

TEST(JWTServer, ValidateLeavesClaimsAndEventsOutAndRaises) {
  FixedClockJWT c;
  Configure(c);
  Recorder rec;
  rec.Attach(c);
  // Starts with leftover text to show that a successful call clears the error.
  std::string h, p, e = "stale";
  EXPECT_TRUE(c.Validate(Make(jwtHS256, Claims(Exp(-10))), h, p, e));
  EXPECT_EQ(e, "");
  EXPECT_EQ(p, Claims(Exp(-10)));
  // Neither the token event nor the after-event fires here, but the signature event does, so a
  // handler can still supply a key.
  EXPECT_EQ(rec.events, Events{"signature"});
  // With no event route in Validate, a token that cannot be split raises to the caller. A disabled
  // family, as below, is an ordinary false with a text.
  EXPECT_THROW(c.Validate("a.b", h, p, e), jxo::plat::Exception);
  c.JWTOptions().Algorithms.ES.Enabled = false;
  EXPECT_FALSE(c.Validate(Make(jwtES256), h, p, e));
  EXPECT_EQ(e, "ES Algorithm not supported");
}

// The lines as the server hands them over: the request line first.
jxo::plat::StringList Request(const std::vector<std::string>& aLines) {
  jxo::plat::StringList l;
  // Header lines use a colon, but the test for the HTTP/2 form adds a line joined by an equals
  // sign to the same list, so the lookup must cope with both.
  l.NameValueSeparator = ':';
  l.Add("GET /chat HTTP/1.1");
  l.Add("Host: 127.0.0.1");
  for (const auto& s : aLines) l.Add(s);
  return l;
}

TEST(JWTServer, HeaderListEntryPointOfTheAuthenticationChain) {
  // Differs from the good token in one signature byte, so it passes through the same events and
  // only the verdict changes.
  const std::string good = Make(jwtRS256), bad = FlipInSegment(good, 2, 9);
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool valid;
    Events events;
  } cases[] = {
      {"bearer", {"Authorization: Bearer " + good}, true, {"request", "token", "signature", "after"}},
      {"scheme and name in other case", {"authorization: bearer " + good}, true,
       {"request", "token", "signature", "after"}},
      {"HTTP/2 list form", {"authorization=Bearer " + good}, true, {"request", "token", "signature", "after"}},
      {"bad token", {"Authorization: Bearer " + bad}, false, {"request", "token", "signature", "after"}},
      {"no authorization", {}, false, {"request"}},
      {"basic only", {"Authorization: Basic dXNlcjpwYXNz"}, false, {"request"}},
      {"empty bearer", {"Authorization: Bearer "}, false, {"request"}},
      {"proxy authorization is not authorization", {"Proxy-Authorization: Bearer " + good}, false, {"request"}},
  };
  // Where no bearer token is found, the check ends after the request event: no token event, no
  // after-event and no exception, just false. The proxy row shows that the header name has to
  // match as a whole.
  for (const auto& k : cases) {
    FixedClockJWT c;
    Configure(c);
    Recorder rec;
    rec.Attach(c);
    EXPECT_EQ(c.IsJWTTokenValid(nullptr, Request(k.lines)), k.valid) << k.name;
    EXPECT_EQ(rec.events, k.events) << k.name;
  }
}

TEST(JWTServer, BeforeRequestCancelGrantsWithoutToken) {
  // No keys are configured and the request carries no token, so true can only come from the cancel
  // flag. Mind the contrast with OnJWTBeforeValidateToken, where cancel refuses.
  FixedClockJWT c;
  std::vector<const jxo::plat::StringList*> seen;
  c.OnJWTBeforeRequest = [&](auto* sender, auto*, const jxo::plat::StringList& h, bool& cancel) {
    EXPECT_EQ(sender, &c);
    // Keeps the address to prove that the handler sees the caller's own list and not a copy.
    seen.push_back(&h);
    cancel = true;
  };
  jxo::plat::StringList req = Request({});
  EXPECT_TRUE(c.IsJWTTokenValid(nullptr, req));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], &req);
  // A handler that raises refuses the request and reports it.
  std::string ex;
  c.OnJWTBeforeRequest = [](auto*, auto*, const auto&, bool&) { throw std::runtime_error("boom"); };
  c.OnJWTException = [&](auto*, auto*, const std::exception& e) { ex = e.what(); };
  EXPECT_FALSE(c.IsJWTTokenValid(nullptr, req));
  EXPECT_EQ(ex, "boom");
  // So does an exception handler that raises itself: nothing leaves the check.
  c.OnJWTException = [](auto*, auto*, const std::exception&) { throw std::runtime_error("again"); };
  // One dot, so the split raises inside the check and brings the raising exception handler into
  // play.
  EXPECT_FALSE(c.IsJWTTokenValid(nullptr, std::string("a.b")));
}

TEST(JWTServer, OptionsAssignCopiesEveryField) {
  TjxoHTTP_JWT_Server_Options a, b;
  a.Algorithms.HS.Secret = "s";
  a.Algorithms.HS.Enabled = false;
  a.Algorithms.RS.PublicKey.SetText("r1\nr2");
  a.Algorithms.ES.PublicKey.SetText("e");
  a.Algorithms.ES.Enabled = false;
  // False differs from the default, as for the other fields set here, so a field that assignment
  // skips would show. RS.Enabled is left alone and must stay true.
  a.Validations.Expiration = a.Validations.Issued = a.Validations.NotBefore = false;
  TjxoHTTPComponentServer_JWT c;
  c.SetJWTOptions(a);
  const auto& o = c.JWTOptions();
  EXPECT_EQ(o.Algorithms.HS.Secret, "s");
  EXPECT_FALSE(o.Algorithms.HS.Enabled);
  EXPECT_TRUE(o.Algorithms.RS.Enabled);
  // SetText splits at the line feed, and Text ends each line with CR LF, the last one included.
  // The text read back is therefore longer than the one put in.
  EXPECT_EQ(o.Algorithms.RS.PublicKey.Text(), "r1\r\nr2\r\n");
  EXPECT_EQ(o.Algorithms.ES.PublicKey.Text(), "e\r\n");
  EXPECT_FALSE(o.Algorithms.ES.Enabled);
  EXPECT_FALSE(o.Validations.Expiration || o.Validations.Issued || o.Validations.NotBefore);
  (void)b;
}

}  // namespace
