// STUN over TCP: messages are cut from the byte stream by their own lengths,
// however the stream is split into reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jxoP2P_TURN_Client.h"

namespace {

// Hands bytes straight to the client's TCP handler without a socket. One Feed stands for one read
// of the stream, so a test decides exactly where the stream is split, and what the handler keeps
// between calls is what joins the pieces again.
class StreamClient : public TjxoTURNClient_Base {
 public:
  void Feed(const TBytes& aBytes) {
    jxo::plat::MemoryStream s;
    s.Write(aBytes.data(), aBytes.size());
    // Back to the start after the write, so that the handler reads from the first byte.
    s.SetPosition(0);
    OnTCPBinaryEvent(nullptr, s);
  }
};

// A bare 20-byte header without attributes. The new transaction id in each call lets a test tell
// two requests apart.
TBytes BindingRequest() {
  TjxoSTUN_Message m;
  m.Header().FMessageType_Method = stmmBinding;
  m.Header().FTransactionId = jxoSTUN_NewTransactionId();
  return m.Write();
}

// Records what the client reports, as text in order of arrival. The handlers hold this object's
// address, so it must stay in place once wired.
struct Seen {
  std::vector<std::string> events;
  void Wire(StreamClient& c) {
    c.SetTransport(stunTCP);
    c.SetHost("127.0.0.1");  // ChannelData counts only from the server
    c.OnICERequestBinding = [this](void*, TjxoUDPSocket*, TjxoSTUN_Message* m, const std::string&, int) {
      events.push_back("request " + m->Header().TransactionIdText());
    };
    c.OnTURNChannelData = [this](void*, TjxoUDPSocket*, TjxoTURNChannelData* d) {
      events.push_back("channel " + std::to_string(d->FChannelID) + " " +
                       std::string(d->FData.begin(), d->FData.end()));
    };
    // Errors go into the same list, so an unexpected one breaks the comparison with the expected
    // events.
    c.OnSTUNException = [this](void*, const std::exception& e) { events.push_back(std::string("error ") + e.what()); };
  }
};

TEST(STUNOverTCP, MessagesAreCutFromTheStreamAtEverySplit) {
  const TBytes a = BindingRequest(), b = BindingRequest();
  // ChannelData over TCP is padded to 4 bytes: 5 data bytes take 8.
  const TBytes channel{0x40, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o', 0, 0, 0};
  TBytes stream = a;
  stream.insert(stream.end(), channel.begin(), channel.end());
  stream.insert(stream.end(), b.begin(), b.end());
  // The 12-byte transaction id follows type, length and magic cookie, so it is bytes 8 to 19 of
  // each request.
  const std::string idA = std::string(a.begin() + 8, a.begin() + 20), idB = std::string(b.begin() + 8, b.begin() + 20);
  const std::vector<std::string> expected{"request " + idA, "channel 16384 hello", "request " + idB};

  // The stream has 20 + 12 + 20 = 52 bytes, which gives 53 cuts; at 0 and at 52 one of the two
  // reads is empty. A new client for each cut keeps leftovers of one from reaching the next.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    StreamClient c;
    Seen seen;
    seen.Wire(c);
    c.Feed(TBytes(stream.begin(), stream.begin() + long(cut)));
    c.Feed(TBytes(stream.begin() + long(cut), stream.end()));
    ASSERT_EQ(seen.events, expected) << "split at " << cut;
  }
  StreamClient c;
  Seen seen;
  seen.Wire(c);
  // The finest split: even the length fields arrive in pieces.
  for (uint8_t byte : stream) c.Feed({byte});
  EXPECT_EQ(seen.events, expected);
}

TEST(STUNOverTCP, GarbageInTheStreamIsReportedAndDropped) {
  StreamClient c;
  Seen seen;
  seen.Wire(c);
  // The top two bits of 0x80 are 10, which neither a STUN message (00) nor ChannelData (01) begins
  // with.
  c.Feed({0x80, 0, 0, 0, 1, 2, 3, 4});
  ASSERT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(seen.events[0], "error Invalid Header Format");
  // The stream starts clean after it.
  const TBytes a = BindingRequest();
  c.Feed(a);
  // A byte left over from the garbage would stand in front of this request and spoil its header.
  EXPECT_EQ(seen.events.size(), 2u);
}

}  // namespace
