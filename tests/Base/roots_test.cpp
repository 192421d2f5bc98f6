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

TEST(Options, ClientTLSAssignCopiesEveryField) {
  TjxoWSTLS_Options src;
  src.CertFile = "c.pem";
  src.KeyFile = "k.pem";
  src.Password = "pw";
  src.RootCertFile = "root.pem";
  src.VerifyCertificate = false;
  src.VerifyDepth = 4;
  src.Version = tls1_3;
  src.IOHandler = iohSChannel;
  src.ALPNProtocols().Add("h2");
  src.ALPNProtocols().Add("http/1.1");
  src.OpenSSL_Options().APIVersion = oslAPI_3_0;
  src.OpenSSL_Options().LibPath = oslpCustomPath;
  src.OpenSSL_Options().LibPathCustom = "/opt/ssl";
  src.SChannel_Options().CertHash = "ABCD";
  src.SChannel_Options().CertStoreName = scsnRoot;
  src.SChannel_Options().CertStorePath = scspStoreLocalMachine;
  src.SChannel_Options().CipherList = "x";

  TjxoSocketTLS_Options dst;
  EXPECT_TRUE(dst.VerifyCertificate) << "clients check the server by default";
  dst.Assign(src);
  EXPECT_EQ(dst.CertFile, "c.pem");
  EXPECT_EQ(dst.KeyFile, "k.pem");
  EXPECT_EQ(dst.Password, "pw");
  EXPECT_EQ(dst.RootCertFile, "root.pem");
  EXPECT_FALSE(dst.VerifyCertificate);
  EXPECT_EQ(dst.VerifyDepth, 4);
  EXPECT_EQ(dst.Version, tls1_3);
  EXPECT_EQ(dst.IOHandler, iohSChannel);
  EXPECT_EQ(dst.ALPNProtocols().Items(), (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(dst.OpenSSL_Options().APIVersion, oslAPI_3_0);
  EXPECT_EQ(dst.OpenSSL_Options().LibPath, oslpCustomPath);
  EXPECT_EQ(dst.OpenSSL_Options().LibPathCustom, "/opt/ssl");
  EXPECT_EQ(dst.SChannel_Options().CertHash, "ABCD");
  EXPECT_EQ(dst.SChannel_Options().CertStoreName, scsnRoot);
  EXPECT_EQ(dst.SChannel_Options().CertStorePath, scspStoreLocalMachine);
  EXPECT_EQ(dst.SChannel_Options().CipherList, "x");
  src.ALPNProtocols().Clear();
  EXPECT_EQ(dst.ALPNProtocols().Count(), 2u) << "a copy, not shared";
}

TEST(Options, ServerTLSAndNarrowerSources) {
  TjxoWSSSL_Options server;
  EXPECT_FALSE(server.VerifyCertificate);
  TjxoWSSSL_Options src;
  src.CertFile = "s.pem";
  src.Port = 443;
  src.OpenSSL_Options().ECDHE = true;
  src.OpenSSL_Options().APIVersion = oslAPI_1_1;
  server.Assign(src);
  EXPECT_EQ(server.CertFile, "s.pem");
  EXPECT_EQ(server.Port, 443);
  EXPECT_TRUE(server.OpenSSL_Options().ECDHE);
  EXPECT_EQ(server.OpenSSL_Options().APIVersion, oslAPI_1_1);

  // A base-class source copies the base part only.
  TjxoSocketLogFile base;
  base.Enabled = true;
  base.FileName = "frames.log";
  TjxoWSLogFile log;
  log.Assign(base);
  EXPECT_TRUE(log.Enabled);
  EXPECT_EQ(log.FileName, "frames.log");
  EXPECT_TRUE(log.UnMaskFrames);
  TjxoWSLogFile log2;
  log2.UnMaskFrames = false;
  log.Assign(log2);
  EXPECT_FALSE(log.UnMaskFrames);
  EXPECT_FALSE(log.Enabled);

  TjxoSocketProxy_Options proxy;
  proxy.Host = "p";
  proxy.Port = 3128;
  proxy.ProxyType = pxySocks5;
  proxy.Username = "u";
  proxy.Password = "s";
  TjxoSocketProxy_Options proxy2;
  proxy2.Assign(proxy);
  EXPECT_EQ(proxy2.Host, "p");
  EXPECT_EQ(proxy2.Port, 3128);
  EXPECT_EQ(proxy2.ProxyType, pxySocks5);
  EXPECT_EQ(proxy2.Username, "u");
  EXPECT_EQ(proxy2.Password, "s");

  TjxoTCPWatchDog_Options wd;
  EXPECT_EQ(wd.Interval, 60);
  EXPECT_EQ(wd.Attempts, 0);
}

TEST(Options, IncompatibleSourceRaises) {
  TjxoSocketThrottle throttle;
  TjxoSocketLogFile log;
  TjxoWSLogFile wsLog;
  TjxoSocketTLS_Options client;
  TjxoWSSSL_Options server;
  EXPECT_THROW(throttle.Assign(log), jxo::plat::ConvertError);
  EXPECT_THROW(wsLog.Assign(throttle), jxo::plat::ConvertError);
  EXPECT_THROW(log.Assign(client), jxo::plat::ConvertError);
  TjxoOpenSSLServer_Options ssl;
  EXPECT_THROW(ssl.Assign(log), jxo::plat::ConvertError);
  // Sibling TLS groups share their base settings.
  server.CertFile = "x.pem";
  client.Assign(server);
  EXPECT_EQ(client.CertFile, "x.pem");
}

}  // namespace
