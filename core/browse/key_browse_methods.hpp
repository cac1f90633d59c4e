// The request methods of the Redis key browser and the Elasticsearch index browser.
#pragma once

namespace lanternix::core {

class MethodTable;

// Adds "redis.scan", "redis.key", "es.indices" and "es.search".
void add_key_browse_methods(MethodTable& table);

} // namespace lanternix::core
