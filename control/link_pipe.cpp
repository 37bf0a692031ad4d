#include "control/link_pipe.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "control/link_handler.hpp"
#include "control/link_reply.hpp"
#include "control/link_request.hpp"
#include "control/window_connection.hpp"
#include "runtime/binding_files.hpp"
#include "runtime/portal_client.hpp"
#include "support/log.hpp"

namespace wendrel {
namespace {

using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& pipe_log() {
  static const auto logger = log::logger(kLinkPipeLogTarget);
  return logger;
}

// "30 s", or "250 ms" for a time that is not whole seconds.
std::string duration_text(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + " s";
  return std::to_string(time.count()) + " ms";
}

// What is left of `until`, at most `cap`; never below zero.
std::chrono::milliseconds remaining(Clock::time_point until, std::chrono::milliseconds cap) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) return std::chrono::milliseconds(0);
  return std::min(left, cap) + std::chrono::milliseconds(1);
}

// The clock of one conversation, shared with its watchdog.
struct ConversationClock {
  std::mutex mutex;
  Clock::time_point deadline;
  std::atomic<bool> finished{false};
  // The final line is being written: the conversation is over for its client, and a client
  // that connects now waits for its turn instead of being turned away.
  std::atomic<bool> answered{false};
  platform::PipeEvent wake;
};

}  // namespace

struct LinkPipeServer::Impl {
  NoticeSender notices;
  LinkPipeSettings settings;
  platform::PipeEvent stopping;
  Clock::time_point last_accept_warning{};
  std::uint64_t accept_failures_unlogged = 0;

  Impl(NoticeSender n, LinkPipeSettings s) : notices(std::move(n)), settings(std::move(s)) {}

  // Waits `time` or until stopped; true when stopped.
  bool pause(std::chrono::milliseconds time) const { return stopping.wait(time); }

  std::optional<platform::PipeListener> create() {
    for (;;) {
      if (stopping.is_set()) return std::nullopt;
      Result<platform::PipeListener> listener = fail(Error("not created"));
      auto folder = platform::check_link_pipe_folder(settings.path.parent_path());
      listener = folder ? platform::PipeListener::create(settings.path)
                        : Result<platform::PipeListener>(std::move(folder).failure());
      if (listener) {
        log::info(pipe_log(), "link pipe " + std::string(platform::kLinkPipeName) + " ready",
                  {{"path", settings.path}});
        return std::move(*listener);
      }
      log::error(pipe_log(), "cannot create the link pipe " + std::string(platform::kLinkPipeName) +
                                 ": " + listener.error().display() + "; trying again in " +
                                 duration_text(settings.creation_retry));
      if (pause(settings.creation_retry)) return std::nullopt;
    }
  }

  // A failed wait for a client: pause, and log at most once a minute.
  void accept_failed(const Error& error) {
    const auto now = Clock::now();
    if (now - last_accept_warning >= std::chrono::minutes(1)) {
      log::warn(pipe_log(), "cannot take a link pipe client: " + error.display(),
                {{"failures_since_last_report", accept_failures_unlogged}});
      last_accept_warning = now;
      accept_failures_unlogged = 0;
    } else {
      ++accept_failures_unlogged;
    }
    (void)pause(settings.accept_pause);
  }

  void serve(const platform::PipeListener& listener) {
    for (;;) {
      auto client = listener.accept(stopping);
      if (!client) {
        accept_failed(client.error());
        continue;
      }
      if (!*client) return;
      converse(listener, std::move(**client));
    }
  }

  // The watchdog of one conversation: cuts it at its deadline (or when the server stops) and
  // turns away every client that connects meanwhile.
  void watch(const platform::PipeListener& listener, const platform::PipeConnection& connection,
             ConversationClock& clock) const {
    bool cut = false;
    while (!clock.finished.load()) {
      Clock::time_point deadline;
      {
        std::lock_guard<std::mutex> hold(clock.mutex);
        deadline = clock.deadline;
      }
      const bool stop_now = stopping.is_set();
      if (!cut && (Clock::now() >= deadline || stop_now)) {
        if (!stop_now)
          log::warn(pipe_log(), "link conversation timed out; disconnecting the client");
        connection.shutdown();
        cut = true;
      }
      const auto wait = cut ? settings.watchdog_tick : remaining(deadline, settings.watchdog_tick);
      // Once stopping, the stop event stays set: it is left out.
      const auto answered = [&clock] { return clock.answered.load(); };
      if (stop_now) {
        (void)listener.wait_during_conversation({&clock.wake}, wait, answered);
      } else {
        (void)listener.wait_during_conversation({&clock.wake, &stopping}, wait, answered);
      }
    }
  }

