/*
 * Answers requests for the basic browser files with text from named resources: each GetResponse
 * pairs a fixed resource name with its class's own file name. The classes are entered in the
 * served-file registry by one guarded call, which threads may make at the same time; SetActive
 * makes it before the listener starts.
 */
#include "jxoWebSocket_Protocol_Base_Server.h"

#include <mutex>

std::string TjxoWSProtocol_JS_Base::GetResponse() {
  return jxoGetServedResourceString("JXO_JS_JXOWEBSOCKETS", GetFileName());
}

std::string TjxoWSProtocol_JS_Flash::GetResponse() {
  return jxoGetServedResourceString("JXO_JS_JXOWEBSOCKETSFLASH", GetFileName());
}

std::string TjxoWSProtocol_JS_EventSource::GetResponse() {
  return jxoGetServedResourceString("JXO_JS_JXOWEBSOCKETSEVENTSOURCE", GetFileName());
}

std::string TjxoWSProtocol_HTML_Base::GetResponse() {
  return jxoGetServedResourceString("JXO_HTML_JXOWEBSOCKETS", GetFileName());
}

void jxoRegisterBasicServedFiles() {
  static std::once_flag once;
  std::call_once(once, [] {
    TjxoWSHTTPResponse::RegisterFileName<TjxoWSProtocol_JS_Base>();
    TjxoWSHTTPResponse::RegisterFileName<TjxoWSProtocol_JS_Flash>();
    TjxoWSHTTPResponse::RegisterFileName<TjxoWSProtocol_JS_EventSource>();
    TjxoWSHTTPResponse::RegisterFileName<TjxoWSProtocol_HTML_Base>();
  });
}
