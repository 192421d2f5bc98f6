#include "jxoBase_Options.h"

#include "jxoPlatform_NetProxy.h"
#include "jxoPlatform_TLS.h"

void TjxoSocketLogFile::Assign(const jxo::plat::Persistent& Source) {
  auto* s = dynamic_cast<const TjxoSocketLogFile*>(&Source);
  if (!s) return Persistent::Assign(Source);
  Enabled = s->Enabled;
  FileName = s->FileName;
}

void TjxoWSLogFile::Assign(const jxo::plat::Persistent& Source) {
  if (auto* s = dynamic_cast<const TjxoWSLogFile*>(&Source)) UnMaskFrames = s->UnMaskFrames;
  TjxoSocketLogFile::Assign(Source);
}

void TjxoSocketThrottle::Assign(const jxo::plat::Persistent& Source) {
  auto* s = dynamic_cast<const TjxoSocketThrottle*>(&Source);
  if (!s) return Persistent::Assign(Source);
  BitsPerSec = s->BitsPerSec;
  Enabled = s->Enabled;
}

void TjxoSocketKeepAlive::Assign(const jxo::plat::Persistent& Source) {
  auto* s = dynamic_cast<const TjxoSocketKeepAlive*>(&Source);
  if (!s) return Persistent::Assign(Source);
  Enabled = s->Enabled;
  Interval = s->Interval;
  Time = s->Time;
}

void TjxoSocketOpenSSL_Options::Assign(const jxo::plat::Persistent& Source) {
  auto* s = dynamic_cast<const TjxoSocketOpenSSL_Options*>(&Source);
  if (!s) return Persistent::Assign(Source);
  APIVersion = s->APIVersion;
  LibPath = s->LibPath;
  LibPathCustom = s->LibPathCustom;
}

void TjxoOpenSSLServer_Options::Assign(const jxo::plat::Persistent& Source) {
  TjxoTCPOpenSSL_Options::Assign(Source);
  if (auto* s = dynamic_cast<const TjxoOpenSSLServer_Options*>(&Source)) ECDHE = s->ECDHE;
}

void TjxoSocketSChannel_Options::Assign(const jxo::plat::Persistent& Source) {
  auto* s = dynamic_cast<const TjxoSocketSChannel_Options*>(&Source);
  if (!s) return Persistent::Assign(Source);
  CertHash = s->CertHash;
  CertStoreName = s->CertStoreName;
  CertStorePath = s->CertStorePath;
  CipherList = s->CipherList;
}

void TjxoSocketTLS_Options_Base::Assign(const jxo::plat::Persistent& Source) {
  auto* s = dynamic_cast<const TjxoSocketTLS_Options_Base*>(&Source);
  if (!s) return Persistent::Assign(Source);
  CertFile = s->CertFile;
  KeyFile = s->KeyFile;
  Password = s->Password;
  RootCertFile = s->RootCertFile;
  VerifyCertificate = s->VerifyCertificate;
  VerifyDepth = s->VerifyDepth;
  Version = s->Version;
}

void TjxoSocketTLS_Options::Assign(const jxo::plat::Persistent& Source) {
  TjxoSocketTLS_Options_Base::Assign(Source);
  if (auto* s = dynamic_cast<const TjxoSocketTLS_Options*>(&Source)) {
    IOHandler = s->IOHandler;
    FALPNProtocols = s->FALPNProtocols;
    FOpenSSL_Options.Assign(s->FOpenSSL_Options);
    FSChannel_Options.Assign(s->FSChannel_Options);
  }
}

void TjxoWSSSL_Options::Assign(const jxo::plat::Persistent& Source) {
  TjxoTCPTLS_Options_Base::Assign(Source);
  if (auto* s = dynamic_cast<const TjxoWSSSL_Options*>(&Source)) {
    Port = s->Port;
    FOpenSSL_Options.Assign(s->FOpenSSL_Options);
  }
}

void TjxoSocketProxy_Options::Assign(const jxo::plat::Persistent& Source) {
  auto* s = dynamic_cast<const TjxoSocketProxy_Options*>(&Source);
  if (!s) return Persistent::Assign(Source);
  Enabled = s->Enabled;
  Host = s->Host;
  Password = s->Password;
  Port = s->Port;
  ProxyType = s->ProxyType;
  Username = s->Username;
}

void TjxoTCPWatchDog_Options::Assign(const jxo::plat::Persistent& Source) {
  auto* s = dynamic_cast<const TjxoTCPWatchDog_Options*>(&Source);
  if (!s) return Persistent::Assign(Source);
  Enabled = s->Enabled;
  Interval = s->Interval;
  Attempts = s->Attempts;
}

void jxoApplyTLSOptions(const TjxoSocketTLS_Options& aOptions, jxo::plat::TlsOptions& aOut) {
  aOut.CertFile = aOptions.CertFile;
  aOut.KeyFile = aOptions.KeyFile;
  aOut.Password = aOptions.Password;
  aOut.RootCertFile = aOptions.RootCertFile;
  aOut.VerifyCertificate = aOptions.VerifyCertificate;
  aOut.VerifyHostName = aOptions.VerifyCertificate;
  aOut.VerifyDepth = aOptions.VerifyDepth > 0 ? aOptions.VerifyDepth : 0;
  aOut.ALPNProtocols.assign(aOptions.ALPNProtocols().begin(), aOptions.ALPNProtocols().end());
  using V = jxo::plat::TlsVersion;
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
  out->Host = aOptions.Host;
  out->Port = uint16_t(aOptions.Port);
  return out;
}
