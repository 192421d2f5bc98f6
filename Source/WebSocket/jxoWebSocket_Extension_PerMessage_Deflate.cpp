#include "jxoWebSocket_Extension_PerMessage_Deflate.h"

#include <zlib.h>

#include <algorithm>

#include "jxoPlatform_StringList.h"
#include "jxoWebSocket_Frames.h"

namespace {

constexpr const char* kName = "permessage-deflate";
// The parameters of RFC 7692, in the order of OfferParams' fields.
constexpr const char* kParams[4] = {"server_max_window_bits", "client_max_window_bits", "server_no_context_takeover",
                                    "client_no_context_takeover"};
enum { kServerBits, kClientBits, kServerNoTakeOver, kClientNoTakeOver };

struct OfferParams {
  std::optional<int> window[2];  // server, client: given with a value
  bool bare[2] = {false, false};  // given without one
  bool noTakeOver[2] = {false, false};
  std::vector<int> order;  // the known parameters as they came
};

enum class ReadResult { ok, badValue, repeated };

int KnownParam(const std::string& aName) {
  for (int k = 0; k < 4; ++k)
    if (jxo::plat::SameText(aName, kParams[k])) return k;
  return -1;
}

// The known parameters of an offer or answer; unknown ones are ignored.
ReadResult ReadParams(const TjxoWSExtensionOffer& aOffer, OfferParams& p, std::string& aBad) {
  for (const auto& param : aOffer.Params) {
    const int k = KnownParam(param.Name);
    if (k < 0) continue;
    aBad = param.Name;
    if (std::find(p.order.begin(), p.order.end(), k) != p.order.end()) return ReadResult::repeated;
    p.order.push_back(k);
    if (k >= kServerNoTakeOver) {
      p.noTakeOver[k - kServerNoTakeOver] = true;
    } else if (!param.Value) {
      p.bare[k] = true;
    } else if (!(p.window[k] = jxoWSWindowBits(param.Value))) {
      aBad = *param.Value;
      return ReadResult::badValue;
    }
  }
  return ReadResult::ok;
}

void CheckRange(int aValue) {
  if (aValue < 8 || aValue > 15) throw TjxoWSWindowBitsError(aValue);
}

}  // namespace

TjxoWSExtension_PerMessage_Deflate::TjxoWSExtension_PerMessage_Deflate() { FHeaderExtension = kName; }

void TjxoWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(int aValue) {
  CheckRange(aValue);
  FServerMaxWindowBits = aValue;
}

void TjxoWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(int aValue) {
  CheckRange(aValue);
  FClientMaxWindowBits = aValue;
}

void TjxoWSExtension_PerMessage_Deflate::Assign(const TjxoWSExtension_PerMessage_Deflate& aSource) {
  AssignBase(aSource);
  Mode = aSource.Mode;
  FServerMaxWindowBits = aSource.FServerMaxWindowBits;
  FClientMaxWindowBits = aSource.FClientMaxWindowBits;
  ServerNoContextTakeOver = aSource.ServerNoContextTakeOver;
  ClientNoContextTakeOver = aSource.ClientNoContextTakeOver;
  MemLevel = aSource.MemLevel;
}

std::string TjxoWSExtension_PerMessage_Deflate::GetName() const {
  return Mode == appClient ? std::string(kName) + "; client_max_window_bits" : std::string(kName);
}

std::string TjxoWSExtension_PerMessage_Deflate::GetHeaderExtension() {
  if (Mode != appClient) return TjxoWSExtension_Base::GetHeaderExtension();
  // A client never asks for a window of 8 for what it sends, and names each
  // parameter once: a limit below 15 replaces the bare one.
  const int own = Compressible(FClientMaxWindowBits);
  FHeaderExtension = own == 15 ? GetName() : std::string(kName) + "; client_max_window_bits=" + std::to_string(own);
  if (ClientNoContextTakeOver) FHeaderExtension += ";client_no_context_takeover";
  if (FServerMaxWindowBits != 15) FHeaderExtension += ";server_max_window_bits=" + std::to_string(FServerMaxWindowBits);
  if (ServerNoContextTakeOver) FHeaderExtension += ";server_no_context_takeover";
  return TjxoWSExtension_Base::GetHeaderExtension();
}

