/*
 * Keeps at most one page window for the tray in slot_: open builds it hidden with the boot page
 * already holding the current view, and it appears only through show_on_first_paint. Most other
 * methods act only while slot_ holds a window. self_ points back at this host for callbacks that
 * run later; the destructor sets it to null so those callbacks do nothing.
 */
#include "tray/win32/window_host.hpp"

#include <cstdlib>
#include <thread>

#include "tray/page/texts.hpp"
#include "tray/page/window_files.hpp"
#include "tray/tray_texts.hpp"
#include "tray/win32/native_icon.hpp"

namespace wendrel::tray::win32 {
Win32WindowHost::Win32WindowHost(WindowHostSettings settings)
    : settings_(std::move(settings)), self_(std::make_shared<Win32WindowHost*>(this)) {}

Win32WindowHost::~Win32WindowHost() {
  *self_ = nullptr;
}

void Win32WindowHost::open(TrayState state) {
  // A shown window is raised again instead of rebuilt, so repeated opens never make a second
  // window.
  if (slot_) {
    if (slot_->shown) {
      slot_->show_again();
      page::window_log("window shown again (kept, not rebuilt)");
    }
    return;  // built but not painted yet: it shows itself
  }
  const auto created = std::chrono::steady_clock::now();
  Json view = page::current_view(settings_.state_dir, settings_.language);
  auto filled = std::make_shared<const std::string>(page::boot_page(settings_.language, view));

  IconHandle icon(state_icon(state));
  PageWindowSettings window_settings;
  window_settings.page = filled;
  window_settings.theme = page::theme_from_environment();
  const auto folder = page::user_folder();
  // With no user folder the data folder is an empty path.
  window_settings.data_dir = folder ? *folder / "WebView2" : std::filesystem::path();
  // Any value of WENDREL_DEVTOOLS, even an empty one, turns developer tools on.
  window_settings.developer_tools = _wgetenv(L"WENDREL_DEVTOOLS") != nullptr;
  window_settings.icon = icon.get();

  PageWindowHandlers handlers;
  EventProxy proxy = settings_.proxy;
  handlers.page_text = [proxy](SecretString text) {
    (void)proxy.post(PageTextEvent{std::move(text)});
  };
  handlers.close_requested = settings_.close_requested;
  handlers.defer = settings_.defer;
  // The weak pointer plus the null check let a late failure report skip a host that has been
  // destroyed.
  std::weak_ptr<Win32WindowHost*> weak = self_;
  handlers.failed = [weak, defer = settings_.defer](std::string description) {
    // Later, on the event loop: the callback that reports it runs inside the window's web view.
    defer([weak, description = std::move(description)] {
      auto self = weak.lock();
      if (self && *self != nullptr) (*self)->creation_failed(description);
    });
  };
  auto window = PageWindow::create(window_settings, std::move(handlers));
  // On failure slot_ stays empty, so the next open tries again.
  if (!window) {
    if (settings_.show_failure) {
      settings_.show_failure(page::missing_runtime_text(window.error().display()));
    }
    return;
  }
  (*window)->created = created;
  (*window)->last_view = std::move(view);
  page::window_log("window created hidden in " + std::to_string(page::elapsed_ms(created)) +
                   " ms, first state inside the page (" + std::to_string(filled->size()) +
                   " bytes)");
  slot_ = std::move(*window);
  // The thread captures only the proxy and the delay, never this, so it can outlive the host; a
  // show_on_first_paint call after the window is shown does nothing.
  std::thread([proxy, delay = settings_.paint_fallback] {
    std::this_thread::sleep_for(delay);
    (void)proxy.post(PaintFallbackEvent{});
  }).detach();
}

void Win32WindowHost::creation_failed(const std::string& description) {
  if (!slot_) return;
  // Dropping the window lets the next open build a fresh one.
  slot_.reset();
  if (settings_.show_failure) settings_.show_failure(page::missing_runtime_text(description));
}

void Win32WindowHost::push_view() {
  // Nothing is pushed before page_ready has marked the channel ready; the push result is ignored.
  if (!slot_ || !slot_->channel.ready()) return;
  (void)page::push_view_if_changed(slot_->channel, slot_->last_view,
                                   page::current_view(settings_.state_dir, settings_.language));
}

void Win32WindowHost::send_to_page(const Json& message) {
  if (slot_) slot_->channel.send(message);
}

void Win32WindowHost::bring_to_front() {
  if (slot_ && slot_->shown) slot_->show_again();
}

void Win32WindowHost::show_on_first_paint(std::string_view reason) {
  if (!slot_ || slot_->shown) return;
  // shown is set before show, so only the first of several calls shows the window and logs.
  slot_->shown = true;
  slot_->show();
  page::window_log("window shown " + std::to_string(page::elapsed_ms(slot_->created)) +
                   " ms after it was created (" + std::string(reason) + ")");
}

void Win32WindowHost::set_state_icon(TrayState state) {
  if (!slot_) return;
  IconHandle icon(win32::state_icon(state));
  slot_->set_icon(icon.get());  // none when it could not be made
}

void Win32WindowHost::page_ready() {
  if (slot_) slot_->channel.mark_ready();
}

void Win32WindowHost::hide() {
  if (slot_) slot_->hide();
}

Json Win32WindowHost::confirm_modal(bool stop) {
  const int language = settings_.language;
  return page::confirm_modal(
      [language](std::string_view key) { return std::string(page::page_text(language, key)); },
      tray_text(language, kQuitTray), stop);
}

void Win32WindowHost::release() {
  slot_.reset();
}

}  // namespace wendrel::tray::win32
