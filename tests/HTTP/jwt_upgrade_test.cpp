// Bearer tokens on WebSocket upgrades to our server, with python3-websockets
// as the client (some tokens made there by python3-jwt): the authentication
// chain's JWT link accepts a valid token and answers each bad one with 401.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "../WebSocket/server_test_util.h"
#include "jwt_test_support.h"
#include "jxoHTTP_JWT_Server.h"
#include "test_process.h"

using namespace jxo::test;

namespace {

// Takes the server URL as argv[1] and the tokens after it, and prints one line per token with its
// position, so the test can match verdicts to cases. A token of "-" sends no Authorization header,
// and the colons in a "pyjwt:" entry separate exactly three fields, so its secret must hold none.
// A refused connection is printed rather than raised, so it does not make the script fail.
const char kClient[] = R"PY(
import asyncio, sys, time, websockets
async def one(url, token):
    if token.startswith('pyjwt:'):  # pyjwt:<HS256 secret>:<seconds to exp>
        import jwt
        _, secret, ttl = token.split(':')
        token = jwt.encode({'sub': 'py', 'exp': int(time.time()) + int(ttl)}, secret, algorithm='HS256')
    headers = {} if token == '-' else {'Authorization': 'Bearer ' + token}
    async with websockets.connect(url, extra_headers=headers, subprotocols=['echo'], open_timeout=5) as ws:
        await ws.send('ping')
        return await asyncio.wait_for(ws.recv(), 5)
async def main():
    for i, token in enumerate(sys.argv[2:]):
        try:
            print('accepted', i, await one(sys.argv[1], token), flush=True)
        except Exception as e:
            print('refused', i, type(e).__name__, getattr(e, 'status_code', ''), flush=True)
asyncio.run(main())
)PY";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(JWTUpgrade, BearerTokensOnUpgradesFromPythonWebsockets) {
  const JwtTestKeys& k = GetJwtTestKeys();
  TjxoHTTPComponentServer_JWT jwt;
  jwt.JWTOptions().Algorithms.HS.Secret = "upgrade secret";
  jwt.JWTOptions().Algorithms.RS.PublicKey.SetText(k.rsaPublic);
  jwt.JWTOptions().Algorithms.ES.PublicKey.SetText(k.ec256Public);
  srvtest::Echo echo;
  TjxoWebSocketServer server;
  server.RegisterProtocol(&echo);
  server.Authentication().Enabled = true;
  server.Authentication().JWT.JWT = &jwt;
  std::atomic<int> connects{0};
  // The chosen sub-protocol takes the connect event.
  echo.OnConnect = [&](TjxoWSConnection*) { ++connects; };
  srvtest::Listen(server);

  const std::string claims = R"({"sub":"ws","exp":)" + std::to_string(Now() + 300) + "}";
  const std::string rs = JwtMakeToken(jwtRS256, claims, k.rsaPrivate);
  std::string flipped = rs;
  // Changes a character well inside the signature. The 256-byte RSA signature leaves four unused
  // bits in its last base64url character, so a change there might decode to the same bytes.
  flipped[flipped.size() - 20] = flipped[flipped.size() - 20] == 'A' ? 'B' : 'A';
  // The position in this list is the index the script prints, so tokens must be passed on in the
  // same order.
  const std::vector<std::pair<std::string, bool>> cases = {
      {rs, true},
      {JwtMakeToken(jwtES256, claims, k.ec256Private), true},
      {JwtMakeToken(jwtHS512, claims, "upgrade secret"), true},
      {"pyjwt:upgrade secret:300", true},
      {"pyjwt:upgrade secret:-5", false},
      {"pyjwt:wrong secret:300", false},
      // HS signed with the RS public key as its secret: the key for RS is never an HMAC secret.
      {JwtMakeToken(jwtHS256, claims, k.rsaPublic), false},
      {flipped, false},
      {JwtMakeToken(jwtHS256, claims, "wrong secret"), false},
      {JwtMakeToken(jwtRS256, R"({"exp":)" + std::to_string(Now() - 1) + "}", k.rsaPrivate), false},
      {jxoEncodeBase64URL(std::string(R"({"alg":"none"})")) + "." + jxoEncodeBase64URL(claims) + ".", false},
      {"not-a-token", false},
      {"-", false},
  };
  // With "-c", Python puts "-c" itself in argv[0], so the URL becomes argv[1] and the tokens start
  // at argv[2].
  std::vector<std::string> args = {"/usr/bin/python3", "-c", kClient,
                                   "ws://127.0.0.1:" + std::to_string(server.BoundPort()) + "/"};
  for (const auto& c : cases) args.push_back(c.first);
  ChildProcess py;
  py.Start(args);
  ASSERT_EQ(py.Wait(120000), 0) << py.Output();
  std::istringstream out(py.Output());
  std::vector<std::string> verdicts;
  // The first word and the rest of the line, which keeps its leading blank, join up to the printed
  // line again, such as "accepted 0 ping".
  for (std::string kind, rest; out >> kind && std::getline(out, rest);) verdicts.push_back(kind + rest);
  ASSERT_EQ(verdicts.size(), cases.size()) << py.Output();
  int accepted = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Only the start of the line is compared. Case 4, the expired token, must begin with "refused
    // 4 InvalidStatusCode 401".
    std::string want = (cases[i].second ? "accepted " : "refused ") + std::to_string(i);
    if (!cases[i].second) want += " InvalidStatusCode 401";
    EXPECT_EQ(verdicts[i].rfind(want, 0), 0u) << verdicts[i];
    if (cases[i].second) {
      EXPECT_NE(verdicts[i].find("ping"), std::string::npos) << verdicts[i];
      ++accepted;
    }
  }
  EXPECT_EQ(connects.load(), accepted) << "no connect event for a refused upgrade";
  // Stops the server while the connect counter still exists: it was declared after the server and
  // would otherwise be destroyed first.
  server.SetActive(false);
}

}  // namespace
