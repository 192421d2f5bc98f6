#pragma once
// JWT test fixtures: the published keys under tests/data/jwt, keys made once
// per test process with the openssl command line (removed at exit), and a
// token maker on our own signers.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "jxoHTTP_JWT_Classes.h"
#include "jxoHTTP_JWT_ES.h"
#include "jxoHTTP_JWT_HMAC.h"
#include "jxoHTTP_JWT_Helpers.h"
#include "jxoHTTP_JWT_RSA.h"
#include "test_certs.h"

namespace jxo::test {

inline std::string ReadTextFile(const std::string& aPath) {
  std::ifstream f(aPath, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + aPath);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string JwtDataFile(const std::string& aName) {
  return ReadTextFile(std::string(JXO_TEST_DATA_DIR) + "/jwt/" + aName);
}

// A "name value" line of tests/data/jwt/rfc7515.txt.
inline std::string JwtVector(const std::string& aName) {
  std::istringstream in(JwtDataFile("rfc7515.txt"));
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, aName.size() + 1, aName + " ") == 0) return line.substr(aName.size() + 1);
  throw std::runtime_error("no vector " + aName);
}

// PEM texts of freshly made keys. rsa: 2048 bits (private PKCS#8, public SPKI
// and PKCS#1); rsa1024: too short to verify; ec256/384/521: the JWS curves;
// k256: secp256k1, a 256-bit curve that ES256 does not use.
struct JwtTestKeys {
  std::string dir;
  std::string rsaPrivate, rsaPublic, rsaPublicPKCS1;
  std::string rsa1024Private, rsa1024Public;
  std::string ec256Private, ec256Public, ec384Private, ec384Public, ec521Private, ec521Public;
  std::string k256Private, k256Public;
  std::string Path(const std::string& aName) const { return dir + "/" + aName; }
};

namespace jwtdetail {

inline void Openssl(std::vector<std::string> aArgs) {
  aArgs.insert(aArgs.begin(), "openssl");
  std::string out;
  if (RunProgram(aArgs, &out) != 0) throw std::runtime_error("openssl failed: " + out);
}

inline std::string MakeKey(const std::string& aDir, const std::string& aName, std::vector<std::string> aGen) {
  std::string priv = aDir + "/" + aName + ".pem", pub = aDir + "/" + aName + "_pub.pem";
  aGen.insert(aGen.begin(), "genpkey");
  aGen.insert(aGen.end(), {"-out", priv});
  Openssl(aGen);
  Openssl({"pkey", "-in", priv, "-pubout", "-out", pub});
  return priv;
}

struct KeyDir {
  JwtTestKeys keys;
  ~KeyDir() {
    std::error_code ec;
    if (!keys.dir.empty()) std::filesystem::remove_all(keys.dir, ec);
  }
};

inline void Load(JwtTestKeys& k, const std::string& aName, std::string& aPrivate, std::string& aPublic) {
  aPrivate = ReadTextFile(k.Path(aName + ".pem"));
  aPublic = ReadTextFile(k.Path(aName + "_pub.pem"));
}

inline void MakeAll(JwtTestKeys& k) {
  char tmpl[] = "/tmp/jxo_jwt_keys_XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  k.dir = tmpl;
  MakeKey(k.dir, "rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  Openssl({"rsa", "-in", k.Path("rsa.pem"), "-RSAPublicKey_out", "-out", k.Path("rsa_pub_pkcs1.pem")});
  MakeKey(k.dir, "rsa1024", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
  for (const char* c : {"P-256", "P-384", "P-521", "secp256k1"})
    MakeKey(k.dir, std::string("ec_") + c, {"-algorithm", "EC", "-pkeyopt", std::string("ec_paramgen_curve:") + c});
  Load(k, "rsa", k.rsaPrivate, k.rsaPublic);
  k.rsaPublicPKCS1 = ReadTextFile(k.Path("rsa_pub_pkcs1.pem"));
  Load(k, "rsa1024", k.rsa1024Private, k.rsa1024Public);
  Load(k, "ec_P-256", k.ec256Private, k.ec256Public);
  Load(k, "ec_P-384", k.ec384Private, k.ec384Public);
  Load(k, "ec_P-521", k.ec521Private, k.ec521Public);
  Load(k, "ec_secp256k1", k.k256Private, k.k256Public);
}

}  // namespace jwtdetail

inline const JwtTestKeys& GetJwtTestKeys() {
  static jwtdetail::KeyDir d;
  static const bool made = (jwtdetail::MakeAll(d.keys), true);
  (void)made;
  return d.keys;
}

// The private and public key for an RS or ES algorithm; the HS secret for HS.
inline std::pair<std::string, std::string> JwtKeysFor(TjxoHTTP_JWT_Algorithm aAlg, const std::string& aSecret) {
  const JwtTestKeys& k = GetJwtTestKeys();
  switch (aAlg) {
    case jwtRS256: case jwtRS384: case jwtRS512: return {k.rsaPrivate, k.rsaPublic};
    case jwtES256: return {k.ec256Private, k.ec256Public};
    case jwtES384: return {k.ec384Private, k.ec384Public};
    case jwtES512: return {k.ec521Private, k.ec521Public};
    default: return {aSecret, aSecret};
  }
}

// The signature bytes of our signers for any algorithm.
inline TBytes JwtSign(TjxoHTTP_JWT_Algorithm aAlg, const std::string& aInput, const std::string& aKey) {
  auto in = std::span(reinterpret_cast<const uint8_t*>(aInput.data()), aInput.size());
  auto key = std::span(reinterpret_cast<const uint8_t*>(aKey.data()), aKey.size());
  TjxoHTTP_JWT_HMAC hs;
  TjxoHTTP_JWT_RSA rs;
  TjxoHTTP_JWT_ES es;
  switch (aAlg) {
    case jwtHS256: return hs.SignHMAC256(in, key);
    case jwtHS384: return hs.SignHMAC384(in, key);
    case jwtHS512: return hs.SignHMAC512(in, key);
    case jwtRS256: return rs.SignRSA256(in, key);
    case jwtRS384: return rs.SignRSA384(in, key);
    case jwtRS512: return rs.SignRSA512(in, key);
    case jwtES256: return es.SignES256(in, key);
    case jwtES384: return es.SignES384(in, key);
    case jwtES512: return es.SignES512(in, key);
    default: return {};
  }
}

// A token over a raw header and payload JSON text, signed with aKey.
inline std::string JwtMakeToken(TjxoHTTP_JWT_Algorithm aAlg, const std::string& aHeaderJSON,
                                const std::string& aPayloadJSON, const std::string& aKey) {
  std::string input = jxoEncodeBase64URL(aHeaderJSON) + "." + jxoEncodeBase64URL(aPayloadJSON);
  return input + "." + jxoEncodeBase64URL(JwtSign(aAlg, input, aKey));
}

// A token with the standard header for the algorithm.
inline std::string JwtMakeToken(TjxoHTTP_JWT_Algorithm aAlg, const std::string& aPayloadJSON,
                                const std::string& aKey) {
  TjxoHTTP_JWTHeader h;
  h.alg = aAlg;
  return JwtMakeToken(aAlg, h.JSONText(), aPayloadJSON, aKey);
}

}  // namespace jxo::test
