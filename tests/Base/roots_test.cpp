#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jxoBase_Components.h"
#include "jxoBase_Connections.h"
#include "jxoBase_Options.h"
#include "jxoPlatform_Application.h"
#include "jxoPlatform_Exceptions.h"

namespace {

// A connection whose socket binding can be set and dropped, as a transport would.
class BoundConnection : public TjxoTCPConnection {
 public:
  void Bind(const std::string& ip, int port) { CacheBinding(ip, port, "127.0.0.1", 5555, ipV6); }
};

TEST(SocketConnection, GuidIsStableUniqueAndWellFormed) {
  auto c = std::make_shared<TjxoTCPConnection>();
  const std::string g = c->Guid();
  EXPECT_EQ(g.size(), 32u);
  for (char ch : g) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ch)) && !std::islower(static_cast<unsigned char>(ch))) << g;
  EXPECT_EQ(c->Guid(), g);

  // Threads reading a fresh connection's Guid at once all see one value.
  auto fresh = std::make_shared<TjxoSocketConnection>();
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = fresh->Guid(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_NE(seen[0], g);
}

TEST(SocketConnection, BindingStaysReadableAfterTheSocketIsGone) {
  BoundConnection c;
  EXPECT_EQ(c.IP(), "");
  EXPECT_EQ(c.Port(), 0);
  c.Bind("::1", 40000);
  c.Bind("", 0);  // the socket closed: reading again gives nothing new
  EXPECT_EQ(c.IP(), "::1");
  EXPECT_EQ(c.Port(), 40000);
  EXPECT_EQ(c.LocalIP(), "127.0.0.1");
  EXPECT_EQ(c.LocalPort(), 5555);
  EXPECT_EQ(c.IPVersion(), ipV6);
  EXPECT_FALSE(c.Active());
}

TEST(SocketConnection, StartStateLocksAndFreeing) {
  auto c = std::make_shared<TjxoTCPConnection>();
  EXPECT_EQ(c->Data(), nullptr);
  EXPECT_EQ(c->RecBytes(), 0);
  EXPECT_EQ(c->SendBytes(), 0);
  EXPECT_EQ(c->Transport(), trpUndefined);
  EXPECT_FALSE(c->Freed());
  EXPECT_FALSE(c->Disconnected());
  EXPECT_EQ(c->RawException(), nullptr);
  EXPECT_EQ(c->CSIndexed(6), nullptr);
  c->DoEnterCS(7);  // out of range: ignored, nothing to leave
  c->DoLeaveCS(7);
  c->DoEnterCS(0);
  c->DoEnterCS();
  c->DoLeaveCS();
  c->DoLeaveCS(0);

  c->AddTCPEndOfFrame(13);
  c->AddTCPEndOfFrame(10);
  EXPECT_EQ(c->TCPEndOfFrame(), (std::vector<uint8_t>{'\r', '\n'}));
  c->ClearTCPEndOfFrame();
  EXPECT_TRUE(c->TCPEndOfFrame().empty());

  // Freeing marks the object and drops one reference; other holders keep it alive.
  std::shared_ptr<TjxoSocketConnection_Base> endpointRef = c;
  std::weak_ptr<TjxoSocketConnection_Base> watch = c;
  TjxoTCPComponent_Base component;
  component.FreeConnection(endpointRef);
  EXPECT_EQ(endpointRef, nullptr);
  EXPECT_TRUE(c->Freed());
  c.reset();
  EXPECT_TRUE(watch.expired());
  TjxoSocketConnection_Base::Free(endpointRef);  // null: nothing
}

TEST(SocketConnection, RarelySetTextReadsAndWritesAsAString) {
  TjxoTCPConnection c;
  EXPECT_TRUE(c.MsgException.empty());
  EXPECT_EQ(c.MsgException.str(), "");
  c.MsgException = "boom";
  c.MsgException += " twice";
  const std::string& view = c.MsgException;
  EXPECT_EQ(view, "boom twice");
  TjxoLeanString copy = c.MsgException;
  c.MsgException = std::string();
  EXPECT_TRUE(c.MsgException.empty());
  // A reference held across the emptying and a later write still reads the
  // text (a nested handler may rewrite it while an outer one holds it).
  EXPECT_TRUE(view.empty());
  c.MsgException = "again";
  EXPECT_EQ(view, "again");
  EXPECT_EQ(copy, "boom twice");
  copy.Mutable().push_back('!');
  EXPECT_EQ("x" + copy, "xboom twice!");
  c.MsgReceived = std::move(copy);
  EXPECT_EQ(c.MsgReceived.size(), 11u);
}

