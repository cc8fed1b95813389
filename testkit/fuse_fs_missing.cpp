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
void FuseFs::add_file(const std::string & /*name*/, const std::string & /*content*/) {}
void FuseFs::block(Kind /*kind*/, OnInterrupt /*on_interrupt*/) {}
std::size_t FuseFs::waiting() const { return 0; }
std::size_t FuseFs::interrupted() const { return 0; }
void FuseFs::release() {}
std::vector<std::size_t> FuseFs::writes(const std::string & /*name*/) const { return {}; }
std::string FuseFs::content(const std::string & /*name*/) const { return {}; }

}  // namespace siglog_test