  void converse(const platform::PipeListener& listener, platform::PipeConnection connection) {
    const platform::PeerCredentials peer = connection.peer();
    log::info(pipe_log(), "link request from the window",
              {{"client_pid", peer.pid}, {"session", peer.session}});
    const auto started_at = Clock::now();
    ConversationClock clock;
    clock.deadline = started_at + settings.request_limit;
    if (!clock.wake.valid()) {
      log::warn(pipe_log(),
                "link conversation failed: " + Error("the system gave no event")
                                                   .context("prepare the conversation's watchdog")
                                                   .display());
      // Nothing was written: the client is let go at once.
      connection.shutdown();
      return;
    }
    std::thread watchdog;
    try {
      watchdog = std::thread([&] { watch(listener, connection, clock); });
    } catch (const std::system_error& e) {
      // A conversation is never run without its watchdog.
      log::warn(pipe_log(), "link conversation failed: " +
                                Error::from_code(e.code()).context("start the watchdog").display());
      connection.shutdown();
      return;
    }

    {
      // Every line is written whole; the final one (type "done", the last member) marks the
      // conversation answered just before it goes out.
      WindowConnection window([&connection](std::span<char> into) { return connection.read(into); },
                              [&connection, &clock](std::string_view bytes) {
                                constexpr std::string_view kFinal = "\"type\":\"done\"}\n";
                                if (bytes.size() >= kFinal.size() &&
                                    bytes.substr(bytes.size() - kFinal.size()) == kFinal) {
                                  clock.answered.store(true);
                                }
                                return connection.write_all(bytes);
                              });
      auto request = parse_link_request(window);
      if (!request) {
        (void)write_reply(window, error_reply(request.error()));
      } else {
        {
          std::lock_guard<std::mutex> hold(clock.mutex);
          clock.deadline = started_at + settings.conversation_limit;
        }
        LinkHooks hooks;
        hooks.client_is_admin = connection.client_is_admin();
        hooks.hand_link = [this](std::string_view id) { return hand_link_to_service(notices, id); };
        hooks.hand_removal = [this](std::string_view id) {
          return hand_removal_to_service(notices, id, settings.removal_limit);
        };
        StateDir state_dir = settings.state_dir.value_or(default_state_dir());
        state_dir.in_service = true;
        const PortalClient client =
            portal_client(settings.portal_url.value_or(std::string(default_portal_url())));
        const Json line = handle_link_request(window, std::move(*request), client, state_dir,
                                              host_facts(), hooks);
        const auto error = line.find("error");
        if (error != line.end() && error->is_string()) {
          log::info(pipe_log(), "link request finished",
                    {{"ok", reply_ok(line)}, {"error", error->get<std::string>()}});
        } else {
          log::info(pipe_log(), "link request finished", {{"ok", reply_ok(line)}});
        }
      }
    }
    // The client reads the last line, or is cut at the deadline, while the watchdog still runs;
    // nothing after this can block.
    connection.finish();
    clock.finished.store(true);
    clock.wake.set();
    watchdog.join();
  }
};

LinkPipeServer::LinkPipeServer(NoticeSender notices, LinkPipeSettings settings)
    : impl_(std::make_unique<Impl>(std::move(notices), std::move(settings))) {}

LinkPipeServer::~LinkPipeServer() = default;

void LinkPipeServer::run() {
  auto listener = impl_->create();
  if (!listener) return;
  impl_->serve(*listener);
}

void LinkPipeServer::stop() {
  impl_->stopping.set();
}

void serve_link_pipe(NoticeSender notices) {
  LinkPipeServer server(std::move(notices), LinkPipeSettings{});
  server.run();
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace wendrel
