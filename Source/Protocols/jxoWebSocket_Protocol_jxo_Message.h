#pragma once
// The JSON-RPC 2.0 message of the "talvoro" sub-protocol and of the WebRTC
// rooms: method names with the "jxo@" prefix, a result, error or method form,
// the quality-of-service level and the retention level of a publication.
// Also the record of a sent message that waits for its acknowledgment, and
// the QoS option group.
//
// A message object reads one text or writes one text at a time (see
// TjxoWSMessage_Base); writing leaves its fields cleared. The QoS list is safe
// from any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoJSON.h"
#include "jxoPlatform_Component.h"
#include "jxoWebSocket_Protocol_Message.h"

// Delivery guarantee of the messages a server writes.
enum TwsQoS : uint8_t { qosLevel0, qosLevel1, qosLevel2 };
// Retention of a publication: none, the latest text, every text.
enum TwsQueue : uint8_t { queueLevel0, queueLevel1, queueLevel2 };

// "qosLevel0" ... and back; an unknown name is level 0.
std::string jxoQoSName(TwsQoS aValue);
TwsQoS jxoQoSFromName(const std::string& aName);
std::string jxoQueueName(TwsQueue aValue);
TwsQueue jxoQueueFromName(const std::string& aName);

class TjxoWSMessage : public TjxoWSMessage_Base {
 public:
  explicit TjxoWSMessage(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSMessage() override;

  // Unless reading or writing (and not forced): every field but version
  // emptied, errorcode 0, JSONResult emptied; then the base's clearing.
  void Clear(bool aForceClear) override;
  // Raises TjxoWSMessageException "Error decoding message." when "jsonrpc" is
  // not "2.0" (or the text is no JSON), and jxo::plat::ConvertError for an
  // error "code" that is no integer; the reading state is left either way.
  void Read(const std::string& aMessage) override;
  std::string Write() override;
  // Fills fields from the params text, by method.
  virtual void DoReadParams();

  // The structured result; when it has members, Write sends it as "result".
  std::shared_ptr<IjxoJSON> JSONResult();

  int32_t errorcode = 0;
  std::string errordata;
  std::string errormessage;
  std::string Guid;  // the connection the message concerns; never written
  std::string id;
  std::string method;
  std::string params;
  std::string result;
  std::string Text;
  std::string version = "2.0";
  std::string QoS;
  std::string Queue;
  std::string Channel;

 protected:
  // Enters the writing state without emptying the fields the text is built from.
  void DoEnterWriteKeep();
  // Whether Clear(aForceClear) empties the fields now.
  bool ClearsFields(bool aForceClear) const;

 private:
  void WriteError();
  void WriteResult();
  void WriteMethod();

  std::shared_ptr<IjxoJSON> FJSONResult;
  bool FKeepFields = false;
};

// Adds aValue to aParent as JSON when it is a whole JSON object or array, else
// as a string: text handed over as JSON goes in unquoted, any other text stays
// the text it was.
void jxoWriteJSONOrString(IjxoJSON& aParent, const std::string& aName, const std::string& aValue);
// True when aText is one whole JSON object or array.
bool jxoIsJSONText(const std::string& aText);

// One sent message that waits for its acknowledgment.
struct TjxoWSQoSItem {
  std::string Guid;   // the connection it went to
  int64_t Date = 0;   // monotonic milliseconds when recorded
  std::string ID;     // the message id
  std::string Text;   // the exact text sent
};

// Sent messages by connection and id, in the order recorded.
class TjxoWSQoSList {
 public:
  void Add(TjxoWSQoSItem aItem);
  // Every entry of that connection and id; how many went.
  size_t Acknowledge(const std::string& aGuid, const std::string& aID);
  size_t DeleteConnection(const std::string& aGuid);
  // Copies of the entries whose whole seconds since Date exceed aTimeout.
  std::vector<TjxoWSQoSItem> Overdue(int64_t aNow, int64_t aTimeout);
  size_t Count();
  void Clear();

 private:
  std::mutex FLock;
  std::vector<TjxoWSQoSItem> FList;
};

class TjxoWSQoS_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TwsQoS Level = qosLevel0;
  int Interval = 60;   // seconds between resend checks
  int Timeout = 300;   // seconds a message may stay unacknowledged
};
