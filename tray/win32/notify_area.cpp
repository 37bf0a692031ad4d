/*
 * Keeps one notification-area icon on a hidden top-level window and turns the shell's callbacks
 * into tray events. The constructor registers the window class and creates the window with `this`
 * as its creation parameter; window_proc recovers the object and passes messages to handle, which
 * dispatches wake-ups, deferred work, icon clicks, menu commands and the taskbar-restart
 * broadcast. create_tray_icon has to come first: it stores the image and tooltip that add_icon
 * reuses on every re-add. set_tray_menu builds the popup whose command numbers come back as
 * "menu-N" ids. added_ says whether the shell holds the icon, and wanted_ says whether it should.
 */
#include "tray/win32/notify_area.hpp"

#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <memory>

#include "platform/open_url.hpp"
#include "tray/service_run.hpp"
#include "tray/win32/wide_text.hpp"

namespace wendrel::tray::win32 {
namespace {

constexpr wchar_t kWindowClass[] = L"WendrelTray";

// Copies into a fixed wide-character field and truncates to N-1 units, so the terminator always
// fits; for example, a 200-unit text copied into a 128-unit field keeps 127 units plus L'\0'.
template <std::size_t N>
void copy_text(wchar_t (&field)[N], const std::wstring& text) {
  const std::size_t length = std::min(text.size(), N - 1);
  std::wmemcpy(field, text.data(), length);
  field[length] = L'\0';
}

// The text cut to at most `units` UTF-16 units, not between the halves of a surrogate pair.
std::wstring cut(std::wstring text, std::size_t units) {
  if (text.size() <= units) return text;
  text.resize(units);
  // A trailing high surrogate (0xD800–0xDBFF) has lost its low half to the resize, so it is
  // dropped. Cutting to 127 units a text whose units 127 and 128 form a pair would leave unit 127
  // alone, so 126 units are returned.
  if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
  return text;
}

// Only identifies the icon by window and kIconId; callers set uFlags and the fields they change.
// cbSize tells the shell which layout of the structure is passed.
NOTIFYICONDATAW icon_data(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window;
  data.uID = kIconId;
  return data;
}

}  // namespace

// Doubles every ampersand so the menu shows it literally: "Save & Quit" becomes "Save && Quit".
std::wstring menu_text(const std::string& text) {
  std::wstring out;
  for (wchar_t c : widen(text)) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

std::wstring tooltip_text(const std::string& text) {
  // 127 units leave room for the terminator in the icon's 128-unit tooltip field.
  return cut(widen(text), 127);
}

NotifyAreaDesktop::NotifyAreaDesktop(EventProxy proxy, std::function<void()> wake)
    : proxy_(std::move(proxy)), wake_(std::move(wake)) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &NotifyAreaDesktop::window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kWindowClass;
  RegisterClassExW(&window_class);  // fails harmlessly when registered already
  // The id of the broadcast sent when the taskbar is created again. It is zero when registration
  // fails, and handle checks for that before comparing.
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // A hidden top-level window rather than a message-only one: only top-level windows hear the
  // broadcast of a restarted taskbar.
  window_ = CreateWindowExW(0, kWindowClass, L"Wendrel", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                            nullptr, instance, this);
}

NotifyAreaDesktop::~NotifyAreaDesktop() {
  release_tray_icon();
  if (window_ != nullptr) {
    // Clearing the user data before destroying the window makes window_proc hand the destroy
    // messages to DefWindowProcW instead of calling into an object that is being torn down.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

LRESULT CALLBACK NotifyAreaDesktop::window_proc(HWND window, UINT message, WPARAM wparam,
                                                LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<NotifyAreaDesktop*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Until CreateWindowExW returns, window_ is still null, so the creation messages go to
  // DefWindowProcW. The comparison also turns away any other window that uses this procedure.
  if (self == nullptr || self->window_ != window) {
    return DefWindowProcW(window, message, wparam, lparam);
  }
  return self->handle(message, wparam, lparam);
}

LRESULT NotifyAreaDesktop::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kWakeMessage) {
    if (wake_) wake_();
    return 0;
  }
  if (message == kRunMessage) {
    // Takes ownership of the function that defer allocated, so it is deleted after it runs, and
    // also when it is empty.
    std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));
    if (work && *work) (*work)();
    return 0;
  }
  if (message == kIconMessage) {
    // Version 4 puts the event in the low word and the icon's id in the high one; the older
    // versions send the mouse message alone, so the low word is the event either way.
    const UINT event = LOWORD(lparam);
    switch (event) {
      // The posted button number is 1 for left, 2 for middle and 3 for right.
      case WM_LBUTTONDBLCLK:
      case WM_RBUTTONDBLCLK:
      case WM_MBUTTONDBLCLK:
        (void)proxy_.post(
            TrayIconEvent{TrayIconEvent::Kind::DoubleClick, event == WM_LBUTTONDBLCLK   ? 1
                                                            : event == WM_RBUTTONDBLCLK ? 3
                                                                                        : 2});
        break;
      case WM_LBUTTONUP:
        (void)proxy_.post(TrayIconEvent{TrayIconEvent::Kind::Click, 1});
        break;
      case WM_CONTEXTMENU:
        show_menu();
        break;
      case WM_RBUTTONUP:
        if (!version4_) show_menu();  // version 4 follows it with WM_CONTEXTMENU
        break;
      default:
        break;
    }
    return 0;
  }
  // A high word of zero marks a menu choice rather than an accelerator or a control notification.
  if (message == WM_COMMAND && HIWORD(wparam) == 0) {
    // A chosen menu item: its command number is its id.
    (void)proxy_.post(MenuEvent{"menu-" + std::to_string(LOWORD(wparam))});
    return 0;
  }
  // If registration failed, taskbar_created_ is zero and would match the WM_NULL that show_menu
  // posts; the zero check keeps that from happening.
  if (message == taskbar_created_ && taskbar_created_ != 0) {
    if (wanted_) {
      // A restarted taskbar knows no icon; one that only says it restarted may still hold it,
      // so it is taken off first.
      NOTIFYICONDATAW data = icon_data(window_);
      Shell_NotifyIconW(NIM_DELETE, &data);
      added_ = false;
      // readded_ counts only successful re-adds. A failed add leaves added_ false while wanted_
      // stays true, so the next broadcast tries again.
      if (add_icon()) ++readded_;
    }
    return 0;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

// Adds the icon with the stored image and tooltip, then asks for version 4 behaviour. version4_
// records whether the shell accepted it, which decides whether a right-button release opens the
// menu itself.
bool NotifyAreaDesktop::add_icon() {
  NOTIFYICONDATAW data = icon_data(window_);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kIconMessage;
  data.hIcon = image_.get();
  copy_text(data.szTip, tooltip_);
  if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
  data.uVersion = NOTIFYICON_VERSION_4;
  version4_ = Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
  added_ = true;
  return true;
}

// Builds the popup recursively. Each entry with an action gets the next command number, and its
// "menu-N" id is recorded in `ids` under that action, so the ids match the ones handle posts for
// WM_COMMAND. Entries without an action get command 0, and a later entry with the same action
// overwrites the earlier id.
HMENU NotifyAreaDesktop::build_menu(const std::vector<MenuEntry>& entries, TrayMenuIds& ids) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return nullptr;
  for (const MenuEntry& entry : entries) {
    if (entry.kind == MenuEntry::Kind::Separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    const std::wstring text = menu_text(entry.text);
    const UINT state = entry.enabled ? MF_ENABLED : MF_GRAYED;
    if (entry.kind == MenuEntry::Kind::Submenu) {
      HMENU sub = build_menu(entry.items, ids);
      AppendMenuW(menu, MF_POPUP | MF_STRING | state, reinterpret_cast<UINT_PTR>(sub),
                  text.c_str());
      continue;
    }
    UINT command = 0;
    if (entry.action != MenuAction::None) {
      command = next_command_++;
      // WM_COMMAND carries the id in its low word only, so numbering wraps. After 65535 is handed
      // out, next_command_ becomes 65536 and is reset to 1.
      if (next_command_ > 0xFFFF) next_command_ = 1;
      const std::string id = "menu-" + std::to_string(command);
      switch (entry.action) {
        case MenuAction::Open:
          ids.open_id = id;
          break;
        case MenuAction::Portal:
          ids.portal_id = id;
          break;
        case MenuAction::Logs:
          ids.logs_id = id;
          break;
        case MenuAction::Quit:
          ids.quit_id = id;
          break;
        case MenuAction::Stop:
          ids.stop_id = id;
          break;
        case MenuAction::None:
          break;
      }
    }
    AppendMenuW(menu, MF_STRING | state, command, text.c_str());
  }
  return menu;
}

void NotifyAreaDesktop::release_menu() {
  if (menu_ != nullptr) DestroyMenu(menu_);  // its submenus go with it
  menu_ = nullptr;
}

void NotifyAreaDesktop::show_menu() {
  // No menu has been built yet, so there is nothing to show.
  if (menu_ == nullptr) return;
  POINT at{};
  GetCursorPos(&at);
  // The menu closes when the person clicks elsewhere only while the window is in front.
  SetForegroundWindow(window_);
  // Without TPM_RETURNCMD the call blocks until the menu closes, and the chosen item arrives at
  // window_ as WM_COMMAND.
  TrackPopupMenuEx(menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, window_, nullptr);
  // An empty message is posted after tracking, paired with the SetForegroundWindow call above.
  PostMessageW(window_, WM_NULL, 0, 0);
}

// Fails when there is no window or the shell refuses the icon. wanted_ is set only after a
// successful add, and the menu ids come from set_tray_menu.
std::optional<TrayMenuIds> NotifyAreaDesktop::create_tray_icon(TrayState state,
                                                               const std::string& tooltip,
                                                               const std::vector<MenuEntry>& menu) {
  if (window_ == nullptr) return std::nullopt;
  image_ = IconHandle(win32::state_icon(state));
  tooltip_ = tooltip_text(tooltip);
  if (!add_icon()) return std::nullopt;
  wanted_ = true;
  return set_tray_menu(menu);
}

TrayMenuIds NotifyAreaDesktop::set_tray_menu(const std::vector<MenuEntry>& menu) {
  TrayMenuIds ids;
  // The new menu is built before the old one is released. A failed build leaves menu_ null, so
  // show_menu then does nothing.
  HMENU fresh = build_menu(menu, ids);
  release_menu();
  menu_ = fresh;
  return ids;
}

void NotifyAreaDesktop::set_tray_image(TrayState state) {
  IconHandle image(win32::state_icon(state));
  // A state with no loadable icon keeps the current image.
  if (image.get() == nullptr) return;
  image_ = std::move(image);
  // Before the icon is added only the stored image changes, and add_icon picks it up later.
  if (!added_) return;
  NOTIFYICONDATAW data = icon_data(window_);
  data.uFlags = NIF_ICON;
  data.hIcon = image_.get();
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void NotifyAreaDesktop::set_tray_tooltip(const std::string& tooltip) {
  tooltip_ = tooltip_text(tooltip);
  // Before the icon is added only the stored text changes; add_icon uses it later.
  if (!added_) return;
  NOTIFYICONDATAW data = icon_data(window_);
  data.uFlags = NIF_TIP | NIF_SHOWTIP;
  copy_text(data.szTip, tooltip_);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void NotifyAreaDesktop::release_tray_icon() {
  {
    // Shares the lock with show_balloon, which may run on another thread, so a balloon cannot be
    // sent between the delete and the clearing of wanted_.
    std::lock_guard lock(balloon_mutex_);
    if (added_) {
      NOTIFYICONDATAW data = icon_data(window_);
      Shell_NotifyIconW(NIM_DELETE, &data);
    }
    added_ = false;
    wanted_ = false;
  }
  release_menu();
}

bool NotifyAreaDesktop::show_balloon(const std::string& title, const std::string& body) {
  std::lock_guard lock(balloon_mutex_);
  if (!wanted_ || window_ == nullptr) return false;
  NOTIFYICONDATAW data = icon_data(window_);
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = NIIF_INFO;
  // Title and body are cut to the 64-unit and 256-unit fields minus their terminators.
  copy_text(data.szInfoTitle, cut(widen(title), 63));
  copy_text(data.szInfo, cut(widen(body), 255));
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

void NotifyAreaDesktop::defer(std::function<void()> work) {
  // Moved to the heap so its pointer fits in the message's LPARAM. handle takes ownership when
  // kRunMessage arrives; here it is deleted when there is no window or posting fails.
  auto* held = new std::function<void()>(std::move(work));
  if (window_ == nullptr ||
      !PostMessageW(window_, kRunMessage, 0, reinterpret_cast<LPARAM>(held))) {
    delete held;
  }
}

void NotifyAreaDesktop::open_uri(const std::string& uri) {
  (void)platform::open_url(uri);
}

void NotifyAreaDesktop::open_folder(const std::filesystem::path& folder) {
  // Opens the folder with the shell's "open" verb and no owner window.
  ShellExecuteW(nullptr, L"open", folder.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

ServiceRun NotifyAreaDesktop::query_service() {
  return query_service_run();
}

void NotifyAreaDesktop::end_loop(int code) {
  // The code is kept for exit_code(), and PostQuitMessage ends the message loop with the same
  // value.
  exit_code_ = code;
  PostQuitMessage(code);
}

}  // namespace wendrel::tray::win32
