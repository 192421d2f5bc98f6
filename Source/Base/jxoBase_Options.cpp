#include "jxoBase_Options.h"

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
