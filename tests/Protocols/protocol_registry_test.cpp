// The unit initialisation of the server sub-protocols: every class by name,
// and every protocol's served files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jxoWebSocket_HTTPResponse.h"
#include "jxoWebSocket_Protocols.h"

// Names and protocols are paired by position, so index i of one list belongs to index i of the
// other, and a new class needs an entry in both.
TEST(ServerProtocolRegistry, ListsTheSevenProtocolsAndServesTheirFiles) {
  jxoRegisterServerProtocols();
  // If the second call registered the classes again, the names would come back doubled and the
  // comparison below would fail.
  jxoRegisterServerProtocols();  // once only
  const std::vector<std::string> want = {"TjxoWSPServer_RTCPeerConnection", "TjxoWSProtocol_jxo_Server",
                                         "TjxoWSProtocol_WebRTC_Server",    "TjxoWSProtocol_AppRTC_Server",
                                         "TjxoWSProtocol_WAMP_Server",      "TjxoWSProtocol_Files_Server",
                                         "TjxoWSProtocol_Presence_Server"};
  // Comparing whole vectors checks the order and the count as well as the names.
  EXPECT_EQ(jxoServerProtocolClassNames(), want);
  const std::vector<std::string> protocols = {"rtcpeerconnection.talvoro", "talvoro", "webrtc.talvoro",
                                              "apprtc.talvoro", "WAMP", "files.talvoro", "presence.talvoro"};
  for (size_t i = 0; i < want.size(); ++i) {
    auto object = jxoCreateServerProtocol(want[i]);
    // The ASSERT ends the test on a null object, which the next line would dereference.
    ASSERT_TRUE(object) << want[i];
    EXPECT_EQ(object->Protocol, protocols[i]) << want[i];
  }
  EXPECT_FALSE(jxoCreateServerProtocol("TjxoWSProtocol_Unknown"));
  for (const char* file : {"wamp.talvoro.js", "wamp.talvoro.html", "files.talvoro.js", "files.talvoro.html",
                           "presence.talvoro.js", "presence.talvoro.html", "talvoro.js", "webrtc.talvoro.html"}) {
    const std::string content = TjxoWSHTTPResponse::GetResponseMessage(file);
    // Only the size is checked: an empty or very short reply fails, but the text itself is not
    // compared.
    EXPECT_GT(content.size(), 500u) << file;
  }
}
