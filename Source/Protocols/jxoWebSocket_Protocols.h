#pragma once
// What the server sub-protocol units do when a program starts: each server
// protocol class is registered by name, so that a stored name makes an
// object, and every protocol's served scripts and pages join the served-file
// registry.
#include <memory>
#include <string>
#include <vector>

#include "jxoWebSocket_Components.h"

// Once per process; later calls do nothing.
void jxoRegisterServerProtocols();
// The registered class names, in the order registered.
std::vector<std::string> jxoServerProtocolClassNames();
// A new object of the named class (letter case ignored), or null.
std::unique_ptr<TjxoWSProtocol_Server> jxoCreateServerProtocol(const std::string& aClassName);
