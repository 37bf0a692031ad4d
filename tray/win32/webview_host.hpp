// The WebView2 host of the page: a created web view is locked to the page. Its requests to
// http://wendrel.localhost/ are answered from memory by the page responder (asynchronously,
// through a deferral completed on the next turn of the event loop), `window.ipc.postMessage` is
// defined before any page script runs and its texts reach the program, every navigation outside
// the page is cancelled, new windows are refused, and the program reaches the page only by
// running script in it.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "WebView2.h"
#include "support/result.hpp"
#include "support/secret.hpp"
#include "tray/page/boot.hpp"

namespace wendrel::tray::win32 {

// The page's address on Windows: the web view serves custom protocols under http.
inline constexpr wchar_t kPageFilter[] = L"http://wendrel.localhost/*";
inline constexpr wchar_t kStartUrl[] = L"http://wendrel.localhost/";

// Defined before any script of the page runs: a frozen `window.ipc` whose `postMessage` hands
// the text to the host. It holds the web view's own function, taken before the page could
// replace it, and the property can neither be written nor redefined.
extern const wchar_t kIpcScript[];

struct WebViewHostSettings {
  std::shared_ptr<const std::string> page;  // the boot-filled page
  bool developer_tools = false;
};

// Turns a deferred answer into work on the event loop's thread; the host completes the
// request's deferral there.
using Defer = std::function<void(std::function<void()>)>;

class WebViewHost {
 public:
  // Configures `view`, made by `environment`, and navigates it to the page. `page_text` gets
  // every text the page posts; `defer` runs the answers of the page's requests later on the
  // event loop.
  static Result<std::unique_ptr<WebViewHost>> attach(ICoreWebView2Environment* environment,
                                                     ICoreWebView2* view,
                                                     const WebViewHostSettings& settings,
                                                     std::function<void(SecretString)> page_text,
                                                     Defer defer);
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // Runs a line of script in the page; false when the run could not be started.
  bool run_script(const std::string& script);

  struct State;

 private:
  WebViewHost() = default;
  std::shared_ptr<State> state_;
};

}  // namespace wendrel::tray::win32
