/*
 * Fills one table of function pointers from a library opened at run time and hands the same table
 * to later callers. The first call settles the outcome: if it failed, later calls answer null
 * without trying again.
 */
#include "cli/curl_api.hpp"

#include <dlfcn.h>
#include <mutex>

namespace lanternix::cli {

namespace {

template <typename Function> bool bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

} // namespace

const CurlApi* curl_api() {
  static CurlApi api;
  static bool loaded = false;
  static std::once_flag once;
  std::call_once(once, [] {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      return;
    }
    // The chain stops at the first name not found, which may leave `api` partly filled; `loaded`
    // then stays false and keeps it from callers. Global init comes last, being called through a
    // pointer bound here.
    loaded = bind(library, "curl_global_init", api.global_init) &&
             bind(library, "curl_easy_init", api.easy_init) &&
             bind(library, "curl_easy_cleanup", api.easy_cleanup) &&
             bind(library, "curl_easy_reset", api.easy_reset) &&
             bind(library, "curl_easy_setopt", api.easy_setopt) &&
             bind(library, "curl_easy_perform", api.easy_perform) &&
             bind(library, "curl_easy_getinfo", api.easy_getinfo) &&
             bind(library, "curl_easy_strerror", api.easy_strerror) &&
             bind(library, "curl_slist_append", api.slist_append) &&
             bind(library, "curl_slist_free_all", api.slist_free_all) &&
             api.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
  return loaded ? &api : nullptr;
}

} // namespace lanternix::cli
