#pragma once
// Request tests on a header list, request-head splitting, the ten-digit stream
// header, "jxo@b64:" wrapping, URL splitting and main-thread marshalling.
//
// A header list is a jxo::plat::StringList with one entry per line, the request
// line first, looked up with NameValueSeparator ':'. The HTTP/2 form holds
// name=value entries instead (":method=POST", ":path=/x", ...). The request
// tests only read the list; none changes its separator, so one list can be
// tested from several threads at once.
//
// Header names compare without letter case, and only at the start of a line, so
// "Proxy-Authorization" is no "Authorization" and a query string that happens to
// contain a header text classifies nothing. Case folding is ASCII only, which is
// all that protocol tokens need.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "jxoBase_Helpers.h"  // also publishes jxoFreeAndNil to this unit's users
#include "jxoPlatform_Streams.h"
#include "jxoPlatform_StringList.h"

// A comma list in which blanks belong to the items and nothing is quoted.
class TjxoDelimitedStringList : public jxo::plat::StringList {
 public:
  TjxoDelimitedStringList() {
    Delimiter = ',';
    StrictDelimiter = true;
  }
};

// ---------------------------------------------------------------------------
// Request heads

enum TjxoRequestHeadResult {
  rhComplete,    // the head ends within the data; aHeadLength bytes belong to it
  rhIncomplete,  // no blank line yet and nothing wrong so far: read more
  rhMalformed,   // not an HTTP/1.x request head
  rhTooLarge     // no blank line within aMaxHeadSize bytes
};

// Splits the head at the start of aData (request line, header lines, a blank
// line; lines end in CR LF or LF) into aHeaders, one entry per line without its
// line end, and sets aHeaders' NameValueSeparator to ':'. Reads no byte beyond
// aData nor beyond aMaxHeadSize. Refuses control characters, a bare CR, folded
// lines, header names that are no tokens, and Content-Length values that are no
// number or disagree. On any result but rhComplete aHeaders is left empty and
// aHeadLength is 0.
TjxoRequestHeadResult jxoParseRequestHead(std::string_view aData, size_t aMaxHeadSize,
                                          jxo::plat::StringList& aHeaders, size_t& aHeadLength);

// ---------------------------------------------------------------------------
// Request tests and extractions. They never raise, except the two length
// routines for a length that is no number.

// File-style mask: "*" any run, "?" one character, case-insensitive; nothing else is special.
bool jxoMatchesMask(std::string_view aText, std::string_view aMask);
bool jxoStartsText(std::string_view aText, std::string_view aSubText);

std::string jxoGetGETRequestLine(const jxo::plat::StringList& aHeaders);
std::string jxoGetPOSTRequestLine(const jxo::plat::StringList& aHeaders);
// The request target of the GET line ("/chat?x=1"); empty when there is none.
std::string jxoGetGETRequestURI(const jxo::plat::StringList& aHeaders);
// What follows the first "?" of that target.
std::string jxoGetGETRequestQuery(const jxo::plat::StringList& aHeaders);
// The POST target, else the ":path" of an HTTP/2 POST.
std::string jxoGetPOSTRequestURI(const jxo::plat::StringList& aHeaders);
// The target of an HTTP/1.x request line, else the ":path" entry.
std::string jxoGetRequestPath(const jxo::plat::StringList& aHeaders);
// What follows the last "/" of a request line's target, query included. This
// is client-chosen text: never join it to a folder without checking it.
std::string jxoGetRequestFileName(std::string_view aLine);

