// The WebView2 host against test doubles of the web view's COM interfaces: the filter and
// handlers it adds, the script it injects, the answers of the page's requests, the navigation
// rule, refused new windows and the messages both ways. No WebView2 Runtime is needed.
#include "tray/win32/webview_host.hpp"

#include <gtest/gtest.h>
#include <wrl/client.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tray/page/responder.hpp"
#include "tray/win32/wide_text.hpp"
#include "webview2_stubs.hpp"

using Microsoft::WRL::ComPtr;

namespace wendrel::tray::win32 {
namespace {

// WebView2 getters hand back strings that the caller frees with CoTaskMemFree, so the fakes
// allocate them the same way and NUL-terminate them.
LPWSTR co_text(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = L'\0';
  return out;
}

// Hands out a new reference, as the web view's getters do.
template <class T, class I>
HRESULT hand_out(const ComPtr<T>& object, I** out) {
  *out = object.Get();
  (*out)->AddRef();
  // The extra AddRef is the caller's reference, which the caller releases when done, as it would
  // with the real view.
  return S_OK;
}

// Records the developer-tools switch. The -1 tells a setting that was never made apart from TRUE
// and FALSE.
class FakeSettings final : public StubICoreWebView2Settings {
 public:
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) override {
    dev_tools = enabled;
    return S_OK;
  }
  int dev_tools = -1;
};

// Holds what the host asked FakeEnvironment to build, so tests can read the status, reason,
// headers and body.
class FakeResponse final : public StubICoreWebView2WebResourceResponse {
 public:
  int status = 0;
  std::wstring reason;
  std::wstring headers;
  std::string body;
};

class FakeEnvironment final : public StubICoreWebView2Environment {
 public:
  // Reads the content stream in 4096-byte chunks until Read fails or returns no bytes, so the
  // whole body is collected. A null stream leaves the body empty. The new object starts with the
  // one reference handed to the caller.
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status_code, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override {
    auto* response = new FakeResponse();
    response->status = status_code;
    response->reason = reason;
    response->headers = headers;
    char buffer[4096];
    ULONG got = 0;
    while (content != nullptr && SUCCEEDED(content->Read(buffer, sizeof(buffer), &got)) &&
           got > 0) {
      response->body.append(buffer, got);
    }
    *out = response;
    return S_OK;
  }
};

// Gives the host a request whose only property is its URI.
class FakeRequest final : public StubICoreWebView2WebResourceRequest {
 public:
  explicit FakeRequest(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_text(uri_);
    return S_OK;
  }

 private:
  std::wstring uri_;
};

// Counts Complete calls, so tests can see that each deferral is completed exactly once.
class FakeDeferral final : public StubICoreWebView2Deferral {
 public:
  HRESULT STDMETHODCALLTYPE Complete() override {
    ++completed;
    return S_OK;
  }
  int completed = 0;
};

// Stands in for a request event. put_Response keeps the response the host sets, and GetDeferral
// hands out the deferral the test later inspects.
class FakeRequestArgs final : public StubICoreWebView2WebResourceRequestedEventArgs {
 public:
  explicit FakeRequestArgs(std::wstring uri) : request_(new FakeRequest(std::move(uri))) {
    // A stub object starts with one reference (see make's Attach), and constructing the ComPtr
    // from a raw pointer adds a second. Without this Release the request would keep a count of
    // two.
    request_->Release();  // held by the ComPtr alone
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    return hand_out(request_, out);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* given) override {
    // Responses only come from FakeEnvironment, so the cast holds. Storing the response in the
    // ComPtr takes a reference of its own.
    response = static_cast<FakeResponse*>(given);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
    return hand_out(deferral, out);
  }
  ComPtr<FakeResponse> response;
  ComPtr<FakeDeferral> deferral = ComPtr<FakeDeferral>(new FakeDeferral());

