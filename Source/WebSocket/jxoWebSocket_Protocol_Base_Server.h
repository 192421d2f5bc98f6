#pragma once
// The four basic served files: the browser client script, its Flash and
// event-source fall-back scripts, and the test page.
#include <string>

#include "jxoWebSocket_HTTPResponse.h"

class TjxoWSProtocol_JS_Base : public TjxoWSHTTPResponse_Base {
 public:
  std::string GetResponse() override;
  static std::string GetFileName() { return "jxoWebSockets.js"; }
  static bool FixedResponse() { return true; }  // embedded
};

class TjxoWSProtocol_JS_Flash : public TjxoWSHTTPResponse_Base {
 public:
  std::string GetResponse() override;
  static std::string GetFileName() { return "jxoWebSocketsFlash.js"; }
  static bool FixedResponse() { return true; }  // embedded
};

class TjxoWSProtocol_JS_EventSource : public TjxoWSHTTPResponse_Base {
 public:
  std::string GetResponse() override;
  static std::string GetFileName() { return "jxoWebSocketsEventSource.js"; }
  static bool FixedResponse() { return true; }  // embedded
};

class TjxoWSProtocol_HTML_Base : public TjxoWSHTTPResponse_Base {
 public:
  std::string GetResponse() override;
  static std::string GetFileName() { return "jxoWebSockets.html"; }
  static bool FixedResponse() { return true; }  // embedded
};

// Registers the four classes with the served-file registry, once per process
// however often it is called (program start-up and each server's activation).
void jxoRegisterBasicServedFiles();
