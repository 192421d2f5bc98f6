#pragma once
// The JSON-backed base of sub-protocol messages, and the list of sent
// messages that still wait for their acknowledgment.
//
// A message object is used for one read or one write at a time: Read takes a
// text apart, Write builds one; either leaves the document cleared. Readers
// bracket their member access with TjxoWSMessageReading, so the reading state
// is left also when something raises in between (a message object that stayed
// "reading" would skip parsing every later text of its connection).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "jxoBase_Classes.h"
#include "jxoBase_Types.h"
#include "jxoJSON.h"
#include "jxoPlatform_Component.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoWebSocket_Classes.h"
#include "jxoWebSocket_Classes_SyncObjs.h"

// A text handed to a message's Read that is no JSON object or array.
class TjxoWSMessageException : public jxo::plat::Exception {
 public:
  using jxo::plat::Exception::Exception;
};

class TjxoWSMessage_Base : public jxo::plat::Component {
 public:
  explicit TjxoWSMessage_Base(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSMessage_Base() override;

  virtual void DoEnterCS() { FCS.Acquire(); }
  virtual void DoLeaveCS() { FCS.Release(); }
  // Unless forced, only when neither reading nor writing: clears the document
  // and leaves the writing state.
  virtual void Clear(bool aForceClear);

  // The member aName of aParent (of the root when null): an object or list
  // member as its JSON text, any other member as its value. A missing member
  // leaves Value unchanged; an error gives the empty string.
  virtual void DoReadJSONValue(const std::string& aName, std::string& Value,
                               const std::shared_ptr<IjxoJSON>& aParent = nullptr);
  // The value of the root's item at aIndex, when there is one.
  virtual void DoReadJSONValue(int32_t aIndex, std::string& Value);
  virtual void DoWriteJSONValue(const std::string& aName, const std::string& aValue,
                                const std::shared_ptr<IjxoJSON>& aParent = nullptr);
  virtual void DoWriteJSONValue(const std::string& aName, int32_t aValue,
                                const std::shared_ptr<IjxoJSON>& aParent = nullptr);
  virtual void DoWriteJSONValue(const std::string& aName, int64_t aValue,
                                const std::shared_ptr<IjxoJSON>& aParent = nullptr);
  virtual void DoWriteJSONValue(const std::string& aName, double aValue,
                                const std::shared_ptr<IjxoJSON>& aParent = nullptr);
  virtual void DoWriteJSONValue(const std::string& aName, bool aValue,
                                const std::shared_ptr<IjxoJSON>& aParent = nullptr);
  // Keeps literals off the bool overload.
  void DoWriteJSONValue(const std::string& aName, const char* aValue,
                        const std::shared_ptr<IjxoJSON>& aParent = nullptr) {
    DoWriteJSONValue(aName, std::string(aValue), aParent);
  }
  // The object member aName of aParent (or the root) reads aJSONText; it is
  // added when missing. aMember returns it.
  void DoWriteJSONObject(const std::string& aName, const std::string& aJSONText,
                         std::shared_ptr<IjxoObjectJSON>& aMember, const std::shared_ptr<IjxoJSON>& aParent = nullptr);

  // The base only leaves the reading state; descendants read their members
  // first (inside a TjxoWSMessageReading).
  virtual void Read(const std::string& aMessage);
  // The document's JSON text; leaves the writing state.
  virtual std::string Write();

  // Unless already reading: clears, enters the reading state and parses
  // aText. Raises TjxoWSMessageException when aText is no JSON object or array
  // (the reading state is left again then).
  void DoEnterRead(const std::string& aText);
  void DoLeaveRead();
  void DoEnterWrite(bool aForceClear);
  void DoLeaveWrite();

  // The document, created on first use.
  std::shared_ptr<IjxoJSON> JSON();
  bool IsReading() const { return FIsReading.load(); }
  bool IsWriting() const { return FIsWriting.load(); }

  bool EncodeBase64() const { return FEncodeBase64.load(); }
  void SetEncodeBase64(bool aValue) { FEncodeBase64.store(aValue); }
  // Free for the protocols.
  std::atomic<uint32_t> ThreadId{0};
  std::string ConnectionId;

 private:
  std::shared_ptr<IjxoJSON> Parent(const std::shared_ptr<IjxoJSON>& aParent);

  TjxoCriticalSection FCS;
  std::shared_ptr<IjxoJSON> FJSON;
  std::atomic<bool> FIsReading{false};
  std::atomic<bool> FIsWriting{false};
  std::atomic<bool> FEncodeBase64{true};
};

// Enters the reading state of a message with a text for the scope; leaves it
// at the end unless Read already did.
class TjxoWSMessageReading {
 public:
  TjxoWSMessageReading(TjxoWSMessage_Base& aMessage, const std::string& aText) : FMessage(aMessage) {
    FMessage.DoEnterRead(aText);
  }
  ~TjxoWSMessageReading() {
    if (FMessage.IsReading()) FMessage.DoLeaveRead();
  }
  TjxoWSMessageReading(const TjxoWSMessageReading&) = delete;
  TjxoWSMessageReading& operator=(const TjxoWSMessageReading&) = delete;

