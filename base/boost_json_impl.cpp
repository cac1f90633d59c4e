// Boost.JSON, built once here instead of in every translation unit using it.
#include <boost/json/src.hpp>
