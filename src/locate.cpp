#include "locate.hpp"

#include "pipeline.hpp"

namespace vornask {

Result<std::string> run_locate(const LocateRequest& request) {
  if (auto t = check_tau(request.tau); !t) return std::unexpected(t.error());
  return fail("the locate run is not available in this build yet");
}

}  // namespace vornask