bool jxoIsHTTP1Request(const jxo::plat::StringList& aHeaders);
// An HTTP/1.1 (or later 1.x) GET whose Upgrade header lists "websocket".
bool jxoIsWebSocketUpgrade(const jxo::plat::StringList& aHeaders);
bool jxoHasAuthorization(const jxo::plat::StringList& aHeaders);
bool jxoHasBasicAuthorization(const jxo::plat::StringList& aHeaders);
// The decoded Basic credentials ("user:pass") as raw bytes; empty when none.
std::string jxoGetBasicAuthorization(const jxo::plat::StringList& aHeaders);
std::string jxoGetBearerToken(const jxo::plat::StringList& aHeaders);
// The first Authorization entry (a header line or "authorization=") split at
// its first blank into scheme and credentials; False when there is none.
bool jxoGetAuthorization(const jxo::plat::StringList& aHeaders, std::string& aAuthType, std::string& aAuthData);
bool jxoIsRequestAuthSession(const jxo::plat::StringList& aHeaders);
bool jxoIsAuthURL(const jxo::plat::StringList& aHeaders);
bool jxoIsAuthSession(const jxo::plat::StringList& aHeaders);
bool jxoIsFlashPolicyRequest(const jxo::plat::StringList& aHeaders);
bool jxoIsEventStreamRequest(const jxo::plat::StringList& aHeaders);
bool jxoIsXHRRequest(const jxo::plat::StringList& aHeaders);
bool jxoIsHTTPProtocolRequest(const jxo::plat::StringList& aHeaders);
bool jxoIsHTTP2Preface(std::string_view aText);
bool jxoMatchesRequestPath(const jxo::plat::StringList& aHeaders, std::string_view aPath);
bool jxoMatchesRequest(const jxo::plat::StringList& aHeaders, std::string_view aPath, std::string_view aMethod);
// The Content-Length (HTTP/1 form, else the HTTP/2 "content-length" entry);
// -1 when absent or empty. Raises jxo::plat::ConvertError for a value that is
// not a non-negative decimal number within 64 bits.
int64_t jxoGetContentLength(const jxo::plat::StringList& aHeaders);
// -1 for empty text, else the (signed, decimal) number; raises jxo::plat::ConvertError.
int64_t jxoStrToInt64Def(std::string_view aText);

// ---------------------------------------------------------------------------
// Text, stream and byte helpers

// aText without the blanks, tabs and line breaks around it.
std::string jxoTrimText(std::string_view aText);
// aText cut at each aDelimiter; empty pieces are kept (an empty text gives one).
std::vector<std::string> jxoSplitText(std::string_view aText, char aDelimiter);
std::string jxoHexToBase64(std::string_view aHex);
char jxoBase64Char(int aValue);
// All bytes of the stream from its start as UTF-8; invalid sequences become U+FFFD.
void jxoStreamToUTF8String(jxo::plat::Stream& aStream, std::string& aText);
void jxoAppendBytes(const TBytes& aSource, TBytes& aDest);
void jxoKeepStreamTail(jxo::plat::Stream& aStream, int64_t aCount);

// Puts ten decimal digits (the header's byte count), the header and then the
// stream's old content into the stream; position 0. The header travels as
// jxoTextToAnsiBytes, so jxoReadStreamHeader gives it back unchanged.
void jxoWriteStreamHeader(std::string_view aHeader, jxo::plat::Stream& aStream);
// Takes such a header off the stream's front (position 0 afterwards). A stream
// that does not start with ten digits announcing no more bytes than follow is
// left unchanged, aHeader is empty and the result False.
bool jxoReadStreamHeader(jxo::plat::Stream& aStream, std::string& aHeader);

// "jxo@b64:" + Base64 of jxoTextToAnsiBytes(aText); text that already starts
// with "jxo@b64:" stays. Unwrapping gives back exactly the text wrapped, and
// raises jxo::plat::ConvertError when what follows "jxo@b64:" is no Base64.
std::string jxoWrapBase64Text(std::string_view aText);
std::string jxoUnwrapBase64Text(std::string_view aText);

// "scheme:host:port" in exactly three ":"-separated parts ("wss://host:8080");
// False (outputs untouched) otherwise. Raises jxo::plat::ConvertError for a port
// that is no number.
bool jxoParseWebSocketURL(std::string_view aURL, std::string& aHost, int& aPort, bool& aTLS);
// aPath is the path followed by the document; aParams the text after "?".
void jxoParseURL(std::string_view aURL, std::string& aProtocol, std::string& aHost, std::string& aPort,
                 std::string& aPath, std::string& aParams);

// ---------------------------------------------------------------------------
// Main thread. aOwner tags the post: jxoCancelInMainThread(aOwner), which an
// owner's destructor calls, drops its pending posts and releases their waiters.

void jxoQueueInMainThread(const void* aOwner, std::function<void()> aMethod);
// Runs at once on the main thread. False when the post was cancelled first; an
// exception of aMethod is raised again in the caller.
bool jxoSynchronizeInMainThread(const void* aOwner, std::function<void()> aMethod);
void jxoCancelInMainThread(const void* aOwner);
