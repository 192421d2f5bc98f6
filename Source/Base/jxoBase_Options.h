#pragma once
// The persistent option groups that components publish. Each Assign copies a
// source of its own class (or a descendant) whole; a source of a base group
// gives that group's part where a class says so, and any other source is
// refused with jxo::plat::ConvertError. Passwords held here are never logged
// or shown.
#include <cstdint>
#include <memory>
#include <string>

#include "jxoBase_Types.h"
#include "jxoPlatform_Component.h"
#include "jxoPlatform_StringList.h"

namespace jxo::plat {
struct TlsOptions;
class ProxyConnector;
}  // namespace jxo::plat

// A traffic log of every byte sent and received. The file is made with mode
// 0600, and credential headers and fields are masked, but message bodies are
// otherwise written as they are: whatever secrets a sub-protocol carries in
// them (a session description's ice-pwd, for one) end up in the file.
class TjxoSocketLogFile : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = false;
  std::string FileName;
};

class TjxoWSLogFile : public TjxoSocketLogFile {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool UnMaskFrames = true;
};

class TjxoSocketThrottle : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  int BitsPerSec = 0;
  bool Enabled = false;
};

// Defaults come from the owning component.
class TjxoSocketKeepAlive : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = false;
  int Interval = 0;
  int Time = 0;
};

// The TCP components' keep-alive defaults (two hours, then every second).
class TjxoTCPKeepAlive : public TjxoSocketKeepAlive {
 public:
  TjxoTCPKeepAlive() {
    Time = 7200000;
    Interval = 1000;
  }
};

enum TjxoTCPMode : uint8_t { tcpmDefault, tcpmCommands };

// The API level and folder are kept as settings; the system's OpenSSL 3 is used whatever they say.
class TjxoSocketOpenSSL_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TwsOpenSSLAPI APIVersion = oslAPI_1_0;
  TwsOpenSSLLibPath LibPath = oslpNone;
  std::string LibPathCustom;
  TwsOpenSSLSymLinks UnixSymLinks = oslsSymLinksDefault;
};
class TjxoOpenSSLClient_Options : public TjxoSocketOpenSSL_Options {};
class TjxoTCPOpenSSL_Options : public TjxoSocketOpenSSL_Options {};
class TjxoOpenSSLServer_Options : public TjxoTCPOpenSSL_Options {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool ECDHE = false;
};

class TjxoSocketSChannel_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  std::string CertHash;
  TjxoSChannelCertStoreName CertStoreName = scsnMY;
  TjxoSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
  std::string CipherList;
};
class TjxoSChannelClient_Options : public TjxoSocketSChannel_Options {};

class TjxoSocketTLS_Options_Base : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  std::string CertFile;
  std::string KeyFile;
  std::string Password;  // the key's pass phrase
  std::string RootCertFile;
  // Server side: whether client certificates are checked (off by default).
  bool VerifyCertificate = false;
  // 0: the TLS library's default depth.
  int VerifyDepth = 0;
  TwsTLSVersions Version = tlsUndefined;
};
class TjxoTCPTLS_Options_Base : public TjxoSocketTLS_Options_Base {};

// Client TLS options. A client checks the server's certificate and host name
// unless VerifyCertificate is turned off.
class TjxoSocketTLS_Options : public TjxoSocketTLS_Options_Base {
 public:
  TjxoSocketTLS_Options() { VerifyCertificate = true; }
  void Assign(const jxo::plat::Persistent& Source) override;

  const jxo::plat::StringList& ALPNProtocols() const { return FALPNProtocols; }
  jxo::plat::StringList& ALPNProtocols() { return FALPNProtocols; }
  void SetALPNProtocols(const jxo::plat::StringList& Value) { FALPNProtocols = Value; }
  TwsTLSIOHandler IOHandler = iohOpenSSL;
  TjxoOpenSSLClient_Options& OpenSSL_Options() { return FOpenSSL_Options; }
  const TjxoOpenSSLClient_Options& OpenSSL_Options() const { return FOpenSSL_Options; }
  void SetOpenSSL_Options(const TjxoOpenSSLClient_Options& Value) { FOpenSSL_Options.Assign(Value); }
  TjxoSChannelClient_Options& SChannel_Options() { return FSChannel_Options; }
  const TjxoSChannelClient_Options& SChannel_Options() const { return FSChannel_Options; }
  void SetSChannel_Options(const TjxoSChannelClient_Options& Value) { FSChannel_Options.Assign(Value); }

 private:
  jxo::plat::StringList FALPNProtocols;
  TjxoOpenSSLClient_Options FOpenSSL_Options;
  TjxoSChannelClient_Options FSChannel_Options;
};
class TjxoTCPTLS_Options : public TjxoSocketTLS_Options {};
class TjxoWSTLS_Options : public TjxoTCPTLS_Options {};

// The server's TLS options.
class TjxoWSSSL_Options : public TjxoTCPTLS_Options_Base {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TjxoOpenSSLServer_Options& OpenSSL_Options() { return FOpenSSL_Options; }
  const TjxoOpenSSLServer_Options& OpenSSL_Options() const { return FOpenSSL_Options; }
  void SetOpenSSL_Options(const TjxoOpenSSLServer_Options& Value) { FOpenSSL_Options.Assign(Value); }
  int Port = 0;

 private:
  TjxoOpenSSLServer_Options FOpenSSL_Options;
};

class TjxoSocketProxy_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = false;
  std::string Host;
  std::string Password;
  int Port = 0;
  TwsProxy ProxyType = pxyHTTP;
  std::string Username;
};

class TjxoTCPWatchDog_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = false;
  int Interval = 60;  // seconds
  int Attempts = 0;   // 0: unlimited
};

// The platform's TLS client settings for these options: files, password,
// verification (chain and host name together), depth, one version or any, ALPN.
void jxoApplyTLSOptions(const TjxoSocketTLS_Options& aOptions, jxo::plat::TlsOptions& aOut);
// The tunnel for these proxy options (HTTP CONNECT or SOCKS 4, 4A, 5; user
// name and password only when a user name is set); null when not enabled.
std::shared_ptr<jxo::plat::ProxyConnector> jxoCreateProxyConnector(const TjxoSocketProxy_Options& aOptions,
                                                                  int64_t aTimeoutMs);
