/*
 * Cuts a multipart/form-data body into parts as it arrives and turns each part into a saved file
 * or a reported field. ExtractFiles reads the stream in blocks and feeds TjxoMultipartParser,
 * which finds delimiters and header blocks and calls its Sink in the order begin, data (zero or
 * more times), end. DecoderSink implements that Sink: it takes the names from the headers, writes
 * files or collects a field's octets, and raises the decoder's events. Finish must follow the last
 * Feed, as only it notices a body cut short. When an exception leaves, the sink's destructor
 * removes a half-written file.
 */
#include "jxoHTTP_MultipartFormData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "jxoPlatform_CodePage.h"
#include "jxoPlatform_HttpServer.h"

namespace {

using jxo::plat::SameText;

// Also drops a trailing CR, because ContentDisposition cuts lines at LF alone and leaves the CR on
// them.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// charset'language'pct-encoded (RFC 5987); "" when it is not UTF-8 or ISO-8859-1.
std::string DecodeExtValue(std::string_view aValue) {
  const size_t q1 = aValue.find('\'');
  // Both quotes must be there. In UTF-8''a%20b.txt they stand at 5 and 6; the language between
  // them is empty here and is ignored in any case, and a%20b.txt is what gets decoded.
  const size_t q2 = q1 == std::string_view::npos ? q1 : aValue.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return {};
  const std::string_view charset = aValue.substr(0, q1);
  const std::string bytes = jxo::plat::UrlDecode(aValue.substr(q2 + 1), false);
  if (SameText(charset, "UTF-8")) return bytes;
  // Windows-1252 differs from ISO-8859-1 only in the octets 0x80 to 0x9F, so its converter serves
  // here too.
  if (SameText(charset, "ISO-8859-1")) return jxo::plat::Cp1252ToUtf8(bytes);
  // An empty result makes GetHeaderParam fall back to the plain parameter.
  return {};
}

// The parameters of one header value after its first ";": name and value,
// quoted strings unescaped.
std::vector<std::pair<std::string, std::string>> HeaderParams(std::string_view aValue) {
  std::vector<std::pair<std::string, std::string>> out;
  // Example: form-data; name="a;b"; filename=c.txt gives the pairs (name, a;b) and (filename,
  // c.txt).
  size_t i = aValue.find(';');
  while (i != std::string_view::npos && i < aValue.size()) {
    ++i;  // past ';'
    while (i < aValue.size() && (aValue[i] == ' ' || aValue[i] == '\t')) ++i;
    const size_t eq = aValue.find_first_of("=;", i);
    // A segment without "=" is skipped: i moves to its ";" or, at the end of the text, to npos,
    // which ends the loop.
    if (eq == std::string_view::npos || aValue[eq] == ';') {
      i = eq;
      continue;
    }
    std::string name(TrimView(aValue.substr(i, eq - i)));
    size_t j = eq + 1;
    while (j < aValue.size() && (aValue[j] == ' ' || aValue[j] == '\t')) ++j;
    std::string value;
    if (j < aValue.size() && aValue[j] == '"') {
      for (++j; j < aValue.size() && aValue[j] != '"'; ++j) {
        // Only an escaped quote is unescaped: Windows paths keep their backslashes.
        if (aValue[j] == '\\' && j + 1 < aValue.size() && aValue[j + 1] == '"') ++j;
        value.push_back(aValue[j]);
      }
      // j stands on the closing quote, so a ";" inside the quotes stayed part of the value. An
      // unclosed quote leaves j at the end of the text, and the loop finishes with what was read.
      i = aValue.find(';', j);
    } else {
      const size_t end = aValue.find(';', j);
      value = std::string(TrimView(aValue.substr(j, end == std::string_view::npos ? end : end - j)));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// The value of the Content-Disposition line of a header block.
bool ContentDisposition(std::string_view aHeaders, std::string_view& aValue) {
  size_t start = 0;
  while (start < aHeaders.size()) {
    size_t end = aHeaders.find('\n', start);
    if (end == std::string_view::npos) end = aHeaders.size();
    const std::string_view line = aHeaders.substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && SameText(TrimView(line.substr(0, colon)), "Content-Disposition")) {
      // A view into aHeaders, valid only as long as that text. The first matching line wins, and
      // aValue is left untouched when none matches.
      aValue = TrimView(line.substr(colon + 1));
      return true;
    }
    start = end + 1;
  }
  return false;
}

// An empty path stays empty instead of becoming "/", the root folder.
std::string WithDelimiter(const std::string& aPath) {
  if (aPath.empty() || aPath.back() == '/') return aPath;
  return aPath + "/";
}

// Creates aFolder/aName new (never through a link); a name that exists gets
// " (n)" before its extension. aName is set to the name used.
int CreateNewFile(const std::string& aFolder, std::string& aName) {
  // Only the last dot starts the extension, and a leading one does not count: "a.tar.gz" becomes
  // "a.tar (1).gz", ".env" becomes ".env (1)".
  const size_t dot = aName.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? aName : aName.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : aName.substr(dot);
  for (int n = 0; n < 10000; ++n) {
    const std::string name = n == 0 ? aName : stem + " (" + std::to_string(n) + ")" + ext;
    const std::string path = aFolder + name;
    // O_EXCL makes the test for the name and its creation one step, so two decoders saving into
    // the same folder cannot end up with the same file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      aName = name;
      return fd;
    }
    // Only a taken name leads on to the next number; another failure, such as a missing folder,
    // would just repeat for each of them.
    if (errno != EEXIST) throw TjxoMultipartError("Cannot create file \"" + path + "\". " + std::strerror(errno));
  }
  throw TjxoMultipartError("Cannot create file \"" + aFolder + aName + "\". Too many files of that name.");
}

}  // namespace

// The first octets choose the decoding, and the signature itself is not part of the result.
std::string jxoMultipartFieldText(std::string_view aBytes) {
  if (aBytes.substr(0, 3) == "\xEF\xBB\xBF") return std::string(aBytes.substr(3));
  const bool le = aBytes.substr(0, 2) == "\xFF\xFE", be = aBytes.substr(0, 2) == "\xFE\xFF";
  if (le || be) {
    std::u16string units;
    // Octets are paired after the two of the signature: FF FE 41 00 gives a = 0x41, b = 0 and the
    // unit 0x0041, "A". An odd octet at the end is dropped.
    for (size_t i = 2; i + 1 < aBytes.size(); i += 2) {
      const auto a = static_cast<unsigned char>(aBytes[i]), b = static_cast<unsigned char>(aBytes[i + 1]);
      units.push_back(char16_t(le ? (b << 8 | a) : (a << 8 | b)));
    }
    return jxo::plat::Utf16ToUtf8(units);
  }
  return jxo::plat::Cp1252ToUtf8(aBytes);
}

// ---------------------------------------------------------------------------
// Parser

TjxoMultipartParser::TjxoMultipartParser(std::string_view aBoundary, Sink& aSink, const TjxoMultipartLimits& aLimits)
    : FSink(aSink), FLimits(aLimits) {
  // With an empty boundary the delimiter would be just CR LF "--", which ordinary text can
  // contain.
  if (aBoundary.empty()) throw TjxoMultipartError("The multipart body has no boundary.");
  if (aBoundary.size() > 200) throw TjxoMultipartError("The multipart boundary is too long.");
  FDelimiter = "\r\n--" + std::string(aBoundary);
  // The first delimiter may open the body: it counts as if a line break came before it.
  FBuf = "\r\n";
}

// Step consumes what it can by moving FPos. What it leaves, such as the start of a delimiter or an
// unfinished header block, stays in FBuf for the next call. FBuf is cut only after Step returns,
// because the views in Step point into it.
void TjxoMultipartParser::Feed(const uint8_t* aData, size_t aCount) {
  if (FState == kDone || aCount == 0) return;
  FBuf.append(reinterpret_cast<const char*>(aData), aCount);
  Step();
  FBuf.erase(0, FPos);
  FPos = 0;
}

// Runs the state machine until it needs more input: the preamble once, then delimiter line,
// headers and body in turn until the closing delimiter. A break goes round again in the new state;
// a return waits for the next Feed or ends the parse.
void TjxoMultipartParser::Step() {
  const std::boyer_moore_horspool_searcher search(FDelimiter.begin(), FDelimiter.end());
  for (;;) {
    const std::string_view rest = std::string_view(FBuf).substr(FPos);
    switch (FState) {
      case kPreamble:
      case kBody: {
        const auto hit = std::search(rest.begin(), rest.end(), search);
        if (hit == rest.end()) {
          // Keep what could be the start of a delimiter that the next block completes.
          const size_t keep = std::min(rest.size(), FDelimiter.size() - 1);
          // For the boundary "AB" the delimiter has 6 octets, so up to 5 are held back and those
          // before them are passed on.
          const size_t take = rest.size() - keep;
          if (FState == kBody && take > 0)
            FSink.OnPartData(reinterpret_cast<const uint8_t*>(rest.data()), take);
          FPos += take;
          return;
        }
        const size_t at = size_t(hit - rest.begin());
        if (FState == kBody) {
          // The CR LF before the boundary belongs to the delimiter and is not passed on as data.
          // An empty part gets no OnPartData call, only begin and end.
          if (at > 0) FSink.OnPartData(reinterpret_cast<const uint8_t*>(rest.data()), at);
          FInPart = false;
          FSink.OnPartEnd();
        }
        FPos += at + FDelimiter.size();
        FState = kAfterDelimiter;
        break;
      }
      case kAfterDelimiter: {
        // Two octets are needed to tell the closing "--" from a line break.
        if (rest.size() < 2) return;
        if (rest.substr(0, 2) == "--") {
          FState = kDone;
          FPos = FBuf.size();
          return;
        }
        // Transport padding (blanks) up to the line break.
        size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
        // Bounds what FBuf has to hold while the line break is still to come.
        if (i > 256) throw TjxoMultipartError("Malformed multipart delimiter line.");
        if (i + 2 > rest.size()) return;
        if (rest.substr(i, 2) != "\r\n") throw TjxoMultipartError("Malformed multipart delimiter line.");
        FPos += i + 2;
        FState = kHeaders;
        break;
      }
      case kHeaders: {
        size_t end = std::string_view::npos, headerLength = 0;
        // CR LF straight after the delimiter line is an empty header block. Searching only for the
        // blank line would run on into the body.
        if (rest.substr(0, 2) == "\r\n") {
          end = 2;  // no header lines
        } else {
          const size_t blank = rest.find("\r\n\r\n");
          if (blank != std::string_view::npos) {
            end = blank + 4;
            // Keeps the CR LF of the last header line but not the blank line: for "A: b" the blank
            // line is found at 4, headerLength is 6 and end is 8.
            headerLength = blank + 2;
          }
        }
        if (end == std::string_view::npos) {
          // The block, once whole, is at least one octet shorter than what is here.
          if (rest.size() > FLimits.MaxHeaderSize + 1) throw TjxoMultipartError("A multipart part header is too large.");
          return;
        }
        if (headerLength > FLimits.MaxHeaderSize) throw TjxoMultipartError("A multipart part header is too large.");
        if (++FParts > FLimits.MaxParts) throw TjxoMultipartError("The multipart body has too many parts.");
        const std::string headers(rest.substr(0, headerLength));
        FPos += end;
        FState = kBody;
        FInPart = true;
        FSink.OnPartBegin(headers);
        break;
      }
      case kDone:
        FPos = FBuf.size();
        return;
    }
  }
}

// A body in which no delimiter appeared ends without an error; SawDelimiter tells that case apart.
// Once one was seen, only the closing delimiter makes the end valid.
void TjxoMultipartParser::Finish() {
  if (FState == kDone || FState == kPreamble) return;
  if (FInPart || FState == kHeaders || FState == kAfterDelimiter)
    throw TjxoMultipartError("The multipart body ends before its closing delimiter.");
}

// ---------------------------------------------------------------------------
// Decoder

TjxoHTTPMultipartFormDataDecoder::TjxoHTTPMultipartFormDataDecoder(jxo::plat::Component* aOwner)
    : TjxoHTTPComponent_Base(aOwner) {}

// Two passes give the "*" form priority wherever it stands in the line. If it does not decode, or
// decodes to nothing, the plain parameter is used. aValue is unchanged when the result is false.
bool TjxoHTTPMultipartFormDataDecoder::GetHeaderParam(const std::string& aHeaders, const std::string& aParam,
                                                      std::string& aValue) {
  std::string_view disposition;
  if (!ContentDisposition(aHeaders, disposition)) return false;
  const auto params = HeaderParams(disposition);
  for (const auto& [name, value] : params)
    if (SameText(name, aParam + "*")) {
      std::string decoded = DecodeExtValue(value);
      if (!decoded.empty()) {
        aValue = std::move(decoded);
        return true;
      }
    }
  for (const auto& [name, value] : params)
    if (SameText(name, aParam)) {
      aValue = value;
      return true;
    }
  return false;
}

// Both separators count on every platform, since a client may send a full Windows path:
// "C:\dir\a.txt" gives "a.txt", and "dir/" gives "".
std::string TjxoHTTPMultipartFormDataDecoder::BareFileName(const std::string& aFileName) {
  const size_t slash = aFileName.find_last_of("/\\");
  std::string name = slash == std::string::npos ? aFileName : aFileName.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return {};
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return {};
  return name;
}

namespace {

// FField and FFd say what the current part is: FField is set for a field collected in FValue, FFd
// is 0 or more for an open file. With neither, the part is a skipped file and its data is dropped.
class DecoderSink : public TjxoMultipartParser::Sink {
 public:
  DecoderSink(TjxoHTTPMultipartFormDataDecoder& aOwner, const std::string& aPath) : D(aOwner), FPath(aPath) {}
  ~DecoderSink() override { Abandon(); }

