// The request methods of the MongoDB collection browser: "mongo.find", "mongo.pipelines",
// "mongo.pipelines.save" and "mongo.parse".
#pragma once

namespace lanternix::core {

class MethodTable;

void add_mongo_browse_methods(MethodTable& table);

} // namespace lanternix::core
