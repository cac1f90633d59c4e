// Boost.JSON, built into the fuzz program itself (the main build has it in base/boost_json_impl.cpp).
#include <boost/json/src.hpp>
