/*
 * Runs the client side of a TURN relay session: it asks for an allocation, permissions and
 * channels, sends data through them and keeps them from expiring. Public calls wrap Do... methods
 * that build attributes and send; the state changes later, when DoResponseSuccess or
 * DoResponseErrorRetry handles the answer. Each allocation record carries a generation number that
 * requests remember, so a late answer cannot alter a successor. A one-second timer renews whatever
 * is close to expiry until the allocation is released. FAllocationLock guards which allocation is
 * current, FTimerLock guards the timers, and the permission and channel lists lock themselves.
 */
#include "jxoP2P_TURN_Client.h"

#include <arpa/inet.h>

#include "jxoP2P_Helpers.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_Ticks.h"

namespace {

// How long after our own release a refused allocation is asked for again, and
// how often.
constexpr uint64_t kAllocateAfterReleaseMs = 5000;
// The pause comes before each new try, so the 5000 ms window has room for about twenty at most.
constexpr int kAllocateRetryPauseMs = 250;

// Returns the STUN family codes, 1 for IPv4 and 2 for IPv6. A colon is enough to tell them apart,
// as a dotted IPv4 text has none.
uint16_t FamilyOf(const std::string& aAddress) { return aAddress.find(':') != std::string::npos ? 2 : 1; }

std::unique_ptr<TjxoSTUN_Attribute> PeerAddress(const std::string& aAddress, uint16_t aPort) {
  auto a = std::make_unique<TjxoSTUN_Attribute_XOR_PEER_ADDRESS>();
  a->FAddress = aAddress;
  a->FPort = aPort;
  a->FFamily = FamilyOf(aAddress);
  return a;
}

// Replaces one placeholder only: the first %s, or the first %d when there is no %s. The value is
// inserted as text, so percent signs inside it have no effect.
std::string Format(const char* aPattern, const std::string& aValue) {
  std::string s = aPattern;
  auto p = s.find("%s");
  if (p == std::string::npos) p = s.find("%d");
  if (p != std::string::npos) s.replace(p, 2, aValue);
  return s;
}

}  // namespace

// ---------------------------------------------------------------- permissions

void TjxoTURNAllocationPermissions::CreateUpdatePermission(const std::string& aAddress) {
  // The list is keyed by the canonical text, so two spellings of one IPv6 address share an entry.
  // Every lookup in this class converts its argument the same way.
  const std::string a = jxoCanonicalIP(aAddress);
  std::lock_guard g(FLock);
  // FLifetime is in seconds and the clock in milliseconds; widening before the multiplication
  // keeps the product from overflowing 32 bits.
  const uint64_t expires = FClock() + uint64_t(FLifetime) * 1000;
  for (auto& p : FItems)
    if (p.FIPAddress == a) {
      p.FExpires = expires;
      return;
    }
  TjxoTURNAllocationPermission p(a);
  p.FIPAddress = a;
  p.FExpires = expires;
  FItems.push_back(std::move(p));
}

// Extends an existing entry only. Unlike CreateUpdatePermission it adds nothing for an unknown
// address and returns false.
bool TjxoTURNAllocationPermissions::UpdatePermission(const std::string& aAddress) {
  const std::string a = jxoCanonicalIP(aAddress);
  std::lock_guard g(FLock);
  for (auto& p : FItems)
    if (p.FIPAddress == a) {
      p.FExpires = FClock() + uint64_t(FLifetime) * 1000;
      return true;
    }
  return false;
}

bool TjxoTURNAllocationPermissions::DeletePermission(const std::string& aAddress) {
  const std::string a = jxoCanonicalIP(aAddress);
  std::lock_guard g(FLock);
  for (auto it = FItems.begin(); it != FItems.end(); ++it)
    if (it->FIPAddress == a) {
      FItems.erase(it);
      return true;
    }
  return false;
}

// The last millisecond still counts: an entry expiring at 5000 is valid at 5000 and not at 5001.
// An expired entry stays in the list, where Due can still pick it up for renewal.
bool TjxoTURNAllocationPermissions::IsValidPermission(const std::string& aAddress) {
  const std::string a = jxoCanonicalIP(aAddress);
  std::lock_guard g(FLock);
  for (auto& p : FItems)
    if (p.FIPAddress == a) return FClock() <= p.FExpires;
  return false;
}

// Lists the addresses with aMarginMs or less left, those already expired included. With a margin
// of 150000 an entry expiring at 300000 is due from 150000 on. Copies are returned so the caller
// can send requests without holding FLock.
std::vector<std::string> TjxoTURNAllocationPermissions::Due(uint64_t aMarginMs) {
  std::lock_guard g(FLock);
  std::vector<std::string> out;
  const uint64_t now = FClock();
  for (auto& p : FItems)
    if (now + aMarginMs >= p.FExpires) out.push_back(p.FIPAddress);
  return out;
}

size_t TjxoTURNAllocationPermissions::Count() {
  std::lock_guard g(FLock);
  return FItems.size();
}

// ---------------------------------------------------------------- channels

