// The work that needs the service, done by the workers of the link pipe, the service manager,
// elevated runs and the browser sign-in. Each request runs on a thread of its own that reports to
// the event loop only through the loop's proxy.
#pragma once

#include <memory>
#include <string>

#include "tray/desktop.hpp"
#include "tray/events.hpp"
#include "tray/sign_in.hpp"
#include "tray/worker_events.hpp"
#include "tray/worker_system.hpp"

namespace wendrel::tray {

// What a worker posts, as events of the event loop.
class ProxyWorkerEvents final : public WorkerEvents {
 public:
  explicit ProxyWorkerEvents(EventProxy proxy) : proxy_(std::move(proxy)) {}
  bool page_message(Json message) override;
  bool refresh() override;
  bool conversation_ended() override;
  bool quit_now() override;
  bool show_modal(Json modal) override;

 private:
  EventProxy proxy_;
};

class LinkPipeService final : public ServiceWork {
 public:
  // `system` and `sign_in` are the real ones in the program; tests shorten or replace them.
  LinkPipeService(EventProxy proxy, int language, WorkerSystem system = {},
                  SignInSettings sign_in = default_sign_in_settings());

  void start_conversation(SecretString request, AnswerReceiver answers) override;
  void start_sign_in(std::string provider, std::string portal,
                     page::SignInRequestBuilder make_request, AnswerReceiver answers) override;
  void start_fix(page::FixAction action) override;
  void start_set_logging(bool on) override;
  void start_stop_service() override;
  void start_remove_admin(const std::string& agent_id) override;

 private:
  std::shared_ptr<ProxyWorkerEvents> events_;
  int language_;
  WorkerSystem system_;
  SignInSettings sign_in_;
};

}  // namespace wendrel::tray
