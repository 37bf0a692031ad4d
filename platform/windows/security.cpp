/*
 * Windows access-control helpers: folders are created with an SDDL descriptor already in place, a
 * path's owner and access list are read back as SDDL, and `icacls` is run as a child process. For
 * icacls, command_line quotes the arguments, and the child inherits only an input handle and the
 * write ends of two pipes. Once the parent closes its copies, drain sees both pipes end when the
 * child exits, and a nonzero exit code becomes an error holding standard output.
 */
#include "platform/windows/security.hpp"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <thread>

#include "platform/windows/win32.hpp"

namespace wendrel::platform::win32 {
namespace {

// Reads all that arrives on `pipe` until its writer closes it.
std::string drain(HANDLE pipe) {
  std::string out;
  char buffer[4096];
  DWORD got = 0;
  // A failed read ends the loop as well as a zero-byte one; a pipe whose writer has closed shows
  // up as a failed read.
  while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    out.append(buffer, got);
  }
  return out;
}

// A pipe whose write end a child inherits.
Result<void> child_pipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  if (!::CreatePipe(&reader, &writer, &inherit, 0)) return fail(last_error());
  read_end = Handle(reader);
  write_end = Handle(writer);
  if (!::SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0)) return fail(last_error());
  return {};
}

// `icacls` from the system's own folder, so that a program of that name in the working folder is
// never the one run; the bare name (the usual search) when the system folder cannot be had.
std::wstring icacls_program() {
  wchar_t folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  // A length of MAX_PATH or more means the buffer was too small, not that a path was written, so
  // the bare name is used then.
  if (length == 0 || length >= MAX_PATH) return L"icacls";
  std::filesystem::path path = std::filesystem::path(std::wstring(folder, length)) / L"icacls.exe";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return L"icacls";
  return path.native();
}

// A text with invalid UTF-8 sequences replaced by U+FFFD.
std::string valid_utf8(const std::string& bytes) {
  return narrow(wide(bytes));
}

}  // namespace

Result<void> create_directory_with_sddl(const std::filesystem::path& dir, std::string_view sddl) {
  LocalMemory<void> descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl).c_str(), SDDL_REVISION_1,
                                                              descriptor.out(), nullptr)) {
    return fail(last_error());
  }
  // The descriptor is applied as the folder is made, so the folder never exists with other
  // permissions. If the folder already exists, CreateDirectoryW fails rather than changing its
  // descriptor.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  if (!::CreateDirectoryW(dir.c_str(), &attributes)) return fail(last_error());
  return {};
}

Result<std::string> descriptor_sddl(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  // Only the owner and the access list are fetched, and the same set is passed to the conversion,
  // so the text holds an O: part and a D: part and nothing else.
  const DWORD code = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, what, nullptr, nullptr,
                                             nullptr, nullptr, &raw);
  if (code != ERROR_SUCCESS) return fail(error_of(code));
  LocalMemory<void> descriptor;
  *descriptor.out() = raw;
  LocalMemory<wchar_t> text;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(raw, SDDL_REVISION_1, what,
                                                              text.out(), nullptr)) {
    return fail(last_error());
  }
  return narrow(text.get());
}

std::wstring command_line(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  for (const std::wstring& argument : arguments) {
    if (!line.empty()) line += L' ';
    // An argument free of spaces, tabs, newlines, vertical tabs and quotes goes in bare. An empty
    // one is still quoted, as "", so it reads back as an empty argument instead of vanishing.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += argument;
      continue;
    }
    // Backslashes double only before a quote; each quote inside is escaped.
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // Example: in a\"b, one backslash is pending at the quote, so 1*2+1 = 3 backslashes are
      // written before the quote, giving "a\\\"b".
      if (c == L'"')
        line.append(backslashes * 2 + 1, L'\\');
      else
        line.append(backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

Result<void> run_icacls(const std::vector<std::wstring>& arguments) {
  Handle out_read, out_write, err_read, err_write;
  if (auto r = child_pipe(out_read, out_write); !r) return r;
  if (auto r = child_pipe(err_read, err_write); !r) return r;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Standard input is the NUL device, opened inheritable, so anything the child reads ends at
  // once.
  Handle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr));
  if (!input.valid()) return fail(last_error());

  const std::wstring program = icacls_program();
  std::vector<std::wstring> all{program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::wstring line = command_line(all);

  // The child inherits these three handles and no other, whatever other threads have open.
  HANDLE inherited[] = {input.get(), out_write.get(), err_write.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return fail(last_error());
  // The list is declared after storage, so on every later return it is deleted before its memory
  // is released.
  struct AttributeList {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeList() { ::DeleteProcThreadAttributeList(list); }
  } attribute_list{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    return fail(last_error());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = out_write.get();
  startup.StartupInfo.hStdError = err_write.get();
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION process{};
  // With the bare name, no application is given, and CreateProcessW finds the program from the
  // first token of line.
  const wchar_t* application = program == L"icacls" ? nullptr : program.c_str();
  if (!::CreateProcessW(application, line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &process)) {
    return fail(last_error());
  }
  Handle child(process.hProcess);
  Handle thread(process.hThread);
  // Only the child holds the write ends now, so the reads end when it does.
  out_write.reset();
  err_write.reset();
  input.reset();

  // Standard error is read on its own thread and discarded. Left unread, a full error pipe would
  // stop icacls while this thread waits on standard output, and neither would finish.
  std::thread errors([&err_read] { (void)drain(err_read.get()); });
  const std::string output = drain(out_read.get());
  errors.join();
  ::WaitForSingleObject(child.get(), INFINITE);
  DWORD exit_code = 1;
  if (!::GetExitCodeProcess(child.get(), &exit_code)) return fail(last_error());
  if (exit_code == 0) return {};
  return fail(Error(valid_utf8(output)));
}

}  // namespace wendrel::platform::win32
