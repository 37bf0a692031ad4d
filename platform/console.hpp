// The console's password prompt.
#pragma once

#include <string_view>

#include "support/result.hpp"
#include "support/secret.hpp"

namespace wendrel::platform {

// Asks for a password on the process's controlling terminal (not on standard input or error,
// which may be redirected): writes `prompt` there, reads what is typed up to Enter without
// echoing it, then writes a line break. The erase character (and Ctrl+H) takes back the last
// character, the kill character (Ctrl+U) the whole entry. While the entry is read the terminal's
// signal characters are off: Ctrl+C (or the quit character) ends the entry with an error of kind
// Cancelled. The terminal's mode is put back on every path; termination and stop signals sent
// to the reading thread meanwhile are held until then. After a failed entry, what was typed and
// not read yet is discarded, so that no rest of a password reaches the next reader.
// Errors: "no console to read a password from" (cause: the system's error) when the process has
// no controlling terminal; "the console mode cannot be changed" (cause); "the password entry was
// interrupted"; "the password entry ended without a password" (the end-of-file character on an
// empty entry, or the terminal went away); "the password is longer than 1024 bytes"; a failed
// read or write (the system's error).
Result<SecretString> read_password(std::string_view prompt);

namespace testing {
// As `read_password` on the terminal `fd` (not closed).
Result<SecretString> read_password_on(int fd, std::string_view prompt);
}  // namespace testing

}  // namespace wendrel::platform
