/*
 * Locks a created WebView2 to the in-memory page. attach stores the environment, view, responder
 * and callbacks in a shared State, registers four event handlers that hold State only weakly,
 * injects the ipc script and navigates last. Page requests go through State::answer, posted texts
 * go to page_text, and navigations and new windows are filtered. The destructor removes the
 * handlers by their tokens, and once State is gone any late event or deferred answer does nothing.
 */
#include "tray/win32/webview_host.hpp"

#include <shlwapi.h>
#include <wrl/client.h>

#include <cwchar>

#include "tray/page/responder.hpp"
#include "tray/win32/com_handler.hpp"
#include "tray/win32/wide_text.hpp"

using Microsoft::WRL::ComPtr;

namespace wendrel::tray::win32 {

// Runs on every document creation: postMessage is bound to the web view object before page script
// runs, so replacing window.chrome.webview.postMessage later does not change what ipc calls, and
// String(text) means only text is posted.
const wchar_t kIpcScript[] =
    L"(function () {\n"
    L"  var webview = window.chrome.webview;\n"
    L"  var post = webview.postMessage.bind(webview);\n"
    L"  Object.defineProperty(window, 'ipc', {\n"
    L"    value: Object.freeze({ postMessage: function (text) { post(String(text)); } }),\n"
    L"    writable: false, configurable: false, enumerable: false\n"
    L"  });\n"
    L"})();\n";

namespace {

// A text the web view allocated, freed with it.
class CoText {
 public:
  CoText() = default;
  CoText(const CoText&) = delete;
  CoText& operator=(const CoText&) = delete;
  ~CoText() {
    if (text_ != nullptr) CoTaskMemFree(text_);
  }
  // Lets a web view getter write the pointer it allocates here; the destructor frees it, and
  // view() gives an empty text while it is null.
  LPWSTR* out() { return &text_; }
  std::wstring_view view() const { return text_ != nullptr ? text_ : L""; }
  // Overwrites the text with zeros before it is freed (it may carry a password).
  void wipe() {
    // Zeros wcslen characters, so the terminating NUL itself is left as it is.
    if (text_ != nullptr) wipe_memory(text_, std::wcslen(text_) * sizeof(wchar_t));
  }

 private:
  LPWSTR text_ = nullptr;
};

// Joins headers as Name: value lines separated by CRLF with none after the last: two headers give
// two lines and one CRLF.
std::wstring response_headers(const page::PageResponse& answer) {
  std::string headers;
  for (const page::Header& header : answer.headers) {
    if (!headers.empty()) headers += "\r\n";
    headers.append(header.name).append(": ").append(header.value);
  }
  return widen(headers);
}

}  // namespace

// Shared by the host and, weakly, by its handlers: once the host drops its shared_ptr, every
// handler's lock() fails. The four tokens are what the destructor passes back to remove each
// handler.
struct WebViewHost::State {
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2> view;
  std::unique_ptr<page::PageResponder> responder;
  std::function<void(SecretString)> page_text;
  Defer defer;
  EventRegistrationToken resources{};
  EventRegistrationToken messages{};
  EventRegistrationToken navigation{};
  EventRegistrationToken windows{};

  // Answers one request of the page: the responder's answer as the web view's response.
  void answer(ICoreWebView2WebResourceRequestedEventArgs* args) const {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    CoText uri;
    // A request whose URI cannot be read gets no response set here.
    if (FAILED(args->get_Request(&request)) || FAILED(request->get_Uri(uri.out()))) return;
    const page::PageResponse answer = responder->respond(narrow(uri.view()));
    ComPtr<IStream> body;
    // Attach adopts the stream's reference without adding one, so it is released once when body
    // goes out of scope.
    body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                                  static_cast<UINT>(answer.body.size())));
    ComPtr<ICoreWebView2WebResourceResponse> response;
    const std::wstring reason = widen(answer.reason);
    if (SUCCEEDED(environment->CreateWebResourceResponse(body.Get(), answer.status, reason.c_str(),
                                                         response_headers(answer).c_str(),
                                                         &response))) {
      // If the response cannot be made, none is set and the request is left to the web view.
      args->put_Response(response.Get());
    }
  }
};

