// FuseFs where the build found no libfuse3: it only says so.
#include "fuse_fs.hpp"

#include <stdexcept>

namespace siglog_test {

struct FuseFs::State {};

std::string fuse_unavailable() { return "built without libfuse3 (apt-get install libfuse3-dev)"; }

FuseFs::FuseFs(unsigned /*block_size*/) { throw std::runtime_error(fuse_unavailable()); }
FuseFs::~FuseFs() = default;
Mount FuseFs::mount() { return {}; }
void FuseFs::serve() {}
std::vector<std::size_t> FuseFs::writes(const std::string & /*name*/) const { return {}; }
std::string FuseFs::content(const std::string & /*name*/) const { return {}; }

}  // namespace siglog_test
