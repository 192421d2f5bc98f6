#pragma once
// The request's and the reply's header lines that a connection keeps for its
// whole life. While the upgrade is read and answered they are plain lists;
// once it is answered Pack() stores both heads, with the lists' settings, in
// one block, and each list is made again from it the first time it is asked
// for, then kept. Most connections never ask after the upgrade, and hold one
// block instead of two lists of heap strings.
//
// Threads: Pack() runs on the connection's own thread before any other thread
// can reach the lists (and a list reference taken before it is void after it).
// After Pack(), Request() and Response() may be called from any thread; two
// threads asking at once get the same list. Using a list from two threads is
// the callers' business, as for any list.
#include <cstdint>
#include <memory>

#include "jxoBase_OnFirstUse.h"
#include "jxoPlatform_StringList.h"

class TjxoWSKeptHeads {
 public:
  jxo::plat::StringList& Request() { return Get(FRequest, 0); }
  jxo::plat::StringList& Response() { return Get(FResponse, 1); }
  void Pack();

 private:
  jxo::plat::StringList& Get(TjxoOnFirstUse<jxo::plat::StringList>& aList, int aHead);
  std::unique_ptr<jxo::plat::StringList> Unpack(int aHead) const;

  TjxoOnFirstUse<jxo::plat::StringList> FRequest, FResponse;
  // Written only by Pack(); null when both heads were empty.
  std::unique_ptr<uint8_t[]> FPacked;
};
