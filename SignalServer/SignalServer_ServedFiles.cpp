#include "SignalServer_ServedFiles.h"

#include <mutex>

#include "jxoWebSocket_HTTPResponse.h"
#include "jxoWebSocket_Protocol_Base_Server.h"
#include "jxoWebSocket_Protocols.h"

namespace {

// Takes what follows the last dot, so "dataset.talvoro.js" gives "js". A name without a dot gives
// an empty string, and case is kept.
std::string Extension(const std::string& aFileName) {
  const size_t dot = aFileName.rfind('.');
  return dot == std::string::npos ? std::string() : aFileName.substr(dot + 1);
}

// The script content puts this text between single quotes without escaping, so the wording must
// contain no apostrophe, backslash or line break. Double quotes are fine there.
std::string Notice(const std::string& aProtocol) {
  if (aProtocol == "dataset.talvoro")
    return "This build does not provide the sub-protocol \"dataset.talvoro\", and this server does not host it.";
  return "This server does not host the sub-protocol \"" + aProtocol + "\": it hosts only \"" +
         std::string(jxoHostedProtocol) + "\".";
}

// One served file of a sub-protocol that is not hosted here.
template <class Tag>
class TjxoWSUnhostedFile : public TjxoWSHTTPResponse_Base {
 public:
  std::string GetResponse() override { return jxoUnhostedFileContent(Tag::FileName, Tag::Protocol); }
  static std::string GetFileName() { return Tag::FileName; }
};

// Registration takes a type and no arguments, so each file needs its own tag type to carry its
// names into the template.
#define JXO_UNHOSTED(TagName, File, Proto)                 \
  struct TagName {                                        \
    static constexpr const char* FileName = File;         \
    static constexpr const char* Protocol = Proto;        \
  };

JXO_UNHOSTED(DatasetJS, "dataset.talvoro.js", "dataset.talvoro")
JXO_UNHOSTED(DatasetHTML, "dataset.talvoro.html", "dataset.talvoro")
#undef JXO_UNHOSTED

}  // namespace

std::string jxoUnhostedFileContent(const std::string& aFileName, const std::string& aProtocol) {
  const std::string notice = Notice(aProtocol);
  const std::string ext = Extension(aFileName);
  if (ext == "js")
    return "// " + aFileName + "\n"
           "(function () {\n"
           "  var text = " + std::string("'") + notice + "';\n"
           "  if (typeof console !== 'undefined') console.error(text);\n"
           "  if (typeof document !== 'undefined' && document.body) {\n"
           "    var p = document.createElement('p');\n"
           "    p.textContent = text;\n"
           "    document.body.appendChild(p);\n"
           "  }\n"
           "})();\n";
  if (ext == "css") return "/* " + aFileName + ": " + notice + " */\n";
  // Any extension other than "js" or "css", including none, gets the HTML page.
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + aProtocol +
         ": not hosted</title></head>\n<body><h1>Sub-protocol not hosted</h1>\n<p>" + notice +
         "</p>\n<p><a href=\"jxoWebSockets.html\">jxoWebSockets.html</a></p></body></html>\n";
}

void jxoSignalServerInitialization() {
  static std::once_flag once;
  // Later calls return without registering again, and a concurrent call waits for the first to
  // finish. If a registration throws, the flag stays unset and the next call runs the whole block
  // again.
  std::call_once(once, [] {
    jxoRegisterBasicServedFiles();
    jxoRegisterServerProtocols();
    TjxoWSHTTPResponse::RegisterFileName<TjxoWSUnhostedFile<DatasetJS>>();
    TjxoWSHTTPResponse::RegisterFileName<TjxoWSUnhostedFile<DatasetHTML>>();
  });
}
