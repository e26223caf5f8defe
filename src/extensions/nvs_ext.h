/* The native interface between Nivaloe and an extension library: the five functions every extension
   exports. Plain C, so that a library can be written in any language that exports C functions.

   Ownership: texts passed by the host belong to the host and stay valid only during the call. A text
   returned by the library belongs to the library until the host hands it back, exactly once and on
   the same thread, to nvs_ext_free. Every text is NUL-terminated UTF-8.

   Order: nvs_ext_api_version, then nvs_ext_init; nvs_ext_call only after an init that returned NULL;
   nvs_ext_shutdown once when the extension is disabled or removed, never after a refused init and
   never at application exit. Calls of one extension never overlap, but may come from different
   threads. */
#ifndef NVS_EXT_H
#define NVS_EXT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version this header describes. */
#define NVS_EXT_API_VERSION 1u

#if defined(_WIN32)
#define NVS_EXT_EXPORT __declspec(dllexport)
#else
#define NVS_EXT_EXPORT __attribute__((visibility("default")))
#endif

/* The interface version the library implements; must be NVS_EXT_API_VERSION. */
typedef uint32_t (*nvs_ext_api_version_fn)(void);
/* Receives the context JSON (api_version, host_version, db_path, db_uri, db_writable, data_dir).
   NULL accepts; a text refuses and says why. */
typedef char* (*nvs_ext_init_fn)(const char* context_json);
/* One call from the extension's panel: the method name and its payload as JSON. Answers a JSON text:
   {"ok": result} or {"err": "message"}. */
typedef char* (*nvs_ext_call_fn)(const char* method, const char* payload_json);
/* Releases a text returned by nvs_ext_init or nvs_ext_call. */
typedef void (*nvs_ext_free_fn)(char* text);
/* Last call before the library is released. */
typedef void (*nvs_ext_shutdown_fn)(void);

NVS_EXT_EXPORT uint32_t nvs_ext_api_version(void);
NVS_EXT_EXPORT char* nvs_ext_init(const char* context_json);
NVS_EXT_EXPORT char* nvs_ext_call(const char* method, const char* payload_json);
NVS_EXT_EXPORT void nvs_ext_free(char* text);
NVS_EXT_EXPORT void nvs_ext_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif /* NVS_EXT_H */