TEST(Component, VersionAndNotifyDefaultByProcessKind) {
  auto& app = jxo::plat::Application::Instance();
  const bool wasProgram = app.IsProgram();
  app.SetIsProgram(false);
  TjxoSocketComponent_Base inLibrary;
  app.SetIsProgram(true);
  TjxoTCPComponent_Base inProgram;
  app.SetIsProgram(wasProgram);
  EXPECT_EQ(inLibrary.NotifyEvents(), neNoSync);
  EXPECT_EQ(inProgram.NotifyEvents(), neAsynchronous);
  EXPECT_EQ(TjxoComponent_Base::GetVersion(), "2022.8.0");
  EXPECT_FALSE(inProgram.IsDesigning());
  EXPECT_FALSE(inProgram.IsLoading());
  EXPECT_FALSE(inProgram.IsDestroying());
  inProgram.Destroying();
  EXPECT_TRUE(inProgram.IsDestroying());
  EXPECT_TRUE(inProgram.DoAssignedCS(5));
  EXPECT_FALSE(inProgram.DoAssignedCS(6));
}

// A copy is the source's settings, nested groups and lists included, and
// stays apart from it afterwards.
TEST(Options, AssignGivesAnIndependentCopy) {
  TjxoWSTLS_Options src;  // a descendant of the client group
  src.CertFile = "c.pem";
  src.VerifyCertificate = false;
  src.ALPNProtocols().Add("h2");
  src.OpenSSL_Options().LibPathCustom = "/opt/ssl";
  src.SChannel_Options().CertStoreName = scsnRoot;

  TjxoSocketTLS_Options dst;
  EXPECT_TRUE(dst.VerifyCertificate) << "clients check the server unless told not to";
  dst.Assign(src);
  src.CertFile = "other.pem";
  src.ALPNProtocols().Clear();
  src.OpenSSL_Options().LibPathCustom.clear();
  EXPECT_EQ(dst.CertFile, "c.pem");
  EXPECT_FALSE(dst.VerifyCertificate);
  EXPECT_EQ(dst.ALPNProtocols().Items(), (std::vector<std::string>{"h2"}));
  EXPECT_EQ(dst.OpenSSL_Options().LibPathCustom, "/opt/ssl");
  EXPECT_EQ(dst.SChannel_Options().CertStoreName, scsnRoot);

  dst.Assign(dst);  // onto itself: unchanged
  EXPECT_EQ(dst.CertFile, "c.pem");
  EXPECT_EQ(dst.ALPNProtocols().Count(), 1u);
}

// Where a group takes a base group's settings, it takes only those and keeps
// its own; every other pairing is refused with both classes named.
TEST(Options, ABaseOrSiblingSourceGivesItsPartOnly) {
  TjxoSocketLogFile base;
  base.Enabled = true;
  base.FileName = "frames.log";
  TjxoWSLogFile log;
  log.UnMaskFrames = false;
  log.Assign(base);
  EXPECT_TRUE(log.Enabled);
  EXPECT_EQ(log.FileName, "frames.log");
  EXPECT_FALSE(log.UnMaskFrames);

  // Server and client TLS groups share their base settings.
  TjxoWSSSL_Options server;
  server.CertFile = "x.pem";
  server.Port = 443;
  TjxoSocketTLS_Options client;
  client.ALPNProtocols().Add("http/1.1");
  client.Assign(server);
  EXPECT_EQ(client.CertFile, "x.pem");
  EXPECT_EQ(client.ALPNProtocols().Count(), 1u);
  TjxoWSSSL_Options server2;
  server2.Port = 8443;
  server2.Assign(client);
  EXPECT_EQ(server2.CertFile, "x.pem");
  EXPECT_EQ(server2.Port, 8443);

  TjxoOpenSSLServer_Options serverSSL;
  serverSSL.ECDHE = true;
  TjxoTCPOpenSSL_Options plainSSL;
  plainSSL.APIVersion = oslAPI_3_0;
  serverSSL.Assign(plainSSL);
  EXPECT_EQ(serverSSL.APIVersion, oslAPI_3_0);
  EXPECT_TRUE(serverSSL.ECDHE);
}

TEST(Options, AnUnrelatedSourceIsRefused) {
  TjxoSocketThrottle throttle;
  TjxoSocketLogFile log;
  TjxoWSLogFile wsLog;
  TjxoSocketTLS_Options client;
  TjxoOpenSSLServer_Options ssl;
  TjxoSocketProxy_Options proxy;
  TjxoTCPWatchDog_Options watchDog;
  const std::vector<std::pair<jxo::plat::Persistent*, const jxo::plat::Persistent*>> refused = {
      {&throttle, &log}, {&wsLog, &throttle}, {&log, &client}, {&ssl, &log}, {&proxy, &watchDog}, {&watchDog, &proxy}};
  for (auto [to, from] : refused) {
    try {
      to->Assign(*from);
      ADD_FAILURE() << "accepted " << jxo::plat::ClassNameOf(typeid(*from));
    } catch (const jxo::plat::ConvertError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot assign a " + jxo::plat::ClassNameOf(typeid(*from)) + " to a " +
                                           jxo::plat::ClassNameOf(typeid(*to)));
    }
  }
}

}  // namespace
