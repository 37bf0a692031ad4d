// The link pipe as the named pipe "\\.\pipe\Wendrel-service".
#include "platform/link_pipe.hpp"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/service_manager.hpp"
#include "platform/windows/win32.hpp"

namespace wendrel::platform {
namespace {

// Network logons are denied; SYSTEM and LOCAL SERVICE (the service's account) have every right;
// Administrators and interactive users may read and write but not create another instance
// (0x12019b lacks the right to append data, which for a pipe is that right). Nothing inherited.
constexpr wchar_t kPipeSecurity[] =
    L"D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;LS)(A;;0x12019b;;;BA)(A;;0x12019b;;;IU)";
constexpr DWORD kPipeBufferSize = 65536;
// The service whose process alone may serve the pipe.
constexpr std::string_view kServiceName = "Wendrel";

HANDLE handle_of(std::intptr_t native) {
  return reinterpret_cast<HANDLE>(native);
}

std::intptr_t native_of(HANDLE handle) {
  return handle == nullptr ? -1 : reinterpret_cast<std::intptr_t>(handle);
}

Error system_error(DWORD code) {
  return win32::error_of(code);
}

Failure<Error> last_error() {
  return fail(system_error(GetLastError()));
}

bool is_server_end(HANDLE pipe) {
  DWORD flags = 0;
  return GetNamedPipeInfo(pipe, &flags, nullptr, nullptr, nullptr) &&
         (flags & PIPE_SERVER_END) != 0;
}

// The process id of the running service, 0 when it does not run or cannot be asked.
std::uint32_t service_process_id() {
  auto manager = ServiceManagerHandle::open(kScManagerConnect);
  if (!manager) return 0;
  auto service = manager->open_service(kServiceName, kServiceQueryStatus);
  if (!service) return 0;
  auto status = service->query_status_process();
  if (!status || status->status.current_state != kServiceRunning) return 0;
  return status->process_id;
}

// While the pipe thread waits for a client, a set stop event ends the wait: the wait is
// cancelled, and a connection of our own completes it should the cancel not reach it.
struct AcceptWake {
  HANDLE pipe;
  std::wstring path;
};

void CALLBACK wake_accept(PVOID context, BOOLEAN) {
  const auto* wake = static_cast<const AcceptWake*>(context);
  CancelIoEx(wake->pipe, nullptr);
  HANDLE self = CreateFileW(wake->path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (self != INVALID_HANDLE_VALUE) CloseHandle(self);
}

}  // namespace

std::filesystem::path link_pipe_folder() {
  return std::filesystem::path(L"\\\\.\\pipe");
}

std::filesystem::path link_pipe_path() {
  return std::filesystem::path(L"\\\\.\\pipe\\Wendrel-service");
}

PipeEvent::PipeEvent() : native_(native_of(CreateEventW(nullptr, TRUE, FALSE, nullptr))) {}

PipeEvent::~PipeEvent() {
  if (valid()) CloseHandle(handle_of(native_));
}

bool PipeEvent::valid() const {
  return native_ != -1;
}

void PipeEvent::set() const {
  SetEvent(handle_of(native_));
}

bool PipeEvent::is_set() const {
  return wait(std::chrono::milliseconds(0));
}

bool PipeEvent::wait(std::chrono::milliseconds time) const {
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(time.count(), 0, 0x7FFFFFFF);
  return WaitForSingleObject(handle_of(native_), static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

Result<std::size_t> PipeConnection::read(std::span<char> into) const {
  DWORD got = 0;
  const DWORD size = static_cast<DWORD>(std::min<std::size_t>(into.size(), 0x7FFFFFFF));
  if (ReadFile(handle_of(native_), into.data(), size, &got, nullptr)) return got;
  const DWORD code = GetLastError();
  // The other end closed its handle, or the server ended the conversation: the end of the
  // stream.
  if (code == ERROR_BROKEN_PIPE) return std::size_t{0};
  if (code == ERROR_PIPE_NOT_CONNECTED && !is_server_end(handle_of(native_))) return std::size_t{0};
  if (code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_OPERATION_ABORTED) {
    return fail(Error(system_error(code).message(), ErrorKind::ConnectionReset));
  }
  return fail(system_error(code));
}

Result<void> PipeConnection::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    DWORD put = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 0x7FFFFFFF));
    if (!WriteFile(handle_of(native_), bytes.data(), size, &put, nullptr)) return last_error();
    if (put == 0) return fail(Error("the pipe accepted no bytes", ErrorKind::WriteZero));
    bytes.remove_prefix(put);
  }
  return {};
}

void PipeConnection::shutdown() const {
  if (!is_open()) return;
  HANDLE pipe = handle_of(native_);
  // Every read, write or flush pending on the pipe, in any thread, fails; the server's end also
  // drops its client.
  CancelIoEx(pipe, nullptr);
  if (is_server_end(pipe)) DisconnectNamedPipe(pipe);
}

void PipeConnection::finish() const {
  if (!is_open()) return;
  HANDLE pipe = handle_of(native_);
  FlushFileBuffers(pipe);
  DisconnectNamedPipe(pipe);
}

void PipeConnection::close() {
  if (is_open()) CloseHandle(handle_of(std::exchange(native_, -1)));
}