bool TjxoTURNChannels::GetChannel(const std::string& aPeerIP, uint16_t aPeerPort, TjxoTURNChannel& aChannel) {
  const std::string a = jxoCanonicalIP(aPeerIP);
  std::lock_guard g(FLock);
  for (auto& c : FItems)
    if (c.FPeerIP == a && c.FPeerPort == aPeerPort) {
      // A copy is handed out, so later changes to the list do not reach the caller and the
      // caller's edits do not reach the list.
      aChannel = c;
      return true;
    }
  return false;
}

bool TjxoTURNChannels::GetChannel(uint16_t aChannelID, TjxoTURNChannel& aChannel) {
  std::lock_guard g(FLock);
  for (auto& c : FItems)
    if (c.FChannelID == aChannelID) {
      aChannel = c;
      return true;
    }
  return false;
}

// Reserves a number for a peer without marking it bound: FExpires stays 0 until
// CreateUpdateChannel sets it. A peer that already has a channel gets the same number back, which
// is what lets a repeated bind serve as a renewal. An aChannelID of 0 asks for the lowest free
// number.
uint16_t TjxoTURNChannels::CreateChannel(const std::string& aPeerIP, uint16_t aPeerPort, uint16_t aChannelID) {
  const std::string a = jxoCanonicalIP(aPeerIP);
  std::lock_guard g(FLock);
  for (auto& c : FItems)
    if (c.FPeerIP == a && c.FPeerPort == aPeerPort) return c.FChannelID;
  uint16_t id = aChannelID;
  if (id == 0) {
    // Marks the numbers in use and takes the first gap. With the lowest two taken, the result is
    // FMinChannelID + 2, and numbers freed by DeleteChannel are found again. id still being 0
    // after the search means no gap was left.
    std::vector<bool> used(size_t(FMaxChannelID) - FMinChannelID + 1, false);
    for (auto& c : FItems)
      if (c.FChannelID >= FMinChannelID && c.FChannelID <= FMaxChannelID) used[c.FChannelID - FMinChannelID] = true;
    for (size_t i = 0; i < used.size(); ++i)
      if (!used[i]) {
        id = uint16_t(FMinChannelID + i);
        break;
      }
    if (id == 0) throw jxo::plat::Exception("Cannot create a new channel, list is full.");
  }
  TjxoTURNChannel c(std::to_string(id));
  c.FChannelID = id;
  c.FPeerIP = a;
  c.FPeerPort = aPeerPort;
  c.FExpires = 0;
  FItems.push_back(std::move(c));
  return id;
}

uint16_t TjxoTURNChannels::CreateUpdateChannel(const std::string& aPeerIP, uint16_t aPeerPort, uint16_t aChannelID) {
  // CreateChannel takes FLock itself, so it has to run before the guard below. If the peer was
  // already listed, id is its existing number and not necessarily aChannelID.
  const uint16_t id = CreateChannel(aPeerIP, aPeerPort, aChannelID);
  std::lock_guard g(FLock);
  for (auto& c : FItems)
    if (c.FChannelID == id) c.FExpires = FClock() + uint64_t(FLifetime) * 1000;
  return id;
}

bool TjxoTURNChannels::DeleteChannel(uint16_t aChannelID) {
  std::lock_guard g(FLock);
  for (auto it = FItems.begin(); it != FItems.end(); ++it)
    if (it->FChannelID == aChannelID) {
      FItems.erase(it);
      return true;
    }
  return false;
}

bool TjxoTURNChannels::IsValidChannel(const std::string& aPeerIP, uint16_t aPeerPort) {
  TjxoTURNChannel c;
  // A channel that is only reserved has FExpires 0 and so fails the time test once the clock has
  // passed 0.
  return GetChannel(aPeerIP, aPeerPort, c) && FClock() <= c.FExpires;
}

// Reserved channels, with FExpires 0, are always due, so a bind that got no answer is sent again
// on the next refresh round.
std::vector<TjxoTURNChannel> TjxoTURNChannels::Due(uint64_t aMarginMs) {
  std::lock_guard g(FLock);
  std::vector<TjxoTURNChannel> out;
  const uint64_t now = FClock();
  for (auto& c : FItems)
    if (now + aMarginMs >= c.FExpires) out.push_back(c);
  return out;
}

size_t TjxoTURNChannels::Count() {
  std::lock_guard g(FLock);
  return FItems.size();
}

// ---------------------------------------------------------------- channel data

void TjxoTURNChannelData::Read(std::span<const uint8_t> b) {
  FChannelID = jxoSTUN_ReadWord(b, 0);
  const size_t len = jxoSTUN_ReadWord(b, 2);
  // The payload is cut to the bytes present when the length field claims more, and bytes beyond
  // that length, such as padding, are left out. Input under 4 bytes gives empty data.
  const size_t avail = b.size() > 4 ? b.size() - 4 : 0;
  FData.assign(b.begin() + std::min<size_t>(4, b.size()), b.begin() + std::min<size_t>(4, b.size()) + std::min(len, avail));
}

// The length field counts the payload without its padding: 5 data bytes make 9 with the header,
// are padded to 12, and still announce 5.
TBytes TjxoTURNChannelData::Write() const {
  TBytes out;
  jxoSTUN_AddWord(out, FChannelID);
  jxoSTUN_AddWord(out, uint16_t(FData.size()));
  jxoSTUN_AddBytes(out, FData);
  while (out.size() % 4) out.push_back(0);
  return out;
}

