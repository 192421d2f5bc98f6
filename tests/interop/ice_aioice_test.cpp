// Our ICE agent against aioice (Debian's python3-aioice, run with the
// distribution's interpreter) on 127.0.0.1: both sides nominate a pair and a
// datagram goes each way, straight and through coturn relays, and a role
// conflict settles by the tie-breakers. aioice checks
// our USERNAME order, MESSAGE-INTEGRITY and FINGERPRINT, and we check its.
// Also coturn's plain STUN client asking the agent for its address.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../P2P/ice_agent_test_support.h"
#include "test_process.h"

using namespace ice_agent_test;

namespace {

// aioice, its host candidates restricted to 127.0.0.1; controlled unless given
// "role=controlling", with its tie-breaker when given "tiebreaker=<n>"; given
// "turn=<port>" it uses only a relayed candidate from that loopback server. Prints its
// credentials and candidates, then takes ours from stdin ("ufrag", "pwd",
// "cand" lines, then "end"), connects (printing the role it ended in), answers one datagram and waits
// for stdin to close.
const char* kScript = R"PY(
import asyncio, sys
import aioice, aioice.ice
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

async def main():
    opts = dict(a.split("=", 1) for a in sys.argv[1:])
    controlling = opts.get("role") == "controlling"
    if "turn" in opts:
        conn = aioice.Connection(ice_controlling=controlling, use_ipv6=False,
                                 turn_server=("127.0.0.1", int(opts["turn"])), turn_username="u",
                                 turn_password="p", transport_policy=aioice.TransportPolicy.RELAY)
    else:
        conn = aioice.Connection(ice_controlling=controlling, use_ipv6=False)
    if "tiebreaker" in opts:
        conn._tie_breaker = int(opts["tiebreaker"])
    await conn.gather_candidates()
    print("ufrag", conn.local_username)
    print("pwd", conn.local_password)
    for c in conn.local_candidates:
        print("cand", c.to_sdp())
    print("ready", flush=True)
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        key, _, value = line.strip().partition(" ")
        if key == "ufrag":
            conn.remote_username = value
        elif key == "pwd":
            conn.remote_password = value
        elif key == "cand":
            await conn.add_remote_candidate(aioice.Candidate.from_sdp(value))
        elif key == "end":
            await conn.add_remote_candidate(None)
            break
    await asyncio.wait_for(conn.connect(), 20)
    print("connected", "controlling" if conn.ice_controlling else "controlled", flush=True)
    data = await asyncio.wait_for(conn.recv(), 10)
    print("recv", data.decode(), flush=True)
    await conn.send(b"pong from aioice")
    print("sent", flush=True)
    await loop.run_in_executor(None, sys.stdin.readline)
    await conn.close()

asyncio.run(main())
)PY";

// The first "key value" line's value whose value contains aContains.
std::string Value(const std::string& output, const std::string& key, const std::string& aContains = "") {
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + " ", 0) == 0 && line.find(aContains) != std::string::npos) return line.substr(key.size() + 1);
  return {};
}

// The inner candidate line of our candidate text, as aioice reads it.
std::string SdpLine(const TjxoICE_Candidate& c) {
  const std::string text = c.CandidateText();
  const size_t at = text.find("\"candidate\":\"") + 13;
  return text.substr(at, text.rfind('"') - at);
}

}  // namespace

// Our agent and a directly reachable aioice started with aArgs: both
// nominate and a datagram goes each way; our final role is checked against
// aOurRole, aioice's against the other.
void ConnectDirect(const std::vector<std::string>& aArgs, TjxoICEControlRole aOurRole) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kScript};
  argv.insert(argv.end(), aArgs.begin(), aArgs.end());
  jxo::test::ChildProcess py;
  py.Start(argv);
  ASSERT_TRUE(py.WaitForOutput("ready\n", 20000)) << py.Output();
  const std::string out = py.Output();
  const std::string ufrag = Value(out, "ufrag"), pwd = Value(out, "pwd"), cand = Value(out, "cand");
  ASSERT_FALSE(ufrag.empty());
  ASSERT_FALSE(cand.empty()) << out;

  // No server: the agent's client only carries the checks.
  Peer p("127.0.0.1", 9);
  p.agent->DoHostCandidates(p.Port());
  ASSERT_EQ(p.Candidates().size(), 1u);
  p.agent->SetLocalDescription(sdptOffer, p.sdp.AsString());
  p.agent->SetRemoteDescription(sdptAnswer, "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\n");
  p.agent->AddRTCIceCandidate("{\"candidate\":\"candidate:" + cand + "\"}");

  const std::string ours = SdpLine(*p.Candidates()[0]);
  py.WriteStdin("ufrag " + p.sdp.ICE_Ufrag() + "\npwd " + p.sdp.ICE_Pwd() + "\ncand " + ours + "\nend\n");
  p.agent->ProcessCandidates();

  const std::string theirs = aOurRole == iccrControlling ? "controlled" : "controlling";
  ASSERT_TRUE(p.log.WaitFor("nominated", 1, 20000)) << p.log.All() << py.Output();
  ASSERT_TRUE(py.WaitForOutput("connected " + theirs + "\n", 20000)) << py.Output() << p.log.All();
  EXPECT_EQ(p.agent->ICECandidatePairs().ControlRole(), aOurRole);
  auto pair = p.Nominated();
  EXPECT_EQ(pair->FRemote->FAddress, "127.0.0.1");
  p.turn->WriteData(pair->FRemote->FAddress, pair->FRemote->FPort, TBytes{'p', 'i', 'n', 'g'});
  ASSERT_TRUE(py.WaitForOutput("recv ping\n", 10000)) << py.Output();
  ASSERT_TRUE(p.log.WaitFor("message", 1, 10000)) << p.log.All();
  EXPECT_EQ(p.log.Find("message"), "message 127.0.0.1:" + std::to_string(pair->FRemote->FPort) + " pong from aioice");
  EXPECT_EQ(p.log.Count("exception"), 0u) << p.log.All();
  py.CloseStdin();
  EXPECT_EQ(py.Wait(10000), 0) << py.Output();
}