Result<std::unique_ptr<WebViewHost>> WebViewHost::attach(
    ICoreWebView2Environment* environment, ICoreWebView2* view, const WebViewHostSettings& settings,
    std::function<void(SecretString)> page_text, Defer defer) {
  auto host = std::unique_ptr<WebViewHost>(new WebViewHost());
  auto state = std::make_shared<State>();
  host->state_ = state;
  state->environment = environment;
  state->view = view;
  state->responder = std::make_unique<page::PageResponder>(settings.page);
  state->page_text = std::move(page_text);
  state->defer = std::move(defer);
  auto failed = [](const char* what, HRESULT result) {
    return fail(Error(std::string(what) + ": " + system_message(static_cast<DWORD>(result))));
  };

  ComPtr<ICoreWebView2Settings> view_settings;
  HRESULT result = view->get_Settings(&view_settings);
  if (FAILED(result)) return failed("the web view's settings", result);
  view_settings->put_AreDevToolsEnabled(settings.developer_tools ? TRUE : FALSE);

  // The filter comes before the handler: only requests under kPageFilter reach on_request.
  result = view->AddWebResourceRequestedFilter(kPageFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (FAILED(result)) return failed("the page's request filter", result);
  std::weak_ptr<State> weak = state;
  ComPtr<ICoreWebView2WebResourceRequestedEventHandler> on_request;
  on_request.Attach(make_handler<ICoreWebView2WebResourceRequestedEventHandler,
                                 IID_ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                 ICoreWebView2WebResourceRequestedEventArgs*>(
      [weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
        auto self = weak.lock();
        if (!self) return S_OK;
        ComPtr<ICoreWebView2Deferral> deferral;
        // Without a deferral the answer must be set before this handler returns.
        if (FAILED(args->GetDeferral(&deferral))) {
          self->answer(args);  // cannot wait: answered now
          return S_OK;
        }
        // held adds a reference so args outlives this call; Complete runs even when the host is
        // gone, so the web view is never left waiting on the request.
        ComPtr<ICoreWebView2WebResourceRequestedEventArgs> held(args);
        self->defer([weak, held, deferral] {
          if (auto later = weak.lock()) later->answer(held.Get());
          deferral->Complete();
        });
        return S_OK;
      }));
  result = view->add_WebResourceRequested(on_request.Get(), &state->resources);
  if (FAILED(result)) return failed("the page's request handler", result);

  ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> on_script;
  on_script.Attach(
      make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                   IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                   LPCWSTR>([](HRESULT, LPCWSTR) { return S_OK; }));
  result = view->AddScriptToExecuteOnDocumentCreated(kIpcScript, on_script.Get());
  if (FAILED(result)) return failed("the page's message channel", result);

  ComPtr<ICoreWebView2WebMessageReceivedEventHandler> on_message;
  on_message.Attach(make_handler<ICoreWebView2WebMessageReceivedEventHandler,
                                 IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                 ICoreWebView2WebMessageReceivedEventArgs*>(
      [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
        auto self = weak.lock();
        CoText text;
        // A message that is not a string, or one arriving after the host is gone, is dropped.
        if (!self || FAILED(args->TryGetWebMessageAsString(text.out()))) return S_OK;
        SecretString message{narrow(text.view())};
        // The web view's copy is zeroed once the SecretString holds the text, before CoText frees
        // it.
        text.wipe();
        if (self->page_text) self->page_text(std::move(message));
        return S_OK;
      }));
  result = view->add_WebMessageReceived(on_message.Get(), &state->messages);
  if (FAILED(result)) return failed("the page's message handler", result);

  ComPtr<ICoreWebView2NavigationStartingEventHandler> on_navigation;
  on_navigation.Attach(make_handler<ICoreWebView2NavigationStartingEventHandler,
                                    IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                    ICoreWebView2NavigationStartingEventArgs*>(
      [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
        CoText uri;
        const bool known = SUCCEEDED(args->get_Uri(uri.out()));
        // An unreadable URI is cancelled as well, so only addresses allow_navigation accepts go
        // through.
        if (!known || !page::allow_navigation(narrow(uri.view()))) args->put_Cancel(TRUE);
        return S_OK;
      }));
  result = view->add_NavigationStarting(on_navigation.Get(), &state->navigation);
  if (FAILED(result)) return failed("the navigation filter", result);

  ComPtr<ICoreWebView2NewWindowRequestedEventHandler> on_window;
  on_window.Attach(make_handler<ICoreWebView2NewWindowRequestedEventHandler,
                                IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                ICoreWebView2NewWindowRequestedEventArgs*>(
      [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
        // Handled without a window given: nothing opens.
        args->put_Handled(TRUE);
        return S_OK;
      }));
  result = view->add_NewWindowRequested(on_window.Get(), &state->windows);
  if (FAILED(result)) return failed("the new-window handler", result);

  // Navigation comes last so the filter and every handler are registered before the page's first
  // request.
  result = view->Navigate(kStartUrl);
  if (FAILED(result)) return failed("opening the page", result);
  return host;
}

WebViewHost::~WebViewHost() {
  // Removes each registration by its token so the view stops calling these handlers.
  if (!state_ || !state_->view) return;
  ICoreWebView2* view = state_->view.Get();
  view->remove_WebResourceRequested(state_->resources);
  view->remove_WebMessageReceived(state_->messages);
  view->remove_NavigationStarting(state_->navigation);
  view->remove_NewWindowRequested(state_->windows);
}

bool WebViewHost::run_script(const std::string& script) {
  if (!state_ || !state_->view) return false;
  ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> done;
  done.Attach(make_handler<ICoreWebView2ExecuteScriptCompletedHandler,
                           IID_ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
      [](HRESULT, LPCWSTR) { return S_OK; }));
  // The completion handler ignores the script's result, so true means only that the run started.
  return SUCCEEDED(state_->view->ExecuteScript(widen(script).c_str(), done.Get()));
}

}  // namespace wendrel::tray::win32
