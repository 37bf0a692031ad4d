/*
 * Stores each registered service as one pretty-printed JSON file, named by its case-folded name,
 * in a private folder. record_text and record_from_text convert a record to and from that text,
 * and reading requires every member to be present. prepare must run first: it creates the folder
 * or checks that it belongs to this account and narrows its mode. load rebuilds all records at
 * start-up and turns unreadable files into warnings rather than errors. save writes through a
 * temporary file and a rename, and erase deletes a record's file; both then sync the folder.
 */
#include "platform/linux/scm_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "platform/linux/scm_protocol.hpp"
#include "support/json.hpp"

namespace wendrel::platform::scm {
namespace {

constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kTemporarySuffix = ".json.tmp";
// Files larger than 1 MiB are not read at load and get a warning instead.
constexpr std::size_t kMaxRecordFile = 1024 * 1024;

// Turns an errno value into an Error that carries which operation on which path failed.
Error system_error(int code, std::string context) {
  return Error::from_code(std::error_code(code, std::system_category()))
      .context(std::move(context));
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Bytes outside 0x20 to 0x7e are rejected, so every UTF-8 multibyte character is too. Excluding
// '/' keeps a name from reaching outside the folder once it becomes a file name.
bool valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (const char c : name) {
    if (c < 0x20 || c > 0x7e || c == '/' || c == '\\') return false;
  }
  return true;
}

// Only A to Z are changed, for example "MyService" becomes "myservice". Other bytes pass through
// unchanged.
std::string fold_name(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

std::optional<std::string> record_text(const ServiceRecord& record) {
  // OrderedJson keeps the members in the order they are set, so the same record always gives the
  // same text.
  OrderedJson actions = OrderedJson::array();
  for (const auto& action : record.failure_actions.actions) {
    actions.push_back(OrderedJson{{"type", static_cast<std::uint32_t>(action.type)},
                                  {"delay_ms", action.delay_ms}});
  }
  OrderedJson value;
  value["name"] = record.name;
  value["display_name"] = record.config.display_name;
  value["service_type"] = record.config.service_type;
  value["start_type"] = record.config.start_type;
  value["error_control"] = record.config.error_control;
  value["binary_path"] = record.config.binary_path;
  value["account"] = record.config.account;
  value["description"] = record.description;
  value["failure_actions"] = OrderedJson{{"reset_period_s", record.failure_actions.reset_period_s},
                                         {"actions", std::move(actions)}};
  value["failure_actions_on_non_crash"] = record.failure_actions_on_non_crash;
  // No security text is written as JSON null, and record_from_text reads null back as none.
  value["security"] = record.security ? OrderedJson(*record.security) : OrderedJson(nullptr);
  value["delete_pending"] = record.delete_pending;
  // write_json yields none when some text in the record is not UTF-8, and the save is then
  // refused.
  auto text = write_json(value, JsonStyle::Pretty);
  if (!text) return std::nullopt;
  return *text + "\n";
}

// Every member must be present and of the right type, and the name must pass valid_service_name.
// Otherwise the whole record is rejected.
std::optional<ServiceRecord> record_from_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& value = *parsed;
  ServiceRecord record;
  auto name = member_text(value, "name");
  auto config = config_from_json(value);
  auto description = member_text(value, "description");
  const auto actions_it = value.find("failure_actions");
  const auto non_crash = member_bool(value, "failure_actions_on_non_crash");
  const auto delete_pending = member_bool(value, "delete_pending");
  const auto security_it = value.find("security");
  if (!name || !valid_service_name(*name) || !config || !description || actions_it == value.end() ||
      !non_crash || !delete_pending || security_it == value.end()) {
    return std::nullopt;
  }
  auto actions = failure_actions_from_json(*actions_it);
  if (!actions) return std::nullopt;
  // Only a string or null is accepted. Any other type rejects the record rather than being treated
  // as the default.
  if (security_it->is_string()) {
    record.security = security_it->get<std::string>();
  } else if (!security_it->is_null()) {
    return std::nullopt;
  }
  record.name = std::move(*name);
  record.config = std::move(*config);
  record.description = std::move(*description);
  record.failure_actions = std::move(*actions);
  record.failure_actions_on_non_crash = *non_crash;
  record.delete_pending = *delete_pending;
  return record;
}

// For example, "MyService" maps to <folder>/myservice.json, so names that differ only in case
// share one file.
std::filesystem::path ServiceStore::file_of(std::string_view name) const {
  return folder_ / (fold_name(name) + std::string(kRecordSuffix));
}

Result<void> ServiceStore::prepare() const {
  // An existing path is accepted here, and the checks below decide whether it will do.
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(system_error(errno, "create " + folder_.string()));
  }
  // O_NOFOLLOW and O_DIRECTORY make the open fail for a link or for anything that is not a folder.
  const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(system_error(errno, "open " + folder_.string()));
  // Checks are made on the open descriptor, so fstat and fchmod act on the same folder even if the
  // path changes meanwhile.
  struct stat st {};
  Result<void> result;
  if (::fstat(fd, &st) != 0) {
    result = fail(system_error(errno, "look at " + folder_.string()));
  } else if (st.st_uid != ::geteuid()) {
    result =
        fail(Error(folder_.string() + " belongs to another account", ErrorKind::PermissionDenied));
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result = fail(system_error(errno, "restrict " + folder_.string()));
  }
  ::close(fd);
  return result;
}

Result<std::vector<ServiceRecord>> ServiceStore::load(std::vector<std::string>& warnings) const {
  auto names = list_directory(folder_);
  if (!names) return fail(std::move(names).error().context("read " + folder_.string()));
  std::vector<ServiceRecord> records;
  for (const auto& entry : *names) {
    const std::string file = entry.filename().string();
    const auto path = folder_ / file;
    // A temporary file is left over from an interrupted save. The record file it was meant to
    // replace is still intact.
    if (ends_with(file, kTemporarySuffix)) {
      (void)remove_file(path);
      continue;
    }
    if (!ends_with(file, kRecordSuffix)) continue;
    const auto meta = link_metadata(path);
    // Anything that is not a regular file, or is over 1 MiB, becomes a warning instead of being
    // read.
    if (!meta || meta->type != FileType::Regular || meta->size > kMaxRecordFile) {
      warnings.push_back(file + ": not a service record; ignored");
      continue;
    }
    auto bytes = read_file(path);
    if (!bytes) {
      warnings.push_back(file + ": " + bytes.error().display());
      continue;
    }
    auto record = record_from_text(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // The file must be exactly where save would put its record. For example, "Foo.json" holding
    // name "foo" is rejected, because file_of gives "foo.json".
    if (!record || file_of(record->name).filename() != file) {
      warnings.push_back(file + ": not a service record; ignored");
      continue;
    }
    records.push_back(std::move(*record));
  }
  return records;
}

Result<void> ServiceStore::save(const ServiceRecord& record) const {
  const auto target = file_of(record.name);
  const auto temporary = folder_ / (fold_name(record.name) + std::string(kTemporarySuffix));
  (void)remove_file(temporary);
  const auto text = record_text(record);
  if (!text)
    return fail(Error("a text of the service record is not UTF-8", ErrorKind::InvalidInput));
  auto created = NewFile::create(temporary, Access::Secret);
  if (!created) return fail(std::move(created).error().context("create " + temporary.string()));
  NewFile file = std::move(created).value();
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  Result<void> written = file.write_all(bytes);
  // Each step runs only if the one before it succeeded. Syncing before the rename makes sure the
  // data is on disk before the record's name points at it.
  if (written) written = file.sync();
  if (written) written = file.close();
  // rename_replace swaps the file in one step, so a reader finds either the old record or the new
  // one.
  if (written) written = rename_replace(temporary, target);
  if (!written) {
    (void)remove_file(temporary);
    return fail(std::move(written).error().context("write " + target.string()));
  }
  // Makes the rename itself durable. A failure here is reported even though the record file has
  // already been replaced.
  if (auto synced = sync_directory(folder_); !synced) {
    return fail(std::move(synced).error().context("write " + target.string()));
  }
  return {};
}

// A file that is already gone counts as success, so erasing twice does not fail.
Result<void> ServiceStore::erase(std::string_view name) const {
  const auto target = file_of(name);
  if (auto removed = remove_file(target);
      !removed && removed.error().kind() != ErrorKind::NotFound) {
    return fail(std::move(removed).error().context("delete " + target.string()));
  }
  return sync_directory(folder_);
}

}  // namespace wendrel::platform::scm
