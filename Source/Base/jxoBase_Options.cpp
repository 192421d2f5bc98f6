/*
 * Supplies the Assign bodies of the option groups through macros and turns two of the groups into
 * what the platform layer takes. jxoApplyTLSOptions fills a settings object that the caller owns,
 * and jxoCreateProxyConnector builds a new connector for each call. Both only read their options
 * and keep no state between calls.
 */
#include "jxoBase_Options.h"

#include "jxoPlatform_NetProxy.h"
#include "jxoPlatform_TLS.h"

JXO_ASSIGN_COPY(TjxoSocketLogFile)
JXO_ASSIGN_AS_COPY(TjxoWSLogFile, TjxoSocketLogFile)
JXO_ASSIGN_COPY(TjxoSocketThrottle)
JXO_ASSIGN_COPY(TjxoSocketKeepAlive)
JXO_ASSIGN_COPY(TjxoSocketOpenSSL_Options)
JXO_ASSIGN_AS_COPY(TjxoOpenSSLServer_Options, TjxoTCPOpenSSL_Options)
JXO_ASSIGN_COPY(TjxoSocketSChannel_Options)
JXO_ASSIGN_COPY(TjxoSocketTLS_Options_Base)
// A sibling group (server or client TLS) gives its base settings.
JXO_ASSIGN_AS_COPY(TjxoSocketTLS_Options, TjxoSocketTLS_Options_Base)
JXO_ASSIGN_AS_COPY(TjxoWSSSL_Options, TjxoTCPTLS_Options_Base)
JXO_ASSIGN_COPY(TjxoSocketProxy_Options)
JXO_ASSIGN_COPY(TjxoTCPWatchDog_Options)

void jxoApplyTLSOptions(const TjxoSocketTLS_Options& aOptions, jxo::plat::TlsOptions& aOut) {
  aOut.CertFile = aOptions.CertFile;
  aOut.KeyFile = aOptions.KeyFile;
  aOut.Password = aOptions.Password;
  aOut.RootCertFile = aOptions.RootCertFile;
  aOut.VerifyCertificate = aOptions.VerifyCertificate;
  // Host name checking has no switch of its own, so turning VerifyCertificate off drops both
  // checks.
  aOut.VerifyHostName = aOptions.VerifyCertificate;
  aOut.VerifyDepth = aOptions.VerifyDepth > 0 ? aOptions.VerifyDepth : 0;
  aOut.ALPNProtocols.assign(aOptions.ALPNProtocols().begin(), aOptions.ALPNProtocols().end());
  using V = jxo::plat::TlsVersion;
  // Indexed by TwsTLSVersions, so the order must follow that enumeration: tls1_2 is 3 and picks
  // V::TLS1_2. A version added there needs an entry here and a higher bound in the next test.
  static const V kVersions[] = {V::Default, V::TLS1_0, V::TLS1_1, V::TLS1_2, V::TLS1_3};
  const V v = aOptions.Version <= tls1_3 ? kVersions[aOptions.Version] : V::Default;
  aOut.MinVersion = aOut.MaxVersion = v;
}

std::shared_ptr<jxo::plat::ProxyConnector> jxoCreateProxyConnector(const TjxoSocketProxy_Options& aOptions,
                                                                  int64_t aTimeoutMs) {
  if (!aOptions.Enabled) return nullptr;
  std::shared_ptr<jxo::plat::ProxyConnector> out;
  if (aOptions.ProxyType == pxyHTTP) {
    auto p = std::make_shared<jxo::plat::HttpConnectProxy>();
    p->Username = aOptions.Username;
    p->Password = aOptions.Password;
    p->TimeoutMs = aTimeoutMs;
    out = p;
  } else {
    auto p = std::make_shared<jxo::plat::SocksProxy>();
    p->Version = aOptions.ProxyType == pxySocks4    ? jxo::plat::SocksVersion::V4
                 : aOptions.ProxyType == pxySocks4A ? jxo::plat::SocksVersion::V4A
                                                    : jxo::plat::SocksVersion::V5;
    p->Username = aOptions.Username;
    p->Password = aOptions.Password;
    p->TimeoutMs = aTimeoutMs;
    out = p;
  }
  // Host and port belong to the common base, so they are set once for either kind of tunnel.
  out->Host = aOptions.Host;
  out->Port = uint16_t(aOptions.Port);
  return out;
}
