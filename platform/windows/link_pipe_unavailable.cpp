// The link pipe's side of the platform layer, until the Windows pipe code lands: no pipe can be
// made or reached (ERROR_CALL_NOT_IMPLEMENTED).
#include "platform/link_pipe.hpp"
#include "platform/windows/win32.hpp"

namespace wendrel::platform {
namespace {

// Every operation that cannot work here returns this same error.
Error unavailable() {
  return win32::error_of(ERROR_CALL_NOT_IMPLEMENTED);
}

}  // namespace

std::filesystem::path link_pipe_folder() {
  return L"\\\\.\\pipe";
}

// The path comes from kLinkPipeName, widened for the Windows path type.
std::filesystem::path link_pipe_path() {
  return std::filesystem::path(win32::wide(kLinkPipeName));
}

// The moved-from connection is left with fd_ at -1, the same value close() sets.
PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<std::size_t> PipeConnection::read(std::span<char>) const {
  return fail(unavailable());
}

Result<void> PipeConnection::write_all(std::string_view) const {
  return fail(unavailable());
}

// Nothing can be open, so there is nothing to cancel.
void PipeConnection::shutdown() const {}

void PipeConnection::close() {
  fd_ = -1;
}

// Default credentials: the peer is never known here.
PeerCredentials PipeConnection::peer() const {
  return {};
}

PipeListener::PipeListener(PipeListener&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

PipeListener& PipeListener::operator=(PipeListener&& other) noexcept {
  if (this != &other) {
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

PipeListener::~PipeListener() = default;

// Creation always fails, so no listener made here ever holds a valid fd_, and the defaulted
// destructor has nothing to release.
Result<PipeListener> PipeListener::create(const std::filesystem::path&) {
  return fail(unavailable());
}

Result<std::optional<PipeConnection>> PipeListener::try_accept() const {
  return fail(unavailable());
}

// There is no folder to check, so the check succeeds.
Result<void> check_link_pipe_folder(const std::filesystem::path&) {
  return {};
}

// No process is ever reported as the pipe's server.
bool is_link_pipe_server(std::uint32_t, const std::filesystem::path&) {
  return false;
}

Result<PipeConnection> connect_pipe(const std::filesystem::path&) {
  return fail(unavailable());
}

Result<PipeConnection> connect_link_pipe(const std::filesystem::path&) {
  return fail(unavailable());
}

}  // namespace wendrel::platform
