// The window's methods for consent requests and grants: answering and listing the requests,
// listing, changing and revoking the grants.
#pragma once

namespace lanternix::core {

class MethodTable;

void add_oauth_methods(MethodTable& table);

} // namespace lanternix::core