 private:
  TjxoWSMessage_Base& FMessage;
};

// One sent message that waits for its acknowledgment. It holds its
// connection, so a resend never reaches a freed one; the list drops a
// connection's entries when it disconnects.
class TjxoWSAckMessage {
 public:
  std::shared_ptr<TjxoWSConnection> Connection;
  std::string Text;  // what is sent again
  std::string ID;
  int64_t Date = 0;  // monotonic milliseconds of the last send
};
using TjxoWSAckMessagePtr = std::shared_ptr<TjxoWSAckMessage>;

using TjxoWSAckResendEvent = std::function<void(TjxoWSConnection* Connection, const std::string& Text)>;
using TjxoWSAckExceptionEvent = std::function<void(TjxoTimer* Sender, const std::exception& E)>;

// Messages by id, in the order added. The "Ack Timer" looks at them every
// Interval seconds and offers each one older than Timeout seconds to OnMessage
// again, restarting its clock.
class TjxoWSAckMessageList {
 public:
  TjxoWSAckMessageList();
  ~TjxoWSAckMessageList();
  TjxoWSAckMessageList(const TjxoWSAckMessageList&) = delete;
  TjxoWSAckMessageList& operator=(const TjxoWSAckMessageList&) = delete;

  // Stamps and lists the message unless its id is listed already; False then
  // (the message is dropped).
  bool Add(std::unique_ptr<TjxoWSAckMessage> aMessage);
  // True when a message with that id was listed.
  bool Delete(const std::string& aID);
  // Every message of that connection; how many went.
  size_t DeleteConnection(const TjxoWSConnection* aConnection);
  TjxoWSAckMessagePtr GetMessage(const std::string& aID);
  void Clear();
  size_t Count();

  // Makes the "Ack Timer" run every Interval seconds; with Interval 0 (or
  // below) no timer runs.
  void Start();
  void Stop();
  bool Running();
  // One look at the list: offers every message older than Timeout seconds
  // again. The handler runs outside the list's lock, so it may add and delete.
  void Tick();

  TjxoWSAckResendEvent OnMessage;
  TjxoWSAckExceptionEvent OnException;
  std::atomic<int> Timeout{300};   // seconds
  std::atomic<int> Interval{60};   // seconds
  std::atomic<TwsNotifyEvent> NotifyEvents{neNoSync};
  // Milliseconds per second of Interval; tests shorten it.
  std::atomic<int> TimerUnitMs{1000};
  // The monotonic clock in milliseconds; tests replace it before use.
  std::function<int64_t()> Clock;

 private:
  int64_t Now() const;

  TjxoCriticalSection FLock;
  std::vector<TjxoWSAckMessagePtr> FList;
  std::unordered_map<std::string, TjxoWSAckMessagePtr> FIndex;
  std::mutex FTimerLock;
  std::unique_ptr<TjxoTimer> FTimer;
};