// Tests for the header and the announced payload; padding is not waited for. The size check comes
// first, so the subtraction cannot wrap.
bool TjxoTURNChannelData::AllDataReceived(std::span<const uint8_t> b) {
  return b.size() >= 4 && jxoSTUN_ReadWord(b, 2) <= b.size() - 4;
}

// ---------------------------------------------------------------- client

TjxoTURNClient_Base::TjxoTURNClient_Base(jxo::plat::Component* aOwner) : TjxoSTUNClient_Base(aOwner) {
  FTURNOptions.Fingerprint = true;
}

TjxoTURNClient_Base::~TjxoTURNClient_Base() {
  // The flag falls before the timers are stopped: ScheduleAllocateRetry checks it under
  // FTimerLock, so no new retry timer can be installed after StopAllocateRetry has taken the old
  // one.
  AliveFlag()->store(false);
  StopAutoRefresh();  // its refreshes write through the transports
  StopAllocateRetry();
  StopTransports();
}

// FClock replaces the system tick count when set. The allocation's lists read time through this
// method too, so all expiry times compare on one scale.
uint64_t TjxoTURNClient_Base::Now() const { return FClock ? FClock() : jxo::plat::TickCount64(); }

// Creates an empty record when none exists and so never returns null. Code that must not create
// one uses HasAllocation or reads FAllocation under the lock.
std::shared_ptr<TjxoTURNClient_Allocation> TjxoTURNClient_Base::Allocation() {
  std::lock_guard g(FAllocationLock);
  if (!FAllocation) FAllocation = NewAllocation();
  return FAllocation;
}

// Call with FAllocationLock held, as it advances FAllocations. The clock given to the record
// captures this, so its lists must not be used once the client is gone.
std::shared_ptr<TjxoTURNClient_Allocation> TjxoTURNClient_Base::NewAllocation() {
  auto a = std::make_shared<TjxoTURNClient_Allocation>([this] { return Now(); });
  a->FGeneration = ++FAllocations;
  return a;
}

// Gives the current allocation only if the request was made on it, and null once it has been
// replaced or dropped. A released one still matches, which the answer to a release needs;
// LiveAllocationOf excludes it for answers that would add permissions or channels.
std::shared_ptr<TjxoTURNClient_Allocation> TjxoTURNClient_Base::AllocationOf(const TjxoSTUNRequestItem& aRequest) {
  std::lock_guard g(FAllocationLock);
  return FAllocation && FAllocation->FGeneration == aRequest.FAllocation ? FAllocation : nullptr;
}

std::shared_ptr<TjxoTURNClient_Allocation> TjxoTURNClient_Base::LiveAllocationOf(const TjxoSTUNRequestItem& aRequest) {
  auto a = AllocationOf(aRequest);
  return a && !a->FReleased.load() ? a : nullptr;
}

void TjxoTURNClient_Base::DoRecordRequest(TjxoSTUNRequestItem& aRequest) {
  // Answers to these concern the allocation they were made on; once that is
  // released, they must not touch the next one.
  if (aRequest.FMethod == stmmRefresh || aRequest.FMethod == stmmCreatePermission ||
      aRequest.FMethod == stmmChannelBind)
    aRequest.FAllocation = Allocation()->FGeneration;
}

const TjxoSTUNClient_Options& TjxoTURNClient_Base::RedirectOptions(TjxoStunMessageMethod aMethod) {
  return IsTURNMethod(aMethod) ? FTURNOptions : TjxoSTUNClient_Base::RedirectOptions(aMethod);
}

void TjxoTURNClient_Base::DoSendRedirected(TjxoStunMessageMethod aMethod) {
  // A server that sends us elsewhere for an allocation (the usual redirect)
  // is answered by asking the new one for the allocation.
  if (aMethod == stmmAllocate) return Allocate();
  TjxoSTUNClient_Base::DoSendRedirected(aMethod);
}

// Looks without creating an allocation. A number that is merely reserved does not count, and the
// peer must match in both address and port.
bool TjxoTURNClient_Base::IsChannelBound(uint16_t aChannel, const std::string& aPeerIP, uint16_t aPeerPort) {
  std::shared_ptr<TjxoTURNClient_Allocation> a;
  {
    std::lock_guard g(FAllocationLock);
    a = FAllocation;
  }
  TjxoTURNChannel c;
  return a && !a->FReleased.load() && a->Channels().GetChannel(aChannel, c) && c.FExpires != 0 &&
         Now() <= c.FExpires && c.FPeerPort == aPeerPort && c.FPeerIP == jxoCanonicalIP(aPeerIP);
}

bool TjxoTURNClient_Base::HasAllocation() {
  std::lock_guard g(FAllocationLock);
  return FAllocation != nullptr;
}

bool TjxoTURNClient_Base::AutoRefreshRunning() {
  std::lock_guard g(FTimerLock);
  return FAutoRefreshTimer != nullptr;
}

bool TjxoTURNClient_Base::IsTURNMethod(TjxoStunMessageMethod m) {
  return m == stmmAllocate || m == stmmRefresh || m == stmmSend || m == stmmData || m == stmmCreatePermission ||
         m == stmmChannelBind;
}

// Passes any std::exception from the call to DoException, so callers of the public methods, the
// refresh timer among them, get an event instead of a throw.
#define JXO_REPORTED(call)   \
  try {                      \
    call;                    \
  } catch (const std::exception& e) { \
    DoException(e);          \
  }
