// The service store: one JSON file per registered service in the manager's folder, each replaced
// atomically (a temporary file written and flushed, then moved over the old one).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_manager.hpp"
#include "support/result.hpp"

namespace wendrel::platform::scm {

// Everything the manager keeps about one service.
struct ServiceRecord {
  std::string name;
  ServiceConfig config;
  std::string description;
  FailureActions failure_actions;
  bool failure_actions_on_non_crash = false;
  std::optional<std::string> security;  // the access list's text; none: the default
  bool delete_pending = false;          // removed while running; goes once stopped
  friend bool operator==(const ServiceRecord&, const ServiceRecord&) = default;
};

// Names are 1 to 256 printable ASCII characters without "/" and "\"; they compare without regard
// to letter case.
bool valid_service_name(std::string_view name);
// The name in the form used for comparing and for the file name: ASCII letters in lower case.
std::string fold_name(std::string_view name);

// The record as the text of its file (none when a text in it is not UTF-8), and back (none when
// the text does not read as a record).
std::optional<std::string> record_text(const ServiceRecord& record);
std::optional<ServiceRecord> record_from_text(std::string_view text);

class ServiceStore {
 public:
  explicit ServiceStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Creates the folder (mode 0700) when it is missing; refuses one that is a link, is not a
  // folder or is owned by another account; narrows its mode to 0700.
  Result<void> prepare() const;
  // Every record that reads, with a warning text for each file that does not; leftover temporary
  // files are deleted.
  Result<std::vector<ServiceRecord>> load(std::vector<std::string>& warnings) const;
  Result<void> save(const ServiceRecord& record) const;
  Result<void> erase(std::string_view name) const;

  std::filesystem::path file_of(std::string_view name) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace wendrel::platform::scm
