#pragma once
// An ICE agent with its own TURN client and session description, recording
// what it reports from whatever thread it reports it on.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoP2P_ICE_Client.h"
#include "jxoP2P_SDP.h"
#include "jxoP2P_TURN_Client.h"
#include "jxoPlatform_Ticks.h"
#include "jxoPlatform_UDP.h"
#include "test_log.h"
#include "test_process.h"

namespace ice_agent_test {

class TestAgent : public TjxoICEClient_Base {
 public:
  ~TestAgent() override { Shutdown(); }
  using TjxoICEClient_Base::DoHostCandidates;
  using TjxoICEClient_Base::DoNewLocalCandidate;
  using TjxoICEClient_Base::DoReadRelayedData;
};

// The TURN client is made first so that it outlives the agent; the agent
// last, so that it goes before what its handlers use.
struct Peer {
  std::unique_ptr<TjxoTURNClient_Base> turn = std::make_unique<TjxoTURNClient_Base>();
  TjxoSDP_Base sdp;
  jxo::test::EventLog log;
  std::mutex m;
  std::vector<TjxoICE_CandidatePtr> candidates;
  TjxoICE_CandidatePairPtr nominated;
  std::unique_ptr<TestAgent> agent = std::make_unique<TestAgent>();

  Peer(const std::string& aServer, uint16_t aServerPort) {
    turn->SetHost(aServer);
    turn->SetPort(aServerPort);
    agent->SetTURNClient(turn.get());
    agent->SetLocalAddresses([] { return std::vector<std::string>{"127.0.0.1"}; });
    agent->FRelayedCheckInterval = 100;
    agent->OnICECandidate = [this](TjxoICEClient_Base*, const TjxoICE_CandidatePtr& c) {
      {
        std::lock_guard g(m);
        candidates.push_back(c);
      }
      log.Add(std::string("candidate ") + cjxoICECandidateTypeNames[c->F_Type] + " " + c->GetID());
    };
    agent->OnICECandidatePairNominated = [this](TjxoICEClient_Base*, const TjxoICE_CandidatePairPtr& p) {
      {
        std::lock_guard g(m);
        if (!nominated) nominated = p;
      }
      log.Add("nominated " + p->FRemote->GetID());
    };
    agent->OnICECandidatePairFailed = [this](TjxoICEClient_Base*, const TjxoICE_CandidatePairPtr&,
                                             const std::string& r) { log.Add("failed " + r); };
    agent->OnICECandidateError = [this](TjxoICEClient_Base*, TjxoICE_Candidate_Error* e) {
      log.Add("candidate-error " + std::to_string(e->FCode) + " " + e->FReason);
    };
    agent->OnICEException = [this](TjxoICEClient_Base*, const std::exception& e) {
      log.Add(std::string("exception ") + e.what());
    };
    agent->OnICEMessage = [this](TjxoICEClient_Base*, const std::string& ip, uint16_t port, const TBytes& b) {
      log.Add("message " + ip + ":" + std::to_string(port) + " " + std::string(b.begin(), b.end()));
    };
    agent->Loaded();
  }
  ~Peer() {
    agent.reset();
    turn.reset();
  }
  uint16_t Port() { return uint16_t(turn->UDPClient().GetSocket()->GetLocalPort()); }
  std::vector<TjxoICE_CandidatePtr> Candidates() {
    std::lock_guard g(m);
    return candidates;
  }
  TjxoICE_CandidatePairPtr Nominated() {
    std::lock_guard g(m);
    return nominated;
  }
};

// Offer from a, answer from b, and every candidate of each (of the given
// type, or all) to the other.
inline void HandOver(Peer& a, Peer& b, int aOnlyType = -1) {
  a.agent->SetLocalDescription(sdptOffer, a.sdp.AsString());
  b.agent->SetRemoteDescription(sdptOffer, a.sdp.AsString());
  b.agent->SetLocalDescription(sdptAnswer, b.sdp.AsString());
  a.agent->SetRemoteDescription(sdptAnswer, b.sdp.AsString());
  for (auto& c : a.Candidates())
    if (aOnlyType < 0 || c->F_Type == aOnlyType) b.agent->AddRTCIceCandidate(c->CandidateText());
  for (auto& c : b.Candidates())
    if (aOnlyType < 0 || c->F_Type == aOnlyType) a.agent->AddRTCIceCandidate(c->CandidateText());
}

// The TURN client is not made to be freed while datagrams still reach it:
// tests that free clients under traffic retransmit nothing and stop both
// agents before either client goes.
inline void Quiet(Peer& p) {
  TjxoUDPRetransmission_Options o;
  o.Enabled = false;
  p.turn->SetRetransmissionOptions(o);
}
inline void StopAgents(Peer& a, Peer& b) {
  a.agent.reset();
  b.agent.reset();
}

inline uint16_t FreeUdpPort() {
  jxo::plat::UdpSocket s;
  s.Open("127.0.0.1", 0);
  return s.LocalPort();
}

// A loopback coturn (user "u", password "p") on ports chosen now; stopped
// and its files removed when the object goes.
struct Coturn {
  std::filesystem::path dir;
  uint16_t port = 0;
  jxo::test::ChildProcess process;

  // False when it did not answer a Binding request within the time.
  bool Start(int timeoutMs = 10000) {
    dir = std::filesystem::temp_directory_path() /
          ("jxo_ice_coturn_" + std::to_string(::getpid()) + "_" + std::to_string(jxo::plat::TickCount64()));
    std::filesystem::create_directories(dir);
    port = FreeUdpPort();
    const uint16_t relay = FreeUdpPort();
    const uint16_t relayLow = relay > 65000 ? 50000 : relay;
    process.Start({"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                   "--listening-port=" + std::to_string(port), "--min-port=" + std::to_string(relayLow),
                   "--max-port=" + std::to_string(relayLow + 20), "--lt-cred-mech", "--user=u:p",
                   "--realm=jxo.test", "--allow-loopback-peers", "--no-cli", "--no-tls", "--no-dtls", "--no-tcp",
                   "--simple-log", "--no-stdout-log", "--log-file=" + (dir / "turn.log").string(),
                   "--pidfile=" + (dir / "turn.pid").string(), "--userdb=" + (dir / "turndb").string()});
    jxo::plat::UdpSocket s;
    s.Open("127.0.0.1", 0);
    TjxoSTUN_Message m;
    m.Header().FMessageType_Method = stmmBinding;
    m.Header().FTransactionId = jxoSTUN_NewTransactionId();
    const TBytes req = m.Write();
    const uint64_t end = jxo::plat::TickCount64() + uint64_t(timeoutMs);
    while (jxo::plat::TickCount64() < end) {
      s.SendTo("127.0.0.1", port, req);
      TBytes data;
      std::string from;
      uint16_t fromPort;
      if (s.ReceiveFrom(data, from, fromPort, 100)) return true;
    }
    return false;
  }
  ~Coturn() {
    process.Stop();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  static void Configure(Peer& p) {
    p.turn->TURNOptions().Authentication.Credentials = stauLongTermCredential;
    p.turn->TURNOptions().Authentication.Username = "u";
    p.turn->TURNOptions().Authentication.Password = "p";
  }
};

inline TjxoICE_CandidatePtr FirstOfType(Peer& p, TjxoICECandidateType aType) {
  for (auto& c : p.Candidates())
    if (c->F_Type == aType) return c;
  return nullptr;
}

}  // namespace ice_agent_test
