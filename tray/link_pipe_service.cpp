/*
 * Turns each service request from the event loop into a detached worker thread and gives workers a
 * way back. ProxyWorkerEvents wraps each report as an event posted through the loop's proxy and
 * returns whether the post was accepted. All workers share one ProxyWorkerEvents through a shared
 * pointer, so it lives as long as any worker holds it.
 */
#include "tray/link_pipe_service.hpp"

#include <thread>
#include <utility>

#include "tray/pipe_client.hpp"
#include "tray/removal.hpp"
#include "tray/service_control.hpp"

namespace wendrel::tray {

bool ProxyWorkerEvents::page_message(Json message) {
  return proxy_.post(PageMessageEvent{std::move(message)});
}
bool ProxyWorkerEvents::refresh() {
  return proxy_.post(RefreshEvent{});
}
bool ProxyWorkerEvents::conversation_ended() {
  return proxy_.post(ConversationEndedEvent{});
}
bool ProxyWorkerEvents::quit_now() {
  return proxy_.post(QuitNowEvent{});
}
bool ProxyWorkerEvents::show_modal(Json modal) {
  return proxy_.post(ShowModalEvent{std::move(modal)});
}

LinkPipeService::LinkPipeService(EventProxy proxy, int language, WorkerSystem system,
                                 SignInSettings sign_in)
    : events_(std::make_shared<ProxyWorkerEvents>(std::move(proxy))),
      language_(language),
      system_(std::move(system)),
      sign_in_(std::move(sign_in)) {}

// The workers outlive the event loop's objects: each takes copies of what it uses, and ends once
// its next post is refused.

void LinkPipeService::start_conversation(SecretString request, AnswerReceiver answers) {
  // std::thread copies its arguments, so the worker keeps its own request, language and system
  // even after this object is gone; detached, it is never joined.
  std::thread(run_conversation, std::move(request), language_, events_, std::move(answers), system_)
      .detach();
}

void LinkPipeService::start_sign_in(std::string provider, std::string portal,
                                    page::SignInRequestBuilder make_request,
                                    AnswerReceiver answers) {
  // The job bundles what the browser sign-in worker needs: the shared events, the answer receiver,
  // the portal, provider, request builder and language.
  SignInJob job{
      events_,  std::move(answers), std::move(portal), std::move(provider), std::move(make_request),
      language_};
  std::thread(oauth_sign_in, std::move(job), system_, sign_in_).detach();
}

void LinkPipeService::start_fix(page::FixAction action) {
  // The page's fix action is mapped onto the worker's own enum; any value other than Install or
  // Start becomes Stop.
  const FixAction fix = action == page::FixAction::Install ? FixAction::Install
                        : action == page::FixAction::Start ? FixAction::Start
                                                           : FixAction::Stop;
  std::thread(service_action_worker, events_, fix, language_, system_).detach();
}

void LinkPipeService::start_set_logging(bool on) {
  std::thread(set_logging, events_, on, system_).detach();
}

void LinkPipeService::start_stop_service() {
  std::thread(stop_service_worker, events_, language_, system_).detach();
}

void LinkPipeService::start_remove_admin(const std::string& agent_id) {
  std::thread(remove_link_worker, events_, agent_id, language_, system_).detach();
}

}  // namespace wendrel::tray
