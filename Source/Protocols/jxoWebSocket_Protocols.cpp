/*
 * Keeps a registry that maps class names to factories for the server protocols, and answers name
 * listings and creation requests from it. Nothing listed here can be created by name until
 * jxoRegisterServerProtocols has run, so a program calls that first.
 */
#include "jxoWebSocket_Protocols.h"

#include <mutex>

#include "jxoPlatform_ClassRegistry.h"
#include "jxoWebSocket_Protocol_AppRTC_Server.h"
#include "jxoWebSocket_Protocol_Files_Server.h"
#include "jxoWebSocket_Protocol_Presence_Server.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Server.h"
#include "jxoWebSocket_Protocol_WAMP_Server.h"
#include "jxoWebSocket_Protocol_WebRTC_Server.h"
#include "jxoWebSocket_Protocol_jxo_Server.h"

namespace {
using Registry = jxo::plat::ClassRegistry<TjxoWSProtocol_Server>;

template <class T>
void Register(const char* aName) {
  // The registry gets a factory, not an object, so T must be constructible without arguments;
  // TjxoWSProtocol_jxo_Server qualifies because its owner defaults to null.
  Registry::Instance().Register(aName, [] { return std::make_unique<T>(); });
}
}  // namespace

void jxoRegisterServerProtocols() {
  static std::once_flag once;
  // Concurrent first callers wait until the whole list is in. If a registration throws, the flag
  // stays unset and the next call starts again from the top.
  std::call_once(once, [] {
    Register<TjxoWSPServer_RTCPeerConnection>("TjxoWSPServer_RTCPeerConnection");
    Register<TjxoWSProtocol_jxo_Server>("TjxoWSProtocol_jxo_Server");
    Register<TjxoWSProtocol_WebRTC_Server>("TjxoWSProtocol_WebRTC_Server");
    Register<TjxoWSProtocol_AppRTC_Server>("TjxoWSProtocol_AppRTC_Server");
    Register<TjxoWSProtocol_WAMP_Server>("TjxoWSProtocol_WAMP_Server");
    Register<TjxoWSProtocol_Files_Server>("TjxoWSProtocol_Files_Server");
    Register<TjxoWSProtocol_Presence_Server>("TjxoWSProtocol_Presence_Server");
    jxoRegisterJSONRPCServedFiles();
    jxoRegisterWebRTCServedFiles();
    jxoRegisterAppRTCServedFiles();
    jxoRegisterWAMPServedFiles();
    jxoRegisterFilesServedFiles();
    jxoRegisterPresenceServedFiles();
  });
}

std::vector<std::string> jxoServerProtocolClassNames() { return Registry::Instance().Names(); }

std::unique_ptr<TjxoWSProtocol_Server> jxoCreateServerProtocol(const std::string& aClassName) {
  return Registry::Instance().Create(aClassName);
}
