// The work that needs the service, in a program that cannot reach it: the window program has no
// link-pipe client yet. Every request is answered as when the service cannot be reached, with
// the reason the service manager gives (not installed, the manager not answering), and nothing
// changes.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "tray/desktop.hpp"
#include "tray/events.hpp"
#include "tray/page/facts.hpp"

namespace wendrel::tray {

// Why a request cannot reach the service, as a text for the page in `language`, from what the
// service manager says of the service.
std::string unreachable_reason(const page::ServiceFacts& service, int language);

class UnreachableService final : public ServiceWork {
 public:
  // `service` reads the service's facts afresh (the system's manager by default).
  UnreachableService(
      EventProxy proxy, int language,
      std::function<page::ServiceFacts()> service = [] { return page::service_facts(); });

  void start_conversation() override;
  void start_sign_in(const std::string& provider) override;
  void start_fix(page::FixAction action) override;
  void start_set_logging(bool on) override;
  void start_stop_service() override;
  void start_remove_admin(const std::string& agent_id) override;

 private:
  // A finished, failed enrolment that says why.
  Json failed_enrolment();
  // The failed enrolment, then the end of the conversation.
  void fail_conversation();

  EventProxy proxy_;
  int language_;
  std::function<page::ServiceFacts()> service_;
};

}  // namespace wendrel::tray
