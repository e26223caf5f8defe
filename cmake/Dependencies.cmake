# Debian packages (scripts/install-deps.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(EXPAT REQUIRED)

pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(SERIALPORT REQUIRED IMPORTED_TARGET libserialport)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

add_library(nvs_deps INTERFACE)
target_link_libraries(nvs_deps INTERFACE
  SQLite::SQLite3 CURL::libcurl OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  nlohmann_json::nlohmann_json EXPAT::EXPAT PkgConfig::HTTPLIB
  PkgConfig::ARGON2 PkgConfig::LIBZIP PkgConfig::BROTLI PkgConfig::LIBSSH
  PkgConfig::SERIALPORT PkgConfig::GTK3 PkgConfig::WEBKIT
  Threads::Threads ${CMAKE_DL_LIBS})
