// Tokens crossing over with Debian's python3-jwt (PyJWT, with
// python3-cryptography for RS and ES): PyJWT verifies every token our signers
// make, for all nine algorithms, and our validation accepts every token PyJWT
// makes with the same keys, RSA public keys in PKCS#1 and SPKI form alike.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "jwt_test_support.h"
#include "jxoHTTP_JWT_Server.h"
#include "test_process.h"

using namespace jxo::test;

namespace {

// Exchanges tokens with a Python child process in a single test. OurToken signs one token per
// algorithm, the test writes them to ours.txt as lines of algorithm and token, and the script in
// kPeer checks them and prints tokens of its own. The test sorts the script's output into a count
// of verified tokens and a map of foreign tokens, then validates the foreign ones with a fresh
// server component per public key. The script gets the key directory, ours.txt and kSecret as
// arguments.
const char kSecret[] = "interop secret, long enough for HS512 too";

// Exceptions from decode are caught and printed, so a refused token leaves the exit code at 0 and
// shows up as a REFUSED line. pick tries the full name first and then its first two letters: RS384
// falls back to RS, while ES384 has an entry of its own because its curve differs.
const char kPeer[] = R"PY(
import sys, time, jwt
keys, ours, secret = sys.argv[1], sys.argv[2], sys.argv[3]
def read(n): return open(keys + '/' + n, 'rb').read()
pub = {'RS': [read('rsa_pub.pem'), read('rsa_pub_pkcs1.pem')],
       'ES256': [read('ec_P-256_pub.pem')], 'ES384': [read('ec_P-384_pub.pem')], 'ES512': [read('ec_P-521_pub.pem')]}
priv = {'RS': read('rsa.pem'), 'ES256': read('ec_P-256.pem'), 'ES384': read('ec_P-384.pem'), 'ES512': read('ec_P-521.pem')}
def pick(d, alg): return d.get(alg, d.get(alg[:2]))
algs = ['HS256', 'HS384', 'HS512', 'RS256', 'RS384', 'RS512', 'ES256', 'ES384', 'ES512']
for line in open(ours):
    alg, token = line.split()
    for key in ([secret] if alg.startswith('HS') else pick(pub, alg)):
        try:
            c = jwt.decode(token, key, algorithms=[alg], options={'require': ['exp', 'iat']})
            ok = c['sub'] == 'ours' and c['admin'] is True and c['iss'] == 'https://issuer/x' and c['exp'] - c['iat'] == 60
            print('verified' if ok else 'WRONG CLAIMS', alg, c if not ok else '')
        except Exception as e:
            print('REFUSED', alg, type(e).__name__, e)
now = int(time.time())
for alg in algs:
    key = secret if alg.startswith('HS') else pick(priv, alg)
    t = jwt.encode({'sub': 'py', 'iat': now, 'nbf': now, 'exp': now + 60, 'n': 7}, key, algorithm=alg, headers={'kid': 'k1'})
    print('token', alg, t)
)PY";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A token the way the JWT client builds one: header and payload objects.
std::string OurToken(TjxoHTTP_JWT_Algorithm aAlg) {
  TjxoHTTP_JWTHeader h;
  h.alg = aAlg;
  TjxoHTTP_JWTPayload p;
  p.sub = "ours";
  p.iss = "https://issuer/x";
  p.iat = Now();
  // Derived from iat and not from a second clock reading, so the difference is exactly the 60 that
  // the script checks.
  p.exp = p.iat + 60;
  p.AddKeyValue("admin", true);
  return JwtMakeToken(aAlg, h.JSONText(), p.JSONText(), JwtKeysFor(aAlg, kSecret).first);
}

TEST(JWTPyJWT, TokensCrossBothWays) {
  const JwtTestKeys& k = GetJwtTestKeys();
  std::string ours = k.Path("ours.txt");
  {
    // The inner block closes the file before the child starts, so the script finds it complete.
    std::ofstream f(ours);
    for (int a = jwtHS256; a <= jwtES512; ++a) {
      auto alg = static_cast<TjxoHTTP_JWT_Algorithm>(a);
      f << jxoJWTAlgorithmToString(alg) << ' ' << OurToken(alg) << '\n';
    }
  }
  ChildProcess py;
  py.Start({"/usr/bin/python3", "-c", kPeer, k.dir, ours, kSecret});
  ASSERT_EQ(py.Wait(60000), 0) << py.Output();
  std::istringstream out(py.Output());
  std::map<std::string, int> verified;
  std::map<std::string, std::string> theirs;
  for (std::string kind, alg, rest; out >> kind >> alg && std::getline(out, rest);) {
    // A line starting WRONG CLAIMS is read as kind WRONG and alg CLAIMS, so like REFUSED it ends
    // in the failure branch. rest still begins with the blank after the algorithm, which substr(1)
    // takes off a token.
    if (kind == "verified") ++verified[alg];
    else if (kind == "token") theirs[alg] = rest.substr(1);
    else ADD_FAILURE() << kind << ' ' << alg << rest;
  }
  // RS tokens are checked with both public-key forms.
  for (int a = jwtHS256; a <= jwtES512; ++a) {
    auto alg = static_cast<TjxoHTTP_JWT_Algorithm>(a);
    std::string name = jxoJWTAlgorithmToString(alg);
    EXPECT_EQ(verified[name], jxoIsJWTRSA(alg) ? 2 : 1) << name;
    ASSERT_TRUE(theirs.count(name)) << name;
    std::vector<std::string> pubs = {JwtKeysFor(alg, kSecret).second};
    if (jxoIsJWTRSA(alg)) pubs.push_back(k.rsaPublicPKCS1);
    for (const std::string& pub : pubs) {
      TjxoHTTPComponentServer_JWT c;
      auto& o = c.JWTOptions().Algorithms;
      o.HS.Secret = kSecret;
      o.RS.PublicKey.SetText(pub);
      o.ES.PublicKey.SetText(pub);
      std::string payload, error;
      c.OnJWTAfterValidateToken = [&](auto*, auto*, const auto&, const auto&, const std::string& p,
                                      const std::string& e, bool&) {
        payload = p;
        error = e;
      };
      EXPECT_TRUE(c.IsJWTTokenValid(nullptr, theirs[name])) << name << ": " << error;
      EXPECT_NE(payload.find("\"sub\":\"py\""), std::string::npos) << name << ": " << payload;
      // And one changed byte is refused.
      std::string bad = theirs[name];
      // Picks b where the byte is already a, so the token really changes.
      bad[bad.size() / 2] = bad[bad.size() / 2] == 'a' ? 'b' : 'a';
      EXPECT_FALSE(c.IsJWTTokenValid(nullptr, bad)) << name;
    }
  }
}

}  // namespace
