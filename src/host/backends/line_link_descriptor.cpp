// A descriptor the caller already has (a socket pair or a pty in tests and benchmarks) as a host
// line's link. Nothing reopens it: once it ends the line stays without a link.
#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "backends/line_link.h"

namespace platform {
namespace {

bool names_a_socket(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

class DescriptorLink final : public LineLink {
public:
    explicit DescriptorLink(UniqueFd fd) : LineLink(names_a_socket(fd.get()), false), fd_(std::move(fd)) {}

    int fd() const override { return fd_.get(); }
    // No retry time, or the wait would keep it due.
    void drop() override { fd_.reset(); }

private:
    UniqueFd fd_;
};

} // namespace

std::unique_ptr<LineLink> descriptor_link(UniqueFd fd) {
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    return std::make_unique<DescriptorLink>(std::move(fd));
}

} // namespace platform
