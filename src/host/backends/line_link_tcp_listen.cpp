// A TCP listener's one peer as a host line's link. The listener is watched whether or not it
// has a peer: it takes the first connection while there is none, and while there is one it
// closes every further connection as soon as it is made, so none waits in its queue to be
// taken once that peer goes. What the peer's going does to a transfer, the modem status lines
// tell it; the line only makes sure nothing else talks to it meanwhile.
#include <utility>

#include "backends/line_link.h"
#include "virtual_pc/clock.h"
#include "virtual_pc/idle.h"

namespace platform {
namespace {

// Connections that a listener with a peer closes in one wait, so a flood of them cannot hold
// up the main flow; the rest are closed in the next waits.
constexpr int REFUSED_PER_WAIT = 16;

class TcpListenLink final : public LineLink {
public:
    explicit TcpListenLink(UniqueFd listener) : LineLink(true, true), listener_(std::move(listener)) {}
    ~TcpListenLink() override { idle_unwatch(this); }

    // The listener's own watch in the idle wait, after the line's: the line's watch may drop the
    // peer in the same wait, and the next is taken only after the retry time.
    void start(std::function<void()> linked) override {
        LineLink::start(std::move(linked));
        idle_watch(IdleWatch{
            this,
            [](void*) {},
            [](void* self, int, pollfd& fd, int64_t& due) {
                static_cast<TcpListenLink*>(self)->watch(fd, due);
            },
            [](void* self, short revents) { static_cast<TcpListenLink*>(self)->serve(revents); },
        });
    }

    int fd() const override { return socket_.get(); }

    void drop() override {
        socket_.reset();
        retry_at_ = clock_ms() + LINK_RETRY_MS;
        peer_name_.clear();
    }

    std::string peer_name() const override { return peer_name_; }

private:
    void watch(pollfd& fd, int64_t& due_ms) const {
        if (retry_at_ >= 0) {
            due_ms = retry_at_;
        } else {
            fd = {listener_.get(), POLLIN, 0};
        }
    }

    void serve(short revents) {
        const int64_t now = clock_ms();
        if (retry_at_ >= 0 && now < retry_at_) return;
        if ((revents & POLLIN) == 0 && retry_at_ < 0) return;
        retry_at_ = -1;
        for (int taken = 0; taken <= REFUSED_PER_WAIT; ++taken) { // the peer, and those refused
            std::string error;
            UniqueFd fd = tcp_accept(listener_.get(), error);
            if (!fd) {
                // Out of descriptors, say: wait before the listener is looked at again.
                if (!error.empty()) retry_at_ = now + LINK_RETRY_MS;
                return;
            }
            if (!socket_) take(std::move(fd)); // else it is closed here, unread
        }
    }

    void take(UniqueFd fd) {
        socket_ = std::move(fd);
        // A listener's peer may be anyone who can reach the port, so the status line names it.
        peer_name_ = tcp_peer_name(socket_.get());
        linked();
    }

    const UniqueFd listener_;
    // While there is no peer, when the next is taken; while there is one, when the listener is
    // looked at again after an accept failed. -1: not waiting.
    int64_t retry_at_ = -1;
    UniqueFd socket_; // the peer
    std::string peer_name_;
};

} // namespace

std::unique_ptr<LineLink> tcp_listen_link(UniqueFd listener) {
    return std::make_unique<TcpListenLink>(std::move(listener));
}

} // namespace platform
