// The JWT client: its tokens for all nine algorithms are verified by
// python3-jwt and by our own validation, with iat and exp set from
// RefreshTokenAfter; its failures come back as "JWT Error" reports.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "jwt_test_support.h"
#include "jxoHTTP_JWT_Client.h"
#include "jxoHTTP_JWT_Server.h"
#include "test_process.h"

using namespace jxo::test;

namespace {

const char kSecret[] = "client secret, long enough for HS512";

// Reads lines of "algorithm token" and chooses the key: the secret for HS, one key per name for ES
// as each has its own curve, and a single key for all RS. Both times must be there and lie 60
// seconds apart, as RefreshTokenAfter sets them. A refused token prints a line and the loop goes
// on.
const char kVerifier[] = R"PY(
import sys, time, jwt
keys, tokens, secret = sys.argv[1], sys.argv[2], sys.argv[3]
pub = {'RS': 'rsa_pub.pem', 'ES256': 'ec_P-256_pub.pem', 'ES384': 'ec_P-384_pub.pem', 'ES512': 'ec_P-521_pub.pem'}
for line in open(tokens):
    alg, token = line.split()
    key = secret if alg.startswith('HS') else open(keys + '/' + pub.get(alg, pub.get(alg[:2])), 'rb').read()
    try:
        c = jwt.decode(token, key, algorithms=[alg], options={'require': ['exp', 'iat']})
        ok = c['sub'] == 'client' and c['exp'] - c['iat'] == 60 and abs(c['iat'] - time.time()) < 30
        print('verified' if ok else 'WRONG', alg, flush=True)
    except Exception as e:
        print('REFUSED', alg, type(e).__name__, e, flush=True)
)PY";

// What one Start reported; fields stay empty when their handler wasn't called.
struct Outcome {
  std::string type, token, error, description;
};

// Relies on Start reporting before it returns. The handlers keep a reference to the local result,
// so set new ones before starting the same client again.
Outcome StartOnce(TjxoHTTPComponentClient_JWT& aClient) {
  Outcome o;
  aClient.SetOnAuthToken([&](jxo::plat::Component*, const std::string& T, const std::string& Token,
                             const std::string&) {
    o.type = T;
    o.token = Token;
  });
  aClient.SetOnAuthTokenError([&](jxo::plat::Component*, const std::string& E, const std::string& D,
                                  const std::string&) {
    o.error = E;
    o.description = D;
  });
  aClient.Start();
  return o;
}

void SetKeys(TjxoHTTPComponentClient_JWT& aClient, TjxoHTTP_JWT_Algorithm aAlg) {
  auto& o = aClient.JWTOptions();
  o.Header.alg = aAlg;
  o.Algorithms.HS.Secret = kSecret;
  // Both key slots get the same text; the algorithm in the header decides which of them is used
  // for signing.
  const std::string key = JwtKeysFor(aAlg, kSecret).first;
  o.Algorithms.RS.PrivateKey.SetText(key);
  o.Algorithms.ES.PrivateKey.SetText(key);
}

