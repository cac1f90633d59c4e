// libcurl, loaded when the first request is made rather than when `lanx` starts: the library and
// its dependencies take far longer to load than the rest of the program, and commands such as
// `lanx help` never need them.
#pragma once

#include <curl/curl.h>

namespace lanternix::cli {

struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// The loaded library with curl_global_init done, or null when libcurl cannot be loaded.
const CurlApi* curl_api();

} // namespace lanternix::cli
