# Writes the embedded root bundle as a C++ source: the certificate blocks of
# IN (a PEM bundle such as /etc/ssl/certs/ca-certificates.crt), nothing else.
# Usage: cmake -DIN=<bundle> -DOUT=<file.cpp> -P gen_embedded_ca.cmake
file(STRINGS "${IN}" lines)
set(body "")
set(inside FALSE)
set(count 0)
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "-----BEGIN CERTIFICATE-----")
    set(inside TRUE)
    math(EXPR count "${count} + 1")
  endif()
  if(inside)
    if(NOT line MATCHES "^[-A-Za-z0-9+/= ]*$")
      message(FATAL_ERROR "${IN}: unexpected characters inside a certificate block")
    endif()
    string(APPEND body "    \"${line}\\n\"\n")
  endif()
  if(line STREQUAL "-----END CERTIFICATE-----")
    set(inside FALSE)
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${IN} holds no certificate")
endif()
file(WRITE "${OUT}.tmp" "// Generated at build time from ${IN}; do not edit.
#include \"core/component/ca/embedded.h\"

namespace veltrane::ca {
namespace {

constexpr char kBundle[] =
${body}    \"\";

}  // namespace

std::string_view EmbeddedBundle() { return {kBundle, sizeof(kBundle) - 1}; }
size_t EmbeddedBundleCount() { return ${count}; }

}  // namespace veltrane::ca
")
file(RENAME "${OUT}.tmp" "${OUT}")