  void OnPartBegin(const std::string& aHeaders) override {
    std::string fileName, name;
    TjxoHTTPMultipartFormDataDecoder::GetHeaderParam(aHeaders, "filename", fileName);
    // An empty filename counts as none, so such a part is reported as a field.
    if (fileName.empty()) {
      TjxoHTTPMultipartFormDataDecoder::GetHeaderParam(aHeaders, "name", name);
      FField = true;
      FName = name;
      FValue.clear();
      return;
    }
    FField = false;
    std::string bare = TjxoHTTPMultipartFormDataDecoder::BareFileName(fileName);
    if (bare.empty()) bare = "upload";
    std::string folder = FPath;
    // The handler may change both name and folder. The name is cut to its last segment again
    // afterwards, while the folder is used as the handler left it.
    if (D.OnBeforeSaveFile) D.OnBeforeSaveFile(&D, bare, folder);
    bare = TjxoHTTPMultipartFormDataDecoder::BareFileName(bare);
    if (folder.empty() || bare.empty()) {
      // Nothing is written into the process's working folder.
      if (FSkipped.empty()) FSkipped = fileName;
      return;
    }
    FFolder = WithDelimiter(folder);
    FFileName = bare;
    FFd = CreateNewFile(FFolder, FFileName);
  }

  void OnPartData(const uint8_t* aData, size_t aCount) override {
    if (FField) {
      // Tested before appending, so FValue never grows past the limit.
      if (FValue.size() + aCount > D.Limits.MaxFieldSize)
        throw TjxoMultipartError("A multipart field value is too large.");
      FValue.append(reinterpret_cast<const char*>(aData), aCount);
      return;
    }
    if (FFd < 0) return;
    while (aCount > 0) {
      // write may take fewer octets than offered, so the loop goes on with the remainder; a call
      // interrupted by a signal is repeated.
      const ssize_t n = ::write(FFd, aData, aCount);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw TjxoMultipartError("Cannot write file \"" + FFolder + FFileName + "\". " + std::strerror(errno));
      aData += n;
      aCount -= size_t(n);
    }
  }

