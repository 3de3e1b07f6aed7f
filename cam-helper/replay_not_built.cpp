// The replay commands drive the replay player and its game stream, which are built separately.
// Until then every one of them fails here, in this one place, so that an engine asking for a
// replay learns why and the helper stays usable for recording.

#include "cam-helper/helper.hpp"

namespace varnok::cam {

Result<std::string> Helper::replay(const Request&) { return fail(kReplayNotBuilt); }

} // namespace varnok::cam
