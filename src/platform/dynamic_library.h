#pragma once
// Shared libraries loaded at run time (dlopen): the handle, symbol lookup and release.

#include <filesystem>
#include <string>

#include "core/result.h"

namespace nvs::platform {

// One loaded library. Move-only; released (dlclose) when destroyed or reset.
class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // Loads with every symbol resolved now and none made visible to later loads. The error is the
  // loader's message.
  static Result<DynamicLibrary, std::string> open(const std::filesystem::path& path);

  bool loaded() const { return handle_ != nullptr; }
  // The address of an exported symbol; null when absent.
  void* symbol(const char* name) const;
  // Releases the library now.
  void reset();

 private:
  void* handle_ = nullptr;
};

}  // namespace nvs::platform
