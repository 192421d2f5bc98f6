#pragma once
// A Binding request that a STUN or TURN client sends to a peer, recorded and
// matched like its own, as the ICE agent's checks are; it belongs to no check
// list, so its answer finds no pair (like a late answer to a dropped pair's check).
#include <cstdint>

#include "jxoP2P_STUN_Client.h"

namespace jxo::test {

struct PeerRequest : TjxoSTUNClient_Base {
  static void Send(TjxoSTUNClient_Base& aClient, uint16_t aPeerPort) {
    TjxoSTUN_Message m;
    (aClient.*(&PeerRequest::DoBuildRequest))(stmmBinding, m, {});
    (aClient.*(&PeerRequest::DoSendMessage))(m, "127.0.0.1", true, aPeerPort);
  }
};

}  // namespace jxo::test