PeerCredentials PipeConnection::peer() const {
  PeerCredentials peer;
  HANDLE pipe = handle_of(native_);
  ULONG pid = 0;
  ULONG session = 0;
  if (is_server_end(pipe)) {
    peer.known = GetNamedPipeClientProcessId(pipe, &pid) != FALSE;
    if (!GetNamedPipeClientSessionId(pipe, &session)) session = 0;
  } else {
    peer.known = GetNamedPipeServerProcessId(pipe, &pid) != FALSE;
    if (!GetNamedPipeServerSessionId(pipe, &session)) session = 0;
  }
  peer.pid = peer.known ? pid : 0;
  peer.session = session;
  return peer;
}

bool PipeConnection::client_is_admin() const {
  if (!ImpersonateNamedPipeClient(handle_of(native_))) return false;
  HANDLE token = nullptr;
  // Opened as the process itself: the client's identity may not be allowed to open it.
  const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  // The pipe thread must never go on as the client.
  if (!RevertToSelf()) std::abort();
  if (!opened) return false;
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(sid);
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) {
    CloseHandle(token);
    return false;
  }
  // A token filtered by User Account Control holds Administrators only for denial, which the
  // check does not count: only an elevated administrator passes.
  BOOL member = FALSE;
  const BOOL checked = CheckTokenMembership(token, sid, &member);
  CloseHandle(token);
  return checked && member;
}

PipeListener::PipeListener(PipeListener&& other) noexcept
    : native_(std::exchange(other.native_, -1)), path_(std::move(other.path_)) {}

PipeListener& PipeListener::operator=(PipeListener&& other) noexcept {
  if (this != &other) {
    if (native_ != -1) CloseHandle(handle_of(native_));
    native_ = std::exchange(other.native_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PipeListener::~PipeListener() {
  if (native_ != -1) CloseHandle(handle_of(native_));
}

Result<PipeListener> PipeListener::create(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return last_error();
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // The first instance: creation fails when any process has a pipe of this name already, so
  // the service never serves on a pipe that someone else made first.
  HANDLE pipe =
      CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, kPipeBufferSize, kPipeBufferSize, 0, &attributes);
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  if (pipe == INVALID_HANDLE_VALUE) return fail(system_error(error));
  return PipeListener(native_of(pipe), path);
}

Result<std::optional<PipeConnection>> PipeListener::accept(const PipeEvent& stop) const {
  HANDLE pipe = handle_of(native_);
  if (stop.is_set()) return std::optional<PipeConnection>();
  AcceptWake wake{pipe, path_.wstring()};
  HANDLE waiter = nullptr;
  if (!RegisterWaitForSingleObject(&waiter, handle_of(stop.native()), wake_accept, &wake, INFINITE,
                                   WT_EXECUTEONLYONCE)) {
    return last_error();
  }
  const BOOL connected = ConnectNamedPipe(pipe, nullptr);
  const DWORD error = GetLastError();
  // Waits for a wake that is running to end, so `wake` outlives it.
  UnregisterWaitEx(waiter, INVALID_HANDLE_VALUE);
  if (stop.is_set()) {
    DisconnectNamedPipe(pipe);
    return std::optional<PipeConnection>();
  }
  // A client that connected before the wait began counts as connected.
  if (!connected && error != ERROR_PIPE_CONNECTED) {
    DisconnectNamedPipe(pipe);
    return fail(system_error(error));
  }
  HANDLE own = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), pipe, GetCurrentProcess(), &own, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    const DWORD duplicate_error = GetLastError();
    DisconnectNamedPipe(pipe);
    return fail(system_error(duplicate_error).context("duplicate the pipe handle"));
  }
  return std::optional<PipeConnection>(PipeConnection(native_of(own)));
}

bool PipeListener::wait_during_conversation(std::initializer_list<const PipeEvent*> events,
                                            std::chrono::milliseconds time,
                                            const std::function<bool()>&) const {
  // The one instance turns every other client away by itself.
  std::vector<HANDLE> handles;
  for (const PipeEvent* event : events)
    handles.push_back(handle_of(event->native()));
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(time.count(), 0, 0x7FFFFFFF);
  const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                            FALSE, static_cast<DWORD>(ms));
  return woke < WAIT_OBJECT_0 + handles.size();
}

Result<void> check_link_pipe_folder(const std::filesystem::path&) {
  return {};
}

Result<void> remove_link_pipe_folder(const std::filesystem::path&) {
  // The pipe namespace is the system's: the pipe goes with the service's last handle.
  return {};
}

Result<PipeConnection> connect_pipe(const std::filesystem::path& path) {
  // Identification only: a server may learn who the client is, never act as it, so a process
  // that took the pipe's name first gains nothing before the client finds it out.
  HANDLE pipe =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return last_error();
  return PipeConnection(native_of(pipe));
}

Result<PipeConnection> connect_link_pipe(const std::filesystem::path& path) {
  auto connection = connect_pipe(path);
  if (!connection) return connection;
  const std::uint32_t server = connection->peer().pid;
  const std::uint32_t service = service_process_id();
  if (server == 0 || server != service) {
    return fail(Error("the link pipe is served by process " + std::to_string(server) +
                          ", not by the Wendrel service (" + std::to_string(service) + ")",
                      ErrorKind::PermissionDenied));
  }
  return connection;
}

}  // namespace wendrel::platform
