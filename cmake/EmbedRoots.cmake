# lanternix_embed_roots(target output): compiles the Mozilla set of public TLS roots, as Debian's
# ca-certificates ships it, into `target` as the text `relay_root_certificates()` answers. The
# copy is taken at configure time, so a certificate authority the user adds to the system's
# store later is never trusted through it; a new build takes in the package's updates.
function(lanternix_embed_roots target output)
  file(GLOB roots /usr/share/ca-certificates/mozilla/*.crt)
  if(NOT roots)
    message(FATAL_ERROR "no Mozilla root certificates in /usr/share/ca-certificates/mozilla: install ca-certificates")
  endif()
  list(SORT roots)
  set(pem "")
  foreach(root IN LISTS roots)
    file(READ ${root} text)
    string(APPEND pem "${text}\n")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${roots})
  file(CONFIGURE OUTPUT ${output} @ONLY CONTENT [=[// Generated at configure time from /usr/share/ca-certificates/mozilla; do not edit.
#include "remote/relay_roots.hpp"

namespace lanternix::remote {

std::string_view relay_root_certificates() {
  static constexpr std::string_view pem = R"pem(@pem@)pem";
  return pem;
}

} // namespace lanternix::remote
]=])
  target_sources(${target} PRIVATE ${output})
  set_source_files_properties(${output} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