TEST(JWTClient, TokensOfEveryAlgorithmVerifyWithPyJWTAndOurValidation) {
  const JwtTestKeys& k = GetJwtTestKeys();
  // One server checks all tokens; its public keys are replaced in each round, while the secret
  // stays.
  TjxoHTTPComponentServer_JWT server;
  server.JWTOptions().Algorithms.HS.Secret = kSecret;
  const std::string tokens = k.Path("client_tokens.txt");
  std::ofstream f(tokens);
  // Counts through the enumerators from HS256 to ES512, so these must stay consecutive.
  for (int a = jwtHS256; a <= jwtES512; ++a) {
    const auto alg = static_cast<TjxoHTTP_JWT_Algorithm>(a);
    SCOPED_TRACE(jxoJWTAlgorithmToString(alg));
    TjxoHTTPComponentClient_JWT client;
    SetKeys(client, alg);
    client.JWTOptions().Payload.sub = "client";
    // The verifier script expects exactly this distance between iat and exp.
    client.JWTOptions().RefreshTokenAfter = 60;
    const Outcome o = StartOnce(client);
    ASSERT_EQ(o.error, "") << o.description;
    EXPECT_EQ(o.type, "Bearer");
    // Three base64url segments: nothing of the standard alphabet's extras.
    EXPECT_EQ(std::count(o.token.begin(), o.token.end(), '.'), 2);
    // The URL alphabet has no "+" or "/", and the padding must be gone.
    EXPECT_EQ(o.token.find_first_of("+/="), std::string::npos);
    const std::string pub = JwtKeysFor(alg, kSecret).second;
    server.JWTOptions().Algorithms.RS.PublicKey.SetText(pub);
    server.JWTOptions().Algorithms.ES.PublicKey.SetText(pub);
    std::string h, p, e;
    EXPECT_TRUE(server.Validate(o.token, h, p, e)) << e;
    f << jxoJWTAlgorithmToString(alg) << ' ' << o.token << '\n';
  }
  // Closing writes out buffered lines before the other process opens the file.
  f.close();
  ChildProcess py;
  py.Start({"/usr/bin/python3", "-c", kVerifier, k.dir, tokens, kSecret});
  // The script catches refusals and still exits with 0, so the exit code proves only that it ran;
  // the lines are checked below.
  ASSERT_EQ(py.Wait(60000), 0) << py.Output();
  std::istringstream out(py.Output());
  int verified = 0;
  for (std::string line; std::getline(out, line);) {
    EXPECT_EQ(line.rfind("verified ", 0), 0u) << line;
    verified += line.rfind("verified ", 0) == 0;
  }
  // Three families with three sizes each. The count catches a token for which no line was printed.
  EXPECT_EQ(verified, 9) << py.Output();
}

TEST(JWTClient, FailuresAndTimesAsSet) {
  // The expected description is only searched for, so the report may contain more text around it.
  struct Row {
    const char* name;
    TjxoHTTP_JWT_Algorithm alg;
    bool keys;
    std::string description;
  };
  const std::vector<Row> rows = {
      {"alg none", jwtNone, true, "JWT Token cannot be empty."},
      {"RS without key", jwtRS256, false, "Unable to load private key"},
      {"ES without key", jwtES256, false, "Unable to load private key"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TjxoHTTPComponentClient_JWT client;
    if (row.keys) SetKeys(client, row.alg);
    // Set again because a row without keys skips SetKeys, which would otherwise have set the
    // algorithm.
    client.JWTOptions().Header.alg = row.alg;
    const Outcome o = StartOnce(client);
    EXPECT_EQ(o.token, "");
    EXPECT_EQ(o.error, "JWT Error");
    EXPECT_NE(o.description.find(row.description), std::string::npos) << o.description;
  }

  // RefreshTokenAfter 0: iat and exp stay as set (0 is left out).
  TjxoHTTPComponentClient_JWT client;
  SetKeys(client, jwtHS256);
  client.JWTOptions().Payload.exp = 1234;
  const std::string token = client.Sign();
  // Cuts out the part between the two dots: in "h.p.s" they are at 1 and 3, so it starts at 2 and
  // has 3 - 1 - 1 = 1 character.
  const std::string payload = jxoDecodeBase64URL(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1));
  EXPECT_EQ(payload, R"({"exp":1234})");

  // A handler that raises turns into an error report.
  client.SetOnAuthToken([](jxo::plat::Component*, const std::string&, const std::string&, const std::string&) {
    throw std::runtime_error("handler failed");
  });
  std::string error;
  client.SetOnAuthTokenError([&](jxo::plat::Component*, const std::string& E, const std::string& D,
                                 const std::string&) { error = E + ": " + D; });
  // The exception from the token handler must not leave Start; its text arrives as the description
  // of the error report.
  client.Start();
  EXPECT_EQ(error, "JWT Error: handler failed");
}

}  // namespace