TEST(ICEAioice, BothSidesNominateAndExchangeDatagrams) { ConnectDirect({}, iccrControlling); }

// Our agent always starts controlling; against a controlling aioice the larger
// tie-breaker decides who keeps the role, whichever side's check shows the
// conflict first (in a request, or in the 487 answer to one).
TEST(ICEAioice, RoleConflictSettlesByTieBreaker) {
  for (const char* theirs : {"18446744073709551615", "0"}) {
    SCOPED_TRACE(std::string("aioice's tie-breaker ") + theirs);
    ConnectDirect({"role=controlling", std::string("tiebreaker=") + theirs},
                  theirs[0] == '0' ? iccrControlling : iccrControlled);
  }
}

// aioice behind its own allocation on a loopback coturn, we behind ours: each
// knows only the other's relayed candidate. aioice binds channels itself; our
// checks and answers go as Send indications.
TEST(ICEAioice, RelayedOnBothSidesThroughCoturn) {
  Coturn server;
  ASSERT_TRUE(server.Start()) << "coturn did not answer";
  Peer p("127.0.0.1", server.port);
  Coturn::Configure(p);
  p.agent->GatherCandidates();
  ASSERT_TRUE(p.log.WaitFor("candidate relay")) << p.log.All();

  jxo::test::ChildProcess py;
  py.Start({"/usr/bin/python3", "-c", kScript, "turn=" + std::to_string(server.port)});
  ASSERT_TRUE(py.WaitForOutput("ready\n", 20000)) << py.Output();
  const std::string out = py.Output();
  const std::string ufrag = Value(out, "ufrag"), pwd = Value(out, "pwd"), cand = Value(out, "cand", "typ relay");
  ASSERT_FALSE(cand.empty()) << out;

  p.agent->SetLocalDescription(sdptOffer, p.sdp.AsString());
  p.agent->SetRemoteDescription(sdptAnswer, "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\n");
  p.agent->AddRTCIceCandidate("{\"candidate\":\"candidate:" + cand + "\"}");
  auto relay = FirstOfType(p, ictRelay);
  py.WriteStdin("ufrag " + p.sdp.ICE_Ufrag() + "\npwd " + p.sdp.ICE_Pwd() + "\ncand " + SdpLine(*relay) + "\nend\n");
  p.agent->ProcessCandidates();

  ASSERT_TRUE(p.log.WaitFor("nominated", 1, 20000)) << p.log.All() << py.Output();
  ASSERT_TRUE(py.WaitForOutput("connected controlled\n", 20000)) << py.Output() << p.log.All();
  auto pair = p.Nominated();
  EXPECT_EQ(pair->FRemote->F_Type, ictRelay);
  p.turn->SendIndication(pair->FRemote->FAddress, pair->FRemote->FPort, std::string("ping"));
  ASSERT_TRUE(py.WaitForOutput("recv ping\n", 10000)) << py.Output();
  ASSERT_TRUE(p.log.WaitFor("message", 1, 10000)) << p.log.All();
  EXPECT_EQ(p.log.Find("message"), "message " + pair->FRemote->GetID() + " pong from aioice");
  EXPECT_EQ(p.log.Count("exception"), 0u) << p.log.All();
  py.CloseStdin();
  EXPECT_EQ(py.Wait(10000), 0) << py.Output();
}

// A plain STUN client (coturn's) asks our agent for its address: a Binding
// request without ICE attributes is answered, with nothing else changed.
TEST(ICEStunClient, PlainBindingRequestIsAnswered) {
  Peer p("127.0.0.1", 9);
  jxo::test::ChildProcess client;
  client.Start({"turnutils_stunclient", "-p", std::to_string(p.Port()), "-L", "127.0.0.1", "127.0.0.1"});
  EXPECT_EQ(client.Wait(20000), 0) << client.Output();
  EXPECT_NE(client.Output().find("UDP reflexive addr: 127.0.0.1:"), std::string::npos) << client.Output();
  EXPECT_EQ(p.agent->ICECandidatePairs().ControlRole(), iccrNone);
  EXPECT_EQ(p.log.Count("exception"), 0u) << p.log.All();
}
