// The window program on Windows: the start sequence up to the event loop (application user
// model id, autostart value followed, single-instance lock, language, state folder, DPI
// awareness), then the thread's message loop, through which the program's own events, the tray
// icon's and the web view's reach `App`.
#include "tray/win32/window_program.hpp"

#include <windows.h>
// after windows.h, which they need
#include <objbase.h>
#include <shobjidl.h>

#include <iostream>
#include <thread>

#include "platform/known_folders.hpp"
#include "runtime/binding_files.hpp"
#include "tray/app.hpp"
#include "tray/link_pipe_service.hpp"
#include "tray/page/texts.hpp"
#include "tray/poller.hpp"
#include "tray/single_instance.hpp"
#include "tray/stop_watch.hpp"
#include "tray/win32/notify_area.hpp"
#include "tray/win32/registry_autostart.hpp"
#include "tray/win32/wide_text.hpp"
#include "tray/win32/window_host.hpp"

namespace wendrel::tray::win32 {
namespace {

// WENDREL_STATE_DIR when set and not empty; else "Wendrel" in ProgramData (even an empty
// value), or in C:\ProgramData when that is unset.
std::filesystem::path window_state_dir() {
  const wchar_t* value = _wgetenv(L"WENDREL_STATE_DIR");
  if (value != nullptr && *value != L'\0') return value;
  const wchar_t* data = _wgetenv(L"ProgramData");
  return std::filesystem::path(data != nullptr ? data : L"C:\\ProgramData") / L"Wendrel";
}

struct Loop {
  std::shared_ptr<EventQueue> queue;
  App* app = nullptr;
};

void drain(Loop& loop) {
  if (loop.app == nullptr) return;
  while (auto event = loop.queue->take()) {
    loop.app->on_event(std::move(*event));
    if (loop.app->quit()) {
      loop.queue->close();
      break;
    }
  }
}

}  // namespace

int run_window_program(bool open_at_start) {
  (void)SetCurrentProcessExplicitAppUserModelID(L"Pellandor.Wendrel");

  if (auto program = platform::current_executable_path()) {
    RegistryAutostart autostart(*program);
    follow_autostart(autostart, *program);
  }

  const InstanceEnv env = InstanceEnv::from_process();
  const std::filesystem::path run_dir = runtime_dir(env).value_or(std::filesystem::path());
  const std::string user = user_name(env);
  const std::filesystem::path marker = open_marker_path(run_dir, user);
  if (take_instance_lock(lock_file_path(run_dir, user)).outcome != LockOutcome::First) {
    if (open_at_start) (void)write_open_marker(marker);
    return 0;
  }
  (void)consume_open_marker(marker);

  const int language = page::user_language();
  const std::filesystem::path state_dir = window_state_dir();

  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // The web view wants a single-threaded apartment on the thread of its window.
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  Loop loop;
  NotifyAreaDesktop* desktop_window = nullptr;
  loop.queue = std::make_shared<EventQueue>([&desktop_window] {
    if (desktop_window != nullptr) PostMessageW(desktop_window->window(), kWakeMessage, 0, 0);
  });
  EventProxy proxy(loop.queue);
  NotifyAreaDesktop desktop(proxy, [&loop] { drain(loop); });
  desktop_window = &desktop;

  App* running = nullptr;
  WindowHostSettings window_settings;
  window_settings.proxy = proxy;
  window_settings.state_dir = state_dir;
  window_settings.language = language;
  window_settings.close_requested = [&running] {
    if (running != nullptr) running->close_requested();
  };
  window_settings.defer = [&desktop](std::function<void()> work) {
    desktop.defer(std::move(work));
  };
  Win32WindowHost window(std::move(window_settings));
  LinkPipeService service(proxy, language);
  RegistryAutostart autostart = RegistryAutostart::for_running_program();

  const wchar_t* notify = _wgetenv(L"WENDREL_NOTIFY");
  const bool toasts = notify == nullptr || std::wstring_view(notify) != L"0";
  BalloonToaster toaster(desktop);
  StopWatch stop_watch;
  PollerSettings settings{state_dir, marker, toasts, language};
  std::thread poller = start_poller(proxy, settings, toaster, stop_watch);

  App app(start_state(proxy, state_dir, language, open_at_start), desktop, window, service,
          autostart);
  loop.app = &app;
  running = &app;

  app.start();
  drain(loop);
  if (!app.quit()) {
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  loop.queue->close();
  window.release();
  stop_watch.stop();
  poller.join();
  running = nullptr;
  return desktop.exit_code();
}

}  // namespace wendrel::tray::win32