 private:
  ComPtr<FakeRequest> request_;
};

// Records whether the host cancelled the navigation to the given URI.
class FakeNavigationArgs final : public StubICoreWebView2NavigationStartingEventArgs {
 public:
  explicit FakeNavigationArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_text(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value != FALSE;
    return S_OK;
  }
  bool cancel = false;

 private:
  std::wstring uri_;
};

// Records whether the host marked the new-window request as handled, which refuses the new window.
class FakeNewWindowArgs final : public StubICoreWebView2NewWindowRequestedEventArgs {
 public:
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value != FALSE;
    return S_OK;
  }
  bool handled = false;
};

// Hands the host the page's message as text, as the view does for string messages.
class FakeMessageArgs final : public StubICoreWebView2WebMessageReceivedEventArgs {
 public:
  explicit FakeMessageArgs(std::wstring text) : text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    *text = co_text(text_);
    return S_OK;
  }

 private:
  std::wstring text_;
};

// Records each call the host makes. Each event gets its own token, 1 to 4, so the order in which
// the host removes its handlers can be checked. The stored handlers let tests raise the events as
// the view would.
class FakeView final : public StubICoreWebView2 {
 public:
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    return hand_out(settings, out);
  }
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    filters.emplace_back(uri);
    // Only the last context is kept, which is enough because the host adds a single filter.
    filter_context = context;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                           EventRegistrationToken* token) override {
    on_request = handler;
    token->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) override {
    removed.push_back(token.value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override {
    scripts.emplace_back(script);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                         EventRegistrationToken* token) override {
    on_message = handler;
    token->value = 2;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override {
    removed.push_back(token.value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                         EventRegistrationToken* token) override {
    on_navigation = handler;
    token->value = 3;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) override {
    removed.push_back(token.value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                         EventRegistrationToken* token) override {
    on_new_window = handler;
    token->value = 4;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) override {
    removed.push_back(token.value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    navigated.emplace_back(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* done) override {
    executed.emplace_back(script);
    if (done != nullptr) done->Invoke(S_OK, L"null");
    return execute_result;
  }

  ComPtr<FakeSettings> settings = ComPtr<FakeSettings>(new FakeSettings());
  std::vector<std::wstring> filters;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT filter_context{};
  std::vector<std::wstring> scripts;
  std::vector<std::wstring> navigated;
  std::vector<std::wstring> executed;
  std::vector<std::int64_t> removed;
  HRESULT execute_result = S_OK;
  ComPtr<ICoreWebView2WebResourceRequestedEventHandler> on_request;
  ComPtr<ICoreWebView2WebMessageReceivedEventHandler> on_message;
  ComPtr<ICoreWebView2NavigationStartingEventHandler> on_navigation;
  ComPtr<ICoreWebView2NewWindowRequestedEventHandler> on_new_window;
};

// Takes over the one reference a new stub object starts with, so nothing is left over when the
// ComPtr goes.
template <class T>
ComPtr<T> make() {
  ComPtr<T> object;
  object.Attach(new T());
  return object;
}

// Each test gets a new view and environment. Messages from the page collect in posted, and work
// the host defers waits in deferred until the test runs it.
class WebViewHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    view = make<FakeView>();
    environment = make<FakeEnvironment>();
  }

  // The defer callback only queues the work. Tests can therefore look at the state before and
  // after the host's deferred step, as with a real event loop.
  std::unique_ptr<WebViewHost> attach(bool developer_tools = false) {
    WebViewHostSettings settings{page, developer_tools};
    auto host = WebViewHost::attach(
        environment.Get(), view.Get(), settings,
        [this](SecretString text) { posted.push_back(std::string(text.expose())); },
        [this](std::function<void()> work) { deferred.push_back(std::move(work)); });
    EXPECT_TRUE(host.ok());
    // When attach fails, the EXPECT above reports it and the test gets null.
    return host ? std::move(*host) : nullptr;
  }

  // Runs the queue in order until it is empty, including any work queued by work that is already
  // running.
  void run_deferred() {
    while (!deferred.empty()) {
      auto work = std::move(deferred.front());
      deferred.pop_front();
      work();
    }
  }

  ComPtr<FakeView> view;
  ComPtr<FakeEnvironment> environment;
  std::shared_ptr<const std::string> page =
      std::make_shared<const std::string>("<!doctype html><p>boot</p>");
  std::vector<std::string> posted;
  std::deque<std::function<void()>> deferred;
};

// The host adds one filter covering every resource context and exactly one script, turns developer
// tools on as asked, and navigates to the page's root. Dropping the host removes the four handlers
// in the order they were added.
TEST_F(WebViewHostTest, LocksTheViewToThePageAndNavigatesThere) {
  auto host = attach(true);
  EXPECT_EQ(view->filters, std::vector<std::wstring>{L"http://wendrel.localhost/*"});
  EXPECT_EQ(view->filter_context, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  ASSERT_EQ(view->scripts.size(), 1u);  // the only script added
  EXPECT_EQ(view->scripts[0], std::wstring(kIpcScript));
  EXPECT_NE(view->scripts[0].find(L"window.chrome.webview"), std::wstring::npos);
  EXPECT_NE(view->scripts[0].find(L"Object.freeze({ postMessage"), std::wstring::npos);
  EXPECT_NE(view->scripts[0].find(L"writable: false, configurable: false"), std::wstring::npos);
  EXPECT_EQ(view->settings->dev_tools, TRUE);
  EXPECT_EQ(view->navigated, std::vector<std::wstring>{L"http://wendrel.localhost/"});
  EXPECT_TRUE(view->on_request && view->on_message && view->on_navigation && view->on_new_window);

  host.reset();
  EXPECT_EQ(view->removed, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(WebViewHostTest, DeveloperToolsAreOffUnlessAsked) {
  auto host = attach(false);
  EXPECT_EQ(view->settings->dev_tools, FALSE);
}

// Paths match case-sensitively and the query is ignored: /index.html?x=1 serves the page, while
// /INDEX.HTML gets a 404. Every answer carries the same security headers, and only its
// Content-Type differs.
TEST_F(WebViewHostTest, AnswersThePageRequestsLaterThroughTheirDeferral) {
  auto host = attach();
  struct Case {
    std::wstring uri;
    int status;
    std::string content_type;
    bool page_body;
  };
  const std::vector<Case> cases = {
      {L"http://wendrel.localhost/", 200, "text/html; charset=utf-8", true},
      {L"http://wendrel.localhost/index.html?x=1", 200, "text/html; charset=utf-8", true},
      {L"http://wendrel.localhost/app.css", 200, "text/css; charset=utf-8", false},
      {L"http://wendrel.localhost/app.js", 200, "text/javascript; charset=utf-8", false},
      {L"http://wendrel.localhost/favicon.ico", 404, "text/plain; charset=utf-8", false},
      {L"http://wendrel.localhost/INDEX.HTML", 404, "text/plain; charset=utf-8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.uri));
    auto args = ComPtr<FakeRequestArgs>();
    args.Attach(new FakeRequestArgs(c.uri));
    // The handler returns at once. It holds a deferral and queues exactly one piece of work to
    // build the answer.
    ASSERT_EQ(view->on_request->Invoke(view.Get(), args.Get()), S_OK);
    // Nothing is answered inside the event: the answer waits for the event loop.
    EXPECT_FALSE(args->response);
    EXPECT_EQ(args->deferral->completed, 0);
    ASSERT_EQ(deferred.size(), 1u);
    // The deferred work sets the response and then completes the deferral once.
    run_deferred();
    ASSERT_TRUE(args->response);
    EXPECT_EQ(args->deferral->completed, 1);
    EXPECT_EQ(args->response->status, c.status);
    EXPECT_EQ(args->response->reason, c.status == 200 ? L"OK" : L"Not Found");
    const std::string expected_headers =
        "Content-Type: " + c.content_type +
        "\r\nContent-Security-Policy: " + std::string(page::kContentSecurityPolicy) +
        "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store";
    EXPECT_EQ(narrow(args->response->headers), expected_headers);
    if (c.page_body) {
      EXPECT_EQ(args->response->body, *page);
    } else if (c.status == 404) {
      EXPECT_EQ(args->response->body, "not found");
    } else {
      EXPECT_FALSE(args->response->body.empty());
    }
  }
}

// A request still queued after the host is gone gets no response, but its deferral is still
// completed, so the view is not left waiting.
TEST_F(WebViewHostTest, ARequestStillPendingWhenTheHostGoesIsCompletedWithoutAnswer) {
  auto host = attach();
  ComPtr<FakeRequestArgs> args;
  args.Attach(new FakeRequestArgs(L"http://wendrel.localhost/"));
  view->on_request->Invoke(view.Get(), args.Get());
  host.reset();
  run_deferred();
  EXPECT_FALSE(args->response);
  EXPECT_EQ(args->deferral->completed, 1);
}

TEST_F(WebViewHostTest, CancelsEveryNavigationOutsideThePage) {
  auto host = attach();
  const std::vector<std::pair<std::wstring, bool>> cases = {
      {L"http://wendrel.localhost/", false}, {L"http://wendrel.localhost/index.html#x", false},
      {L"wendrel://localhost/", false},      {L"about:blank", true},
      {L"https://example.com/", true},       {L"http://wendrel.localhost.example.com/", true},
      {L"HTTP://WENDREL.LOCALHOST/", true},  {L"http://127.0.0.1/", true},
  };
  for (const auto& [uri, cancelled] : cases) {
    SCOPED_TRACE(narrow(uri));
    ComPtr<FakeNavigationArgs> args;
    args.Attach(new FakeNavigationArgs(uri));
    view->on_navigation->Invoke(view.Get(), args.Get());
    EXPECT_EQ(args->cancel, cancelled);
  }
}

// Marking the request handled without supplying a window keeps the page from opening one.
TEST_F(WebViewHostTest, RefusesNewWindows) {
  auto host = attach();
  ComPtr<FakeNewWindowArgs> args;
  args.Attach(new FakeNewWindowArgs());
  view->on_new_window->Invoke(view.Get(), args.Get());
  EXPECT_TRUE(args->handled);
}

// Messages from the page arrive as UTF-16 and are passed on as UTF-8. The surrogate pair U+1F600
// becomes the four bytes F0 9F 98 80.
TEST_F(WebViewHostTest, CarriesMessagesBothWays) {
  auto host = attach();
  // From the page: the text as posted, UTF-8 for the program.
  for (const std::wstring& text : {std::wstring(L"{\"type\":\"ready\"}"),
                                   std::wstring(L"{\"name\":\"\u0433\u0435\u043e \U0001F600\"}")}) {
    ComPtr<FakeMessageArgs> args;
    args.Attach(new FakeMessageArgs(text));
    view->on_message->Invoke(view.Get(), args.Get());
  }
  EXPECT_EQ(posted,
            (std::vector<std::string>{"{\"type\":\"ready\"}",
                                      "{\"name\":\"\xd0\xb3\xd0\xb5\xd0\xbe \xf0\x9f\x98\x80\"}"}));
  // To the page: the script as given.
  EXPECT_TRUE(host->run_script("window.Zelm&&window.Zelm.receive({\"t\":\"\xe2\x86\x92\"});"));
  EXPECT_EQ(view->executed,
            std::vector<std::wstring>{L"window.Zelm&&window.Zelm.receive({\"t\":\"\u2192\"});"});
  // run_script reports failure when ExecuteScript returns a failing HRESULT, even though the
  // completion handler was still invoked.
  view->execute_result = E_FAIL;
  EXPECT_FALSE(host->run_script("x"));
}

}  // namespace
}  // namespace wendrel::tray::win32
