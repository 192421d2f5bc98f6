#include "jxoWebSocket_LoadBalancer.h"

#include "jxoJSON.h"

void TjxoWSLoadBalancerServerBinding::Clear() {
  Host.clear();
  Port = 0;
  SSL = false;
}

bool TjxoWSLoadBalancerServerBinding::Read(const std::string& aText) {
  Clear();
  TjxoJSON json;
  if (!json.Read(aText) || json.GetIsArray()) return false;
  if (auto n = json.GetNode("host")) Host = n->AsString();
  if (auto n = json.GetNode("port")) Port = int(n->AsInt64());
  if (auto n = json.GetNode("ssl")) SSL = n->AsBoolean();
  return true;
}

std::string TjxoWSLoadBalancerServerBinding::Write() const {
  TjxoJSON json;
  json.SetEscapeStrings(true);
  json.AddPair("method", "jxo@lb@server@binding");
  json.AddPair("host", Host);
  json.AddPair("port", int32_t(Port));
  json.AddPair("ssl", SSL);
  return json.GetText();
}

void TjxoWSLoadBalancerServerBinding::Assign(const TjxoWSLoadBalancerServerBinding& aSource) {
  Host = aSource.Host;
  Port = aSource.Port;
  SSL = aSource.SSL;
}
