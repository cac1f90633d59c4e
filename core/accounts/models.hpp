// Custom model endpoints: Anthropic-protocol HTTP endpoints the agent can use instead of a Claude
// login, each a `CustomModel` document in the table custom_models with its API key sealed apart
// as the secret "model_key:{id}". The key never leaves the store except into a Messages request
// or a Claude Code child's environment: no answer, log line or error text carries it.
#pragma once

#include "core/dispatch.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace lanternix::core {

// The hosts the endpoint rules look for, and the example address of the protocol hint.
struct EndpointHosts {
  std::string anthropic = "api.anthropic.com";
  std::string openai = "api.openai.com";
  std::string anthropic_compatible_example = "https://api.deepseek.com/anthropic";
};

struct ModelEndpoint {
  std::string base_url;
  std::string api_key;
  std::string model;
};

// In insertion order; rows that are not JSON are skipped, a store failure gives none.
boost::json::array custom_models_list(Core& core);
Rpc<ModelEndpoint> model_endpoint_by_id(Core& core, std::string_view id);

// "models.save", "models.delete", "models.test".
Rpc<boost::json::object> save_custom_model(Core& core, const boost::json::value& params,
                                           const EndpointHosts& hosts = {});
Rpc<boost::json::object> delete_custom_model(Core& core, const boost::json::value& params);
// `limit` bounds the request with its retries.
boost::asio::awaitable<boost::json::object> models_test(std::shared_ptr<Core> core,
                                                        boost::json::value params,
                                                        EndpointHosts hosts,
                                                        std::chrono::milliseconds limit);


} // namespace lanternix::core
