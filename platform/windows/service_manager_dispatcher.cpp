// The service side: the dispatcher that runs the service's entry, the control handler and the
// status reports.
#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/service_manager.hpp"
#include "platform/windows/service_status.hpp"
#include "platform/windows/win32.hpp"

namespace wendrel::platform {

struct ServiceStatusHandle::Channel {
  SERVICE_STATUS_HANDLE handle = nullptr;
};

namespace {

// What the dispatcher's callbacks reach: the service's entry. The manager calls without a
// context, so it is held here for the process's life.
struct Dispatch {
  std::wstring name;
  ServiceMain main;
};

Dispatch& dispatch() {
  static Dispatch state;
  return state;
}

void WINAPI service_entry(DWORD count, LPWSTR* arguments) {
  std::vector<std::string> texts;
  for (DWORD i = 0; i < count; ++i)
    texts.push_back(win32::narrow(arguments[i]));
  dispatch().main(std::move(texts));
}

DWORD WINAPI control_entry(DWORD control, DWORD, LPVOID, LPVOID context) {
  return (*static_cast<ServiceControlHandler*>(context))(control);
}

}  // namespace

ScResult<void> run_service_dispatcher(std::string_view name, ServiceMain main) {
  Dispatch& state = dispatch();
  state.name = win32::wide(name);
  state.main = std::move(main);
  SERVICE_TABLE_ENTRYW table[] = {{state.name.data(), service_entry}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return fail(SystemError{GetLastError()});
  return {};
}

ServiceStatusHandle::ServiceStatusHandle(std::shared_ptr<Channel> channel)
    : channel_(std::move(channel)) {}

ScResult<void> ServiceStatusHandle::set_status(const ServiceStatus& status) const {
  SERVICE_STATUS native = windows::status_to_native(status);
  if (!SetServiceStatus(channel_->handle, &native)) return fail(SystemError{GetLastError()});
  return {};
}

ScResult<ServiceStatusHandle> register_service_control_handler(std::string_view name,
                                                               ServiceControlHandler handler) {
  // The manager may call the handler until the process ends: every handler registered stays.
  static std::mutex mutex;
  static std::vector<std::unique_ptr<ServiceControlHandler>> handlers;
  ServiceControlHandler* context = nullptr;
  {
    std::lock_guard<std::mutex> hold(mutex);
    handlers.push_back(std::make_unique<ServiceControlHandler>(std::move(handler)));
    context = handlers.back().get();
  }
  const std::wstring wide_name = win32::wide(name);
  SERVICE_STATUS_HANDLE status =
      RegisterServiceCtrlHandlerExW(wide_name.c_str(), control_entry, context);
  if (status == nullptr) return fail(SystemError{GetLastError()});
  auto channel = std::make_shared<ServiceStatusHandle::Channel>();
  channel->handle = status;
  return ServiceStatusHandle(std::move(channel));
}

}  // namespace wendrel::platform
