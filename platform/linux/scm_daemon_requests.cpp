// The daemon's answers to programs: opening the manager and services, the registration, start,
// controls and removal, each checked against the caller's rights.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/scm_daemon_state.hpp"
#include "platform/linux/scm_protocol.hpp"
#include "support/log.hpp"

namespace wendrel::platform::scm::scmd {
namespace {

// The right a control needs; none for a control that cannot be sent.
std::optional<std::uint32_t> right_for_control(std::uint32_t control) {
  // Controls 128 to 255 need the user-defined right; any other control not listed yields none, and
  // the caller refuses the request as an invalid parameter. For example, 200 maps to
  // kServiceUserDefinedControl and 300 to none.
  switch (control) {
    case kControlStop:
      return kServiceStop;
    case kControlPause:
    case kControlContinue:
      return kServicePauseContinue;
    case kControlInterrogate:
      return kServiceInterrogate;
    default:
      if (control >= 128 && control <= 255) return kServiceUserDefinedControl;
      return std::nullopt;
  }
}

// Checks a control against the accept flags from the service's last status report. Stop,
// pause/continue and shutdown each need their own flag.
bool control_accepted(std::uint32_t control, std::uint32_t accepted) {
  switch (control) {
    case kControlStop:
      return (accepted & kAcceptStop) != 0;
    case kControlPause:
    case kControlContinue:
      return (accepted & kAcceptPauseContinue) != 0;
    case kControlShutdown:
      return (accepted & kAcceptShutdown) != 0;
    default:
      return true;  // interrogate and user-defined controls always reach the handler
  }
}

// Returns the refusal code for a configuration that cannot be stored, or none when it passes. Both
// create and change_config use it, so a stored record always passed these checks.
std::optional<std::uint32_t> validate_config(const ServiceConfig& config) {
  // Only the own-process service type is accepted.
  if (config.service_type != kServiceWin32OwnProcess) return kErrorInvalidParameter;
  if (config.start_type != kServiceAutoStart && config.start_type != kServiceDemandStart &&
      config.start_type != kServiceDisabled) {
    return kErrorInvalidParameter;
  }
  // Error control ranges over 0 to 3; 4 is refused.
  if (config.error_control > 3) return kErrorInvalidParameter;
  if (config.binary_path.empty() || config.binary_path.size() > kMaxLongText ||
      config.display_name.size() > kMaxShortText || config.account.size() > kMaxShortText) {
    return kErrorInvalidParameter;
  }
  // The account must map to an account kind; start() maps it again when spawning.
  if (!account_kind(config.account)) return kErrorInvalidServiceAccount;
  return std::nullopt;
}

}  // namespace

// Dispatches one request and returns its answer. No answer means a later event answers it: the
// first status report for a start, or the handler's reply for a control.
std::optional<Json> Daemon::serve(Client& client, const Json& request) {
  const auto op = member_text(request, "op");
  if (!op) return code_answer(kErrorInvalidParameter);
  if (*op == "open_manager") return open_manager(client, request);
  // Every op other than open_manager needs a connection that opened the manager first.
  if (!client.opened) return code_answer(kErrorInvalidHandle);
  if (*op == "create") return create_service(client, request);
  if (*op == "open") return open_service(client, request);
  if (*op == "local_service_account") {
    // Who LOCAL SERVICE is: no secret, and every program that prepares files for a service needs
    // it, so any opened connection may ask.
    return Json{{"code", kNoError},
                {"uid", static_cast<std::uint32_t>(service_account_.uid)},
                {"gid", static_cast<std::uint32_t>(service_account_.gid)}};
  }
  // Any other op names a service the connection holds a grant on.
  return service_request(client, request, *op);
}

// Opens the manager once per connection and records the granted rights for later checks such as
// create.
std::optional<Json> Daemon::open_manager(Client& client, const Json& request) {
  // A second open on the same connection is refused, not merged.
  if (client.opened) return code_answer(kErrorInvalidParameter);
  const auto access = member_u32(request, "access");
  if (!access) return code_answer(kErrorInvalidParameter);
  constexpr std::uint32_t kReadControl = 0x20000;
  constexpr std::uint32_t kQueryLockStatus = 0x0010;
  // Root may ask for everything; any other account may only connect, enumerate, query the lock
  // status and read control. For example, a non-root request that maps to include
  // kScManagerCreateService fails the mask test and is denied.
  const std::uint32_t allowed =
      client.caller.uid == 0
          ? kScManagerAllAccess
          : (kScManagerConnect | kScManagerEnumerateService | kQueryLockStatus | kReadControl);
  // Generic rights are mapped to specific ones before the test, so a generic request is judged by
  // what it expands to.
  const std::uint32_t wanted = map_generic_manager_rights(*access);
  if ((wanted & ~allowed) != 0) return code_answer(kErrorAccessDenied);
  client.opened = true;
  client.manager_access = wanted;
  return code_answer(kNoError);
}

// Registers a new service. The record goes to the store first, so a failed write leaves nothing in
// memory. The creator's connection then receives a grant for the rights it asked for.
Json Daemon::create_service(Client& client, const Json& request) {
  if ((client.manager_access & kScManagerCreateService) == 0) {
    return code_answer(kErrorAccessDenied);
  }
  const auto name = member_text(request, "name");
  const auto access = member_u32(request, "access");
  const auto config_it = request.find("config");
  if (!name || !access || config_it == request.end()) return code_answer(kErrorInvalidParameter);
  if (!valid_service_name(*name)) return code_answer(kErrorInvalidName);
  auto config = config_from_json(*config_it);
  if (!config) return code_answer(kErrorInvalidParameter);
  if (const auto refused = validate_config(*config)) return code_answer(*refused);
  const std::uint32_t wanted = map_generic_service_rights(*access);
  // Rights outside kServiceAllAccess are a malformed request, not a denial.
  if ((wanted & ~kServiceAllAccess) != 0) return code_answer(kErrorInvalidParameter);
  const std::string key = fold_name(*name);
  // Names are compared by their folded key, so two names that fold alike are the same service.
  if (Service* existing = find(key)) {
    return code_answer(existing->record.delete_pending ? kErrorServiceMarkedForDelete
                                                       : kErrorServiceExists);
  }
  Service service;
  service.record.name = *name;
  service.record.config = std::move(*config);
  // An empty display name falls back to the service name; change_config does the same.
  if (service.record.config.display_name.empty()) service.record.config.display_name = *name;
  // The service's access entries are derived from the record, so they match what was stored.
  service.access = access_of(service.record);
  // Each created service gets a new generation. A grant made for an earlier service with the same
  // key no longer matches, so it is treated as stale.
  service.generation = next_generation_++;
  service.status = stopped_status(kNoError);
  if (auto saved = store_.save(service.record); !saved) {
    log::error(logger(), "cannot write a service record",
               {{"service", *name}, {"error", saved.error()}});
    return code_answer(kErrorInternal);
  }
  // The creator is granted what it asked for without the check open_service makes against the
  // service's access entries.
  client.grants[key] = Grant{service.generation, wanted};
  log::info(logger(), "service created", {{"service", *name}, {"uid", client.caller.uid}});
  services_.emplace(key, std::move(service));
  return code_answer(kNoError);
}

// Adds rights on an existing service to this connection's grant, after checking them against the
// service's access entries for the caller.
Json Daemon::open_service(Client& client, const Json& request) {
  const auto name = member_text(request, "name");
  const auto access = member_u32(request, "access");
  if (!name || !access) return code_answer(kErrorInvalidParameter);
  if (!valid_service_name(*name)) return code_answer(kErrorInvalidName);
  const std::string key = fold_name(*name);
  Service* service = find(key);
  if (service == nullptr) return code_answer(kErrorServiceDoesNotExist);
  // A service marked for deletion can no longer be opened, though existing grants on it still
  // work.
  if (service->record.delete_pending) return code_answer(kErrorServiceMarkedForDelete);
  const std::uint32_t wanted = map_generic_service_rights(*access);
  const std::uint32_t granted = granted_rights(service->access, client.caller);
  if ((wanted & ~granted) != 0) return code_answer(kErrorAccessDenied);
  // Creates an empty grant if none exists. Grants accumulate: opening once with query-status and
  // again with start leaves both rights.
  Grant& grant = client.grants[key];
  // A grant from an earlier service with this key is dropped before the new rights are added.
  if (grant.generation != service->generation) grant = Grant{service->generation, 0};
  grant.access |= wanted;
  return code_answer(kNoError);
}

// Handles every op that works on one opened service. The request names the service and carries the
// handle's access, which is capped by the connection's grant.
std::optional<Json> Daemon::service_request(Client& client, const Json& request,
                                            const std::string& op) {
  const auto name = member_text(request, "name");
  const auto access = member_u32(request, "access");
  if (!name || !access) return code_answer(kErrorInvalidParameter);
  const std::string key = fold_name(*name);
  // Without a grant, the connection never opened this service and the handle is invalid.
  const auto grant = client.grants.find(key);
  if (grant == client.grants.end()) return code_answer(kErrorInvalidHandle);
  Service* found = find(key);
  if (found == nullptr || found->generation != grant->second.generation) {
    // The service this handle was opened on has been deleted.
    return code_answer(kErrorServiceMarkedForDelete);
  }
  Service& service = *found;
  // The handle's own access, never more than this connection was granted.
  const std::uint32_t held = map_generic_service_rights(*access) & grant->second.access;
  // True only when every bit of the right is held.
  const auto needs = [&](std::uint32_t right) { return (held & right) == right; };
  // Shared precondition of the configuration writes: the change-config right, and no pending
  // deletion. It returns the refusal to send, or none.
  const auto changing = [&]() -> std::optional<Json> {
    if (!needs(kServiceChangeConfig)) return code_answer(kErrorAccessDenied);
    if (service.record.delete_pending) return code_answer(kErrorServiceMarkedForDelete);
    return std::nullopt;
  };

  if (op == "query_status") {
    if (!needs(kServiceQueryStatus)) return code_answer(kErrorAccessDenied);
    return status_answer(service.status);
  }
  if (op == "query_status_process") {
    if (!needs(kServiceQueryStatus)) return code_answer(kErrorAccessDenied);
    Json answer = status_answer(service.status);
    // A process counts from its start until the service is reported stopped.
    const bool has_process =
        service.run && service.status.current_state != kServiceStopped && service.run->pid > 0;
    answer["process_id"] = has_process ? static_cast<std::uint32_t>(service.run->pid) : 0u;
    return answer;
  }
  if (op == "query_config") {
    if (!needs(kServiceQueryConfig)) return code_answer(kErrorAccessDenied);
    return Json{{"code", kNoError}, {"config", config_to_json(service.record.config)}};
  }
  if (op == "query_description") {
    if (!needs(kServiceQueryConfig)) return code_answer(kErrorAccessDenied);
    return Json{{"code", kNoError}, {"description", service.record.description}};
  }
  if (op == "query_failure_actions") {
    if (!needs(kServiceQueryConfig)) return code_answer(kErrorAccessDenied);
    return Json{{"code", kNoError},
                {"failure_actions", failure_actions_to_json(service.record.failure_actions)}};
  }
  if (op == "query_non_crash") {
    if (!needs(kServiceQueryConfig)) return code_answer(kErrorAccessDenied);
    return Json{{"code", kNoError}, {"on", service.record.failure_actions_on_non_crash}};
  }
  if (op == "query_security") {
    if (!needs(kServiceReadControl)) return code_answer(kErrorAccessDenied);
    // A service with no stored descriptor reports the default one.
    return Json{{"code", kNoError},
                {"sddl", service.record.security.value_or(std::string(kDefaultServiceDescriptor))}};
  }
  if (op == "change_config") {
    if (auto refused = changing()) return refused;
    const auto it = request.find("config");
    auto config = it == request.end() ? std::nullopt : config_from_json(*it);
    if (!config) return code_answer(kErrorInvalidParameter);
    if (const auto refused = validate_config(*config)) return code_answer(*refused);
    if (config->display_name.empty()) config->display_name = service.record.name;
    // Each write below keeps a copy of the record and restores it when the store write fails, so
    // memory and disk keep the same record.
    ServiceRecord before = service.record;
    service.record.config = std::move(*config);
    if (const auto code = save(service); code != kNoError) {
      service.record = std::move(before);
      return code_answer(code);
    }
    return code_answer(kNoError);
  }
  if (op == "set_binary_path") {
    if (auto refused = changing()) return refused;
    auto path = member_text(request, "binary_path");
    if (!path || path->empty() || path->size() > kMaxLongText) {
      return code_answer(kErrorInvalidParameter);
    }
    ServiceRecord before = service.record;
    service.record.config.binary_path = std::move(*path);
    if (const auto code = save(service); code != kNoError) {
      service.record = std::move(before);
      return code_answer(code);
    }
    return code_answer(kNoError);
  }
  if (op == "set_description") {
    if (auto refused = changing()) return refused;
    auto description = member_text(request, "description");
    if (!description || description->size() > kMaxLongText) {
      return code_answer(kErrorInvalidParameter);
    }
    ServiceRecord before = service.record;
    service.record.description = std::move(*description);
    if (const auto code = save(service); code != kNoError) {
      service.record = std::move(before);
      return code_answer(code);
    }
    return code_answer(kNoError);
  }
  if (op == "set_failure_actions") {
    if (auto refused = changing()) return refused;
    const auto it = request.find("failure_actions");
    auto actions = it == request.end() ? std::nullopt : failure_actions_from_json(*it);
    // Both a malformed list and one longer than kMaxFailureActions are refused.
    if (!actions || actions->actions.size() > kMaxFailureActions) {
      return code_answer(kErrorInvalidParameter);
    }
    // Restarting a service is starting it: the handle needs that right too.
    const bool restarts = std::any_of(
        actions->actions.begin(), actions->actions.end(),
        [](const FailureAction& action) { return action.type == FailureActionType::Restart; });
    // So a handle without the start right cannot arrange a restart through failure actions.
    if (restarts && !needs(kServiceStart)) return code_answer(kErrorAccessDenied);
    ServiceRecord before = service.record;
    service.record.failure_actions = std::move(*actions);
    if (const auto code = save(service); code != kNoError) {
      service.record = std::move(before);
      return code_answer(code);
    }
    return code_answer(kNoError);
  }
  if (op == "set_non_crash") {
    if (auto refused = changing()) return refused;
    const auto on = member_bool(request, "on");
    if (!on) return code_answer(kErrorInvalidParameter);
    ServiceRecord before = service.record;
    service.record.failure_actions_on_non_crash = *on;
    if (const auto code = save(service); code != kNoError) {
      service.record = std::move(before);
      return code_answer(code);
    }
    return code_answer(kNoError);
  }
  if (op == "set_security") {
    if (!needs(kServiceWriteDac)) return code_answer(kErrorAccessDenied);
    auto sddl = member_text(request, "sddl");
    if (!sddl || sddl->size() > kMaxLongText) return code_answer(kErrorInvalidParameter);
    // The descriptor is parsed before anything is saved, so an unreadable one changes nothing.
    auto entries = parse_descriptor(*sddl);
    if (!entries) return code_answer(kErrorInvalidSecurityDescriptor);
    ServiceRecord before = service.record;
    service.record.security = std::move(*sddl);
    if (const auto code = save(service); code != kNoError) {
      service.record = std::move(before);
      return code_answer(code);
    }
    // The live access entries change only after the record is on disk.
    service.access = std::move(*entries);
    return code_answer(kNoError);
  }
  if (op == "start") {
    if (!needs(kServiceStart)) return code_answer(kErrorAccessDenied);
    return start_request(client, service, request);
  }
  if (op == "control") {
    const auto control = member_u32(request, "control");
    if (!control) return code_answer(kErrorInvalidParameter);
    const auto right = right_for_control(*control);
    if (!right) return code_answer(kErrorInvalidParameter);
    if (!needs(*right)) return code_answer(kErrorAccessDenied);
    return control_request(client, service, *control);
  }
  if (op == "remove") {
    if (!needs(kServiceDelete)) return code_answer(kErrorAccessDenied);
    return remove_request(service);
  }
  return code_answer(kErrorInvalidParameter);
}

// Validates a start and either starts the process or queues the start. It answers now only on
// refusal.
std::optional<Json> Daemon::start_request(Client& client, Service& service, const Json& request) {
  std::vector<std::string> args;
  const auto it = request.find("args");
  // The args member must be present as an array, even when empty, with at most kMaxStartArguments
  // entries.
  if (it == request.end() || !it->is_array() || it->size() > kMaxStartArguments) {
    return code_answer(kErrorInvalidParameter);
  }
  for (const auto& arg : *it) {
    if (!arg.is_string()) return code_answer(kErrorInvalidParameter);
    args.push_back(arg.get<std::string>());
  }
  // The arguments travel on to the service in one line of the control channel. (They came
  // through the strict reader, so they are UTF-8 and render.)
  if (it->dump().size() > kMaxStartArgumentBytes) return code_answer(kErrorInvalidParameter);
  // The arguments are checked first; the service's state is checked after them.
  if (service.record.delete_pending) return code_answer(kErrorServiceMarkedForDelete);
  if (service.record.config.start_type == kServiceDisabled) {
    return code_answer(kErrorServiceDisabled);
  }
  if (shutting_down_) return code_answer(kErrorShutdownInProgress);
  // A queued start also counts as running, so a second start request is refused until the first is
  // settled.
  if (service.status.current_state != kServiceStopped || service.queued_start) {
    return code_answer(kErrorServiceAlreadyRunning);
  }
  if (service.run) {
    // The last process reported STOPPED but has not ended yet: the start waits for its end.
    service.queued_start = QueuedStart{client.id, std::move(args)};
    service.restart_at.reset();
    service.status = stopped_status(kNoError);
    service.status.current_state = kServiceStartPending;
    service.status.wait_hint = kStartWaitHint;
    return std::nullopt;
  }
  // The caller's id becomes the start waiter, answered by the first status report or by a failure
  // or timeout.
  const auto code = start(service, std::move(args), client.id);
  if (code != kNoError) return code_answer(code);
  return std::nullopt;  // answered at the first status report
}

// Sends a control to the running service and leaves the answer to the handler's reply, the control
// deadline, or settle_controls.
std::optional<Json> Daemon::control_request(Client& client, Service& service,
                                            std::uint32_t control) {
  // A service whose process already reported STOPPED takes no more controls, even while the
  // process lingers.
  if (service.status.current_state == kServiceStopped || !service.run ||
      service.run->reported_stopped) {
    return code_answer(kErrorServiceNotActive);
  }
  Run& run = *service.run;
  // Controls need a connected channel, the matching accept flag and room under
  // kMaxPendingControls.
  if (!run.connected || !run.channel.is_open() ||
      !control_accepted(control, service.status.controls_accepted) ||
      run.controls.size() >= kMaxPendingControls) {
    return code_answer(kErrorServiceCannotAcceptControl);
  }
  // Ids increase per run, so the handler's answer can be matched to its pending control.
  const std::uint64_t id = run.next_control++;
  if (!run.channel.queue(Json{{"op", "control"}, {"id", id}, {"control", control}})) {
    return code_answer(kErrorInvalidParameter);
  }
  // The deadline is checked in fire_timers, which answers with a request timeout.
  run.controls.push_back(
      PendingControl{id, client.id, control, Clock::now() + options_.control_timeout});
  return std::nullopt;  // answered with the handler's answer
}

// Marks the service for deletion and saves that. A stopped service is retired now; a running one
// is retired when it reports STOPPED or its process ends.
Json Daemon::remove_request(Service& service) {
  if (service.record.delete_pending) return code_answer(kErrorServiceMarkedForDelete);
  service.record.delete_pending = true;
  if (const auto code = save(service); code != kNoError) {
    // The flag is rolled back so memory matches the record still on disk.
    service.record.delete_pending = false;
    return code_answer(code);
  }
  service.restart_at.reset();
  // A start waiting for the previous process to end is refused, and the shown status goes back to
  // stopped.
  if (service.queued_start) {
    answer(service.queued_start->client, code_answer(kErrorServiceMarkedForDelete));
    service.queued_start.reset();
    service.status = stopped_status(kNoError);
  }
  log::info(logger(), "service marked for deletion", {{"service", service.record.name}});
  if (service.status.current_state == kServiceStopped) retire(service);
  return code_answer(kNoError);
}

// Returns a pointer into services_, valid until finish_deletions erases that entry.
Service* Daemon::find(const std::string& key) {
  auto it = services_.find(key);
  return it == services_.end() ? nullptr : &it->second;
}

// Writes the record and turns a store failure into kErrorInternal after logging it. Callers roll
// back their own changes.
std::uint32_t Daemon::save(Service& service) {
  if (auto saved = store_.save(service.record); !saved) {
    log::error(logger(), "cannot write a service record",
               {{"service", service.record.name}, {"error", saved.error()}});
    return kErrorInternal;
  }
  return kNoError;
}

}  // namespace wendrel::platform::scm::scmd
