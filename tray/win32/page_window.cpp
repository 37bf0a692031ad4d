/*
 * Creates the window that hosts a WebView2 page and brings the web view up asynchronously. create
 * loads the loader DLL, registers a class whose procedure is DefWindowProcW and creates the
 * window. It then stores the object in GWLP_USERDATA, swaps in window_proc, resizes the window for
 * its monitor and starts the environment. The shared Web object receives the environment callback
 * and asks for a controller; on that callback it colours, themes and sizes the view and attaches
 * the WebViewHost. The destructor clears Web::window so late callbacks do nothing, and closing
 * hides the window rather than destroying it.
 */
#include "tray/win32/page_window.hpp"

#include <dwmapi.h>
#include <shellscalingapi.h>
#include <wrl/client.h>

#include <cmath>

#include "tray/win32/com_handler.hpp"
#include "tray/win32/wide_text.hpp"

using Microsoft::WRL::ComPtr;

namespace wendrel::tray::win32 {
namespace {

constexpr wchar_t kWindowClass[] = L"WendrelWindow";
constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW;

using CreateEnvironment =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

std::string hresult_text(HRESULT result) {
  return system_message(static_cast<DWORD>(result));
}

// The loader of the installed WebView2 Runtime, beside the program; kept loaded for good.
Result<CreateEnvironment> environment_factory() {
  // The function-local static loads the DLL once and never frees it. A failed load stays null, so
  // every later call fails the same way.
  static HMODULE loader = LoadLibraryW(L"WebView2Loader.dll");
  if (loader == nullptr) {
    return fail(Error("WebView2Loader.dll cannot be loaded: " + system_message(GetLastError())));
  }
  // The exported function is cast through void* to the pointer type with its four parameters.
  auto* factory = reinterpret_cast<CreateEnvironment>(
      reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (factory == nullptr) {
    return fail(Error("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions"));
  }
  return factory;
}

UINT window_dpi(HWND window) {
  // Falls back to 96 dpi (100 % scale) when there is no window or the system returns 0.
  const UINT dpi = window != nullptr ? GetDpiForWindow(window) : 0;
  return dpi != 0 ? dpi : 96;
}

// The window's size from the primary monitor (the one holding the point 0,0).
page::WindowSize primary_window_size() {
  HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  UINT dpi_x = 96;
  UINT dpi_y = 96;
  // Without monitor information the window falls back to fixed logical sizes.
  if (monitor == nullptr || !GetMonitorInfoW(monitor, &info)) return {600, 500, 480, 420};
  // dpi_x / 96.0 is the monitor's scale factor, so 144 dpi gives 1.5; only the horizontal DPI is
  // used.
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) || dpi_x == 0) {
    dpi_x = 96;
  }
  return page::window_size(info.rcMonitor.right - info.rcMonitor.left,
                           info.rcMonitor.bottom - info.rcMonitor.top, dpi_x / 96.0);
}

// The outer size of a window whose client area is `width` × `height` logical pixels.
SIZE outer_size(int width, int height, UINT dpi) {
  // Scales the logical client size to physical pixels, then adds the frame for that DPI. At 144
  // dpi a 600 by 500 client becomes 900 by 750 before the borders and caption are added.
  RECT rect{0, 0, MulDiv(width, static_cast<int>(dpi), 96),
            MulDiv(height, static_cast<int>(dpi), 96)};
  AdjustWindowRectExForDpi(&rect, kWindowStyle, FALSE, 0, dpi);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

void register_class() {
  // Registers the class once per process; the stored result only makes the lambda run once. The
  // procedure is DefWindowProcW because create replaces it with window_proc after the object
  // pointer is stored.
  static const bool registered = [] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = kWindowClass;
    return RegisterClassExW(&window_class) != 0;
  }();
  (void)registered;
}

}  // namespace

COREWEBVIEW2_COLOR ground_colour(bool dark) {
  return dark ? COREWEBVIEW2_COLOR{255, 11, 18, 34} : COREWEBVIEW2_COLOR{255, 245, 247, 251};
}

