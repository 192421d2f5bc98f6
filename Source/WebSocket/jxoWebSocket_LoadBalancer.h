#pragma once
// Load-balancer messages. The server-binding message names the server that a
// balancer hands a client: {"method":"jxo@lb@server@binding","host","port","ssl"}.
// Readers ignore "method"; a missing member reads as empty, 0 or False.
#include <string>

#include "jxoPlatform_Component.h"

class TjxoWSLoadBalancerServerBinding : public jxo::plat::Component {
 public:
  using jxo::plat::Component::Component;
  void Clear();
  // False when the text is no JSON object.
  bool Read(const std::string& aText);
  std::string Write() const;
  void Assign(const TjxoWSLoadBalancerServerBinding& aSource);

  std::string Host;
  int Port = 0;
  bool SSL = false;
};
