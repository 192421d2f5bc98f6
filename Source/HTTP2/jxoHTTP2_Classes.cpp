/*
 * Raises HTTP/2 failures as exceptions scoped to the connection or to one stream, copies request
 * descriptions and joins their cookies, and stores and finds push links by path.
 */
#include "jxoHTTP2_Classes.h"

void jxoH2ConnectionError(Th2ErrorCodes aErrorCode, const std::string& aMessage) {
  throw TjxoHTTP2Exception(aErrorCode, 0, h2errGO_AWAY, aMessage);
}

void jxoH2StreamError(Th2ErrorCodes aErrorCode, uint32_t aStreamIdentifier, const std::string& aMessage) {
  throw TjxoHTTP2Exception(aErrorCode, aStreamIdentifier, h2errRST_STREAM, aMessage);
}

void TjxoHTTP2Request::Assign(const jxo::plat::Persistent& Source) {
  auto* s = dynamic_cast<const TjxoHTTP2Request*>(&Source);
  if (!s) return jxo::plat::Persistent::Assign(Source);
  *this = *s;
}

std::string TjxoHTTP2Request::GetCookiesHeader() const {
  std::string out;
  for (const std::string& c : Cookies) out += (out.empty() ? "" : ";") + c;
  return out;
}

void TjxoHTTP2PushPromiseList::AddPushPromise(const std::string& aPath, const jxo::plat::StringList& aLinks) {
  auto item = std::make_shared<TjxoHTTP2PushPromiseItem>(aPath);
  // The links go in before AddItem, so a thread that looks the path up never finds the item half
  // filled.
  item->Links = aLinks;
  AddItem(item);
}

bool TjxoHTTP2PushPromiseList::GetPushPromiseLinks(const std::string& aPath, jxo::plat::StringList& aLinks) {
  auto item = std::dynamic_pointer_cast<TjxoHTTP2PushPromiseItem>(GetItem(aPath));
  // On false aLinks keeps what the caller had in it.
  if (!item || item->Links.Empty()) return false;
  aLinks = item->Links;
  return true;
}