  void OnPartEnd() override {
    if (FField) {
      FField = false;
      const std::string value = jxoMultipartFieldText(FValue);
      FValue.clear();
      if (D.OnReadInput) D.OnReadInput(&D, FName, value);
      return;
    }
    if (FFd < 0) return;
    const int fd = FFd;
    // Cleared before close, so that Abandon cannot close the same descriptor number a second time.
    // Once closed, a file stays in place even if its event handler throws or a later part fails.
    FFd = -1;
    if (::close(fd) != 0) {
      ::unlink((FFolder + FFileName).c_str());
      throw TjxoMultipartError("Cannot write file \"" + FFolder + FFileName + "\".");
    }
    if (D.OnAfterSaveFile) D.OnAfterSaveFile(&D, FFileName, FFolder);
  }

  // A file being written when decoding fails is deleted.
  void Abandon() {
    if (FFd < 0) return;
    ::close(FFd);
    FFd = -1;
    ::unlink((FFolder + FFileName).c_str());
  }

  const std::string& Skipped() const { return FSkipped; }

 private:
  TjxoHTTPMultipartFormDataDecoder& D;
  std::string FPath;
  bool FField = false;
  std::string FName, FValue;
  std::string FFolder, FFileName, FSkipped;
  int FFd = -1;
};

}  // namespace

void TjxoHTTPMultipartFormDataDecoder::ExtractFiles(jxo::plat::Stream& aStream, const std::string& aBoundary,
                                                    const std::string& aPath) {
  // Declared before the parser, which keeps a reference to it. Leaving this method by an exception
  // destroys the sink and so deletes an unfinished file.
  DecoderSink sink(*this, aPath);
  TjxoMultipartParser parser(aBoundary, sink, Limits);
  aStream.SetPosition(0);
  // A ReadBlockSize of 0 or less reads one octet at a time.
  std::vector<uint8_t> block(size_t(std::max(ReadBlockSize, 1)));
  while (!parser.Done()) {
    const size_t n = aStream.Read(block.data(), block.size());
    if (n == 0) break;
    parser.Feed(block.data(), n);
  }
  parser.Finish();
  // Tested after Finish, so a truncated body is reported in preference to a skipped file.
  if (!sink.Skipped().empty())
    throw TjxoMultipartError("The uploaded file \"" + sink.Skipped() + "\" was not saved: no save folder is set.");
}
