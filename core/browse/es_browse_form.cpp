#include "core/browse/es_browse_form.hpp"

#include "core/params.hpp"

#include <algorithm>
#include <boost/json/array.hpp>

namespace lanternix::core {

namespace json = boost::json;

namespace {

using Filters = std::vector<std::pair<std::string, std::string>>;

Filters search_filters(const json::value& value) {
  if (!value.is_array()) {
    return {};
  }
  Filters filters;
  for (const json::value& element : value.get_array()) {
    const json::array* pair = element.if_array();
    if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string() ||
        !(*pair)[1].is_string()) {
      return {};
    }
    filters.emplace_back(std::string((*pair)[0].get_string()),
                         std::string((*pair)[1].get_string()));
  }
  return filters;
}

std::optional<std::pair<std::string, bool>> search_sort(const json::value& value) {
  const json::array* sort = value.if_array();
  if (sort == nullptr || sort->size() < 2 || !(*sort)[0].is_string() || !(*sort)[1].is_bool()) {
    return std::nullopt;
  }
  return std::pair<std::string, bool>(std::string((*sort)[0].get_string()), (*sort)[1].get_bool());
}

} // namespace

engines::EsSearchRequest es_search_form(const json::value& params, std::uint64_t max_rows) {
  engines::EsSearchRequest request;
  request.index = param_non_empty(params, "index").value_or("*");
  request.text = param_text_opt(params, "text").value_or("");
  request.filters = search_filters(param(params, "filters"));
  request.sort = search_sort(param(params, "sort"));
  // A workspace without a usable row limit still searches for one hit.
  request.size = std::clamp<std::uint64_t>(param_count(params, "size", es_search_default_size), 1,
                                           std::max<std::uint64_t>(max_rows, 1));
  request.from = param_count(params, "from", 0);
  return request;
}

std::string es_search_summary(const engines::EsSearchRequest& request) {
  std::string line = "GET /" + request.index + "/_search  ";
  line += request.text.empty() ? "*" : "q=" + request.text;
  for (const auto& [field, value] : request.filters) {
    line += " " + field + "=" + value;
  }
  return line;
}

} // namespace lanternix::core
