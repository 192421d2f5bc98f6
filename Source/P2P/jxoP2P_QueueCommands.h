#pragma once
// The command queue that the UDP and TCP clients run on their reading thread
// in commands mode.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include <vector>

#include "jxoBase_Types.h"
#include "jxoWebSocket_Classes_Queues.h"

using TBytes = std::vector<uint8_t>;

enum TjxoUDPCommands : uint8_t { tcmNone, tcmActive, tcmNotActive, tcmWriteBytes };
// The TCP client's commands are the same values.
using TjxoTCPCommands = TjxoUDPCommands;

class TjxoQueueCommand : public TjxoQueueItemBase {
 public:
  TjxoQueueCommand();  // ID: a new GUID
  TBytes FBytes;
  TjxoUDPCommands FCommand = tcmNone;
};

class TjxoQueueCommands {
 public:
  void AddBytes(const TBytes& aBytes);
  void AddCommand(TjxoUDPCommands aCommand);
  // Takes the first command off the queue; null when empty.
  std::unique_ptr<TjxoQueueCommand> Pop();
  size_t Count();

 private:
  std::mutex FLock;
  std::deque<std::unique_ptr<TjxoQueueCommand>> FItems;
};