bool system_prefers_dark() {
  // light starts at 1, so a missing or unreadable value counts as the light theme; only a stored 0
  // means dark.
  DWORD light = 1;
  DWORD size = sizeof(light);
  const LSTATUS status = RegGetValueW(
      HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
      L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  return status == ERROR_SUCCESS && light == 0;
}

// The web view's parts, shared with the callbacks that build them; `window` is cleared when the
// window goes, so a late callback builds nothing.
struct PageWindow::Web {
  // Set by create and cleared by ~PageWindow; every callback checks it before touching the window.
  PageWindow* window = nullptr;
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  std::unique_ptr<WebViewHost> host;
  PageWindowSettings settings;
  bool dark = false;

  void fail_later(const std::string& text) {
    // Reports only while the window still exists and a failure handler is set.
    if (window != nullptr && window->handlers_.failed) window->handlers_.failed(text);
  }

  // Takes `self` so that the controller callback, which captures it by value, keeps Web alive
  // after create returns. The callback itself returns S_OK in every case, and failures go to
  // fail_later.
  HRESULT on_environment(std::shared_ptr<Web> self, HRESULT result,
                         ICoreWebView2Environment* made) {
    if (window == nullptr) return S_OK;
    if (FAILED(result) || made == nullptr) {
      fail_later("the WebView2 environment: " + hresult_text(result));
      return S_OK;
    }
    environment = made;
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> next;
    next.Attach(make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                             IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                             ICoreWebView2Controller*>(
        [self](HRESULT done, ICoreWebView2Controller* controller) {
          return self->on_controller(done, controller);
        }));
    result = environment->CreateCoreWebView2Controller(window->window_, next.Get());
    if (FAILED(result)) fail_later("the WebView2 controller: " + hresult_text(result));
    return S_OK;
  }

  HRESULT on_controller(HRESULT result, ICoreWebView2Controller* made) {
    // The window went away while the controller was being made, so the controller is closed at
    // once and no view is left without a window.
    if (window == nullptr) {
      if (made != nullptr) made->Close();
      return S_OK;
    }
    if (FAILED(result) || made == nullptr) {
      fail_later("the WebView2 controller: " + hresult_text(result));
      return S_OK;
    }
    controller = made;
    ComPtr<ICoreWebView2Controller2> coloured;
    // The default background needs ICoreWebView2Controller2; without it this step is skipped.
    if (SUCCEEDED(controller->QueryInterface(IID_ICoreWebView2Controller2,
                                             reinterpret_cast<void**>(coloured.GetAddressOf())))) {
      coloured->put_DefaultBackgroundColor(ground_colour(dark));
    }
    ComPtr<ICoreWebView2> view;
    result = controller->get_CoreWebView2(&view);
    if (FAILED(result)) {
      fail_later("the web view: " + hresult_text(result));
      return S_OK;
    }
    ComPtr<ICoreWebView2_13> with_profile;
    ComPtr<ICoreWebView2Profile> profile;
    // A fixed theme is pushed to the view's profile so the page's colour scheme matches it. The
    // System theme leaves the profile unchanged, and a view lacking ICoreWebView2_13 skips this
    // step.
    if (settings.theme != page::Theme::System &&
        SUCCEEDED(view->QueryInterface(IID_ICoreWebView2_13,
                                       reinterpret_cast<void**>(with_profile.GetAddressOf()))) &&
        SUCCEEDED(with_profile->get_Profile(&profile))) {
      profile->put_PreferredColorScheme(settings.theme == page::Theme::Dark
                                            ? COREWEBVIEW2_PREFERRED_COLOR_SCHEME_DARK
                                            : COREWEBVIEW2_PREFERRED_COLOR_SCHEME_LIGHT);
    }
    // Sizes the view to the client area now, because any WM_SIZE before this point found no
    // controller.
    window->fit_web_view();
    PageWindow* owner = window;
    auto attached = WebViewHost::attach(
        environment.Get(), view.Get(), WebViewHostSettings{settings.page, settings.developer_tools},
        owner->handlers_.page_text, owner->handlers_.defer);
    if (!attached) {
      fail_later(attached.error().display());
      return S_OK;
    }
    // Only a successful attach stores the host, which run_script needs before it can run anything.
    host = std::move(*attached);
    return S_OK;
  }
};

PageWindow::PageWindow()
    : channel([this](const std::string& script) { return run_script(script); }) {}

Result<std::unique_ptr<PageWindow>> PageWindow::create(const PageWindowSettings& settings,
                                                       PageWindowHandlers handlers) {
  auto factory = environment_factory();
  if (!factory) return factory.failure();
  register_class();

  // Uses new rather than make_unique because the constructor is private.
  auto window = std::unique_ptr<PageWindow>(new PageWindow());
  window->page = settings.page;
  window->created = std::chrono::steady_clock::now();
  window->handlers_ = std::move(handlers);
  const page::WindowSize size = primary_window_size();
  // The minimum is kept in logical pixels; WM_GETMINMAXINFO scales it to the window's current DPI.
  window->min_size_ = SIZE{size.min_width, size.min_height};

  // The window is first created at 96 dpi because its monitor, and so its DPI, is not known until
  // it exists.
  const SIZE outer = outer_size(size.width, size.height, 96);
  HWND native =
      CreateWindowExW(0, kWindowClass, L"Wendrel", kWindowStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                      outer.cx, outer.cy, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (native == nullptr) {
    return fail(Error("the window: " + system_message(GetLastError())));
  }
  window->window_ = native;
  // The pointer must be stored before the procedure is swapped, because window_proc reads it and
  // falls back to DefWindowProcW while it is null.
  SetWindowLongPtrW(native, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window.get()));
  SetWindowLongPtrW(native, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&PageWindow::window_proc));
  // Now that the window knows its monitor, its size follows that monitor's scale.
  const UINT dpi = window_dpi(native);
  const SIZE scaled = outer_size(size.width, size.height, dpi);
  SetWindowPos(native, nullptr, 0, 0, scaled.cx, scaled.cy,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  const bool dark = settings.theme == page::Theme::Dark ||
                    (settings.theme == page::Theme::System && system_prefers_dark());
  // The title bar's dark mode is set only for a fixed theme; System leaves it to the system.
  if (settings.theme != page::Theme::System) {
    const BOOL use_dark = settings.theme == page::Theme::Dark ? TRUE : FALSE;
    DwmSetWindowAttribute(native, 20 /* DWMWA_USE_IMMERSIVE_DARK_MODE */, &use_dark,
                          sizeof(use_dark));
  }
  window->set_icon(settings.icon);

  auto web = std::make_shared<Web>();
  web->window = window.get();
  web->settings = settings;
  web->dark = dark;
  window->web_ = web;
  std::error_code error;
  // The error_code overload reports failure through `error` instead of throwing.
  std::filesystem::create_directories(settings.data_dir, error);
  ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done;
  done.Attach(make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                           IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                           ICoreWebView2Environment*>(
      [web](HRESULT result, ICoreWebView2Environment* made) {
        return web->on_environment(web, result, made);
      }));
  const HRESULT result =
      (*factory)(nullptr, settings.data_dir.wstring().c_str(), nullptr, done.Get());
  // Only a failure to start counts here; later failures arrive through the callbacks.
  if (FAILED(result)) {
    return fail(Error(hresult_text(result)));  // the window goes with `window`
  }
  return window;
}

PageWindow::~PageWindow() {
  if (web_) {
    // window is cleared first so that pending callbacks stop. The host is then dropped and the
    // controller closed before the native window is destroyed.
    web_->window = nullptr;
    web_->host.reset();
    if (web_->controller) web_->controller->Close();
  }
  if (window_ != nullptr) {
    // With the user data cleared, window_proc sends the destroy messages to DefWindowProcW.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  if (icon_ != nullptr) DestroyIcon(icon_);
}

LRESULT CALLBACK PageWindow::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<PageWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // The pointer is null before create stores it and after the destructor clears it.
  if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  return self->handle(message, wparam, lparam);
}

LRESULT PageWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      fit_web_view();
      return 0;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      // The system's suggested rectangle for the new DPI is applied unchanged, and the view is
      // refitted to the new client area.
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      fit_web_view();
      return 0;
    }
    case WM_GETMINMAXINFO: {
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      // The minimum is rescaled for the current DPI each time, so 480 logical pixels at 120 dpi
      // become 600 before the frame is added.
      const SIZE least = outer_size(min_size_.cx, min_size_.cy, window_dpi(window_));
      limits->ptMinTrackSize = POINT{least.cx, least.cy};
      return 0;
    }
    case WM_CLOSE:
      // With a close handler set, the handler decides what happens; otherwise the window is only
      // hidden.
      if (handlers_.close_requested) {
        handlers_.close_requested();
      } else {
        hide();
      }
      return 0;  // kept, never destroyed by closing
    default:
      return DefWindowProcW(window_, message, wparam, lparam);
  }
}

