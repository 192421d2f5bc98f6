#pragma once
// Enumerations and event types that every layer of the library shares.
// Plain (unscoped) enumerations so that values read as the library spells
// them: neAsynchronous, opText, trpRFC6455 ...
#include <cstdint>
#include <functional>

// Where a component's events run: on the thread that raised them, posted to
// the main thread, or on the main thread with the raising thread waiting.
enum TwsNotifyEvent : uint8_t { neNoSync, neAsynchronous, neSynchronous };

enum TwsTransport : uint8_t {
  trpUndefined,
  trpRFC6455,
  trpHixie76,
  trpFlash,
  trpSSE,
  trpTCP,
  trpHTTP,
  trpRFC8441,
  trpHTTP2,
  trpUDP,
  trpQUIC
};

// WebSocket opcodes carry their wire values. opNone ("no message in
// progress") lies outside the 4-bit opcode range; a writer puts it on the wire as 0.
enum TOpcode : uint8_t {
  opContinuation = 0x0,
  opText = 0x1,
  opBinary = 0x2,
  opClose = 0x8,
  opPing = 0x9,
  opPong = 0xA,
  opNone = 0x10
};

enum TwsFragmentedMessages : uint8_t { frgOnlyBuffer, frgOnlyFragmented, frgAll };
enum TwsStreaming : uint8_t { stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast };
enum TwsSpecification : uint8_t { spRFC6455, spHixie76, spRFC8441 };
// Lower levels are written first.
enum TwsQueueMsgLevels : uint8_t { qmNone, qmLevel0, qmLevel1, qmLevel2 };
enum TwsProtocolMessage : uint8_t { msgText, msgBinary, msgTextBinary };
enum TtcpEOFScanBuffer : uint8_t { eofScanNone, eofScanLatestBytes, eofScanAllBytes };

enum TwsIPVersion : uint8_t { ipV4, ipV6 };
enum TwsTLSVersions : uint8_t { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
enum TwsTLSIOHandler : uint8_t { iohOpenSSL, iohSChannel };
// Which side a TLS handler serves (the handler events say it).
enum TwsSSLHandler : uint8_t { sslClient, sslServer };
enum TwsOpenSSLAPI : uint8_t { oslAPI_1_0, oslAPI_1_1, oslAPI_3_0 };
enum TwsOpenSSLLibPath : uint8_t { oslpNone, oslpDefaultFolder, oslpCustomPath };
enum TwsOpenSSLSymLinks : uint8_t { oslsSymLinksDefault };
enum TwsProxy : uint8_t { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };
enum TjxoSChannelCertStoreName : uint8_t { scsnMY, scsnRoot, scsnTrust, scsnCA };
enum TjxoSChannelCertStorePath : uint8_t { scspStoreCurrentUser, scspStoreLocalMachine };

enum TwsAuthentication : uint8_t {
  authNone,
  authSession,
  authURL,
  authBasic,
  authOAuth2,
  authJWT,
  authOAuth2Provider
};
enum TwsApplicationMode : uint8_t { appNone, appServer, appClient };

// A plain event that only names its sender.
using TNotifyEvent = std::function<void(void* Sender)>;
