/*
 * Reads and writes ICE candidate text, pairs local with remote candidates, and runs the checks of
 * those pairs on a timer. TjxoICE_CandidatePairs builds the check list; TjxoICE_SchedulingChecks
 * picks at most one pair per list and tick and hands it to the connectivity-check event. The
 * answer or timeout returns through ProcessSTUNResponse, matched by transaction id. A first
 * success makes a pair valid and the scheduler queues it again; a second one nominates it. Both
 * classes share the check list, whose lock is taken after the pair set's own lock where both are
 * needed.
 */
#include "jxoP2P_ICE_Types.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "jxoJSON.h"
#include "jxoP2P_Helpers.h"
#include "jxoP2P_STUN_Types.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_Hash.h"
#include "jxoPlatform_Net.h"

// Indexed by TjxoICECandidateType, like the preference table in ComputePriority, so the enum's
// order and both tables must change together. Read turns the index of a matching name back into
// the type.
const char* const cjxoICECandidateTypeNames[4] = {"host", "prflx", "srflx", "relay"};
// When false, a host name is not looked up and Read keeps the name itself as the address; address
// literals still pass through the resolver.
std::atomic<bool> jxoICE_ResolveCandidateHostNames{true};

namespace {

// Splits at blanks and control characters; a part in double quotes is kept
// together (a doubled quote inside stands for one quote).
std::vector<std::string> SplitBlanks(const std::string& aText) {
  std::vector<std::string> out;
  size_t i = 0, n = aText.size();
  // The casts to unsigned char keep bytes from 128 up, as in UTF-8 text, from being negative and
  // counting as blanks where char is signed.
  while (i < n) {
    while (i < n && static_cast<unsigned char>(aText[i]) <= ' ') ++i;
    if (i >= n) break;
    std::string tok;
    // The text "a ""b"" c"d gives one part, a "b" cd: what directly follows the closing quote
    // joins the part. A missing closing quote takes the rest of the text, and empty quotes still
    // yield an empty part, so later parts keep their positions.
    if (aText[i] == '"') {
      ++i;
      while (i < n) {
        if (aText[i] == '"') {
          if (i + 1 < n && aText[i + 1] == '"') {
            tok += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        tok += aText[i++];
      }
      while (i < n && static_cast<unsigned char>(aText[i]) > ' ') tok += aText[i++];
    } else {
      while (i < n && static_cast<unsigned char>(aText[i]) > ' ') tok += aText[i++];
    }
    out.push_back(std::move(tok));
  }
  return out;
}

// Takes an optional sign and 1 to 18 digits; all else, an empty token or a lone sign included,
// throws. Eighteen digits stay below 10^18, so the value cannot overflow and the narrower
// converters can test their ranges on an exact number.
int64_t StrToInt64(const std::string& aToken) {
  size_t i = 0;
  bool neg = false;
  if (i < aToken.size() && (aToken[i] == '-' || aToken[i] == '+')) neg = aToken[i++] == '-';
  if (i >= aToken.size() || aToken.size() - i > 18)
    throw jxo::plat::ConvertError("'" + aToken + "' is not a valid integer value");
  int64_t v = 0;
  for (; i < aToken.size(); ++i) {
    char c = aToken[i];
    if (c < '0' || c > '9') throw jxo::plat::ConvertError("'" + aToken + "' is not a valid integer value");
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

int32_t StrToInt32(const std::string& aToken) {
  int64_t v = StrToInt64(aToken);
  if (v < INT32_MIN || v > INT32_MAX) throw jxo::plat::ConvertError("'" + aToken + "' is not a valid integer value");
  return static_cast<int32_t>(v);
}

// Priorities travel as signed 32-bit decimals; both that form and the
// unsigned one are taken.
uint32_t StrToPriority(const std::string& aToken) {
  int64_t v = StrToInt64(aToken);
  if (v < INT32_MIN || v > static_cast<int64_t>(UINT32_MAX))
    throw jxo::plat::ConvertError("'" + aToken + "' is not a valid integer value");
  // The cast wraps modulo 2^32, which undoes the signed form: -1 becomes 4294967295, while
  // 2130706431 is the same in both forms.
  return static_cast<uint32_t>(v);
}

// A port above 65535 would wrap silently in the 16-bit field.
uint16_t StrToPort(const std::string& aToken) {
  int64_t v = StrToInt64(aToken);
  if (v < 0 || v > 65535) throw jxo::plat::ConvertError("'" + aToken + "' is not a valid port");
  return static_cast<uint16_t>(v);
}

// The first address that the platform's resolver gives, or empty.
std::string ResolveAddress(const std::string& aHost, bool aIPv6) {
  if (!jxoICE_ResolveCandidateHostNames && !jxo::plat::IsIPLiteral(aHost)) return {};
  const jxo::plat::IpVersion only = aIPv6 ? jxo::plat::IpVersion::V6 : jxo::plat::IpVersion::V4;
  // Read chooses the family by looking for a colon, so host names are looked up as IPv4. A
  // SocketError ends as an empty result, and the caller then falls back to the text it has.
  try {
    auto found = jxo::plat::ResolveHost(aHost, 0, &only);
    if (!found.empty()) return found.front().IP();
  } catch (const jxo::plat::SocketError&) {
  }
  return {};
}

// Sums the 20 bytes of a SHA-1 digest, so the result lies between 0 and 5100. Equal texts give
// equal sums, but different texts may do so too.
uint64_t DigestByteSum(const std::string& aText) {
  uint64_t sum = 0;
  for (uint8_t b : jxo::plat::Sha1(std::string_view(aText))) sum += b;
  return sum;
}

}  // namespace

// ---------------------------------------------------------------------------
// Candidate

std::string TjxoICE_Candidate::GetID() const { return FAddress + ":" + std::to_string(FPort); }

// For preference 126 and component 1 this gives 126 * 2^24 + 65535 * 2^8 + 255 = 2130706431. The
// type weighs most. A component from 1 to 256 keeps the last term within its low 8 bits.
void TjxoICE_Candidate::ComputePriority() {
  static const uint32_t typePreference[4] = {126, 110, 100, 0};
  FPriority = (1u << 24) * typePreference[F_Type] + (1u << 8) * 65535u + static_cast<uint32_t>(256 - FComponent);
}

// Candidates with the same address, type and transport share a foundation; for server reflexive
// and relayed ones the server counts too. Port and component play no part. Those fields must be
// set before the call.
void TjxoICE_Candidate::ComputeFoundation() {
  uint64_t f = DigestByteSum(FAddress) + static_cast<uint64_t>(F_Type);
  if (F_Type == ictServerReflexive || F_Type == ictRelay) f += DigestByteSum(FIceServer);
  f += static_cast<uint64_t>(FTransport);
  FFoundation = std::to_string(f);
}

// Fields are filled by token position, and tokens 2, 6 and 10 are skipped. Each field is written
// when its token is reached, so a bad number throws with the earlier fields already changed, and a
// short text leaves the later ones as they were. Without a "candidate" member nothing changes.
void TjxoICE_Candidate::Read(const std::string& aText) {
  TjxoJSON doc;
  doc.Read(aText);
  auto member = doc.GetNode("candidate");
  if (!member) return;
  const std::string value = member->AsString();
  std::string stripped;
  // The prefix is dropped wherever it stands, so texts with and without it give the same token
  // positions.
  for (size_t i = 0; i < value.size();) {
    if (value.compare(i, 10, "candidate:") == 0) {
      i += 10;
    } else {
      stripped += value[i++];
    }
  }
  std::vector<std::string> tokens = SplitBlanks(stripped);
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    switch (i) {
      case 0: FFoundation = t; break;
      case 1: FComponent = StrToInt32(t); break;
      case 3: FPriority = StrToPriority(t); break;
      case 4: {
        std::string resolved = ResolveAddress(t, t.find(':') != std::string::npos);
        FAddress = resolved.empty() ? t : resolved;
        break;
      }
      case 5: FPort = StrToPort(t); break;
      case 7: {
        // A type name that is not in the table leaves a host candidate.
        F_Type = ictHost;
        for (int k = 0; k < 4; ++k)
          if (t == cjxoICECandidateTypeNames[k]) F_Type = static_cast<TjxoICECandidateType>(k);
        break;
      }
      case 8:
        // In "typ host generation 0" token 8 is "generation"; stopping here keeps the 0 from being
        // read as the related address.
        if (t != "raddr") return;
        break;
      case 9: FRelatedAddress = t; break;
      case 11: FRelatedPort = StrToPort(t); break;
      default: break;
    }
  }
}

std::string TjxoICE_Candidate::CandidateText() const {
  const int32_t priority = static_cast<int32_t>(FPriority);
  const char* typeName = cjxoICECandidateTypeNames[F_Type];
  int n;
  // The fixed text, five numbers and the type name fit in the 256 bytes and the strings are
  // counted in full, so nothing is cut. The return below needs this, because snprintf reports the
  // length it wanted, not the length it stored.
  std::vector<char> buf(256 + F_Id.size() + FFoundation.size() + FAddress.size() + FRelatedAddress.size());
  if (F_Type == ictRelay) {
    n = std::snprintf(buf.data(), buf.size(),
                      "{\"label\":%d, \"id\":\"%s\", \"candidate\":\"%s %d udp %d %s %d typ %s raddr %s rport %d "
                      "generation 0\"}",
                      F_Label, F_Id.c_str(), FFoundation.c_str(), FComponent, priority, FAddress.c_str(),
                      static_cast<int>(FPort), typeName, FRelatedAddress.c_str(), static_cast<int>(FRelatedPort));
  } else {
    n = std::snprintf(buf.data(), buf.size(),
                      "{\"label\":%d, \"id\":\"%s\", \"candidate\":\"%s %d udp %d %s %d typ %s generation 0\"}",
                      F_Label, F_Id.c_str(), FFoundation.c_str(), FComponent, priority, FAddress.c_str(),
                      static_cast<int>(FPort), typeName);
  }
  return std::string(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
}

// ---------------------------------------------------------------------------
// Pairs and lists

uint64_t jxoICE_PairPriority(uint32_t aG, uint32_t aD) {
  // The smaller priority weighs 2^32, so a pair ranks by its weaker candidate first, and the last
  // bit tells which side was larger. For 5 and 3 the result is 3 * 2^32 + 10 + 1 = 12884901899;
  // for 3 and 5 it is 12884901898. Widening comes first because shifting a 32-bit value by 32 is
  // undefined.
  const uint64_t g = aG, d = aD;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

std::string TjxoICE_CandidatePair::GetID() const {
  // The id is returned as a copy, so a caller holds no reference to a string that SetID may
  // replace on another thread.
  std::lock_guard g(FIDLock);
  return FID;
}

void TjxoICE_CandidatePair::SetID(std::string aID) {
  std::lock_guard g(FIDLock);
  FID = std::move(aID);
}

void TjxoICE_CandidatePair::ComputePairPriority() {
  // A missing candidate counts as priority 0. The controlling side's priority goes first whichever
  // side we are, so both peers reach the same value for the same pair.
  const uint32_t local = FLocal ? FLocal->FPriority : 0;
  const uint32_t remote = FRemote ? FRemote->FPriority : 0;
  if (FControlRole.load() == iccrControlling)
    FPriority = jxoICE_PairPriority(local, remote);
  else
    FPriority = jxoICE_PairPriority(remote, local);
}

void TjxoICE_ValidList::AddValidPair(const TjxoICE_CandidatePairPtr& aCandidatePair) {
  // Valid is not yet nominated: the flag is cleared so that a further success has to set it.
  // PickFrom moves the pair from this list to the triggered checks, which brings about that
  // further check.
  aCandidatePair->FNominated = false;
  aCandidatePair->FValidPair = true;
  AddItem(aCandidatePair);
}

TjxoICE_CandidatePairPtr TjxoICE_CheckList::AddCandidatePair(const TjxoICE_CandidatePtr& aLocal,
                                                             const TjxoICE_CandidatePtr& aRemote) {
  auto pair = std::make_shared<TjxoICE_CandidatePair>();
  pair->FLocal = aLocal;
  pair->FRemote = aRemote;
  // The pair goes to the end without a computed priority; it gets its proper place when
  // DoSortPairs next runs.
  AddItem(pair);
  return pair;
}

TjxoICE_CandidatePairPtr TjxoICE_CheckList::GetNominatedCandidatePairFromRemote(const std::string& aRemoteIP,
                                                                                uint16_t aRemotePort) {
  std::lock_guard g(FLock);
  for (auto& p : FItems)
    if (p->FNominated && p->FRemote && p->FRemote->FAddress == aRemoteIP && p->FRemote->FPort == aRemotePort)
      return p;
  return nullptr;
}

void TjxoICE_CheckList::SortByPriority() {
  std::lock_guard g(FLock);
  // Pairs of equal priority end up side by side, which DoPrunePairs relies on. The stable sort
  // keeps their earlier order, and pruning then keeps the last of them.
  std::stable_sort(FItems.begin(), FItems.end(),
                   [](const TjxoICE_CandidatePairPtr& a, const TjxoICE_CandidatePairPtr& b) {
                     return a->FPriority.load() > b->FPriority.load();
                   });
}

void TjxoICE_CheckList::Clear() {
  std::lock_guard g(FLock);
  FItems.clear();
  FTriggeredChecks.Clear();
  FValidList.Clear();
}

// The triggered and valid lists may still hold pairs of the old set after this; CreateCheckList
// removes them at its end.
void TjxoICE_CheckList::ReplacePairs(std::vector<TjxoICE_CandidatePairPtr> aPairs) {
  std::lock_guard g(FLock);
  FItems = std::move(aPairs);
}

// Copies out what the pair set needs, so the result does not depend on the message's lifetime.
// RetransmissionTimeout fills such a record by hand with just an id.
TjxoICE_CheckResponse jxoICE_CheckResponse(const TjxoSTUN_Message& aMessage) {
  TjxoICE_CheckResponse r;
  r.TransactionIdText = aMessage.Header().TransactionIdText();
  const auto& attrs = aMessage.Attributes();
  if (auto* a = attrs.GetAttribute(stmaXOR_Mapped_Address)) {
    r.HasXorMappedAddress = true;
    r.XorMappedAddress = a->FAddress;
    r.XorMappedPort = a->FPort;
  }
  if (auto* a = attrs.GetAttribute(stmaMapped_Address)) {
    r.HasMappedAddress = true;
    r.MappedAddress = a->FAddress;
    r.MappedPort = a->FPort;
  }
  if (auto* e = attrs.Get<TjxoSTUN_Attribute_ERROR_CODE>(stmaError_Code)) {
    r.HasErrorCode = true;
    r.ErrorCode = e->FCode;
  }
  return r;
}

std::string jxoICE_TransactionIdText(const TBytes& aBytes) {
  if (aBytes.size() < 20) return {};
  // The transaction id takes bytes 8 to 19 of the 20-byte STUN header, and the text ends at the
  // first zero byte: a zero at byte 15 leaves the 7 bytes 8 to 14. A shorter buffer gives an empty
  // text, which matches no pair.
  size_t end = 8;
  while (end < 20 && aBytes[end] != 0) ++end;
  return jxoBytesToString(std::span(aBytes.data() + 8, end - 8));
}

// ---------------------------------------------------------------------------
// Pair set

TjxoICE_CandidatePairs::TjxoICE_CandidatePairs()
    : FLocalCandidates(std::make_unique<TjxoICE_Candidates>()),
      FCheckList(std::make_shared<TjxoICE_CheckList>()),
      FRemoteCandidates(std::make_unique<TjxoICE_Candidates>()) {}

void TjxoICE_CandidatePairs::AddCandidate(const TjxoICE_CandidatePtr& aCandidate) {
  if (!aCandidate) return;
  if (aCandidate->FLocalRemote == iclrLocal)
    FLocalCandidates->AddItem(aCandidate);
  else
    FRemoteCandidates->AddItem(aCandidate);
}

void TjxoICE_CandidatePairs::Clear() {
  std::lock_guard g(FLock);
  FLocalCandidates->Clear();
  FRemoteCandidates->Clear();
  FCheckList->Clear();
}

TjxoICE_CheckListPtr TjxoICE_CandidatePairs::CreateCheckList() {
  std::lock_guard g(FLock);
  // A rebuild starts again as controlling. The order below matters: pruning compares neighbours
  // and so needs sorted pairs, and the limit cuts the tail, which must hold the lowest priorities.
  // ApplyControlRole takes FLock again on this thread, so that lock has to be recursive.
  ApplyControlRole(iccrControlling);
  DoCreatePairs();
  DoSortPairs();
  DoPrunePairs();
  DoLimitPairs();
  // Queued entries of pairs that the rebuild dropped are no longer checked.
  auto& list = *FCheckList;
  std::lock_guard gl(list.FLock);
  for (auto* q : {static_cast<TjxoICE_List<TjxoICE_CandidatePair>*>(&list.FTriggeredChecks),
                  static_cast<TjxoICE_List<TjxoICE_CandidatePair>*>(&list.FValidList)}) {
    for (auto& p : q->Items())
      if (std::find(list.FItems.begin(), list.FItems.end(), p) == list.FItems.end()) q->DeleteItem(p);
  }
  return FCheckList;
}

void TjxoICE_CandidatePairs::ApplyControlRole(TjxoICEControlRole aRole) {
  std::lock_guard g(FLock);
  FControlRole = aRole;
  DoSortPairs();
}

TBytes TjxoICE_CandidatePairs::TieBreaker() {
  std::lock_guard g(FTieBreakerLock);
  // Made at first use and then kept, so checks and conflict decisions compare the same value until
  // a role conflict answer clears it.
  if (FTieBreaker.empty()) FTieBreaker = jxoSTUN_NewTieBreaker();
  return FTieBreaker;
}

// Three local and two remote candidates give six pairs; an empty side gives none. Existing pairs
// are matched by candidate object, not by address, and those whose candidates have left the lists
// are not carried over.
void TjxoICE_CandidatePairs::DoCreatePairs() {
  std::vector<TjxoICE_CandidatePairPtr> old = FCheckList->Items();
  std::vector<TjxoICE_CandidatePairPtr> pairs;
  {
    std::lock_guard gl(FLocalCandidates->Lock());
    std::lock_guard gr(FRemoteCandidates->Lock());
    auto locals = FLocalCandidates->Items();
    auto remotes = FRemoteCandidates->Items();
    for (auto& l : locals)
      for (auto& r : remotes) {
        // A pair that exists already keeps its check state (and whoever holds it).
        auto it = std::find_if(old.begin(), old.end(),
                               [&](const TjxoICE_CandidatePairPtr& p) { return p->FLocal == l && p->FRemote == r; });
        if (it != old.end()) {
          pairs.push_back(*it);
        } else {
          auto p = std::make_shared<TjxoICE_CandidatePair>();
          p->FLocal = l;
          p->FRemote = r;
          pairs.push_back(std::move(p));
        }
      }
  }
  FCheckList->ReplacePairs(std::move(pairs));
}

void TjxoICE_CandidatePairs::DoSortPairs() {
  auto& list = *FCheckList;
  std::lock_guard g(list.FLock);
  const TjxoICEControlRole role = FControlRole.load();
  // The role decides which priority goes first in the formula, so role and priority are renewed in
  // every pair before sorting.
  for (auto& p : list.FItems) {
    p->FControlRole = role;
    p->ComputePairPriority();
  }
  list.SortByPriority();
}

void TjxoICE_CandidatePairs::DoPrunePairs() {
  auto& list = *FCheckList;
  std::lock_guard g(list.FLock);
  auto& items = list.FItems;
  if (items.size() < 2) return;
  // From the last pair to the first: a pair with the priority of the pair last
  // kept behind it goes.
  uint64_t kept = items.back()->FPriority.load();
  // With priorities 9, 7, 7, 5 the walk keeps 5 and the second 7, erases the first 7 and keeps 9.
  // Going backwards, an erase does not shift the indexes still to be visited.
  for (size_t i = items.size() - 1; i-- > 0;) {
    uint64_t pr = items[i]->FPriority.load();
    if (pr == kept)
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    else
      kept = pr;
  }
}

void TjxoICE_CandidatePairs::DoLimitPairs() {
  auto& list = *FCheckList;
  std::lock_guard g(list.FLock);
  // Compared as signed, so a limit of zero or less empties the list. The sorted order makes the
  // dropped pairs those of lowest priority.
  const int32_t maxPairs = FMaxCandidatePairs.load();
  while (!list.FItems.empty() && static_cast<int64_t>(list.FItems.size()) > maxPairs) list.FItems.pop_back();
}

bool TjxoICE_CandidatePairs::DoCheckSymmetric(const TjxoICE_SocketInfo* aSocket,
                                              const TjxoICE_CandidatePairPtr& aPair) {
  if (!aSocket || !aPair->FLocal || !aPair->FRemote) return false;
  // The answer must come from the address and port that the pair's check is meant for and arrive
  // at the local candidate's port. A socket bound to the wildcard address cannot tell its local
  // IP, so that part is then not compared.
  return aSocket->PeerIP == aPair->FRemote->FAddress && aSocket->PeerPort == aPair->FRemote->FPort &&
         (aSocket->LocalIP == "0.0.0.0" || aSocket->LocalIP == aPair->FLocal->FAddress) &&
         aSocket->LocalPort == aPair->FLocal->FPort;
}

void TjxoICE_CandidatePairs::DoPairResponse(const TjxoICE_CandidatePairPtr& aPair,
                                            const TjxoICE_CheckResponse& aMessage) {
  if (!aPair->FValidPair)
    DoPairSucceeded(aPair, aMessage);
  else
    aPair->FNominated = true;
}

void TjxoICE_CandidatePairs::DoPairSucceeded(const TjxoICE_CandidatePairPtr& aPair,
                                             const TjxoICE_CheckResponse& aMessage) {
  aPair->FState = iccpsSucceeded;
  std::string address;
  uint16_t port;
  if (aMessage.HasXorMappedAddress) {
    address = aMessage.XorMappedAddress;
    port = aMessage.XorMappedPort;
  } else if (aMessage.HasMappedAddress) {
    address = aMessage.MappedAddress;
    port = aMessage.MappedPort;
  } else {
    // Without a mapped address the pair counts as succeeded but does not enter the valid list, so
    // no nominating check follows from this answer.
    return;
  }
  if (FLocalCandidates->GetItem(address + ":" + std::to_string(port))) {
    FCheckList->ValidList().AddValidPair(aPair);
    return;
  }
  // Our address as the peer saw it is unknown: a peer-reflexive candidate.
  auto c = std::make_shared<TjxoICE_Candidate>();
  c->FLocalRemote = iclrLocal;
  c->F_Type = ictPeerReflexive;
  c->FAddress = address;
  c->FPort = port;
  c->FComponent = aPair->FLocal ? aPair->FLocal->FComponent : 1;
  c->FPriority = aPair->FRemote ? aPair->FRemote->FPriority : 0;
  c->FIceServer = aPair->FLocal ? aPair->FLocal->FIceServer : std::string();
  c->FTransport = aPair->FLocal ? aPair->FLocal->FTransport : stunUDP;
  c->ComputeFoundation();
  FLocalCandidates->AddItem(c);
  // The new pair becomes the valid one, while aPair stays in the check list as succeeded only. The
  // new pair can match an answer once it has been checked under an id of its own.
  auto p = std::make_shared<TjxoICE_CandidatePair>();
  p->FLocal = c;
  p->FRemote = aPair->FRemote;
  p->FControlRole = FControlRole.load();
  p->FState = iccpsSucceeded;
  p->ComputePairPriority();
  FCheckList->AddItem(p);
  FCheckList->ValidList().AddValidPair(p);
}

void TjxoICE_CandidatePairs::RaiseFailed(const TjxoICE_CandidatePairPtr& aPair, const std::string& aReason) {
  if (FOnCandidatePairFailed) FOnCandidatePairFailed(this, aPair, aReason);
}

bool TjxoICE_CandidatePairs::ProcessSTUNResponse(const TjxoICE_SocketInfo* aSocket,
                                                 const TjxoICE_CheckResponse& aMessage, const std::string& aError,
                                                 bool aValidate) {
  // Pairs that were never checked have an empty id; nothing answers them.
  if (aMessage.TransactionIdText.empty()) return false;
  TjxoICE_CandidatePairPtr pair = FCheckList->GetItem(aMessage.TransactionIdText);
  if (!pair) return false;

  enum { kNone, kNominated, kFailed } outcome = kNone;
  std::string reason;
  {
    std::lock_guard g(FLock);
    if (aError.empty()) {
      if (aValidate && !DoCheckSymmetric(aSocket, pair)) {
        pair->FState = iccpsFailed;
        outcome = kFailed;
        reason = "Non-Symmetric Transport Address";
      } else {
        // Read before the call because a first success sets the flag inside it. The first success
        // thus raises nothing; the next finds the pair valid, nominates it and raises the event.
        const bool wasValid = pair->FValidPair;
        DoPairResponse(pair, aMessage);
        if (wasValid && pair->FNominated) outcome = kNominated;
      }
    } else {
      const TjxoICEControlRole role = FControlRole.load();
      // Error 487 is STUN's role conflict: the pair has not failed. We take the opposite role,
      // which reorders the list, drop the tie-breaker so that a new one is made, and queue the
      // pair for another check.
      if (aMessage.HasErrorCode && aMessage.ErrorCode == 487 && (role == iccrControlling || role == iccrControlled)) {
        ApplyControlRole(role == iccrControlling ? iccrControlled : iccrControlling);
        {
          std::lock_guard gt(FTieBreakerLock);
          FTieBreaker.clear();
        }
        pair->FState = iccpsWaiting;
        FCheckList->TriggeredChecks().AddItem(pair);
      } else {
        pair->FState = iccpsFailed;
        outcome = kFailed;
        reason = aError;
      }
    }
  }
  // Events run outside the set's lock: handlers may call back into it.
  if (outcome == kNominated && FOnCandidatePairNominated) FOnCandidatePairNominated(this, pair);
  if (outcome == kFailed) RaiseFailed(pair, reason);
  return true;
}

bool TjxoICE_CandidatePairs::RetransmissionTimeout(const TBytes& aBytes, const std::string& aIPAddress,
                                                   uint16_t aPort) {
  (void)aIPAddress;
  (void)aPort;
  TjxoICE_CheckResponse msg;
  msg.TransactionIdText = jxoICE_TransactionIdText(aBytes);
  // The null socket is never looked at, because a non-empty error skips the symmetry test. With no
  // error code set, the pair goes straight to failed.
  return ProcessSTUNResponse(nullptr, msg, "Retransmission Timeout", true);
}

TjxoICERoleConflictAction jxoICE_RoleConflict(TjxoICEControlRole aOurRole, const TBytes& aOurTieBreaker,
                                              const TBytes* aControlling, const TBytes* aControlled,
                                              TjxoICEControlRole& aNewRole) {
  aNewRole = aOurRole;
  auto value = [](const TBytes& b) { return jxoSTUN_ReadUInt64(b, 0); };
  // The agent with the larger tie-breaker ends up controlling. With ours 7 and theirs 5, we answer
  // with a conflict if both are controlling, and switch to controlling if both are controlled. On
  // a tie we keep or take the controlling role. When the roles already differ, the request gets a
  // normal answer.
  const uint64_t ours = value(aOurTieBreaker);
  if (aOurRole == iccrControlling && aControlling) {
    if (ours >= value(*aControlling)) return icrcAnswerRoleConflict;
    aNewRole = iccrControlled;
    return icrcSwitchRole;
  }
  if (aOurRole == iccrControlled && aControlled && !aControlling) {
    if (ours < value(*aControlled)) return icrcAnswerRoleConflict;
    aNewRole = iccrControlling;
    return icrcSwitchRole;
  }
  return icrcAnswer;
}

// ---------------------------------------------------------------------------
// Scheduler

namespace {

// Made stopped, so that its interval and event are in place before it runs.
class TjxoICE_CheckTimer : public TjxoTimer {
 public:
  TjxoICE_CheckTimer() : TjxoTimer(true) {}
};

}  // namespace

// Shared by the scheduler and its timer's event, so an event that fires late still has a lock to
// take and can see that its owner is gone.
struct TjxoICE_SchedulingChecks::TickGate {
  std::mutex Lock;
  std::condition_variable Idle;
  TjxoICE_SchedulingChecks* Owner;  // null once the scheduler is gone
  int Active = 0;
  std::thread::id Ticking;
};

TjxoICE_SchedulingChecks::TjxoICE_SchedulingChecks(TjxoICEControlRole aControlRole)
    : FControlRole(aControlRole), FGate(std::make_shared<TickGate>()) {
  FGate->Owner = this;
}

TjxoICE_SchedulingChecks::~TjxoICE_SchedulingChecks() {
  // The flag keeps AddCheckList from making another timer, and the event wakes a tick that waits
  // in Pause. The timer is taken out under its lock but freed after it, so a tick that needs
  // FTimerLock can finish.
  FDestroying = true;
  FStopPause.Set();
  TjxoTimer* timer;
  {
    std::lock_guard g(FTimerLock);
    timer = FTimer;
    FTimer = nullptr;
  }
  jxoFreeTimer(timer);
  // A timer that frees itself late may still be in its event: wait for that
  // tick to end (unless this is that tick) and keep later ones out.
  std::unique_lock g(FGate->Lock);
  FGate->Owner = nullptr;
  // When a handler destroys the scheduler from within a tick, that tick is itself counted in
  // Active. Waiting for 0 would then never end, so 1 is accepted.
  const bool insideTick = FGate->Active > 0 && FGate->Ticking == std::this_thread::get_id();
  FGate->Idle.wait(g, [&] { return FGate->Active == (insideTick ? 1 : 0); });
}

void TjxoICE_SchedulingChecks::AddCheckList(const TjxoICE_CheckListPtr& aCheckList) {
  if (!aCheckList) return;
  std::lock_guard g(FCheckListsLock);
  // Adding a list again sets it running without a second entry. The first list also creates the
  // timer, and so does the next one after an idle tick has removed it.
  aCheckList->FState = icclsRunning;
  if (std::find(FCheckLists.begin(), FCheckLists.end(), aCheckList) == FCheckLists.end())
    FCheckLists.push_back(aCheckList);
  std::lock_guard gt(FTimerLock);
  if (FTimer || FDestroying) return;
  auto* timer = new TjxoICE_CheckTimer();
  timer->SetNotifyEvents(neNoSync);
  timer->SetInterval(FTa);
  timer->SetOnTimer([gate = FGate](TjxoTimer* Sender) {
    TjxoICE_SchedulingChecks* owner;
    {
      std::lock_guard g(gate->Lock);
      owner = gate->Owner;
      if (!owner) return;
      ++gate->Active;
      gate->Ticking = std::this_thread::get_id();
    }
    // Runs without the gate's lock, so a long tick does not hold it; Active is what makes the
    // destructor wait. Afterwards only the gate is touched, not the owner.
    owner->DoTimer(Sender);
    std::lock_guard g(gate->Lock);
    --gate->Active;
    gate->Idle.notify_all();
  });
  FTimer = timer;
  timer->SetEnabled(true);
}

void TjxoICE_SchedulingChecks::RemoveCheckList(const TjxoICE_CheckListPtr& aCheckList) {
  std::lock_guard g(FCheckListsLock);
  FCheckLists.erase(std::remove(FCheckLists.begin(), FCheckLists.end(), aCheckList), FCheckLists.end());
}

void TjxoICE_SchedulingChecks::ClearCheckLists() {
  std::lock_guard g(FCheckListsLock);
  FCheckLists.clear();
}

bool TjxoICE_SchedulingChecks::TimerRunning() {
  std::lock_guard g(FTimerLock);
  return FTimer != nullptr;
}

size_t TjxoICE_SchedulingChecks::CheckListCount() {
  std::lock_guard g(FCheckListsLock);
  return FCheckLists.size();
}

void TjxoICE_SchedulingChecks::DoTimer(TjxoTimer* Sender) {
  (void)Sender;
  // The timer keeps running after a failed tick.
  try {
    Tick();
  } catch (const std::exception& e) {
    if (FOnException) FOnException(this, e);
  } catch (...) {
    if (FOnException) FOnException(this, std::runtime_error("Unknown exception in the ICE check tick"));
  }
}

bool TjxoICE_SchedulingChecks::Pause() { return FStopPause.WaitFor(FTa) || FDestroying; }

void TjxoICE_SchedulingChecks::Tick() {
  TjxoTimer* stopped = nullptr;
  {
    std::lock_guard g(FCheckListsLock);
    // With no lists left the timer is given up. Taking both locks in the same order as
    // AddCheckList means a list added meanwhile either is seen here or finds FTimer null and
    // starts a new timer.
    if (FCheckLists.empty()) {
      std::lock_guard gt(FTimerLock);
      stopped = FTimer;
      FTimer = nullptr;
    } else {
      // A handler may add or remove lists while we walk them.
      std::vector<TjxoICE_CheckListPtr> lists = FCheckLists;
      bool first = true;
      for (auto& list : lists) {
        // Checks of different lists are spaced by FTa: three lists mean two pauses in one tick. A
        // true result means the scheduler is being destroyed, so the remaining lists are left
        // alone.
        if (!first && Pause()) return;
        first = false;
        PickFrom(list);
      }
    }
  }
  // Freed outside the list lock: a tick of that timer may be waiting for it.
  if (stopped) jxoFreeTimer(stopped);
}

void TjxoICE_SchedulingChecks::PickFrom(const TjxoICE_CheckListPtr& aList) {
  if (aList->FState.load() != icclsRunning) return;
  auto& triggered = aList->TriggeredChecks();
  while (auto p = aList->ValidList().PopFirst()) triggered.AddItem(p);

  TjxoICE_CandidatePairPtr picked = triggered.PopFirst();
  if (!picked) {
    // With nothing queued, the first frozen or waiting pair is taken, which in a sorted list is
    // the one of highest priority.
    std::lock_guard g(aList->Lock());
    for (size_t i = 0;; ++i) {
      auto p = aList->GetItemByIndex(i);
      if (!p) break;
      auto st = p->FState.load();
      if (st == iccpsFrozen || st == iccpsWaiting) {
        // The state stays waiting here, so the handler has to move the pair on; otherwise the next
        // tick picks it again.
        p->FState = iccpsWaiting;
        picked = p;
        break;
      }
    }
  } else if (!picked->FValidPair) {
    // A valid pair that is checked again for nomination keeps its succeeded state.
    picked->FState = iccpsInProgress;
  }
  // The list's lock is free by now, but Tick still holds FCheckListsLock, so a slow handler delays
  // other threads that add or remove lists.
  if (picked && FOnConnectivityCheck) FOnConnectivityCheck(this, picked);
}