void PageWindow::fit_web_view() {
  // There is nothing to fit before the controller exists.
  if (!web_ || !web_->controller) return;
  RECT client{};
  GetClientRect(window_, &client);
  web_->controller->put_Bounds(client);
}

bool PageWindow::run_script(const std::string& script) {
  return web_ && web_->host && web_->host->run_script(script);
}

void PageWindow::show() {
  ShowWindow(window_, SW_SHOW);
  if (web_ && web_->controller) web_->controller->put_IsVisible(TRUE);
  // Brings the window forward only when it ended up visible, not minimised and not already in
  // front.
  if (IsWindowVisible(window_) && !IsIconic(window_) && GetForegroundWindow() != window_) {
    SetForegroundWindow(window_);
    SetFocus(window_);
  }
}

void PageWindow::show_again() {
  // Restores the window from the minimised state first, then brings it to the front and focuses it
  // unconditionally.
  if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
  ShowWindow(window_, SW_SHOW);
  if (web_ && web_->controller) web_->controller->put_IsVisible(TRUE);
  SetForegroundWindow(window_);
  SetFocus(window_);
}

void PageWindow::hide() {
  ShowWindow(window_, SW_HIDE);
}

void PageWindow::set_icon(HICON icon) {
  // The window keeps its own copy, so the caller may destroy `icon`. Both sizes use that one copy,
  // and the previous copy is destroyed only after the window holds the new one.
  HICON copy = icon != nullptr ? CopyIcon(icon) : nullptr;
  SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(copy));
  SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(copy));
  if (icon_ != nullptr) DestroyIcon(icon_);
  icon_ = copy;
}

void show_missing_runtime_box(const std::string& text) {
  // Has no owner window, so it can be shown before any window exists.
  MessageBoxW(nullptr, widen(text).c_str(), L"Wendrel",
              MB_OK | MB_ICONERROR | MB_TOPMOST | MB_SETFOREGROUND);
}

}  // namespace wendrel::tray::win32
