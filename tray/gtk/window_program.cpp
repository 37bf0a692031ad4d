/*
 * Runs the GTK window process from start to exit. It brings autostart in line with this
 * executable, keeps one instance per user through a lock in the runtime folder, then opens the
 * display and wires the tray icon, the page window, the service worker and the poller thread to
 * one event queue. Every producer posts through the queue's proxy, and the queue's wake callback
 * schedules `drain` as a GLib idle source, so the App handles events only on the main thread.
 * Shutdown closes the queue first, then releases the window, stops the stop watch and joins the
 * poller.
 */
#include "tray/gtk/window_program.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/known_folders.hpp"
#include "runtime/binding_files.hpp"
#include "tray/app.hpp"
#include "tray/autostart.hpp"
#include "tray/gtk/gtk_desktop.hpp"
#include "tray/gtk/window_host.hpp"
#include "tray/link_pipe_service.hpp"
#include "tray/page/texts.hpp"
#include "tray/poller.hpp"
#include "tray/single_instance.hpp"
#include "tray/stop_watch.hpp"

namespace wendrel::tray {
namespace {

// The state folder the service writes: WENDREL_STATE_DIR when set and not empty, else the folder
// "Wendrel" in the machine's program data.
std::filesystem::path window_state_dir() {
  const char* value = std::getenv("WENDREL_STATE_DIR");
  if (value != nullptr && *value != '\0') return value;
  const auto data = platform::known_folder_path(platform::KnownFolder::ProgramData);
  return data.value_or(platform::program_data_fallback()) / "Wendrel";
}

// WENDREL_PAINT_FALLBACK_MS: how long a new window waits for its page's first paint before it
// shows anyway (a slow machine may need longer); 1.5 s when unset or not a number.
std::chrono::milliseconds paint_fallback_setting() {
  const char* value = std::getenv("WENDREL_PAINT_FALLBACK_MS");
  // Any non-digit (a sign, a space) or more than nine digits falls back to 1.5 s; nine digits at
  // most keep strtol well inside long. For example "3000" gives 3 s, "-5" gives 1.5 s, "0" means
  // no wait.
  if (value == nullptr || *value == '\0' || std::strlen(value) > 9 ||
      std::strspn(value, "0123456789") != std::strlen(value)) {
    return std::chrono::milliseconds(1500);
  }
  return std::chrono::milliseconds(std::strtol(value, nullptr, 10));
}

struct Loop {
  std::shared_ptr<EventQueue> queue;
  App* app = nullptr;
};

// Handles queued events until the queue is empty and removes itself as an idle source; the queue's
// wake callback adds it again.
gboolean drain(gpointer data) {
  auto* loop = static_cast<Loop*>(data);
  while (auto event = loop->queue->take()) {
    loop->app->on_event(std::move(*event));
    // Events after the one that quits are not handled.
    if (loop->app->quit()) {
      loop->queue->close();
      break;
    }
  }
  return G_SOURCE_REMOVE;
}

gboolean on_stop_signal(gpointer data) {
  (void)static_cast<EventQueue*>(data)->post(QuitNowEvent{});
  return G_SOURCE_CONTINUE;
}

// A private folder for the icon files when the user has no runtime folder.
std::filesystem::path fallback_icon_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "wendrel-icons-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place and makes the folder with mode 0700; on failure the empty
  // path leaves the icon folder unset.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace

int run_window_program(bool open_at_start) {
  g_set_prgname("Pellandor.Wendrel");
  g_set_application_name("Wendrel");

  // Done before the instance check, so a second instance also keeps autostart in line.
  if (auto program = platform::current_executable_path()) {
    XdgAutostart autostart = XdgAutostart::from_environment();
    follow_autostart(autostart, *program);
  }

  const InstanceEnv env = InstanceEnv::from_process();
  const std::optional<std::filesystem::path> run_dir = runtime_dir(env);
  const std::string user = user_name(env);
  std::optional<std::filesystem::path> marker;
  if (run_dir) {
    marker = open_marker_path(*run_dir, user);
    const InstanceLock lock = take_instance_lock(lock_file_path(*run_dir, user));
    // A second instance only leaves the open marker when asked to open at start, then exits with
    // 0.
    if (lock.outcome == LockOutcome::Second) {
      if (open_at_start) (void)write_open_marker(*marker);
      return 0;
    }
    if (lock.outcome == LockOutcome::First) {
      (void)consume_open_marker(*marker);
    } else {
      std::cerr << "wendrel: cannot take the single-instance lock in " << run_dir->string()
                << "; running without it" << std::endl;
    }
  } else {
    std::cerr << "wendrel: no private runtime folder; running without the single-instance lock"
              << std::endl;
  }

  const int language = page::user_language();
  const std::filesystem::path state_dir = window_state_dir();

  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    std::cerr << "Wendrel: cannot open the display" << std::endl;
    return 1;
  }

  // `loop` lives in this frame until return, and the idle callbacks point at it.
  Loop loop;
  // Events are taken on the main thread only, from inside its main loop.
  loop.queue = std::make_shared<EventQueue>([&loop] { g_idle_add(drain, &loop); });
  EventProxy proxy(loop.queue);
  // A stop signal (the session ending, Ctrl-C) quits as the menu's quit does.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(signal_number, on_stop_signal, loop.queue.get());
  }

  std::filesystem::path icon_dir = run_dir ? *run_dir / "wendrel-tray-icons" : fallback_icon_dir();
  std::error_code ec;
  std::filesystem::create_directories(icon_dir, ec);
  GtkDesktop desktop(icon_dir, proxy);
  App* running = nullptr;
  // The close handler reaches the App through `running`, set only once the App exists, since the
  // window host is built first.
  PageWindowHost window(proxy, state_dir, language, [&running] {
    if (running != nullptr) running->close_requested();
  });
  window.set_paint_fallback(paint_fallback_setting());
  LinkPipeService service(proxy, language);
  XdgAutostart autostart = XdgAutostart::from_environment();

  const bool toasts = toasts_enabled(std::getenv("WENDREL_NOTIFY"));
  NotifyToaster toaster;
  StopWatch stop_watch;
  PollerSettings settings{state_dir, marker, toasts, language};
  std::thread poller = start_poller(proxy, settings, toaster, stop_watch);

  App app(start_state(proxy, state_dir, language, open_at_start), desktop, window, service,
          autostart);
  loop.app = &app;
  running = &app;

  app.start();
  // Events posted while starting are handled at once; if one of them quits, the main loop is never
  // entered.
  drain(&loop);
  if (!app.quit()) gtk_main();

  loop.queue->close();
  window.release();
  stop_watch.stop();
  poller.join();
  const int code = desktop.exit_code();
  // Only a temporary icon folder is removed; the one in the runtime folder stays.
  if (!run_dir && !icon_dir.empty()) std::filesystem::remove_all(icon_dir, ec);
  return code;
}

}  // namespace wendrel::tray