void TjxoTURNClient_Base::Allocate() { JXO_REPORTED(DoAllocate()) }
void TjxoTURNClient_Base::Refresh(uint32_t aLifetime) { JXO_REPORTED(DoRefresh(aLifetime)) }
void TjxoTURNClient_Base::CreatePermission(const std::string& aPeerAddresses) {
  std::vector<std::string> list;
  std::string cur;
  // The added comma flushes the last address, so no extra step is needed after the loop. Empty
  // pieces are dropped: "a, b" gives two entries even though the comma and the space both
  // separate.
  for (char ch : aPeerAddresses + ",") {
    if (ch == ',' || ch == ' ' || ch == '\t') {
      if (!cur.empty()) list.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  JXO_REPORTED(DoCreatePermission(list))
}
void TjxoTURNClient_Base::ChannelBind(const std::string& aPeerAddress, uint16_t aPeerPort) {
  JXO_REPORTED(DoChannelBind(aPeerAddress, aPeerPort))
}
void TjxoTURNClient_Base::SendIndication(const std::string& aPeerAddress, uint16_t aPeerPort, const std::string& aText) {
  JXO_REPORTED(DoSendIndication(aPeerAddress, aPeerPort, TBytes(aText.begin(), aText.end())))
}
void TjxoTURNClient_Base::SendIndication(const std::string& aPeerAddress, uint16_t aPeerPort, const TBytes& aBytes) {
  JXO_REPORTED(DoSendIndication(aPeerAddress, aPeerPort, aBytes))
}
void TjxoTURNClient_Base::SendChannelData(uint16_t aChannel, const std::string& aText) {
  JXO_REPORTED(DoSendChannelData(aChannel, TBytes(aText.begin(), aText.end())))
}
void TjxoTURNClient_Base::SendChannelData(uint16_t aChannel, const TBytes& aBytes) {
  JXO_REPORTED(DoSendChannelData(aChannel, aBytes))
}
#undef JXO_REPORTED

void TjxoTURNClient_Base::DoBuildRequest(TjxoStunMessageMethod aMethod, TjxoSTUN_Message& m,
                                         TjxoSTUNAttributes aAttributes) {
  if (!IsTURNMethod(aMethod)) return TjxoSTUNClient_Base::DoBuildRequest(aMethod, m, std::move(aAttributes));
  // Send and Data travel as indications, which get no answer; the other TURN methods are requests.
  const bool indication = aMethod == stmmSend || aMethod == stmmData;
  BuildMessage(FTURNOptions, aMethod, indication ? stmcIndication : stmcRequest, m, std::move(aAttributes));
}

void TjxoTURNClient_Base::DoSetCredentials(TjxoSTUN_Message& m, const std::string& aRealm, const std::string& aNonce) {
  if (!IsTURNMethod(m.Header().FMessageType_Method)) return TjxoSTUNClient_Base::DoSetCredentials(m, aRealm, aNonce);
  ApplyCredentials(FTURNOptions, m, aRealm, aNonce);
}

void TjxoTURNClient_Base::DoSendTURNRequest(TjxoStunMessageMethod aMethod, TjxoSTUNAttributes aAttributes,
                                            bool aExpectResponse) {
  // With a known realm and nonce the credentials go out at once, saving a round trip. Without them
  // the request goes through DoSendRequest, and the server's error answer brings both to
  // DoResponseErrorRetry, which stores them for the next send.
  const std::string realm = Realm(), nonce = Nonce();
  if (FTURNOptions.Authentication.Credentials == stauLongTermCredential && !realm.empty() && !nonce.empty())
    DoSendWithCredentials(aMethod, realm, aExpectResponse, std::move(aAttributes), nonce);
  else
    DoSendRequest(aMethod, std::move(aAttributes), aExpectResponse);
}

void TjxoTURNClient_Base::DoAllocate() {
  TjxoSTUNAttributes attrs;
  attrs.push_back(std::make_unique<TjxoSTUN_Attribute_REQUESTED_TRANSPORT>());
  auto life = std::make_unique<TjxoSTUN_Attribute_LIFETIME>();
  life->FLifetime = FTURNOptions.Allocation.Lifetime;
  attrs.push_back(std::move(life));
  DoSendTURNRequest(stmmAllocate, std::move(attrs), true);
}

// A lifetime of 0 releases the allocation. The record is marked before the request goes out, so
// from then on the refresh timer leaves it alone and late permission or channel answers are
// ignored.
void TjxoTURNClient_Base::DoRefresh(uint32_t aLifetime) {
  if (aLifetime == 0) {
    {
      std::lock_guard g(FAllocationLock);
      if (FAllocation) FAllocation->FReleased = true;
    }
    FAllocatedSinceRelease = false;
    // At least 1, because DoResponseErrorRetry reads 0 as "nothing was released".
    FReleasedAt = std::max<uint64_t>(Now(), 1);
  }
  TjxoSTUNAttributes attrs;
  auto life = std::make_unique<TjxoSTUN_Attribute_LIFETIME>();
  life->FLifetime = aLifetime;
  attrs.push_back(std::move(life));
  DoSendTURNRequest(stmmRefresh, std::move(attrs), true);
}

void TjxoTURNClient_Base::DoCreatePermission(const std::vector<std::string>& aPeerAddresses) {
  TjxoSTUNAttributes attrs;
  // One request carries all the addresses. The port is 0 because a permission covers an address,
  // whatever the port. Nothing enters the permission list until the success answer arrives.
  for (auto& a : aPeerAddresses) attrs.push_back(PeerAddress(a, 0));
  DoSendTURNRequest(stmmCreatePermission, std::move(attrs), true);
}

void TjxoTURNClient_Base::DoChannelBind(const std::string& aPeerAddress, uint16_t aPeerPort) {
  // The number is reserved before sending so that the request can name it, and the success answer
  // starts its lifetime. For a peer already bound this returns its current number, so the same
  // call renews the binding.
  const uint16_t id = Allocation()->Channels().CreateChannel(aPeerAddress, aPeerPort, 0);
  TjxoSTUNAttributes attrs;
  // The peer's own family, whatever the client's IP version.
  attrs.push_back(PeerAddress(aPeerAddress, aPeerPort));
  auto ch = std::make_unique<TjxoSTUN_Attribute_CHANNEL_NUMBER>();
  ch->FChannel = id;
  attrs.push_back(std::move(ch));
  DoSendTURNRequest(stmmChannelBind, std::move(attrs), true);
}

void TjxoTURNClient_Base::DoSendIndication(const std::string& aPeerAddress, uint16_t aPeerPort, const TBytes& aBytes) {
  // Checked locally, since an indication gets no error back if the server drops it. Without an
  // allocation a fresh, empty record is consulted, so the call fails here as well.
  if (!Allocation()->Permissions().IsValidPermission(aPeerAddress))
    throw jxo::plat::Exception(Format("Invalid Permission for IP Address: %s.", aPeerAddress));
  TjxoSTUNAttributes attrs;
  attrs.push_back(PeerAddress(aPeerAddress, aPeerPort));
  auto data = std::make_unique<TjxoSTUN_Attribute_DATA>();
  data->FData = aBytes;
  attrs.push_back(std::move(data));
  DoSendTURNRequest(stmmSend, std::move(attrs), false);
}

void TjxoTURNClient_Base::DoSendChannelData(uint16_t aChannel, const TBytes& aBytes) {
  auto alloc = Allocation();
  TjxoTURNChannel c;
  if (!alloc->Channels().GetChannel(aChannel, c))
    throw jxo::plat::Exception(Format("Channel ID: %d not exists.", std::to_string(aChannel)));
  if (Now() > c.FExpires) {
    // Dropping the expired entry frees its number, and a later ChannelBind to that peer makes a
    // new reservation.
    alloc->Channels().DeleteChannel(aChannel);
    throw jxo::plat::Exception(Format("Channel ID :%d has expired.", std::to_string(aChannel)));
  }
  TjxoTURNChannelData d;
  d.FChannelID = aChannel;
  d.FData = aBytes;
  DoWriteToServer(d.Write());
}

void TjxoTURNClient_Base::OnUDPReadEvent(TjxoUDPSocket* aSocket, const TBytes& aBytes) {
  // ChannelData from the server carries relayed data; from anyone else it is not ours.
  if (!aBytes.empty() && jxoTURN_IsChannelData(aBytes[0]) && aSocket &&
      jxoCanonicalIP(aSocket->GetIP()) == ServerIP() && aSocket->GetPort() == Port()) {
    // The flag is fetched before the handler runs, because the handler may destroy the client;
    // after that only this local copy may be read, not a member.
    auto alive = AliveFlag();
    try {
      DoChannelData(aSocket, aBytes);
    } catch (const std::exception& e) {
      if (alive->load()) DoException(e);
    }
    return;
  }
  TjxoSTUNClient_Base::OnUDPReadEvent(aSocket, aBytes);
}

// The parsed object lives for this call only, so a handler that wants the data later has to copy
// it. Without a handler the bytes are not parsed.
void TjxoTURNClient_Base::DoChannelData(TjxoUDPSocket* aSocket, const TBytes& aBytes) {
  auto handler = OnTURNChannelData;
  if (!handler) return;
  TjxoTURNChannelData d;
  d.Read(aBytes);
  handler(this, aSocket, &d);
}

void TjxoTURNClient_Base::DoResponseSuccess(TjxoUDPSocket* aSocket, TjxoSTUN_Message& m, TjxoSTUNRequestItem& aRequest) {
  auto& attrs = m.Attributes();
  switch (m.Header().FMessageType_Method) {
    case stmmAllocate: {
      TjxoTURN_ResponseAllocation r;
      if (auto* relayed = attrs.GetAttribute(stmaXOR_Relayed_Address)) {
        r.FRelayedIP = relayed->FAddress;
        r.FRelayedPort = relayed->FPort;
        r.FRelayedFamily = relayed->FFamily == 2 ? ipV6 : ipV4;
        if (aSocket) {
          r.FReflexiveIP = aSocket->GetIP();
          r.FReflexivePort = uint16_t(aSocket->GetPort());
          r.FLocalIP = aSocket->GetLocalIP();
          r.FLocalPort = uint16_t(aSocket->GetLocalPort());
        }
      }
      // When present, this overrides the values taken from the socket above.
      if (auto* mapped = attrs.GetAttribute(stmaXOR_Mapped_Address)) {
        r.FReflexiveIP = mapped->FAddress;
        r.FReflexivePort = mapped->FPort;
      }
      if (auto* life = attrs.Get<TjxoSTUN_Attribute_LIFETIME>(stmaLifetime)) r.FLifetime = life->FLifetime;
      std::shared_ptr<TjxoTURNClient_Allocation> a;
      {
        // One whose release went out keeps its own channels and permissions:
        // the new relay starts with none.
        std::lock_guard g(FAllocationLock);
        // A live record is reused, the empty one that Allocation() may have made earlier included,
        // so requests already tied to its generation still match.
        if (!FAllocation || FAllocation->FReleased.load()) FAllocation = NewAllocation();
        a = FAllocation;
      }
      a->FRelayedIP = r.FRelayedIP;
      a->FRelayedPort = r.FRelayedPort;
      a->FRelayedFamily = r.FRelayedFamily;
      a->FLifetime = r.FLifetime;
      if (aSocket) {
        a->FLocalIP = aSocket->GetLocalIP();
        a->FLocalPort = uint16_t(aSocket->GetLocalPort());
      }
      a->FFamily = IPVersion();
      a->FPeerIP = Host();
      a->FPeerPort = uint16_t(Port());
      a->FLastUpdate = Now();
      a->FUsername = FTURNOptions.Authentication.Username;
      a->FPassword = FTURNOptions.Authentication.Password;
      // Ends the retry cycle: a waiting retry timer and late 437 answers both check this flag
      // before asking again.
      FAllocatedSinceRelease = true;
      auto alive = AliveFlag();
      if (auto handler = OnTURNAllocate) handler(this, aSocket, &m, &r);
      // The application's handler may have destroyed the client, in which case no timer may be
      // started on it.
      if (alive->load()) StartAutoRefresh();
      return;
    }
    case stmmRefresh: {
      // Null when a newer allocation stands: this answer says nothing of it.
      auto a = AllocationOf(aRequest);
      if (a) a->FLastUpdate = Now();
      auto* life = attrs.Get<TjxoSTUN_Attribute_LIFETIME>(stmaLifetime);
      if (!life) return;
      if (a) a->FLifetime = life->FLifetime;
      // A granted lifetime of 0 confirms a release, so there is nothing left to renew. The record
      // itself is kept until the handler has returned, so it can still be looked up there.
      if (a && life->FLifetime == 0) StopAutoRefresh();
      TjxoTURN_ResponseRefresh r;
      r.FLifetime = life->FLifetime;
      auto alive = AliveFlag();
      if (auto handler = OnTURNRefresh) handler(this, aSocket, &m, &r);
      if (alive->load() && r.FLifetime == 0) {
        std::lock_guard g(FAllocationLock);
        // Only the allocation this answer released; a newer one stays.
        if (a && FAllocation == a) FAllocation.reset();
      }
      return;
    }
    case stmmCreatePermission: {
      if (aRequest.FMethod != stmmCreatePermission) return;
      // A permission of an allocation that is released (or being released)
      // does not exist on the one that follows it.
      auto a = LiveAllocationOf(aRequest);
      if (!a) return;
      TjxoTURN_ResponseCreatePermission r;
      // The addresses come from the recorded request, since the success answer does not repeat
      // them.
      for (auto& addr : aRequest.FParameters) {
        a->Permissions().CreateUpdatePermission(addr);
        r.FIPAddresses.push_back(addr);
      }
      if (auto handler = OnTURNCreatePermission) handler(this, aSocket, &m, &r);
      return;
    }
    case stmmChannelBind: {
      // A recorded ChannelBind has three parameters: address, port and channel number, all as
      // text.
      if (aRequest.FMethod != stmmChannelBind || aRequest.FParameters.size() != 3 || aRequest.FParameters[0].empty())
        return;
      const std::string& addr = aRequest.FParameters[0];
      const int port = std::atoi(aRequest.FParameters[1].c_str());
      const int channel = std::atoi(aRequest.FParameters[2].c_str());
      // A late answer for a released allocation: its channel number may be
      // free, or another peer's, on the new one.
      auto a = LiveAllocationOf(aRequest);
      if (!a) return;
      // In TURN a successful bind also installs or renews the permission for the peer's address,
      // and the local list follows that.
      a->Permissions().CreateUpdatePermission(addr);
      if (port > 0 && channel > 0) {
        a->Channels().CreateUpdateChannel(addr, uint16_t(port), uint16_t(channel));
        TjxoTURN_ResponseChannelBind r;
        r.FChannel = uint16_t(channel);
        r.FIPAddress = addr;
        r.FPort = uint16_t(port);
        if (auto handler = OnTURNChannelBind) handler(this, aSocket, &m, &r);
      }
      return;
    }
    case stmmSend:
    case stmmData:
      return;
    default:
      return TjxoSTUNClient_Base::DoResponseSuccess(aSocket, m, aRequest);
  }
}

// Decides whether an error answer is dealt with here: true means it was, false leaves it to be
// reported. Allocation mismatches, authentication challenges and refused channel bindings are
// handled in that order.
bool TjxoTURNClient_Base::DoResponseErrorRetry(TjxoSTUN_Message& m, TjxoSTUNRequestItem& aRequest) {
  const TjxoStunMessageMethod method = m.Header().FMessageType_Method;
  if (!IsTURNMethod(method)) return TjxoSTUNClient_Base::DoResponseErrorRetry(m, aRequest);
  if (method == stmmAllocate) {
    // A server may keep a released allocation for a moment after confirming
    // the release, and refuses a new one on the same addresses meanwhile: a
    // new allocation right after our own release is asked for again.
    auto* code = m.Attributes().Get<TjxoSTUN_Attribute_ERROR_CODE>(stmaError_Code);
    const uint64_t released = FReleasedAt.load();
    // A release at 10000 lets a 437 that arrives before 15000 lead to another try; from 15000 on
    // it is treated like other errors.
    if (code && code->FCode == 437 && released != 0 && Now() < released + kAllocateAfterReleaseMs) {
      // Once the new allocation stands, late answers to earlier tries are moot.
      if (!FAllocatedSinceRelease.load()) ScheduleAllocateRetry();
      return true;
    }
  }
  bool handled = false;
  if (FTURNOptions.Authentication.Credentials == stauLongTermCredential) {
    auto* realm = m.Attributes().Get<TjxoSTUN_Attribute_REALM>(stmaRealm);
    auto* nonce = m.Attributes().Get<TjxoSTUN_Attribute_NONCE>(stmaNonce);
    const bool both = realm && nonce;
    // Stored before any resend, because DoSendTURNRequest reads realm and nonce back from there.
    if (both) SetRealmNonce(realm->FRealm, nonce->FNonce);
    if (both && (method == stmmAllocate || method == stmmCreatePermission)) {
      // One answer to a challenge and one to a stale nonce: a wrong password
      // ends in the error event.
      TjxoSTUNRetryState next = aRequest.FRetry;
      auto* code = m.Attributes().Get<TjxoSTUN_Attribute_ERROR_CODE>(stmaError_Code);
      bool allowed;
      if (code && code->FCode == 438) {
        // Stale nonces and challenges are counted separately. In a run of 401, 438, 401 the first
        // two are answered, while the third finds Challenged already set and leaves handled false.
        allowed = !next.Stale;
        next.Stale = true;
      } else {
        allowed = !next.Challenged;
        next.Challenged = true;
      }
      if (allowed) {
        RetryScope scope(next);
        if (method == stmmAllocate)
          DoAllocate();
        else if (!aRequest.FParameters.empty())
          DoCreatePermission(aRequest.FParameters);  // every recorded address
        handled = true;
      }
    } else if (both) {
      // Refresh, ChannelBind and Send are not re-sent: the new nonce serves the
      // next one. A release has no next one, so a stale nonce sends it again once.
      auto* code = m.Attributes().Get<TjxoSTUN_Attribute_ERROR_CODE>(stmaError_Code);
      // The recorded parameter of a Refresh is its lifetime as text, so "0" picks out a release.
      // Stale limits this to one resend.
      if (method == stmmRefresh && code && code->FCode == 438 && !aRequest.FRetry.Stale &&
          aRequest.FParameters == std::vector<std::string>{"0"}) {
        TjxoSTUNRetryState next = aRequest.FRetry;
        next.Stale = true;
        RetryScope scope(next);
        DoRefresh(0);
      }
      handled = true;
    }
  }
  // A channel whose binding was refused is not bound again every second.
  if (!handled && method == stmmChannelBind && aRequest.FParameters.size() == 3) {
    const int channel = std::atoi(aRequest.FParameters[2].c_str());
    TjxoTURNChannel c;
    auto a = AllocationOf(aRequest);
    // An FExpires of 0 means the binding was never confirmed. Due would return such an entry on
    // each timer tick, so it is removed; a channel confirmed earlier stays until it expires, even
    // if its renewal is refused.
    if (a && a->Channels().GetChannel(uint16_t(channel), c) && c.FExpires == 0)
      a->Channels().DeleteChannel(uint16_t(channel));
  }
  return handled;
}

// Delivers data or an ICMP report from a peer. The peer address is required along with at least
// one of the two, otherwise it throws TjxoSTUNExceptionSilent. If both are present, the data wins
// and the ICMP attribute is not reported.
void TjxoTURNClient_Base::DoIndication(TjxoUDPSocket* aSocket, TjxoSTUN_Message& m) {
  auto* peer = m.Attributes().GetAttribute(stmaXOR_Peer_Address);
  if (!peer) throw TjxoSTUNExceptionSilent(Format("Attribute %s not found.", "XOR_PEER_ADDRESS"));
  auto* data = m.Attributes().Get<TjxoSTUN_Attribute_DATA>(stmaData);
  auto* icmp = m.Attributes().Get<TjxoSTUN_Attribute_ICMP>(stmaICMP);
  if (!data && !icmp) throw TjxoSTUNExceptionSilent(Format("Attribute %s not found.", "SendChannelData or ICMP"));
  if (data) {
    TjxoTURN_ResponseDataIndication r;
    r.FData = data->FData;
    r.FPeerIP = peer->FAddress;
    r.FPeerPort = peer->FPort;
    if (auto handler = OnTURNDataIndication) handler(this, aSocket, &m, &r);
  } else {
    TjxoTURN_ResponseICMPIndication r;
    // Points into the message, so it is valid only while the message exists; a handler must copy
    // what it wants to keep.
    r.FICMP = icmp;
    r.FPeerIP = peer->FAddress;
    r.FPeerPort = peer->FPort;
    if (auto handler = OnTURNICMPIndication) handler(this, aSocket, &m, &r);
  }
}

void TjxoTURNClient_Base::StartAutoRefresh() {
  if (!FTURNOptions.AutoRefresh.Enabled) return;
  std::lock_guard g(FTimerLock);
  // A running timer is kept, so a repeated allocate answer does not start a second one. The new
  // timer is enabled last, after its handlers are set.
  if (FAutoRefreshTimer) return;
  FAutoRefreshTimer = std::make_unique<TjxoTimer>();
  FAutoRefreshTimer->SetDebugName("AutoRefresh");
  FAutoRefreshTimer->SetNotifyEvents(NotifyEvents());
  FAutoRefreshTimer->SetInterval(1000);
  FAutoRefreshTimer->SetOnTimer([this](TjxoTimer*) { OnAutoRefreshEvent(); });
  FAutoRefreshTimer->SetOnException([this](TjxoTimer*, const std::exception& e) { DoException(e); });
  FAutoRefreshTimer->SetEnabled(true);
}

void TjxoTURNClient_Base::StopAutoRefresh() {
  std::unique_ptr<TjxoTimer> t;
  {
    std::lock_guard g(FTimerLock);
    // Moved out under the lock and freed after it, so that freeing cannot block a callback waiting
    // for FTimerLock. When no timer runs, t stays null.
    t = std::move(FAutoRefreshTimer);
  }
  jxoFreeTimer(t);
}

void TjxoTURNClient_Base::ScheduleAllocateRetry() {
  // A timer fires once: each retry gets its own.
  auto next = std::make_unique<TjxoTimer>();
  next->SetDebugName("AllocateRetry");
  next->SetNotifyEvents(NotifyEvents());
  next->SetInterval(kAllocateRetryPauseMs);
  next->SetOnTimer([this](TjxoTimer*) {
    // The allocation may have succeeded during the pause, and a second request would then be
    // pointless.
    if (!FAllocatedSinceRelease.load()) Allocate();
  });
  next->SetOnException([this](TjxoTimer*, const std::exception& e) { DoException(e); });
  std::unique_ptr<TjxoTimer> previous;
  {
    std::lock_guard g(FTimerLock);
    // Tested under the lock that StopAllocateRetry also takes: either the destructor's flag is
    // seen here, or the timer is in place in time for StopAllocateRetry to remove it.
    if (!AliveFlag()->load()) return;
    previous = std::move(FAllocateRetryTimer);
    FAllocateRetryTimer = std::move(next);
    FAllocateRetryTimer->SetEnabled(true);
  }
  // The timer being replaced is freed outside the lock, as in StopAutoRefresh.
  jxoFreeTimer(previous);
}

void TjxoTURNClient_Base::StopAllocateRetry() {
  std::unique_ptr<TjxoTimer> t;
  {
    std::lock_guard g(FTimerLock);
    t = std::move(FAllocateRetryTimer);
  }
  jxoFreeTimer(t);
}

// Runs once a second. HasAllocation is asked first because Allocation() would create an empty
// record and there would then be something to refresh.
void TjxoTURNClient_Base::OnAutoRefreshEvent() {
  // A released allocation is left to lapse: the server has dropped it or is about to.
  if (!HasAllocation() || Allocation()->FReleased.load()) return;
  if (FTURNOptions.AutoRefresh.Allocations.Enabled) DoRefreshAllocation();
  if (FTURNOptions.AutoRefresh.Permissions.Enabled) DoRefreshPermissions();
  if (FTURNOptions.AutoRefresh.Channels.Enabled) DoRefreshChannels();
}

void TjxoTURNClient_Base::DoRefreshAllocation() {
  auto a = Allocation();
  // The interval is a fiftieth of the granted lifetime in whole seconds: 600 / 50 = 12, so a
  // refresh goes out 12 s after the last update. Below 50 s it is 0 and each tick sends one.
  // FLastUpdate moves only on a success answer, so an unanswered refresh is repeated on the next
  // tick.
  if (Now() >= a->FLastUpdate + uint64_t(a->FLifetime / 50) * 1000) Refresh(FTURNOptions.Allocation.Lifetime);
}

void TjxoTURNClient_Base::DoRefreshPermissions() {
  // Collected under the list's lock, sent outside it: the reading thread takes
  // the same lock when an answer updates an entry.
  auto a = Allocation();
  // Due once 150 s or less remain. Each address gets a request of its own, so one refusal does not
  // hold up the others.
  for (auto& addr : a->Permissions().Due(uint64_t(300 / 2) * 1000)) CreatePermission(addr);
}

void TjxoTURNClient_Base::DoRefreshChannels() {
  auto a = Allocation();
  // Due once 300 s or less remain. ChannelBind finds the peer's existing entry and so renews the
  // same number; channels still waiting for their first confirmation are included.
  for (auto& c : a->Channels().Due(uint64_t(600 / 2) * 1000)) ChannelBind(c.FPeerIP, c.FPeerPort);
}
