#include "platform/shared_module.hpp"

#include <dlfcn.h>

#include <string>

namespace wendrel::platform {

Result<void*> load_module_function(const std::filesystem::path& path, const char* name) {
  // A path with a slash is opened as it is; the module's own libraries resolve as the program's.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    return fail(Error(why != nullptr ? why : "cannot load " + path.string(),
                      std::filesystem::exists(path) ? ErrorKind::Other : ErrorKind::NotFound));
  }
  ::dlerror();
  void* function = ::dlsym(module, name);
  if (function == nullptr) {
    const char* why = ::dlerror();
    return fail(
        Error(why != nullptr ? why : path.string() + ": no " + name, ErrorKind::InvalidData));
  }
  return function;
}

}  // namespace wendrel::platform
