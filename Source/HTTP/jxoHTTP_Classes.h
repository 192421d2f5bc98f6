#pragma once
// Roots of the HTTP area's components: the token services of the server side
// (and, later, the client side) stand on these. They add no operations.
#include "jxoBase_Components.h"

class TjxoHTTPComponent_Base : public TjxoComponent_Base {
 public:
  using TjxoComponent_Base::TjxoComponent_Base;
};

class TjxoHTTPComponentServer_Base : public TjxoHTTPComponent_Base {
 public:
  using TjxoHTTPComponent_Base::TjxoHTTPComponent_Base;
};

class TjxoHTTPComponentServerAuthToken_Base : public TjxoHTTPComponentServer_Base {
 public:
  using TjxoHTTPComponentServer_Base::TjxoHTTPComponentServer_Base;
};
