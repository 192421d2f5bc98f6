/*
 * Keeps the clients' commands in first-in, first-out order: callers append bytes to write or a
 * bare command, and the consumer pops from the front, with FLock guarding the list.
 */
#include "jxoP2P_QueueCommands.h"

#include "jxoBase_Helpers.h"

TjxoQueueCommand::TjxoQueueCommand() : TjxoQueueItemBase(jxoNewGuid()) {}

void TjxoQueueCommands::AddBytes(const TBytes& aBytes) {
  auto c = std::make_unique<TjxoQueueCommand>();
  c->FBytes = aBytes;
  c->FCommand = tcmWriteBytes;
  // Taken after the bytes are copied, so a large copy holds up no other caller.
  std::lock_guard g(FLock);
  FItems.push_back(std::move(c));
}

void TjxoQueueCommands::AddCommand(TjxoUDPCommands aCommand) {
  auto c = std::make_unique<TjxoQueueCommand>();
  c->FCommand = aCommand;
  std::lock_guard g(FLock);
  FItems.push_back(std::move(c));
}

std::unique_ptr<TjxoQueueCommand> TjxoQueueCommands::Pop() {
  std::lock_guard g(FLock);
  if (FItems.empty()) return nullptr;
  auto c = std::move(FItems.front());
  FItems.pop_front();
  return c;
}

size_t TjxoQueueCommands::Count() {
  std::lock_guard g(FLock);
  return FItems.size();
}
