/*
 * Owns one dlopen handle, a null handle meaning that nothing is loaded. Opening fills it, lookups
 * go through it, and reset closes it for the destructor and move assignment too; an address from
 * symbol must not be used after that.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <utility>

namespace nvs::platform {

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() { reset(); }

Result<DynamicLibrary, std::string> DynamicLibrary::open(const std::filesystem::path& path) {
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // The dlerror call before dlopen discarded any older message, so this text belongs to this
    // failure.
    const char* why = ::dlerror();
    return err(std::string(why ? why : "dlopen failed, but the loader did not report the error"));
  }
  DynamicLibrary lib;
  lib.handle_ = handle;
  return lib;
}

void* DynamicLibrary::symbol(const char* name) const {
  if (!handle_) return nullptr;
  return ::dlsym(handle_, name);
}

void DynamicLibrary::reset() {
  // The handle is nulled as it is closed, so a second reset does nothing.
  if (handle_) ::dlclose(std::exchange(handle_, nullptr));
}

}  // namespace nvs::platform