bool TjxoWSExtension_PerMessage_Deflate::DecodeExtension(const TjxoWSExtensionOffer& aOffer) {
  if (!jxo::plat::SameText(aOffer.Name, kName)) return false;
  return Mode == appClient ? TakeAnswer(aOffer) : AcceptOffer(aOffer);
}

bool TjxoWSExtension_PerMessage_Deflate::AcceptOffer(const TjxoWSExtensionOffer& aOffer) {
  OfferParams p;
  std::string bad;
  // A server window of 8 cannot be honoured: zlib does not compress with it.
  if (ReadParams(aOffer, p, bad) != ReadResult::ok || p.window[0] == 8) return false;
  const int ownServer = Compressible(FServerMaxWindowBits), ownClient = Compressible(FClientMaxWindowBits);
  const int server = p.window[0] ? std::min(*p.window[0], ownServer) : ownServer;
  // The client's window is limited only when it said it can be; unlimited, it is 15.
  int client = 15;
  if (p.window[1]) client = *p.window[1] == 8 ? 8 : std::min(*p.window[1], ownClient);
  else if (p.bare[1]) client = ownClient;
  const bool serverNo = p.noTakeOver[0] || ServerNoContextTakeOver;
  const bool clientNo = p.noTakeOver[1] || ClientNoContextTakeOver;

  // The answer names the offer's parameters in their order, then what the
  // server adds of its own, so the client inflates as the server compresses.
  const std::string values[4] = {"=" + std::to_string(server), "=" + std::to_string(client), "", ""};
  FHeaderExtension = GetName();
  for (int k : p.order) FHeaderExtension += std::string(";") + kParams[k] + values[k];
  if (serverNo && !p.noTakeOver[0]) FHeaderExtension += std::string(";") + kParams[kServerNoTakeOver];
  if (clientNo && !p.noTakeOver[1]) FHeaderExtension += std::string(";") + kParams[kClientNoTakeOver];
  FServerMaxWindowBits = server;
  FClientMaxWindowBits = client;
  ServerNoContextTakeOver = serverNo;
  ClientNoContextTakeOver = clientNo;
  return true;
}

bool TjxoWSExtension_PerMessage_Deflate::TakeAnswer(const TjxoWSExtensionOffer& aAnswer) {
  OfferParams p;
  std::string bad;
  switch (ReadParams(aAnswer, p, bad)) {
    case ReadResult::badValue: throw TjxoWSWindowBitsError(bad);
    case ReadResult::repeated: throw TjxoWSException("Extension not supported " + aAnswer.Name + "; " + bad + ".");
    case ReadResult::ok: break;
  }
  // The server may only narrow the window that the offer asked for.
  if (p.window[0] && *p.window[0] > FServerMaxWindowBits) throw TjxoWSWindowBitsError(*p.window[0]);
  const int own = Compressible(FClientMaxWindowBits);
  // A window of 8 for what this side sends is kept: DeflateFrame then sends messages as they are.
  FClientMaxWindowBits = p.window[1] ? (*p.window[1] == 8 ? 8 : std::min(own, *p.window[1])) : own;
  FServerMaxWindowBits = p.window[0].value_or(15);
  ClientNoContextTakeOver = ClientNoContextTakeOver || p.noTakeOver[1];
  ServerNoContextTakeOver = p.noTakeOver[0];
  return true;
}

TjxoWSDeflateParams TjxoWSExtension_PerMessage_Deflate::DeflateParams() const {
  // Nothing compresses before a side is known.
  if (Mode == appNone) throw TjxoZLibError(Z_STREAM_ERROR);
  const bool server = Mode == appServer;
  return {1, MemLevel, server ? FServerMaxWindowBits : FClientMaxWindowBits,
          !(server ? ServerNoContextTakeOver : ClientNoContextTakeOver)};
}

TjxoWSDeflateParams TjxoWSExtension_PerMessage_Deflate::InflateParams() const {
  const bool client = Mode == appClient;
  return {1, MemLevel, client ? FServerMaxWindowBits : FClientMaxWindowBits,
          !(client ? ServerNoContextTakeOver : ClientNoContextTakeOver)};
}
