// A TCP connection to one peer as a host line's link. While there is none (the peer not
// listening yet, or gone), a round tries each of the peer's addresses in turn, without
// blocking, each for at most TCP_CONNECT_TIMEOUT_MS; a round that found nobody is followed by
// the next after LINK_RETRY_MS.
#include <utility>

#include "backends/line_link.h"
#include "virtual_pc/clock.h"

namespace platform {
namespace {

class TcpConnectLink final : public LineLink {
public:
    TcpConnectLink(AddressList addresses, UniqueFd fd)
        : LineLink(true, true), addresses_(std::move(addresses)), socket_(std::move(fd)) {
        if (!socket_) retry_at_ = clock_ms() + LINK_RETRY_MS;
    }

    int fd() const override { return socket_.get(); }

    void drop() override {
        socket_.reset();
        retry_at_ = clock_ms() + LINK_RETRY_MS;
        next_address_ = nullptr;
    }

    void prepare(pollfd& fd, int64_t& due_ms) override {
        if (connecting_) {
            fd = {connecting_.get(), POLLOUT, 0};
            due_ms = connect_until_;
        } else if (retry_at_ >= 0) {
            due_ms = retry_at_;
        }
    }

    // On the timer, or when the connect in progress finished or ran out of time.
    void relink(short revents) override {
        const int64_t now = clock_ms();
        std::string error; // a failed attempt is tried again, its reason unshown
        if (connecting_) {
            if (revents == 0 && now < connect_until_) return;
            UniqueFd attempt = std::move(connecting_);
            // Else the next address at once; after the last, the next round on the timer.
            if (revents != 0 && tcp_connect_result(attempt.get(), error)) {
                take(std::move(attempt));
            } else if (next_address_ == nullptr) {
                retry_at_ = now + LINK_RETRY_MS;
            }
            return;
        }
        if (next_address_ == nullptr) { // a new round through the addresses, on the timer
            if (now < retry_at_) return;
            next_address_ = addresses_.get();
        }
        const addrinfo* address = std::exchange(next_address_, next_address_->ai_next);
        bool connected = false;
        UniqueFd fd = tcp_connect_start(address, connected, error);
        if (connected) {
            take(std::move(fd));
        } else if (fd) {
            connecting_ = std::move(fd);
            connect_until_ = now + TCP_CONNECT_TIMEOUT_MS;
        } else if (next_address_ == nullptr) {
            retry_at_ = now + LINK_RETRY_MS;
        }
    }

private:
    void take(UniqueFd fd) {
        socket_ = std::move(fd);
        retry_at_ = -1;
        linked();
    }

    const AddressList addresses_;
    const addrinfo* next_address_ = nullptr; // the round's next; none between rounds
    UniqueFd connecting_;                    // a connect in progress, until its time runs out
    int64_t connect_until_ = 0;
    int64_t retry_at_ = -1; // between rounds, when the next begins
    UniqueFd socket_;
};

} // namespace

std::unique_ptr<LineLink> tcp_connect_link(AddressList addresses, UniqueFd fd) {
    return std::make_unique<TcpConnectLink>(std::move(addresses), std::move(fd));
}

} // namespace platform
