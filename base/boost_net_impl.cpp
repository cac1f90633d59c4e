// Asio and Beast are built once here instead of in every translation unit using them. Boost.JSON
// has a file of its own, so that a program needing only JSON (lanx) links neither Asio's TLS
// nor OpenSSL.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
