#pragma once
// Opening a URL in the user's web browser. The URL goes to xdg-open as one
// argument (no shell ever parses it); only http and https URLs without
// control characters or blanks are opened. Tests put a handler in place of
// the browser.
#include <functional>
#include <string>

namespace jxo::plat {

// Whether the URL may be handed to a browser: http(s), a host, no control
// characters and no blanks.
bool IsOpenableURL(const std::string& aURL);

// False for a URL that IsOpenableURL refuses (nothing is started) and when the
// handler or the launcher cannot be started; it does not wait for the browser.
bool OpenURL(const std::string& aURL);

// Replaces the launcher (an empty function restores xdg-open); returns the
// previous handler.
using OpenURLHandler = std::function<bool(const std::string& aURL)>;
OpenURLHandler SetOpenURLHandler(OpenURLHandler aHandler);

}  // namespace jxo::plat
